#pragma once

#include <memory>
#include <thread>

#include "app/seam/main_thread.h"

// GLib's own spelling, so that this header needs no glib.h.
typedef struct _GMainContext GMainContext;

namespace vorlind {

// The main thread of the desktop app: tasks run on a GLib main context (the default one,
// which GTK's loop runs, unless another is given) at default priority, one batch per turn of
// the loop. Posted tasks wait in a queue of our own behind a single wake-up source, so their
// order is the posting order whatever GLib does with sources of equal priority.
//
// Threads: construct on the thread that runs the context's loop (it becomes the main
// thread). post() and isCurrent() from any thread. Destroy on the main thread: tasks still
// waiting then are dropped unrun, and later posts are dropped too.
class GlibMainThread final : public MainThread {
public:
    explicit GlibMainThread(GMainContext* context = nullptr);
    ~GlibMainThread() override;
    GlibMainThread(const GlibMainThread&) = delete;
    GlibMainThread& operator=(const GlibMainThread&) = delete;

    void post(std::function<void()> task) override;
    bool isCurrent() const override;

    struct State;

private:
    std::unique_ptr<State> state_;
    std::thread::id owner_;
};

}  // namespace vorlind
