#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// A word of flag bits that threads set and wait on. Every operation may be called from any
// thread. Setting takes no lock and makes a system call only when a thread waits, so that a
// real-time thread can wake a worker through it: the word itself is what waiters sleep on
// (a futex), and a set wakes them all.
class EventFlag {
public:
    void set(std::uint32_t mask);
    void clear(std::uint32_t mask);

    // Waits until any bit of `mask` is set (every bit with waitAll), at most timeoutMs
    // (0 waits without limit). Returns the word ANDed with `mask` as last seen, before any
    // clearing; on timeout the word is left alone. When the condition held and clearOnExit
    // is set, every bit of `mask` is removed.
    std::uint32_t wait(std::uint32_t mask, std::uint32_t timeoutMs, bool clearOnExit, bool waitAll);

    std::uint32_t peek() const;

private:
    std::atomic<std::uint32_t> bits_{0};
    // Threads between their last look at the word and the end of their sleep on it.
    std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace platform
