// Emitted shaders draw the pixels the CPU computes: a warp and a composite
// shader of the project's corpus, translated to the desktop flavour, paired with
// warp and composite vertex stages and drawn into a 64x64 target on Mesa's
// llvmpipe through surfaceless EGL, with a known 464-byte uniform block and
// known textures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "../gl_render_support.h"
#include "visualizer/shaders/shader_translator.h"

namespace vtest::gl {
namespace {

std::string readCorpus(const char* name) {
    std::ifstream in(std::string(VORLIND_GLSL_CORPUS_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class GlslRender : public RenderTest {};

TEST_F(GlslRender, WarpShaderMatchesTheCpu) {
    const std::string glsl = visualizer::ShaderTranslator::translateToGLSL(
        readCorpus("warp_render.txt"), true, nullptr, false, 1.0f, false, false);
    ASSERT_FALSE(glsl.empty());
    const Scene scene = warpRenderScene(glsl, kWarpVertex);
    std::string log;
    const auto pixels = draw(scene, log);
    ASSERT_EQ(log, "");
    expectPixels(pixels, warpRenderExpected);
}

TEST_F(GlslRender, CompositeShaderMatchesTheCpu) {
    const std::string glsl = visualizer::ShaderTranslator::translateToGLSL(
        readCorpus("comp_render.txt"), false, nullptr, false, 1.0f, false, false);
    ASSERT_FALSE(glsl.empty());
    Scene scene = sceneWith(glsl, kCompositeVertex);
    const Pattern prev = [](int x, int y) {
        return Rgba{unorm(255 - x * 4), unorm(128), unorm(y * 3), 1.0f};
    };
    const Pattern blur = [](int, int) { return Rgba{unorm(51), unorm(102), unorm(26), 1.0f}; };
    replace(scene, 0, texture(kMain));
    replace(scene, 20, texture(prev));
    replace(scene, 1, texture(blur, 16));
    scene.uniforms.setFloat(384, 2.0f);   // blur_rescale_scale_x
    scene.uniforms.setFloat(400, -0.1f);  // blur_rescale_bias_x
    std::string log;
    const auto pixels = draw(scene, log);
    ASSERT_EQ(log, "");
    // lerp(main, previous frame, q5) + (blur1 * 2 - 0.1) * rad, with rad 0.5 from v_radAng.
    expectPixels(pixels, [&](int x, int y) {
        const Rgba now = kMain(x, y);
        const Rgba before = prev(x, y);
        const Rgba b = blur(x, y);
        const auto mix = [](float p, float q) { return p + (q - p) * 0.25f; };
        const auto glow = [](float v) { return (v * 2.0f - 0.1f) * 0.5f; };
        return Rgba{mix(now.r, before.r) + glow(b.r), mix(now.g, before.g) + glow(b.g),
                    mix(now.b, before.b) + glow(b.b), 1.0f};
    });
}

// Direct3D's smoothstep with its edges either way round or equal, and pow at whole
// exponents that the emitter writes as products, against the CPU's arithmetic at every
// pixel: the cheaper forms draw what the functions are.
TEST_F(GlslRender, SmoothstepEdgesAndWholePowersMatchTheCpu) {
    using Channels = std::function<Rgba(float u, float v)>;
    const auto ramp = [](float e0, float e1, float x) {
        if (e0 == e1) return x >= e0 ? 1.0f : 0.0f;
        const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
        return t * t * (3.0f - 2.0f * t);
    };
    const auto power = [](float x, int n) {
        return static_cast<float>(std::pow(std::fabs(static_cast<double>(x)), n));
    };
    struct Case {
        const char* name;
        const char* body;
        Channels want;
    };
    const Case cases[] = {
        {"edges rising, falling and equal",
         "ret = float3(smoothstep(0.2, 0.8, uv.x), smoothstep(0.8, 0.2, uv.x), "
         "smoothstep(0.5, 0.5, uv.x));",
         [&](float u, float) {
             return Rgba{ramp(0.2f, 0.8f, u), ramp(0.8f, 0.2f, u), ramp(0.5f, 0.5f, u), 1.0f};
         }},
        {"edges that cross over the target",
         "ret = float3(smoothstep(uv.y, 1.0 - uv.y, uv.x), smoothstep(0.3, uv.y, uv.x), "
         "smoothstep(uv.x, uv.x, 0.5));",
         [&](float u, float v) {
             return Rgba{ramp(v, 1.0f - v, u), ramp(0.3f, v, u), ramp(u, u, 0.5f), 1.0f};
         }},
        {"vector edges, one lane of each order",
         "ret = smoothstep(float3(0.1, 0.9, 0.4), float3(0.7, 0.3, 0.4), uv.xxx);",
         [&](float u, float) {
             return Rgba{ramp(0.1f, 0.7f, u), ramp(0.9f, 0.3f, u), ramp(0.4f, 0.4f, u), 1.0f};
         }},
        {"whole powers of twos and threes, negative bases by magnitude",
         "ret = float3(pow(uv.x * 1.1, 8.0), pow(uv.x - 0.5, 6) * 40.0, pow(uv.y + 0.2, 9.0f));",
         [&](float u, float v) {
             return Rgba{power(u * 1.1f, 8), power(u - 0.5f, 6) * 40.0f, power(v + 0.2f, 9), 1.0f};
         }},
        {"a vector base, and an exponent left to pow",
         "ret = pow(float3(uv.x, 1.0 - uv.x, uv.y), 12.0) + float3(0, pow(uv.y, 5.0), "
         "0) * 0.5;",
         [&](float u, float v) {
             return Rgba{power(u, 12), power(1.0f - u, 12) + power(v, 5) * 0.5f, power(v, 12),
                         1.0f};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string glsl = visualizer::ShaderTranslator::translateToGLSL(
            std::string("/* body */\n") + c.body + "\n", false, nullptr, false, 1.0f, false, false);
        ASSERT_FALSE(glsl.empty());
        std::string log;
        const auto pixels = draw(sceneWith(glsl, kCompositeVertex), log);
        ASSERT_EQ(log, "");
        expectPixels(pixels, [&](int x, int y) {
            return c.want((static_cast<float>(x) + 0.5f) / kSize,
                          (static_cast<float>(y) + 0.5f) / kSize);
        });
    }
}

}  // namespace
}  // namespace vtest::gl
