#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/audio/core/audio_format.h"

namespace player {

// The fade of a stop: -60 dB over the given time, per interleaved sample, then silence.
//
// Threads: a controlling thread starts and resets it; the reader applies it to what it
// reads. A value one block stale is harmless, so the state is plain atomics.
class BufferedStopFade {
public:
    // Control: from the current gain to -60 dB over `ms` (0: silence at once).
    void start(uint32_t ms, const AudioFormat& format);
    // Control, before a fill thread is started: no fade.
    void reset();

    bool stopping() const { return stopping_.load(); }
    // The fade has reached silence: the stream has nothing more to play.
    bool silent() const {
        return stopping_.load() && factor_.load() == 1.0f && gain_.load() < 0.001f;
    }
    // Reader: fades `bytes` of interleaved samples, noexcept and allocation-free.
    void apply(uint8_t* buffer, size_t bytes) noexcept;

private:
    std::atomic<bool> stopping_{false};
    std::atomic<float> gain_{1.0f};
    std::atomic<float> factor_{1.0f};  // 1: no fade running
    std::atomic<uint32_t> sampleBytes_{0};
};

}  // namespace player
