#pragma once

#include <chrono>
#include <functional>

namespace player {

class EventLoop;

// Runs `task` on the loop and waits for it. Runs inline when called on the loop thread or
// when no thread runs the loop. True when the task has run. When `timeout` passes before the
// loop has started the task, the task is abandoned and never runs, so it may point at the
// caller's stack; a task the loop has already started is waited for to its end.
bool runOnLoopAndWait(EventLoop& loop, std::function<void()> task,
                      std::chrono::milliseconds timeout);

}  // namespace player
