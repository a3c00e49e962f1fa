#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace player {

// Counts jobs handed to a worker pool so that their owner can wait for them before it
// goes. Each job holds a Ticket: the job gives it back when it is done, and a job that the
// pool dropped without running gives it back when its closure is destroyed, so a wait
// never hangs on a job that will not run.
//
// Threads: enter, Ticket::release and wait may be called from any thread.
class InFlight {
public:
    class Ticket {
    public:
        explicit Ticket(InFlight& owner) : owner_(&owner) {}
        ~Ticket() { release(); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        // The last touch of the owner: it may be destroyed as soon as this returns.
        void release() {
            if (!owner_) return;
            InFlight* owner = owner_;
            owner_ = nullptr;
            std::lock_guard<std::mutex> lock(owner->mutex_);
            --owner->count_;
            owner->condition_.notify_all();
        }

    private:
        InFlight* owner_;
    };

    std::shared_ptr<Ticket> enter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        return std::make_shared<Ticket>(*this);
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    int count_ = 0;
};

}  // namespace player
