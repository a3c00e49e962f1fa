#pragma once

// The process's GL device: one EGL display (surfaceless Mesa platform), a root context owned
// by the GL worker thread, and the render contexts made in its share group, so that programs
// linked on the worker are usable by every renderer. The worker compiles and links shaders and
// deletes programs whose last reference went away on a thread without a current context.
//
// Threads: acquire(), run(), post() and makeRenderContext() from any thread; jobs run on the
// worker thread, one at a time, in posting order, at a background priority (its builds are
// for presets to come). A job must not wait on run() itself.

#include <EGL/egl.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace visualizer::gl {

class GlDevice {
public:
    // The live device, made on first use and kept while anyone holds it; null when EGL or
    // an OpenGL 4.5 core context is not available.
    static std::shared_ptr<GlDevice> acquire();
    // The live device whose objects the host's context `share` (on `display`) also sees: its
    // worker context is made in that context's share group. Null when a device of another
    // share group is live, or when no worker context can be made.
    static std::shared_ptr<GlDevice> acquireSharing(EGLDisplay display, EGLContext share);

    ~GlDevice();
    GlDevice(const GlDevice&) = delete;
    GlDevice& operator=(const GlDevice&) = delete;

    // Runs the job on the worker and waits for it.
    void run(const std::function<void()>& job);
    // Queues the job on the worker without waiting.
    void post(std::function<void()> job);

    // A new context sharing the worker's objects; EGL_NO_CONTEXT on failure.
    EGLContext makeRenderContext();
    // Whether the calling thread's current context is one of the device's render contexts or
    // the host context it shares with (so that a program may be deleted right here).
    bool sharesCurrentContext();
    void destroyContext(EGLContext context);
    bool makeCurrent(EGLContext context);
    EGLDisplay display() const { return display_; }
    const std::string& rendererName() const { return rendererName_; }

private:
    GlDevice() = default;
    bool start();
    bool startContext(EGLContext share);
    void workerMain();

    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext root_ = EGL_NO_CONTEXT;
    EGLContext share_ = EGL_NO_CONTEXT;  // the host context the worker shares with, if any
    std::string rendererName_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<EGLContext> renderContexts_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace visualizer::gl
