/*
 * Swaps, hands out and closes the callback entries under one mutex, while shared ownership keeps
 * an entry's context alive until the last report that took it lets go. A thread-local pointer,
 * saved and restored by a scope object, records whose callback the thread is in, which
 * brisken_destroy checks before it frees anything.
 */
#include "engine/flat/flat_callbacks.h"

#include <utility>

namespace player::flat {
namespace {

thread_local const void* tCallbackHandle = nullptr;

}  // namespace

void CallbackSlots::install(CallbackKind kind, void* fn, void* ctx, BriskenDestroyFn destroy) {
    std::shared_ptr<CallbackEntry> entry;
    if (fn != nullptr) {
        entry = std::make_shared<CallbackEntry>();
        entry->fn = fn;
        entry->ctx = ctx;
        entry->destroy = destroy;
    }
    std::shared_ptr<CallbackEntry> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;  // entry goes here, releasing the context it was given
        previous = std::exchange(slots_[static_cast<int>(kind)], std::move(entry));
    }
    // The previous context is released outside the lock, once no call uses it.
}

std::shared_ptr<CallbackEntry> CallbackSlots::take(CallbackKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ ? nullptr : slots_[static_cast<int>(kind)];
}

void CallbackSlots::close() {
    // Declared outside the lock, so the destroy notifiers run after the mutex is released; one
    // that called back into the slots would otherwise deadlock.
    std::shared_ptr<CallbackEntry> released[kCallbackKinds];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (int i = 0; i < kCallbackKinds; ++i) released[i] = std::move(slots_[i]);
    }
}

const void* callbackInProgress() { return tCallbackHandle; }

CallbackScope::CallbackScope(const void* handle) : previous_(tCallbackHandle) {
    tCallbackHandle = handle;
}
CallbackScope::~CallbackScope() { tCallbackHandle = previous_; }

}  // namespace player::flat
