#pragma once

#include <chrono>
#include <functional>

namespace player {

class EventLoop;

// Runs `task` on the loop and waits for it, polling every 1 ms. Runs inline when called on
// the loop thread or when no thread runs the loop. True when the task has run; false when
// `timeout` passed first, in which case the posted task may still run later (it owns its
// captures, but whatever they point to must stay valid).
bool runOnLoopAndWait(EventLoop& loop, std::function<void()> task,
                      std::chrono::milliseconds timeout);

}  // namespace player
