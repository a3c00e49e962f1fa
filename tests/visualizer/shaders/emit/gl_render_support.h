#pragma once

// Draws emitted shaders on Mesa's llvmpipe through surfaceless EGL: a 64x64
// RGBA8 target, the engine's 464-byte uniform block and known textures, read
// back row 0 first. Shared by the render proofs of the emitters.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vtest::gl {

constexpr int kSize = 64;
constexpr size_t kUniformBytes = 464;

// The vertex stages the renderer pairs the fragment stages with: target space
// 0..1 with the origin top-left, framebuffer row 0 read back first.
constexpr const char* kWarpVertex = R"(#version 430 core
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_color;
out vec2 v_texCoord;
out vec2 v_origCoord;
out vec4 v_color;
void main() {
    v_texCoord = a_uv;
    v_origCoord = a_uv;
    v_color = a_color;
    gl_Position = vec4(a_pos.x * 2.0 - 1.0, a_pos.y * 2.0 - 1.0, 0.0, 1.0);
}
)";

constexpr const char* kCompositeVertex = R"(#version 430 core
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_color;
out vec2 v_texCoord;
layout(location = 3) out vec2 v_radAng;
layout(location = 2) out vec4 v_color;
void main() {
    v_texCoord = a_uv;
    v_radAng = vec2(0.5, 0.0);
    v_color = a_color;
    gl_Position = vec4(a_pos.x * 2.0 - 1.0, a_pos.y * 2.0 - 1.0, 0.0, 1.0);
}
)";

struct Rgba {
    float r, g, b, a;
};

using Pattern = std::function<Rgba(int x, int y)>;

// Texel values as the 8-bit texture holds them.
float unorm(int v);

class EglContext {
public:
    bool open(std::string& why);
    ~EglContext();
    const std::string& renderer() const { return renderer_; }

private:
    bool fail(std::string& why, const char* what);
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    std::string renderer_;
};

GLuint compileStage(GLenum kind, const std::string& source, std::string& log);
GLuint linkProgram(const std::string& vertex, const std::string& fragment, std::string& log);
GLuint makeTexture(int width, int height, const Pattern& pattern, GLenum target = GL_TEXTURE_2D);

class UniformBlock {
public:
    UniformBlock() { bytes_.fill(0); }
    void setFloat(size_t offset, float v);
    const uint8_t* data() const { return bytes_.data(); }

private:
    std::array<uint8_t, kUniformBytes> bytes_{};
};

// Where the shader reads the block from: the GLSL emitter's storage buffer at
// binding 1, or a uniform buffer at binding 0 (the HLSL constant buffer at b0).
enum class BlockBinding { StorageBuffer1, UniformBuffer0 };

struct Scene {
    std::string fragment;
    std::string vertex;
    UniformBlock uniforms;
    BlockBinding binding = BlockBinding::StorageBuffer1;
    std::vector<std::pair<int, GLuint>> textures;  // unit, texture
    float vertexAlpha = 1.0f;
};

// Draws one full-target quad and reads the 64x64 RGBA8 target back, row 0 first.
std::vector<uint8_t> draw(const Scene& scene, std::string& log);

// Every pixel within 1/255 of the wanted value; reports the first few misses.
void expectPixels(const std::vector<uint8_t>& pixels, const std::function<Rgba(int, int)>& want);

extern const Pattern kMain;

class RenderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    GLuint texture(const Pattern& p, int size = kSize);
    Scene sceneWith(std::string fragment, std::string vertex);
    void replace(Scene& s, int unit, GLuint id);
    // The warp proof's inputs: the main image, q5 0.25 and a vertex alpha of 0.5.
    Scene warpRenderScene(std::string fragment, std::string vertex);
    // What the corpus's render warp shader draws with those inputs.
    static Rgba warpRenderExpected(int x, int y);

    EglContext context_;
    std::vector<std::pair<int, GLuint>> filler_;
    std::vector<GLuint> owned_;
};

}  // namespace vtest::gl
