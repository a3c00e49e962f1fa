/*
 * Wraps a heap-allocated libuv timer whose data pointer leads back to its LoopTimer, so that
 * onFire can reach the stored callback. The handle outlives the object until libuv has finished
 * closing it.
 */
#include "engine/foundation/net/loop_timer.h"

#include <uv.h>

namespace player::net {

LoopTimer::LoopTimer(uv_loop_t* loop) : handle_(new uv_timer_t) {
    uv_timer_init(loop, handle_);
    handle_->data = this;
}

LoopTimer::~LoopTimer() {
    uv_timer_stop(handle_);
    handle_->data = nullptr;
    // uv_close completes on a later pass of the loop, so the handle is freed in the close
    // callback, not here.
    uv_close(reinterpret_cast<uv_handle_t*>(handle_),
             [](uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); });
}

void LoopTimer::start(std::uint64_t delayMs, std::uint64_t repeatMs,
                      std::function<void()> callback) {
    callback_ = std::move(callback);
    uv_timer_start(handle_, &LoopTimer::onFire, delayMs, repeatMs);
}

// callback_ and whatever it captured stay held until the next start or the destructor.
void LoopTimer::stop() { uv_timer_stop(handle_); }

bool LoopTimer::armed() const {
    return uv_is_active(reinterpret_cast<const uv_handle_t*>(handle_)) != 0;
}

void LoopTimer::setKeepsLoopAlive(bool keepsAlive) {
    if (keepsAlive) {
        uv_ref(reinterpret_cast<uv_handle_t*>(handle_));
    } else {
        uv_unref(reinterpret_cast<uv_handle_t*>(handle_));
    }
}

void LoopTimer::onFire(uv_timer_t* handle) {
    auto* self = static_cast<LoopTimer*>(handle->data);
    if (self == nullptr) return;
    // A copy, so that a callback that re-arms or destroys the timer runs to its end.
    auto callback = self->callback_;
    if (callback) callback();
}

}  // namespace player::net
