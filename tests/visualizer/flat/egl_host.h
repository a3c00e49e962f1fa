#ifndef VORLIND_TESTS_EGL_HOST_H
#define VORLIND_TESTS_EGL_HOST_H

/* A host's GL set-up as an application would make it: an OpenGL 4.5 core context on Mesa's
 * surfaceless EGL, current on the calling thread, and a framebuffer object of the frame size.
 * Plain C, shared by the C host program and the C++ tests. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EglHost {
    void* display;
    void* context;
    uint32_t texture;
    uint32_t framebuffer;
    uint32_t width;
    uint32_t height;
} EglHost;

/* False when no such context can be made; egl_host_close is safe either way. */
bool egl_host_open(EglHost* host, uint32_t width, uint32_t height);
/* width x height x 4 bytes of RGBA, the framebuffer's row 0 first. */
void egl_host_read(const EglHost* host, uint8_t* rgba);
void egl_host_close(EglHost* host);

#ifdef __cplusplus
}
#endif

#endif
