/*
 * Derives from the ring's capacity and the configured mark when the fill thread waits, when it is
 * woken and how much counts as primed.
 */
#include "engine/audio/core/buffered/ring.h"

#include <algorithm>

namespace player {

uint64_t BufferedRing::refillWakeMinFreeSpace() const noexcept {
    uint64_t quarter = std::max<uint64_t>(1, bytes_->capacity() / 4);
    return std::min<uint64_t>(quarter, uint64_t{kMinFillChunk});
}

uint64_t BufferedRing::refillMark() const noexcept {
    const uint64_t mark = std::min<uint64_t>(refillMarkBytes_, bytes_->capacity());
    return std::max(mark, refillWakeMinFreeSpace());
}

uint64_t BufferedRing::primingBytes() const noexcept {
    const uint64_t capacity = bytes_->capacity();
    // With 40000 bytes the fill thread wants 10000 free, so priming may ask for at most 30000.
    const uint64_t belowWait =
        capacity > refillWakeMinFreeSpace() ? capacity - refillWakeMinFreeSpace() : capacity;
    return std::max<uint64_t>(1, std::min(refillMark(), belowWait));
}

}  // namespace player
