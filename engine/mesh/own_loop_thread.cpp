/*
 * Runs a libuv loop on its own thread and lets other threads execute work there synchronously. run
 * queues a task, signals the async handle and waits; onWake drains the queue and releases each
 * caller. On destruction, the last wake closes the handles so that the loop can end.
 */
#include "engine/mesh/own_loop_thread.h"

#include <uv.h>

#include <condition_variable>

namespace quorvane {

struct OwnLoopThread::Task {
    const std::function<void()>* body = nullptr;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

OwnLoopThread::OwnLoopThread() : loop_(std::make_unique<uv_loop_t>()) {
    uv_loop_init(loop_.get());
    wake_ = std::make_unique<uv_async_t>();
    uv_async_init(loop_.get(), wake_.get(), &OwnLoopThread::onWake);
    wake_->data = this;
    thread_ = std::thread([this] { uv_run(loop_.get(), UV_RUN_DEFAULT); });
}

OwnLoopThread::~OwnLoopThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    uv_async_send(wake_.get());
    if (thread_.joinable()) thread_.join();
    uv_loop_close(loop_.get());
}

void OwnLoopThread::run(const std::function<void()>& task) {
    // Waiting here would deadlock, as only this thread drains the queue.
    if (onThread()) {
        task();
        return;
    }
    Task waiting;
    waiting.body = &task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once stopping, the task is dropped without running.
        if (stopping_) return;
        tasks_.push_back(&waiting);
    }
    uv_async_send(wake_.get());
    std::unique_lock<std::mutex> lock(waiting.mutex);
    waiting.done.wait(lock, [&] { return waiting.finished; });
}

void OwnLoopThread::onWake(uv_async_t* async) {
    auto* self = static_cast<OwnLoopThread*>(async->data);
    std::vector<Task*> tasks;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Takes the whole queue, because libuv may merge several sends into one wake.
        tasks.swap(self->tasks_);
        stopping = self->stopping_;
    }
    for (Task* task : tasks) {
        (*task->body)();
        // Held through the notify: the task sits on the waiting caller's stack and may vanish once
        // released.
        std::lock_guard<std::mutex> lock(task->mutex);
        task->finished = true;
        task->done.notify_one();
    }
    if (!stopping) return;
    // Whatever its users left open is closed; the loop then runs out of work and ends.
    uv_walk(
        self->loop_.get(),
        [](uv_handle_t* handle, void*) {
            if (!uv_is_closing(handle)) uv_close(handle, nullptr);
        },
        nullptr);
}

}  // namespace quorvane
