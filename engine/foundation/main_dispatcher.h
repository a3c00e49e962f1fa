#pragma once

#include <cstddef>
#include <functional>

namespace player {

// How work reaches the host's main thread. The host installs a hook (a function pointer and
// its context) that must arrange for task(taskContext) to run once on its main thread.
// Without a hook, tasks wait in a process-wide queue until someone calls pumpMainQueue()
// (tests, or a host that polls).
//
// installMainDispatcher belongs to the host's start-up and shut-down (not concurrent with
// dispatching); dispatchToMain may be called from any thread; pumpMainQueue runs tasks on
// the calling thread, which then stands for the main thread.
using MainDispatchHook = void (*)(void* hostContext, void (*task)(void* taskContext),
                                  void* taskContext);

void installMainDispatcher(MainDispatchHook hook, void* hostContext);
bool hasMainDispatcher();

void dispatchToMain(std::function<void()> fn);

// Runs the tasks queued while no hook was installed, including those they queue; returns
// how many ran.
std::size_t pumpMainQueue();
std::size_t pendingMainTasks();

}  // namespace player
