/*
 * Renders one sweep at construction and then plays it repeatedly from that table, so playback only
 * copies samples and writes silence. The running frame position alone decides what comes next:
 * lead-in, sweep, gap or end. As each sweep begins, its position and wall time are noted in a
 * preallocated slot, and an atomic count makes the slot visible to readers on other threads.
 */
#include "engine/audio/mixer/chirp_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "engine/foundation/logger.h"

namespace player {

ChirpStream<double>::ChirpStream(const Config& config) : config_(config) {
    const double rate = config.sampleRate;
    const long n = std::lround(rate * 0.01);
    sweep_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    for (long i = 0; i < n; ++i) {
        // g is the frequency relative to the start and grows from 1 towards 8. The phase is its
        // integral, 2π · 1000 Hz · 0.01 s / (3 ln 2) times (g − 1), so the pitch rises smoothly
        // from 1 kHz.
        const double g = std::pow(2.0, 3.0 * static_cast<double>(i) / (rate * 0.01));
        const double phase = (g - 1.0) * 30.21573427884796;
        // The window is zero at the first and last sample, so a sweep starts and ends without a
        // click; a one-sample sweep would otherwise divide by zero.
        const double window = n > 1 ? (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) /
                                                      static_cast<double>(n - 1))) *
                                          0.5
                                    : 0.0;
        sweep_[static_cast<size_t>(i)] =
            static_cast<float>(config.amplitude * std::sin(phase) * window);
    }
    // Widening to 64 bits before multiplying avoids overflow; 48000 Hz and 200 ms give 9600
    // frames.
    leadInFrames_ = static_cast<int64_t>(config.sampleRate) * config.leadInMs / 1000;
    intervalFrames_ = static_cast<int64_t>(config.sampleRate) * config.intervalMs / 1000;
    notes_.resize(static_cast<size_t>(std::max(0, config.chirpCount)));
}

AudioFormat ChirpStream<double>::getFormat() const {
    return {static_cast<uint32_t>(config_.sampleRate), static_cast<uint8_t>(config_.channels), 64};
}

void ChirpStream<double>::record(int index) {
    const int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    logInfo("ChirpStream", "Chirp #%d at sample %lld", index, static_cast<long long>(position_));
    const int slot = count_.load(std::memory_order_relaxed);
    if (slot >= static_cast<int>(notes_.size())) return;
    notes_[static_cast<size_t>(slot)] = {index, position_, wall};
    // The release store comes after the entry is written, so a reader that sees the new count also
    // sees the finished entry.
    count_.store(slot + 1, std::memory_order_release);
}

size_t ChirpStream<double>::readFrames(uint8_t* buffer, size_t frames) {
    const size_t ch = static_cast<size_t>(std::max(0, config_.channels));
    auto* out = reinterpret_cast<double*>(buffer);
    if (finished_.load() || ch == 0) {
        std::memset(buffer, 0, frames * ch * sizeof(double));
        return 0;
    }
    const int64_t n = static_cast<int64_t>(sweep_.size());
    size_t written = 0;
    while (!finished_.load() && written < frames) {
        const int64_t left = static_cast<int64_t>(frames - written);
        int64_t count = 0;
        double* dst = out + written * ch;
        if (position_ < leadInFrames_) {
            count = std::min(left, leadInFrames_ - position_);
            std::memset(dst, 0, static_cast<size_t>(count) * ch * sizeof(double));
        } else {
            const int64_t d = position_ - leadInFrames_;
            // With a lead-in of 9600 and an interval of 24000 frames, position 33600 gives d =
            // 24000 and k = 1, the exact start of the second sweep.
            const int64_t k = intervalFrames_ > 0 ? d / intervalFrames_ : 0;
            // The end comes only after the last sweep's whole interval has passed. This call still
            // counts as full, padded with silence; the next one returns 0.
            if (k >= config_.chirpCount || intervalFrames_ <= 0) {
                std::memset(dst, 0, static_cast<size_t>(left) * ch * sizeof(double));
                finished_.store(true);
                return frames;
            }
            const int64_t inSweep = d - k * intervalFrames_;
            if (inSweep < n) {
                // A sweep split across calls is noted once: 480 frames read in blocks of 256
                // resume at 256, not 0.
                if (inSweep == 0) record(static_cast<int>(k));
                count = std::min(left, n - inSweep);
                for (int64_t f = 0; f < count; ++f) {
                    const double v = sweep_[static_cast<size_t>(inSweep + f)];
                    for (size_t c = 0; c < ch; ++c) dst[static_cast<size_t>(f) * ch + c] = v;
                }
            } else {
                count = std::min(left, intervalFrames_ - inSweep);
                std::memset(dst, 0, static_cast<size_t>(count) * ch * sizeof(double));
            }
        }
        written += static_cast<size_t>(count);
        position_ += count;
    }
    return written;
}

std::vector<ChirpStream<double>::ChirpTimestamp> ChirpStream<double>::timestamps() const {
    const int n = count_.load(std::memory_order_acquire);
    return std::vector<ChirpTimestamp>(notes_.begin(), notes_.begin() + n);
}

}  // namespace player
