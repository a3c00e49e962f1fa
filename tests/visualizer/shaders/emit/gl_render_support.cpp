/*
 * Opens a windowless software GL context, draws a shader pair into an offscreen target and
 * compares the bytes read back with values computed on the CPU. RenderTest::SetUp has to succeed
 * first, because the free functions use whatever context is current. A test gets a Scene from
 * sceneWith or warpRenderScene, passes it to draw and hands the pixels to expectPixels. Input
 * textures belong to the fixture and live until TearDown, while a completed draw releases the
 * objects it made itself.
 */
#include "gl_render_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vtest::gl {

// Dividing by 255 lets makeTexture recover the same byte: 100 becomes about 0.392, and 0.392 * 255
// rounds to 100 again. Inputs outside the byte range are held at its ends, so 300 gives 1.0.
float unorm(int v) { return static_cast<float>(std::clamp(v, 0, 255)) / 255.0f; }

bool EglContext::open(std::string& why) {
    // llvmpipe whatever GPU the machine has: the result must not depend on it.
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    ::setenv("GALLIUM_DRIVER", "llvmpipe", 0);
    display_ = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY) return fail(why, "no surfaceless EGL display");
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(display_, &major, &minor)) return fail(why, "eglInitialize");
    // EGL starts each thread on OpenGL ES, so desktop GL must be bound before the context is
    // created.
    if (!eglBindAPI(EGL_OPENGL_API)) return fail(why, "eglBindAPI");
    const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE,
                                    EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig succeeds even with zero matches, hence the test of count. If no config
    // offers pbuffers, the request is dropped; if that finds nothing either, config stays null and
    // context creation is tried without one.
    if (!eglChooseConfig(display_, configAttribs, &config, 1, &count) || count < 1) {
        const EGLint anyAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        if (!eglChooseConfig(display_, anyAttribs, &config, 1, &count) || count < 1)
            config = nullptr;
    }
    const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     4,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     3,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttribs);
    if (context_ == EGL_NO_CONTEXT) return fail(why, "eglCreateContext 4.3 core");
    // With no surface there is no default framebuffer, so drawing needs a framebuffer object,
    // which draw supplies.
    if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
        return fail(why, "eglMakeCurrent");
    renderer_ = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return true;
}

// Also cleans up after an open that stopped halfway, since each handle is tested. The context is
// released first, because EGL only marks a current context for destruction.
EglContext::~EglContext() {
    if (display_ != EGL_NO_DISPLAY) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
        eglTerminate(display_);
    }
}

// Returns false so that open can return the call directly. eglGetError clears the error it
// reports, so it must be read here before another EGL call replaces it.
bool EglContext::fail(std::string& why, const char* what) {
    why = std::string(what) + " failed (EGL error 0x" + std::to_string(eglGetError()) + ")";
    return false;
}

// Returns 0 on failure and appends to log instead of replacing it, so messages of several stages
// collect in one string.
GLuint compileStage(GLenum kind, const std::string& source, std::string& log) {
    const GLuint shader = glCreateShader(kind);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        // The zero-filled buffer is a valid string even if GL writes nothing; a longer log is cut
        // to 8191 characters and a terminator.
        std::array<char, 8192> buf{};
        glGetShaderInfoLog(shader, static_cast<GLsizei>(buf.size()), nullptr, buf.data());
        log += buf.data();
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

GLuint linkProgram(const std::string& vertex, const std::string& fragment, std::string& log) {
    const GLuint vs = compileStage(GL_VERTEX_SHADER, vertex, log);
    const GLuint fs = compileStage(GL_FRAGMENT_SHADER, fragment, log);
    // Tested only after both stages have been compiled, so one run reports the errors of both.
    if (vs == 0 || fs == 0) return 0;
    const GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    // An attached shader is only marked here and goes away together with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        std::array<char, 8192> buf{};
        glGetProgramInfoLog(program, static_cast<GLsizei>(buf.size()), nullptr, buf.data());
        log += buf.data();
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

// The pattern sees only x and y, so the slices of a 3D texture are identical, and its depth equals
// its width.
GLuint makeTexture(int width, int height, const Pattern& pattern, GLenum target) {
    std::vector<uint8_t> pixels;
    const int depth = target == GL_TEXTURE_3D ? width : 1;
    for (int z = 0; z < depth; ++z) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Rgba c = pattern(x, y);
                // Components must lie in 0..1, as the cast to a byte does not clamp. Halves round
                // away from zero: 0.5 * 255 = 127.5 is stored as 128.
                for (float v : {c.r, c.g, c.b, c.a})
                    pixels.push_back(static_cast<uint8_t>(std::lround(v * 255.0f)));
            }
        }
    }
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(target, id);
    if (target == GL_TEXTURE_3D) {
        glTexImage3D(target, 0, GL_RGBA8, width, height, depth, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     pixels.data());
    } else {
        glTexImage2D(target, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     pixels.data());
    }
    // GL's default minification filter expects mipmaps. Only level 0 is uploaded, so without this
    // the texture would be incomplete.
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    return id;
}

// The offset counts bytes, and offset + 4 must not pass kUniformBytes; nothing checks it.
void UniformBlock::setFloat(size_t offset, float v) { std::memcpy(bytes_.data() + offset, &v, 4); }

// Draws one full-target quad and reads the 64x64 RGBA8 target back, row 0 first.
std::vector<uint8_t> draw(const Scene& scene, std::string& log) {
    const GLuint program = linkProgram(scene.vertex, scene.fragment, log);
    // An empty vector means that nothing was drawn; expectPixels stops on its size, and log holds
    // the reason.
    if (program == 0) return {};
    GLuint fbo = 0;
    GLuint target = 0;
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kSize, kSize);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        log += "framebuffer incomplete";
        return {};
    }
    glViewport(0, 0, kSize, kSize);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    const bool storage = scene.binding == BlockBinding::StorageBuffer1;
    const GLenum kind = storage ? GL_SHADER_STORAGE_BUFFER : GL_UNIFORM_BUFFER;
    GLuint ssbo = 0;
    glGenBuffers(1, &ssbo);
    glBindBuffer(kind, ssbo);
    glBufferData(kind, kUniformBytes, scene.uniforms.data(), GL_STATIC_DRAW);
    glBindBufferBase(kind, storage ? 1 : 0, ssbo);

    for (const auto& [unit, texture] : scene.textures) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
        // The target must match the one the texture was created with, or GL refuses the bind.
        // SetUp creates units 7 and 8 as 3D, so the two places change together.
        glBindTexture(unit == 7 || unit == 8 ? GL_TEXTURE_3D : GL_TEXTURE_2D, texture);
    }

    const float a = scene.vertexAlpha;
    // Each vertex is position, texture coordinate and white with the scene's alpha: 2 + 2 + 4
    // floats, 32 bytes. Position equals coordinate, so texel (x, y) of a 64x64 texture lands on
    // pixel (x, y).
    const float vertices[] = {0, 0, 0, 0, 1, 1, 1, a, 1, 0, 1, 0, 1, 1, 1, a,
                              0, 1, 0, 1, 1, 1, 1, a, 1, 1, 1, 1, 1, 1, 1, a};
    GLuint vao = 0;
    GLuint vbo = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
    const GLsizei stride = 8 * sizeof(float);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, nullptr);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(2 * sizeof(float)));
    glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(4 * sizeof(float)));
    for (GLuint i = 0; i < 3; ++i) glEnableVertexAttribArray(i);

    glUseProgram(program);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    std::vector<uint8_t> pixels(static_cast<size_t>(kSize * kSize * 4));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // GL holds an error until it is read, so this also catches one from an earlier call. The
    // pixels are returned even then, so a caller has to look at log as well.
    if (const GLenum err = glGetError(); err != GL_NO_ERROR)
        log += "GL error " + std::to_string(err);

    glDeleteBuffers(1, &vbo);
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(1, &ssbo);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &target);
    glDeleteProgram(program);
    return pixels;
}

// Every pixel within 1/255 of the CPU's value; reports the first few misses.
void expectPixels(const std::vector<uint8_t>& pixels, const std::function<Rgba(int, int)>& want) {
    ASSERT_EQ(pixels.size(), static_cast<size_t>(kSize * kSize * 4));
    int misses = 0;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const Rgba w = want(x, y);
            const float wanted[] = {w.r, w.g, w.b, w.a};
            for (int c = 0; c < 4; ++c) {
                const float got = pixels[static_cast<size_t>((y * kSize + x) * 4 + c)] / 255.0f;
                const float expected = std::clamp(wanted[c], 0.0f, 1.0f);
                // One byte step is allowed, plus a little for float error. misses rises only when
                // the first test holds, so eight misses are printed and later ones are just
                // counted.
                if (std::fabs(got - expected) > 1.0f / 255.0f + 1e-4f && ++misses <= 8) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": got "
                                  << got * 255.0f << "/255, want " << expected * 255.0f << "/255";
                }
            }
        }
    }
    EXPECT_EQ(misses, 0);
}
// Pixel (10, 20) is 40, 80, 195 of 255. Red and green move 4 steps per pixel and blue 2, more than
// the tolerance in expectPixels, so a shift by one pixel shows. The largest coordinates give 252,
// 252, 3, so nothing clamps.
const Pattern kMain = [](int x, int y) {
    return Rgba{unorm(x * 4), unorm(y * 4), unorm(255 - (x + y) * 2), 1.0f};
};

// A failed ASSERT here makes gtest skip the test body, though TearDown still runs.
void RenderTest::SetUp() {
    std::string why;
    ASSERT_TRUE(context_.open(why)) << why;
    ASSERT_NE(context_.renderer().find("llvmpipe"), std::string::npos) << context_.renderer();
    GLint units = 0;
    glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
    ASSERT_GE(units, 21);
    // Every engine unit holds something, so no sampler reads an incomplete texture.
    const Pattern grey = [](int, int) { return Rgba{0.5f, 0.5f, 0.5f, 1.0f}; };
    for (int unit = 1; unit <= 6; ++unit) filler_.emplace_back(unit, makeTexture(4, 4, grey));
    filler_.emplace_back(7, makeTexture(4, 4, grey, GL_TEXTURE_3D));
    filler_.emplace_back(8, makeTexture(4, 4, grey, GL_TEXTURE_3D));
}

// Runs before the members are destroyed, so the context is still there for the deletes.
void RenderTest::TearDown() {
    for (const auto& [unit, id] : filler_) glDeleteTextures(1, &id);
    for (GLuint id : owned_) glDeleteTextures(1, &id);
}

GLuint RenderTest::texture(const Pattern& p, int size) {
    owned_.push_back(makeTexture(size, size, p));
    return owned_.back();
}

Scene RenderTest::sceneWith(std::string fragment, std::string vertex) {
    Scene s;
    s.fragment = std::move(fragment);
    s.vertex = std::move(vertex);
    s.textures = filler_;
    s.uniforms.setFloat(60, 0.25f);  // q5
    s.uniforms.setFloat(172, static_cast<float>(kSize));
    s.uniforms.setFloat(176, static_cast<float>(kSize));
    s.uniforms.setFloat(180, 1.0f);
    s.uniforms.setFloat(184, 1.0f);
    return s;
}

// Swaps the texture of a unit already listed, otherwise appends an entry. The texture swapped out
// is not deleted, as the fixture still owns it.
void RenderTest::replace(Scene& s, int unit, GLuint id) {
    for (auto& entry : s.textures)
        if (entry.first == unit) entry.second = id;
    if (std::none_of(s.textures.begin(), s.textures.end(),
                     [&](const auto& e) { return e.first == unit; }))
        s.textures.emplace_back(unit, id);
}

Scene RenderTest::warpRenderScene(std::string fragment, std::string vertex) {
    Scene scene = sceneWith(std::move(fragment), std::move(vertex));
    replace(scene, 0, texture(kMain));
    scene.vertexAlpha = 0.5f;
    return scene;
}

Rgba RenderTest::warpRenderExpected(int x, int y) {
    // fade by 0.5 + q5, 0/0 adds 0, red lowered by 0.3 and floored at 0, the vertex alpha.
    const Rgba c = kMain(x, y);
    // The 0.25 repeats the q5 that sceneWith writes at offset 60. At x = 32 red is 128/255 * 0.75
    // - 0.3, about 0.076; at x = 20 it would be negative and becomes 0.
    const float k = 0.5f + 0.25f;
    return Rgba{std::max(c.r * k - 0.3f, 0.0f), c.g * k, c.b * k, 0.5f};
}

}  // namespace vtest::gl
