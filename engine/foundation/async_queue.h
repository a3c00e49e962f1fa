#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/foundation/event_loop.h"
#include "engine/foundation/loop_wakeup.h"

namespace player {

// A thread-safe queue of records drained on an event loop: push() from any thread, the
// handler runs on the loop thread with the records in the order pushed. Constructed on the
// loop thread or before the loop runs. The destructor may run on any thread, also inside the
// handler; it waits for a drain running on another thread, and records still queued are
// destroyed unhandled. No push() may race the destructor.
template <typename T>
class AsyncQueue {
public:
    using Handler = std::function<void(T&)>;

    AsyncQueue(EventLoop& loop, Handler handler) : loop_(loop), state_(std::make_shared<State>()) {
        state_->handler = std::move(handler);
        std::shared_ptr<State> state = state_;
        wakeup_ = LoopWakeup::create(loop, [state] { state->drain(); });
    }

    ~AsyncQueue() {
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            state_->stopped = true;
            state_->handler = nullptr;
            if (state_->draining && state_->drainer != std::this_thread::get_id())
                state_->idle.wait(lock, [this] { return !state_->draining; });
        }
        wakeup_->close(loop_);
        std::deque<T> dropped;
        std::lock_guard<std::mutex> lock(state_->mutex);
        dropped.swap(state_->items);
    }

    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    void push(T item) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->items.push_back(std::move(item));
        }
        wakeup_->send();
    }

private:
    // Shared with the wake-up, so that a drain in progress keeps it alive even when the
    // handler destroys the queue.
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<T> items;
        Handler handler;
        bool stopped = false;
        bool draining = false;
        std::thread::id drainer;

        void drain() {
            std::deque<T> local;
            // A copy: the handler may destroy the queue (and so this state's handler) while
            // it runs.
            Handler run;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopped) return;
                local.swap(items);
                run = handler;
                draining = true;
                drainer = std::this_thread::get_id();
            }
            struct Guard {
                State* state;
                ~Guard() {
                    {
                        std::lock_guard<std::mutex> lock(state->mutex);
                        state->draining = false;
                        state->drainer = std::thread::id();
                    }
                    state->idle.notify_all();
                }
            } guard{this};
            while (!local.empty()) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stopped) break;  // destroyed from inside the handler
                }
                T item = std::move(local.front());
                local.pop_front();
                if (run) run(item);
            }
        }
    };

    EventLoop& loop_;
    std::shared_ptr<State> state_;
    LoopWakeup* wakeup_ = nullptr;
};

}  // namespace player
