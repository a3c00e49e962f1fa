/*
 * Gives each libuv loop one shared ServerLoop, found through a mutex-guarded registry, and lets
 * other threads hand it work. defer queues a task and signals an async handle; the loop then runs
 * the whole batch in runPending. Destroying the ServerLoop shuts the queue first, after which
 * defer returns false.
 */
#include "engine/foundation/net/server_loop.h"

#include <uv.h>

#include <map>

namespace player::net {

namespace {

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<uv_loop_t*, std::weak_ptr<ServerLoop>>& registry() {
    static std::map<uv_loop_t*, std::weak_ptr<ServerLoop>> bindings;
    return bindings;
}

}  // namespace

bool DeferQueue::defer(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked and signalled under one lock, so shutDown cannot clear async_ in between and let the
    // handle close before the send.
    if (async_ == nullptr) return false;
    tasks_.push_back(std::move(task));
    // One wake-up serves every task queued before the loop gets to it.
    if (tasks_.size() == 1) uv_async_send(async_);
    return true;
}

void DeferQueue::runPending() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(tasks_);
    }
    // Tasks deferred while this batch runs wake the loop again and run in a later pass.
    for (auto& task : batch) task();
}

void DeferQueue::shutDown() {
    // Declared outside the lock's scope: dropped tasks are destroyed after unlocking, so a
    // captured object whose destructor calls defer does not deadlock.
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        async_ = nullptr;
        dropped.swap(tasks_);
    }
}

ServerLoop::ServerLoop(uv_loop_t* loop)
    : loop_(loop), thread_(std::this_thread::get_id()), queue_(std::make_shared<DeferQueue>()) {
    auto* async = new uv_async_t;
    uv_async_init(loop_, async,
                  [](uv_async_t* handle) { static_cast<DeferQueue*>(handle->data)->runPending(); });
    async->data = queue_.get();
    // Unreferenced, so that this handle alone does not keep the loop running.
    uv_unref(reinterpret_cast<uv_handle_t*>(async));
    queue_->async_ = async;
}

ServerLoop::~ServerLoop() {
    uv_async_t* async = queue_->async_;
    queue_->shutDown();
    if (async != nullptr) {
        async->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(async),
                 [](uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); });
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(loop_);
    // An attach that ran meanwhile may have put a new binding in this slot; a live entry stays.
    if (it != registry().end() && it->second.expired()) registry().erase(it);
}

std::shared_ptr<ServerLoop> ServerLoop::attach(uv_loop_t* loop) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& slot = registry()[loop];
    if (auto existing = slot.lock()) return existing;
    std::shared_ptr<ServerLoop> binding(new ServerLoop(loop));
    slot = binding;
    return binding;
}

}  // namespace player::net
