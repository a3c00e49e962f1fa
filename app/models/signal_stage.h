#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/uuid.h"

namespace vorlind {

// The kind of a stage of the signal path, by the engine's code.
enum class StageType : uint8_t {
    source = 0,
    decoder = 1,
    formatConversion = 2,
    resampler = 3,
    processing = 4,
    mixer = 5,
    output = 6,
};

// A sample encoding, by the engine's code.
enum class SampleEncodingType : uint8_t {
    unknown = 0,
    int16 = 1,
    int24 = 2,
    int32 = 3,
    float32 = 4,
    float64 = 5,
    int64 = 6,
};

// None for a raw value without a case (7 and above).
std::optional<StageType> stageTypeFromRaw(uint8_t raw);
std::optional<SampleEncodingType> sampleEncodingFromRaw(uint8_t raw);

// One stage of the signal path shown in the settings window. Each stage built is a new row:
// its id is new, so two stages are never the same even with equal fields.
struct SignalStage {
    Uuid id = Uuid::random();
    StageType type = StageType::source;
    uint32_t inputSampleRate = 0;
    uint8_t inputChannels = 0;
    uint8_t inputBits = 0;
    SampleEncodingType inputEncoding = SampleEncodingType::unknown;
    uint32_t outputSampleRate = 0;
    uint8_t outputChannels = 0;
    uint8_t outputBits = 0;
    SampleEncodingType outputEncoding = SampleEncodingType::unknown;
    std::string label;
    std::string detail;
    bool lossless = false;
    float gainDb = 0.0f;
};

}  // namespace vorlind
