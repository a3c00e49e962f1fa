#pragma once

#include <atomic>
#include <cstdint>

namespace player {

// Whether the transport waits for audio (a stream's source or the mixer ran dry), with the
// source's fill progress and when the wait began.
//
// Threads: any thread (the engine loop, a stream's source thread, a mixer thread's
// underrun); atomics only. A change is reported by the call that made it, once.
class TransportBuffering {
public:
    enum class Change : uint8_t { None, Started, Ended };

    // Sets the state; a negative progress keeps the last one. Ended carries the wait's
    // length in *waitedMs.
    Change set(bool active, float progress, int64_t nowMs, int64_t* waitedMs);
    // Ends a wait (a stop); true when one was ended, with its length in *waitedMs.
    bool end(int64_t nowMs, int64_t* waitedMs);

    bool active() const { return active_.load(); }
    // The progress as a float's bits in the upper half, the state in bit 0.
    uint64_t info() const;

private:
    std::atomic<bool> active_{false};
    std::atomic<float> progress_{0.0f};
    std::atomic<int64_t> sinceMs_{0};
};

}  // namespace player
