#pragma once

// The flat interface's shared background queue for work that needs no engine (pushes to the
// cloud preference service): one worker, started on first use. At process exit it takes no
// more work, lets the running job finish and is joined, so nothing of it runs afterwards.
//
// Threads: post from any thread; the jobs run on the worker one after another.

#include <functional>

namespace player::flat {

// False when the queue has shut down (the job is dropped).
bool postBackground(std::function<void()> job);
// Jobs posted and not yet finished (tests wait for 0).
int backgroundPending();

}  // namespace player::flat
