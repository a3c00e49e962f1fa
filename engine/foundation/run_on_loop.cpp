#include "engine/foundation/run_on_loop.h"

#include "engine/foundation/event_loop.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace player {

namespace {

// Shared by the waiting caller and the posted task; whichever side moves it out of
// kPending first decides whether the task runs.
struct LoopWaitState {
    enum class Stage { kPending, kRunning, kDone, kAbandoned };
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::kPending;
};

}  // namespace

bool runOnLoopAndWait(EventLoop& loop, std::function<void()> task,
                      std::chrono::milliseconds timeout) {
    if (!task) return true;
    if (loop.isLoopThread() || !loop.isRunning()) {
        task();
        return true;
    }
    using Stage = LoopWaitState::Stage;
    auto state = std::make_shared<LoopWaitState>();
    loop.post([task = std::move(task), state] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->stage == Stage::kAbandoned) return;
            state->stage = Stage::kRunning;
        }
        task();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stage = Stage::kDone;
        state->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->changed.wait_for(lock, timeout, [&] { return state->stage != Stage::kPending; })) {
        // Started in time: it runs to its end, however long that takes.
        state->changed.wait(lock, [&] { return state->stage == Stage::kDone; });
        return true;
    }
    state->stage = Stage::kAbandoned;
    return false;
}

}  // namespace player
