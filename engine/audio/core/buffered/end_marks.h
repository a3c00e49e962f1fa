#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace player {

// What of a buffered stream's ring is no media: the lead-in at the front a chain begins with
// (a resampler continuing another stream's run), and the chain's ringing past the end, which
// a stream continuing this one overlaps. The reader plays the tail only when it is kept, and
// drops it otherwise once it reaches it; the fill thread stops writing a dropped tail.
//
// Threads: the fill thread owes lead-in and marks and writes the tail; the reader takes the
// lead-in it passes and drops the tail; keep and kept are any thread's; forget runs under the
// reader gate's exclusion, or before a fill thread runs.
class BufferedEndMarks {
public:
    static constexpr uint64_t kNoTail = ~uint64_t{0};

    // Any thread: false once the reader has dropped the tail.
    bool keep() {
        int open = kOpen;
        return use_.compare_exchange_strong(open, kKept) || open == kKept;
    }
    bool kept() const { return use_.load() == kKept; }
    bool dropped() const { return use_.load(std::memory_order_seq_cst) == kDropped; }
    void forget() {
        tailStart_.store(kNoTail);
        int dropped = kDropped;
        use_.compare_exchange_strong(dropped, kOpen);
        leadBytesUnread_.store(0);
    }
    // A discard: none of the ring's lead-in is left to pass.
    void clearLead() { leadBytesUnread_.store(0); }

    // Fill thread.
    void addLead(uint64_t bytes) { leadBytesUnread_.fetch_add(bytes); }
    void markTailAt(uint64_t writeIndex) {
        if (tailStart_.load() == kNoTail) tailStart_.store(writeIndex);
    }
    void setWritingTail(bool writing) { writingTail_ = writing; }
    bool writingTail() const { return writingTail_; }

    // Reader (and any thread for tailStart): never blocks.
    uint64_t tailStart() const noexcept { return tailStart_.load(std::memory_order_acquire); }
    // The reader has reached a tail it dropped: the stream has nothing more for it.
    bool pastDroppedTail(uint64_t readIndex) const noexcept {
        const uint64_t tail = tailStart();
        return tail != kNoTail && use_.load() == kDropped && readIndex >= tail;
    }
    // Drops a tail nobody kept; true when it is dropped, now or before.
    bool dropUnlessKept() noexcept {
        int open = kOpen;
        return use_.compare_exchange_strong(open, kDropped, std::memory_order_seq_cst) ||
               open == kDropped;
    }
    // Drops a tail nobody kept; true only for the call that dropped it.
    bool dropNow() noexcept {
        int open = kOpen;
        return use_.compare_exchange_strong(open, kDropped, std::memory_order_seq_cst);
    }
    // Of `got` bytes just read, the lead-in at their front.
    uint64_t takeLead(uint64_t got) noexcept {
        const uint64_t unread = leadBytesUnread_.load();
        if (unread == 0 || got == 0) return 0;
        const uint64_t lead = std::min(unread, got);
        leadBytesUnread_.fetch_sub(lead);
        return lead;
    }

private:
    static constexpr int kOpen = 0;
    static constexpr int kKept = 1;
    static constexpr int kDropped = 2;

    // The ring index where the chain's audio past the end begins (kNoTail: none written).
    std::atomic<uint64_t> tailStart_{kNoTail};
    std::atomic<int> use_{kOpen};
    // Ring bytes of lead-in the reader has not yet passed: not counted as consumed.
    std::atomic<uint64_t> leadBytesUnread_{0};
    bool writingTail_ = false;  // fill thread
};

}  // namespace player
