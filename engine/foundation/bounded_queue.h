#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// A bounded FIFO of records with timed send and receive, safe from any thread. Storage is
// allocated once at construction, so send and receive never allocate (the logger sends on
// every thread that logs). T must be default-constructible and copyable.
template <typename T>
class Queue {
public:
    static constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
    static constexpr std::uint32_t kNoWait = 0;

    explicit Queue(std::size_t capacity)
        : slots_(capacity > 0 ? capacity : 1), capacity_(capacity) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Waits up to timeoutMs for room; false when the queue is still full.
    bool send(const T& record, std::uint32_t timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!waitUntil(lock, notFull_, timeoutMs, [this] { return count_ < capacity_; }))
            return false;
        slots_[(head_ + count_) % slots_.size()] = record;
        ++count_;
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Waits up to timeoutMs for a record; false when the queue is still empty.
    bool receive(T& record, std::uint32_t timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!waitUntil(lock, notEmpty_, timeoutMs, [this] { return count_ > 0; })) return false;
        record = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        lock.unlock();
        notFull_.notify_one();
        return true;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::size_t capacity() const { return capacity_; }

private:
    template <typename Pred>
    static bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::uint32_t timeoutMs, Pred ready) {
        if (timeoutMs == kWaitForever) {
            cv.wait(lock, ready);
            return true;
        }
        if (timeoutMs == kNoWait) return ready();
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }

    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::vector<T> slots_;
    std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace platform
