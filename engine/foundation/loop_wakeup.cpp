#include "engine/foundation/loop_wakeup.h"

#include "engine/foundation/event_loop.h"
#include "engine/foundation/run_on_loop.h"

#include <uv.h>

namespace player {

struct LoopWakeup::Handle {
    uv_async_t async;
    LoopWakeup* owner;
};

LoopWakeup* LoopWakeup::create(EventLoop& loop, std::function<void()> onWake) {
    auto* wakeup = new LoopWakeup;
    wakeup->onWake_ = std::move(onWake);
    wakeup->handle_ = new Handle;
    wakeup->handle_->owner = wakeup;
    wakeup->handle_->async.data = wakeup->handle_;
    uv_async_init(loop.uvLoop(), &wakeup->handle_->async, [](uv_async_t* async) {
        auto* handle = static_cast<Handle*>(async->data);
        if (!handle->owner || !handle->owner->onWake_) return;
        // A copy, because the callback may close (and so free) this wake-up while it runs.
        std::function<void()> callback = handle->owner->onWake_;
        callback();
    });
    return wakeup;
}

void LoopWakeup::send() { uv_async_send(&handle_->async); }

void LoopWakeup::close(EventLoop& loop) {
    Handle* handle = handle_;
    auto closeOnLoop = [handle] {
        LoopWakeup* owner = handle->owner;
        handle->owner = nullptr;  // a wake-up already signalled now does nothing
        delete owner;
        uv_close(reinterpret_cast<uv_handle_t*>(&handle->async),
                 [](uv_handle_t* h) { delete static_cast<Handle*>(h->data); });
    };
    // The closing touches only the handle, so a loop too busy to answer in time closes it
    // later rather than never.
    if (!runOnLoopAndWait(loop, closeOnLoop, std::chrono::milliseconds(2000))) {
        loop.post(closeOnLoop);
    }
}

}  // namespace player
