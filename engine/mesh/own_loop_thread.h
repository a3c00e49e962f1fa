#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

typedef struct uv_loop_s uv_loop_t;
typedef struct uv_async_s uv_async_t;

namespace quorvane {

// A libuv loop of its own, run on an unnamed thread, for a mesh service or client whose owner
// hands it no loop: the loop-mode code then runs unchanged on that thread, and the owner's
// calls are carried over to it.
//
// Threads: run and onThread from any thread; the destructor on any thread but its own (it
// closes what is left on the loop and joins the thread).
class OwnLoopThread {
public:
    OwnLoopThread();
    ~OwnLoopThread();
    OwnLoopThread(const OwnLoopThread&) = delete;
    OwnLoopThread& operator=(const OwnLoopThread&) = delete;

    uv_loop_t* loop() const { return loop_.get(); }
    bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Runs the task on the thread and waits for it; at once when called there.
    void run(const std::function<void()>& task);

private:
    struct Task;
    static void onWake(uv_async_t* async);

    std::unique_ptr<uv_loop_t> loop_;
    std::unique_ptr<uv_async_t> wake_;
    std::mutex mutex_;  // guards tasks_ and stopping_
    std::vector<Task*> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs the task on the own thread when there is one, else at once.
inline void runOnOwnLoop(const std::unique_ptr<OwnLoopThread>& own,
                         const std::function<void()>& task) {
    if (own)
        own->run(task);
    else
        task();
}

}  // namespace quorvane
