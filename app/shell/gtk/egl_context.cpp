/*
 * Provides an OpenGL 4.5 core context without a window, and a framebuffer whose pixels can be read
 * into memory. prepare() may run make() on a helper thread; enter() joins that thread, or runs
 * make() itself if it has not been tried, and makes the context current for its caller. made_
 * records the attempt and not its success, so a failure is not tried again. FrameTarget works
 * inside that context: ensure() supplies the framebuffer to draw into, then readBack() copies its
 * texture to pixels_.
 */
#include "app/shell/gtk/egl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <cstring>
#include <string>

#include "app/seam/app_log.h"
#include "engine/foundation/thread.h"

namespace vorlind {

namespace {
constexpr const char* kEglTag = "Visualizer";
}

EglContextScope::~EglContextScope() {
    // Joined before context_ is read, since make() writes it on that thread; destroying a
    // std::thread that is still joinable would end the process.
    if (maker_.joinable()) maker_.join();
    if (context_ != nullptr) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display_, context_);
        eglReleaseThread();
    }
}

void EglContextScope::prepare() {
    if (made_ || maker_.joinable()) return;
    made_ = true;
    maker_ = std::thread([this] {
        platform::setCurrentThreadName("app-egl-start");
        (void)make();
        // Nothing is current on this thread; what EGL keeps for it goes with it.
        eglReleaseThread();
    });
}

bool EglContextScope::available() { return enter(); }

bool EglContextScope::enter() {
    // The join also makes the helper's writes to display_ and context_ visible here.
    if (maker_.joinable()) maker_.join();
    if (!made_) {
        made_ = true;
        (void)make();
    }
    if (context_ == nullptr) return false;
    // Other code on this thread may have made its own context current since the last call, so this
    // is checked anew and switched only when it differs.
    if (eglGetCurrentContext() != context_)
        return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
    return true;
}

bool EglContextScope::make() {
    const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (extensions == nullptr || getDisplay == nullptr ||
        std::string(extensions).find("EGL_MESA_platform_surfaceless") == std::string::npos) {
        appLog(LogLevel::Warn, kEglTag, "No surfaceless EGL: the visualizer cannot draw");
        return false;
    }
    EGLDisplay display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE ||
        eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
        appLog(LogLevel::Warn, kEglTag, "No EGL display: the visualizer cannot draw");
        return false;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 4,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
        appLog(LogLevel::Warn, kEglTag, "No OpenGL 4.5 core context: the visualizer cannot draw");
        return false;
    }
    // Stored after the last step that can fail, so context_ stays null unless make() succeeds.
    display_ = display;
    context_ = context;
    return true;
}

FrameTarget::~FrameTarget() { release(); }

void FrameTarget::release() {
    if (eglGetCurrentContext() != EGL_NO_CONTEXT) {
        if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
        if (texture_ != 0) glDeleteTextures(1, &texture_);
    }
    // With the names at zero, a second release() has nothing to delete. pixels_ keeps its memory,
    // and hasFrame_ marks its content as out of date.
    framebuffer_ = 0;
    texture_ = 0;
    size_ = {};
    hasFrame_ = false;
}

uint32_t FrameTarget::ensure(view_rules::PixelSize size) {
    if (size.width == 0 || size.height == 0) return 0;
    if (framebuffer_ != 0 && size == size_) return framebuffer_;
    // Storage from glTextureStorage2D cannot be resized, so a new size needs a new texture and
    // framebuffer.
    release();
    glCreateTextures(GL_TEXTURE_2D, 1, &texture_);
    glTextureStorage2D(texture_, 1, GL_RGBA8, static_cast<GLsizei>(size.width),
                       static_cast<GLsizei>(size.height));
    glCreateFramebuffers(1, &framebuffer_);
    glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, texture_, 0);
    if (glCheckNamedFramebufferStatus(framebuffer_, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        release();
        return 0;
    }
    size_ = size;
    return framebuffer_;
}

void FrameTarget::readBack() {
    if (texture_ == 0) return;
    // Four bytes a pixel: 960 by 540 gives 2,073,600. The cast comes first so that the product is
    // computed in size_t.
    const size_t bytes = static_cast<size_t>(size_.width) * size_.height * 4;
    pixels_.resize(bytes);
    glGetTextureImage(texture_, 0, GL_BGRA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(bytes),
                      pixels_.data());
    hasFrame_ = true;
}

}  // namespace vorlind
