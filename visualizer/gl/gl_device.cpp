/*
 * Opens an OpenGL context on a worker thread and runs queued jobs there, so that objects made in
 * those jobs are visible in the contexts sharing with it. Both acquire functions go through
 * startContext(), which creates the root context, starts the worker and waits until it has
 * reported whether the context is current. After that, callers reach the worker through the job
 * queue; `mutex_` guards the queue, the stop flag and the list of render contexts. The destructor
 * lets the queue drain and joins the worker before it destroys the root context.
 */
#include "visualizer/gl/gl_device.h"

#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <future>

#include "engine/foundation/logger.h"
#include "engine/foundation/thread.h"

namespace visualizer::gl {

namespace {

constexpr const char* kTag = "GL";

// Used for the root and the render contexts alike, so all of them are 4.5 core.
const EGLint kContextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     4,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     5,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_NONE};

// Querying extensions without a display gives null where EGL has no client extensions, hence the
// null test before the string is built. The entry point alone does not prove that the surfaceless
// platform exists, so its name is looked for too.
EGLDisplay openDisplay() {
    const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (extensions == nullptr || getPlatformDisplay == nullptr ||
        std::string(extensions).find("EGL_MESA_platform_surfaceless") == std::string::npos) {
        return EGL_NO_DISPLAY;
    }
    return getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

std::mutex& deviceMutex() {
    static std::mutex mutex;
    return mutex;
}

// Weak, so that this record does not keep the device alive: it ends with its last holder, and the
// next acquire makes a new one. Read and written under deviceMutex().
std::weak_ptr<GlDevice>& liveDevice() {
    static std::weak_ptr<GlDevice> device;
    return device;
}

}  // namespace

std::shared_ptr<GlDevice> GlDevice::acquire() {
    std::lock_guard<std::mutex> lock(deviceMutex());
    std::shared_ptr<GlDevice> device = liveDevice().lock();
    if (device) return device;
    device.reset(new GlDevice());
    if (!device->start()) return nullptr;
    // Recorded only once started, so a failed start leaves nothing behind and the next call tries
    // again.
    liveDevice() = device;
    return device;
}

std::shared_ptr<GlDevice> GlDevice::acquireSharing(EGLDisplay display, EGLContext share) {
    if (display == EGL_NO_DISPLAY || share == EGL_NO_CONTEXT) return nullptr;
    std::lock_guard<std::mutex> lock(deviceMutex());
    std::shared_ptr<GlDevice> device = liveDevice().lock();
    if (device) {
        if (device->display_ == display && device->share_ == share) return device;
        logError(kTag, "A GL device of another share group is live");
        return nullptr;
    }
    device.reset(new GlDevice());
    // start() is skipped here: the host's display is taken as it is, already initialised, since a
    // context exists on it. Both fields are set first because startContext() reads `display_` and
    // later calls compare the pair.
    device->display_ = display;
    device->share_ = share;
    if (!device->startContext(share)) return nullptr;
    liveDevice() = device;
    return device;
}

bool GlDevice::start() {
    display_ = openDisplay();
    EGLint major = 0;
    EGLint minor = 0;
    if (display_ == EGL_NO_DISPLAY || eglInitialize(display_, &major, &minor) != EGL_TRUE) {
        logError(kTag, "No surfaceless EGL display");
        // Cleared so that the destructor makes no EGL call on a display that did not initialise.
        display_ = EGL_NO_DISPLAY;
        return false;
    }
    return startContext(EGL_NO_CONTEXT);
}

bool GlDevice::startContext(EGLContext share) {
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
        logError(kTag, "EGL cannot bind the OpenGL API");
        return false;
    }
    root_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, share, kContextAttributes);
    if (root_ == EGL_NO_CONTEXT) {
        logError(kTag, "No OpenGL 4.5 core context (EGL error 0x%x)", eglGetError());
        return false;
    }
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    // `ready` is captured by reference, which holds because this function does not return before
    // the worker has set it.
    worker_ = std::thread([this, &ready] {
        // Its builds are for presets to come (the render thread never waits for it in a
        // frame): where processors are few (a software rasteriser draws on them), the frames
        // go first.
        platform::ThreadConfig background;
        background.name = "gl-worker";
        background.priority = -1;
        platform::applyThreadPriority(background);
        platform::setCurrentThreadName(background.name);
        // The bound API is per-thread state in EGL, so the call made on the starting thread does
        // not count here.
        eglBindAPI(EGL_OPENGL_API);
        const bool current = eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, root_);
        if (current) {
            const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            rendererName_ = name != nullptr ? name : "";
        }
        // Set after `rendererName_` is written, so the starting thread sees the name once get()
        // returns. On failure the worker still enters its loop and waits there until the
        // destructor stops it.
        ready.set_value(current);
        workerMain();
    });
    if (!started.get()) {
        logError(kTag, "The GL worker cannot make its context current");
        return false;
    }
    logInfo(kTag, "GL device: %s", rendererName_.c_str());
    return true;
}

GlDevice::~GlDevice() {
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // Joined before the context goes, as queued jobs may still need it and the worker has it
        // current until its loop ends.
        worker_.join();
    }
    if (display_ != EGL_NO_DISPLAY) {
        if (root_ != EGL_NO_CONTEXT) eglDestroyContext(display_, root_);
        // The display is shared by the process and stays initialised: terminating it would
        // pull it from under any other EGL user.
    }
}

void GlDevice::workerMain() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) break;  // stopping, and everything queued has run
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the lock, so other threads can queue work meanwhile and a job may itself
        // call post().
        job();
    }
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglReleaseThread();
}

void GlDevice::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void GlDevice::run(const std::function<void()>& job) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // Capturing by reference is enough, as the caller's frame stays until `done` is set.
    post([&job, &done] {
        job();
        done.set_value();
    });
    finished.wait();
}

EGLContext GlDevice::makeRenderContext() {
    eglBindAPI(EGL_OPENGL_API);
    const EGLContext context =
        eglCreateContext(display_, EGL_NO_CONFIG_KHR, root_, kContextAttributes);
    if (context != EGL_NO_CONTEXT) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Listed so that sharesCurrentContext() recognises it; the root context is never listed,
        // so that function answers false on the worker.
        renderContexts_.push_back(context);
    }
    return context;
}

void GlDevice::destroyContext(EGLContext context) {
    if (context == EGL_NO_CONTEXT) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken off the list before it is destroyed, so the list holds no handle of a dead
        // context.
        std::erase(renderContexts_, context);
    }
    eglDestroyContext(display_, context);
}

bool GlDevice::sharesCurrentContext() {
    const EGLContext current = eglGetCurrentContext();
    if (current == EGL_NO_CONTEXT || eglGetCurrentDisplay() != display_) return false;
    // Without a host context `share_` is EGL_NO_CONTEXT, which `current` cannot be at this point,
    // so this matches a real host context only.
    if (current == share_) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(renderContexts_.begin(), renderContexts_.end(), current) !=
           renderContexts_.end();
}

bool GlDevice::makeCurrent(EGLContext context) {
    // Both surfaces are absent, so drawing has to go to framebuffer objects. Passing
    // EGL_NO_CONTEXT releases the calling thread's context.
    return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
}

}  // namespace visualizer::gl
