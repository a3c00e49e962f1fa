/* Makes an OpenGL 4.5 core context with no window surface, draws into a texture-backed framebuffer
   and reads that texture back. Open fills the EglHost that read and close work from, and its
   context field tells close whether there is anything to release. All the GL calls act on the
   context open made current, so they belong on that thread. */
#define GL_GLEXT_PROTOTYPES 1

#include "tests/visualizer/flat/egl_host.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>
#include <string.h>

bool egl_host_open(EglHost* host, uint32_t width, uint32_t height) {
    /* Zeroed first, so that close after an early failure finds a NULL context and returns. */
    memset(host, 0, sizeof *host);
    PFNEGLGETPLATFORMDISPLAYEXTPROC getDisplay =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (getDisplay == NULL) return false;
    EGLDisplay display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, NULL, NULL)) return false;
    /* EGL's default API is OpenGL ES; without this the context request would not be for desktop
       GL. */
    if (!eglBindAPI(EGL_OPENGL_API)) return false;
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 4,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) return false;
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        /* The host has not recorded this context yet, so close could not destroy it. */
        eglDestroyContext(display, context);
        return false;
    }
    host->display = display;
    host->context = context;
    host->width = width;
    host->height = height;
    glCreateTextures(GL_TEXTURE_2D, 1, &host->texture);
    glTextureStorage2D(host->texture, 1, GL_RGBA8, (GLsizei)width, (GLsizei)height);
    glCreateFramebuffers(1, &host->framebuffer);
    glNamedFramebufferTexture(host->framebuffer, GL_COLOR_ATTACHMENT0, host->texture, 0);
    /* An incomplete framebuffer also returns false, but with the context recorded, so close still
       frees everything. */
    return glCheckNamedFramebufferStatus(host->framebuffer, GL_FRAMEBUFFER) ==
           GL_FRAMEBUFFER_COMPLETE;
}

void egl_host_read(const EglHost* host, uint8_t* rgba) {
    glFinish();
    /* The size argument bounds the write: 320 x 180 gives 230400 bytes. */
    glGetTextureImage(host->texture, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      (GLsizei)(host->width * host->height * 4u), rgba);
}

void egl_host_close(EglHost* host) {
    if (host->context == NULL) return;
    /* The GL objects go while their context is still current. */
    glDeleteFramebuffers(1, &host->framebuffer);
    glDeleteTextures(1, &host->texture);
    eglMakeCurrent(host->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(host->display, host->context);
    eglReleaseThread();
    /* Clears the context field, so a second close does nothing. */
    memset(host, 0, sizeof *host);
}
