/*
 * Converts times in milliseconds to frame positions for placing the next track and the crossover,
 * dropping fractions of a frame.
 */
#include "engine/playback/transitions/crossfade_schedule.h"

namespace player {

int64_t computeScheduleOffset(uint64_t durationFrames, uint32_t rate, float overlapMs) {
    const double overlapFrames =
        static_cast<double>(rate) * static_cast<double>(overlapMs) / 1000.0;
    // The negated test also catches a NaN overlap, which then counts as no overlap.
    if (!(overlapFrames > 0.0)) return static_cast<int64_t>(durationFrames);
    if (overlapFrames >= static_cast<double>(durationFrames)) return 0;
    return static_cast<int64_t>(durationFrames - static_cast<uint64_t>(overlapFrames));
}

uint64_t durationFramesFromMs(uint32_t rate, uint32_t durationMs) {
    const uint64_t product = static_cast<uint64_t>(rate) * durationMs;
    if (durationMs == 0 || product < 1000) return 0;
    return product / 1000;
}

uint64_t crossoverTriggerFrame(uint32_t rate, uint32_t crossoverMs, uint64_t outgoingFrames) {
    const uint64_t frame = static_cast<uint64_t>(rate) * crossoverMs / 1000;
    // At 48000 Hz, 10000 ms gives frame 480000; in a stream of 480000 frames that becomes 479999.
    if (outgoingFrames > 0 && frame >= outgoingFrames) return outgoingFrames - 1;
    return frame;
}

}  // namespace player
