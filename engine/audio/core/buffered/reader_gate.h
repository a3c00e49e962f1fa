#pragma once

#include <atomic>
#include <mutex>

namespace player {

// Keeps a buffered stream's reader out of the ring while another thread hands it over (a
// seek's capture, the emptying of the ring and the new position as one step), without ever
// making the reader wait: a reader that finds the gate shut returns no frames for the moment
// the hand-over takes.
//
// Threads: one reader at a time enters (Visit); any other thread shuts the gate (Exclusion),
// one holder at a time, and waits only for the rest of one read.
class ReaderGate {
public:
    // Reader: while it lives the reader is inside; open() says whether it may read.
    class Visit {
    public:
        explicit Visit(ReaderGate& gate) noexcept : gate_(gate) {
            gate_.readerInside_.exchange(true, std::memory_order_seq_cst);
        }
        ~Visit() { gate_.readerInside_.store(false, std::memory_order_release); }
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;
        bool open() const noexcept { return !gate_.shut_.load(std::memory_order_seq_cst); }

    private:
        ReaderGate& gate_;
    };

    // Any thread but the reader: the reader stays out while it lives.
    class Exclusion {
    public:
        explicit Exclusion(ReaderGate& gate) : gate_(gate) {
            gate_.holderMutex_.lock();
            gate_.shut_.exchange(true, std::memory_order_seq_cst);
            gate_.waitForReader();
        }
        ~Exclusion() {
            gate_.shut_.store(false, std::memory_order_seq_cst);
            gate_.holderMutex_.unlock();
        }
        Exclusion(const Exclusion&) = delete;
        Exclusion& operator=(const Exclusion&) = delete;

    private:
        ReaderGate& gate_;
    };

private:
    void waitForReader();

    std::mutex holderMutex_;  // one exclusion holder at a time
    std::atomic<bool> shut_{false};
    std::atomic<bool> readerInside_{false};
};

}  // namespace player
