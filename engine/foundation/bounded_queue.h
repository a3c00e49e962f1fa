#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace platform {

// A bounded FIFO of records with timed send and receive, safe from any thread. Storage is
// allocated once at construction, so send and receive never allocate (the logger sends on
// every thread that logs). T must be copyable. A slot is constructed only when a record
// goes into it: the storage comes zeroed from calloc, so the pages of slots not yet used
// (most of a queue of large records that is rarely full) stay out of resident memory.
template <typename T>
class Queue {
public:
    static constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
    static constexpr std::uint32_t kNoWait = 0;

    explicit Queue(std::size_t capacity)
        : slots_(static_cast<T*>(std::calloc(capacity > 0 ? capacity : 1, sizeof(T)))),
          slotCount_(slots_ ? (capacity > 0 ? capacity : 1) : 0),
          capacity_(slots_ ? capacity : 0) {}
    ~Queue() {
        for (std::size_t i = 0; i < count_; ++i) slots_[(head_ + i) % slotCount_].~T();
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Waits up to timeoutMs for room; false when the queue is still full.
    bool send(const T& record, std::uint32_t timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!waitUntil(lock, notFull_, timeoutMs, [this] { return count_ < capacity_; }))
            return false;
        new (&slots_[(head_ + count_) % slotCount_]) T(record);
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
        slots_[head_].~T();
        --count_;
        // An emptied queue starts again at its first slot: a queue that is drained as fast as
        // it fills (the logger's) then keeps using the same few slots instead of walking
        // through all of them and making each resident in turn.
        head_ = count_ == 0 ? 0 : (head_ + 1) % slotCount_;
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
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    static_assert(alignof(T) <= alignof(std::max_align_t), "calloc alignment");
    std::unique_ptr<T[], Free> slots_;
    std::size_t slotCount_;
    std::size_t capacity_;  // 0 when the storage could not be had: every send then fails
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace platform
