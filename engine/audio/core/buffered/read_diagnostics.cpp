#include "engine/audio/core/buffered/read_diagnostics.h"

#include <algorithm>

#include "engine/foundation/logger.h"

namespace player {

void BufferedReadDiagnostics::noteRead(uint64_t framesGot, size_t frames, uint32_t rate,
                                       const char* tag) {
    if (framesGot < frames) {
        uint64_t lost = frames - framesGot;
        underflowFrames_ += lost;
        if (++underflowChunks_ == 1) {
            logWarn(tag, "underflow: %s gave %zu/%zu frames (%d ms lost)%s%s", label_,
                    static_cast<size_t>(framesGot), frames,
                    rate ? static_cast<int>(lost * 1000 / rate) : 0, "", "");
        }
    } else if (underflowChunks_ > 0) {
        if (underflowChunks_ >= 2) {
            logWarn(tag, "underflow ended: %s, %d chunks, %d ms lost", label_,
                    static_cast<int>(underflowChunks_),
                    rate ? static_cast<int>(underflowFrames_ * 1000 / rate) : 0);
        }
        underflowChunks_ = 0;
        underflowFrames_ = 0;
    }
}

void BufferedReadDiagnostics::recordFill(uint64_t buffered, uint64_t capacity, uint64_t refillMark,
                                         const char* tag) {
    uint64_t low = lowWaterBytes_.load();
    while (buffered < low && !lowWaterBytes_.compare_exchange_weak(low, buffered)) {
    }
    if (capacity == 0) return;
    int32_t fill = static_cast<int32_t>(buffered * 100 / capacity);
    // Each mark is told of once until the next low-water report: a ring that dips to the same
    // fill in every refill of steady play (the mixer's, read by the device in large periods)
    // wrote the same line several times a second.
    if (fill >= 75) return;
    int32_t current = lowWaterMark_.load();
    if (fill == 0) {
        lowWaterMark_.store(0);
        return;
    }
    int32_t mark = current;
    if (fill <= 50) mark = std::min(mark, 50);
    if (fill <= 25) mark = std::min(mark, 25);
    if (fill <= 10) mark = std::min(mark, 10);
    if (mark >= current || !lowWaterMark_.compare_exchange_strong(current, mark)) return;
    // Only a dip below the refill's own is worth a line, a debugging aid written from the
    // reader's thread.
    const auto woken = static_cast<int32_t>(100 - refillMark * 100 / capacity);
    if (mark < woken) {
        logDebug(tag, "fill %d%% (%d/%d KB) <= %d%%", fill, static_cast<int>(buffered / 1024),
                 static_cast<int>(capacity / 1024), mark);
    }
}

void BufferedReadDiagnostics::logLowWater(uint64_t capacity, const char* tag) {
    uint64_t low = lowWaterBytes_.load();
    if (low != ~uint64_t{0} && capacity != 0) {
        logInfo(tag, "low-water: %d%% (%d/%d KB)", static_cast<int>(low * 100 / capacity),
                static_cast<int>(low / 1024), static_cast<int>(capacity / 1024));
    }
    lowWaterBytes_.store(~uint64_t{0});
    lowWaterMark_.store(100);
}

}  // namespace player
