/*
 * Hands closures to the host's hook or, without one, parks them in a FIFO queue for pumping. One
 * mutex guards hook, context and queue, and is released before a hook or task runs. Installing a
 * hook leaves earlier queued tasks to the pump.
 */
#include "engine/foundation/main_dispatcher.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace player {

namespace {

struct Dispatcher {
    std::mutex mutex;
    MainDispatchHook hook = nullptr;
    void* hostContext = nullptr;
    std::deque<std::function<void()>> queue;
};

Dispatcher& dispatcher() {
    static Dispatcher d;
    return d;
}

// Frees the closure dispatchToMain allocated, so a hook that ran it twice would touch freed
// memory.
void runTask(void* context) {
    auto* fn = static_cast<std::function<void()>*>(context);
    (*fn)();
    delete fn;
}

}  // namespace

void installMainDispatcher(MainDispatchHook hook, void* hostContext) {
    auto& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.hook = hook;
    d.hostContext = hook ? hostContext : nullptr;
}

bool hasMainDispatcher() {
    auto& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.hook != nullptr;
}

void dispatchToMain(std::function<void()> fn) {
    if (!fn) return;
    auto& d = dispatcher();
    MainDispatchHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        hook = d.hook;
        context = d.hostContext;
        if (!hook) {
            d.queue.push_back(std::move(fn));
            return;
        }
    }
    // Called unlocked, so a hook may run the task inline and that task may dispatch again.
    hook(context, &runTask, new std::function<void()>(std::move(fn)));
}

std::size_t pumpMainQueue() {
    auto& d = dispatcher();
    std::size_t ran = 0;
    for (;;) {
        // Declared outside the lock's scope, so the task's captures are destroyed with the mutex
        // free.
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            if (d.queue.empty()) return ran;
            fn = std::move(d.queue.front());
            d.queue.pop_front();
        }
        fn();
        ++ran;
    }
}

std::size_t pendingMainTasks() {
    auto& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.queue.size();
}

}  // namespace player
