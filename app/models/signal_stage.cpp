/*
 * Turns the engine's raw codes into enum values, refusing any code past the last enumerator.
 */
#include "app/models/signal_stage.h"

namespace vorlind {

std::optional<StageType> stageTypeFromRaw(uint8_t raw) {
    // Relies on the cases running from 0 without gaps and on output staying the last one.
    if (raw > static_cast<uint8_t>(StageType::output)) return std::nullopt;
    return static_cast<StageType>(raw);
}

std::optional<SampleEncodingType> sampleEncodingFromRaw(uint8_t raw) {
    // The same holds for int64 here.
    if (raw > static_cast<uint8_t>(SampleEncodingType::int64)) return std::nullopt;
    return static_cast<SampleEncodingType>(raw);
}

}  // namespace vorlind
