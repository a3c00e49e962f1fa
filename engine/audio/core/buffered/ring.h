#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/audio/core/lock_free_ring_buffer.h"

namespace player {

// What a buffered stream's fill thread and its reader share: the byte ring with its write
// and read positions, the marks at which a fill thread waiting for room is woken, and the
// flags both sides go by (the producer's end and retry, the fill thread's wait, primed).
//
// Threads: the fill thread writes the ring and sets the wait flag around its wait for room;
// one reader at a time reads the ring and takes the wait flag to wake that thread; the end
// and retry flags are set by the fill thread (the producer, from fillBuffer) and by controls,
// and read by anyone. The ring is cleared only with the reader shut out (ReaderGate) and
// the fill thread paused, not running, or being that thread. Nothing here locks.
class BufferedRing {
public:
    // The smallest block a fill thread makes.
    static constexpr size_t kMinFillChunk = 16384;

    BufferedRing(uint64_t capacityBytes, bool largeMemory, uint64_t refillMarkBytes)
        : bytes_(std::make_unique<LockFreeRingBuffer<unsigned char>>(capacityBytes, largeMemory)),
          refillMarkBytes_(refillMarkBytes) {}

    LockFreeRingBuffer<unsigned char>& bytes() noexcept { return *bytes_; }
    const LockFreeRingBuffer<unsigned char>& bytes() const noexcept { return *bytes_; }

    // The free space below which the fill thread waits rather than write a sliver.
    uint64_t refillWakeMinFreeSpace() const noexcept;
    // The free space that wakes a waiting fill thread: the configured mark (at most the
    // capacity), never less than refillWakeMinFreeSpace().
    uint64_t refillMark() const noexcept;
    // What the ring holds once primed: one refill's worth, as much as the fill thread writes
    // before it waits at most.
    uint64_t primingBytes() const noexcept;

    bool ended() const noexcept { return ended_.load(); }
    void setEnded(bool ended) noexcept { ended_.store(ended); }
    bool retryLater() const noexcept { return retryLater_.load(); }
    void setRetryLater(bool retry) noexcept { retryLater_.store(retry); }
    // The first refill since a start, flush or seek is in the ring (the fill thread sets it).
    bool primed() const noexcept { return primed_.load(); }
    void setPrimed(bool primed) noexcept { primed_.store(primed); }

    // The fill thread waits for room (a snapshot).
    bool fillWaiting() const noexcept { return fillWaiting_.load(); }
    void setFillWaiting(bool waiting) noexcept { fillWaiting_.store(waiting); }
    // True for the one caller that ends the wait; it signals the fill thread.
    bool takeFillWaiting() noexcept { return fillWaiting_.exchange(false); }

private:
    const std::unique_ptr<LockFreeRingBuffer<unsigned char>> bytes_;
    const uint64_t refillMarkBytes_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> retryLater_{false};
    std::atomic<bool> fillWaiting_{false};
    std::atomic<bool> primed_{false};
};

}  // namespace player
