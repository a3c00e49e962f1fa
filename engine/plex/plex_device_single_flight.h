#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace player {

// At most one running operation per key; callers for a running key wait for its result.
// Any thread. Start functions and waiters run outside the lock.
template <typename T>
class AsyncSingleFlight {
public:
    using Waiter = std::function<void(const T&)>;

    // True when this call started the operation, false when it joined a running one.
    bool run(const std::string& key, const std::function<void(std::function<void(T)>)>& start,
             Waiter waiter) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = waiters_.find(key);
            if (it != waiters_.end()) {
                if (waiter) it->second.push_back(std::move(waiter));
                return false;
            }
            auto& list = waiters_[key];
            if (waiter) list.push_back(std::move(waiter));
        }
        start([this, key](T result) { complete(key, std::move(result)); });
        return true;
    }

    void complete(const std::string& key, T result) {
        std::vector<Waiter> list;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = waiters_.find(key);
            if (it == waiters_.end()) return;
            list = std::move(it->second);
            waiters_.erase(it);
        }
        for (auto& w : list) w(result);
    }

    bool running(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiters_.count(key) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Waiter>> waiters_;
};

}  // namespace player
