#pragma once

#include <functional>

namespace vorlind {

// Where the app's state lives: menus, windows, the engine model and every published value
// are touched on the main thread only, and other threads hand it work through post().
//
// Threads: post() from any thread; isCurrent() from any thread. Tasks run one at a time on
// the main thread, in the order they were posted. A task posted while tasks run (also by one
// of them) runs on a later turn, never inside the current one, so one turn is a fixed batch.
class MainThread {
public:
    virtual ~MainThread() = default;

    virtual void post(std::function<void()> task) = 0;
    // Whether the calling thread is the main thread.
    virtual bool isCurrent() const = 0;
};

}  // namespace vorlind
