#include "engine/foundation/run_on_loop.h"

#include "engine/foundation/event_loop.h"

#include <atomic>
#include <memory>
#include <thread>

namespace player {

bool runOnLoopAndWait(EventLoop& loop, std::function<void()> task,
                      std::chrono::milliseconds timeout) {
    if (!task) return true;
    if (loop.isLoopThread() || !loop.isRunning()) {
        task();
        return true;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop.post([task = std::move(task), done] {
        task();
        done->store(true, std::memory_order_release);
    });
    while (!done->load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace player
