#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// A word of flag bits that threads set and wait on. Every operation may be called from any
// thread.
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
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t bits_ = 0;
};

}  // namespace platform
