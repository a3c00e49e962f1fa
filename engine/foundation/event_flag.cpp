#include "engine/foundation/event_flag.h"

#include <chrono>

namespace platform {

void EventFlag::set(std::uint32_t mask) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bits_ |= mask;
    }
    changed_.notify_all();
}

void EventFlag::clear(std::uint32_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    bits_ &= ~mask;
}

std::uint32_t EventFlag::peek() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bits_;
}

std::uint32_t EventFlag::wait(std::uint32_t mask, std::uint32_t timeoutMs, bool clearOnExit,
                              bool waitAll) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto satisfied = [&] { return waitAll ? (bits_ & mask) == mask : (bits_ & mask) != 0; };
    bool met;
    if (timeoutMs == 0) {
        changed_.wait(lock, satisfied);
        met = true;
    } else {
        met = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), satisfied);
    }
    const std::uint32_t seen = bits_ & mask;
    if (met && clearOnExit) bits_ &= ~mask;
    return seen;
}

}  // namespace platform
