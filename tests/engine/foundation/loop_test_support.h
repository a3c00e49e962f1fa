#pragma once

#include "engine/foundation/event_loop.h"
#include "tests/support/poll.h"

#include <chrono>
#include <functional>
#include <thread>

namespace vtest {

// Runs an EventLoop on a thread of its own for the life of the object.
class LoopThread {
public:
    explicit LoopThread(player::EventLoop& loop) : loop_(loop), thread_([this] { loop_.run(); }) {
        while (!loop_.isRunning()) std::this_thread::yield();
    }
    ~LoopThread() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        loop_.stop();
        thread_.join();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    player::EventLoop& loop_;
    std::thread thread_;
};

}  // namespace vtest
