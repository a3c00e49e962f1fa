#pragma once

// The ring the clocked ALSA sink (clocked_sink_pcm.cpp, in the peer's client process) and the
// benchmark share through a mapped file: 48 kHz 16-bit stereo frames that the client has
// written, numbered from 0, and how many of them the benchmark's clock has played.
//
// Threads: `written` and the samples belong to the client (its ALSA calls), `consumed` to the
// benchmark's clock thread; each reads the other's counter with acquire ordering.

#include <atomic>
#include <cstdint>

struct ClockedSinkRing {
    static constexpr uint32_t kRate = 48000;
    static constexpr uint32_t kFrames = 1u << 16;  // about 1.4 s

    std::atomic<uint64_t> written{0};   // frames the client has written in all
    std::atomic<uint64_t> consumed{0};  // frames the benchmark's clock has played in all
    std::atomic<uint32_t> running{0};   // the client has started the stream
    std::atomic<uint32_t> prepares{0};  // prepares, the first one and each after a run-dry
    int16_t samples[2 * kFrames];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);
