#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace player {

// A callback that the owner may replace while another thread calls it. Assignment waits
// for a call in progress; calls run under the hook's own mutex, so a hook must not
// replace itself. Only non-real-time threads call it (the mixer's fill thread, control
// threads).
template <typename Signature>
class SharedHook;

template <typename R, typename... Args>
class SharedHook<R(Args...)> {
public:
    SharedHook() = default;
    SharedHook(const SharedHook&) = delete;
    SharedHook& operator=(const SharedHook&) = delete;

    SharedHook& operator=(std::function<R(Args...)> fn) {
        std::function<R(Args...)> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = std::exchange(fn_, std::move(fn));
        }
        return *this;
    }
    SharedHook& operator=(std::nullptr_t) { return *this = std::function<R(Args...)>(); }

    explicit operator bool() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<bool>(fn_);
    }

    // Calls the hook when set; returns whether it was.
    template <typename... CallArgs>
    bool call(CallArgs&&... args) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fn_) return false;
        fn_(std::forward<CallArgs>(args)...);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::function<R(Args...)> fn_;
};

}  // namespace player
