#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace ovra {

// One sender period start as the receiver saw it: where in the ring it begins and when
// the sender started it, on the receiver's steady clock; and, from a sender that says so, how
// far behind it its own listener was at that moment (0: not said).
struct TimingSnapshot {
    int64_t ringPosition = 0;
    double time = 0.0;  // seconds
    uint8_t flags = 0;
    int32_t heardLead = 0;  // frames
    // Timed by the sender's clock: its time is the sender's less `clockOffset` (seconds, the
    // estimate of the sender's clock less this one then), the estimate's rate `clockSlope`.
    // A later estimate places it afresh.
    bool senderTimed = false;
    double clockOffset = 0.0;
    double clockSlope = 0.0;
};

// Fixed single-producer single-consumer queue. Indices run free; the fill is write − read.
// A push into a full queue drops the item.
//
// Threads: push and request_flush on the producer; pop and peek on the consumer; size on
// either.
// The producer cannot discard queued items itself (that would move the consumer's index);
// it asks with request_flush and the consumer drops everything queued before the request
// at its next pop.
template <typename T, uint32_t N>
class SpscQueue {
    static_assert((N & (N - 1)) == 0, "N is a power of two");

public:
    bool push(const T& item) {
        const uint32_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) >= N) return false;
        slots_[w & (N - 1)] = item;
        write_.store(w + 1, std::memory_order_release);
        return true;
    }
    bool pop(T& out) {
        if (!peek(out)) return false;
        read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return true;
    }
    // The next item, left in the queue (consumer).
    bool peek(T& out) {
        uint32_t r = read_.load(std::memory_order_relaxed);
        const uint32_t flushTo = flushTo_.load(std::memory_order_acquire);
        if (static_cast<int32_t>(flushTo - r) > 0) {
            r = flushTo;
            read_.store(r, std::memory_order_release);
        }
        if (r == write_.load(std::memory_order_acquire)) return false;
        out = slots_[r & (N - 1)];
        return true;
    }
    void request_flush() {
        flushTo_.store(write_.load(std::memory_order_relaxed), std::memory_order_release);
    }
    uint32_t size() const {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }

private:
    std::array<T, N> slots_{};
    std::atomic<uint32_t> write_{0};
    std::atomic<uint32_t> read_{0};
    std::atomic<uint32_t> flushTo_{0};
};

using TimingQueue = SpscQueue<TimingSnapshot, 64>;

}  // namespace ovra
