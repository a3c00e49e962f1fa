// Emitted shaders draw the pixels the CPU computes: a warp and a composite
// shader of the project's corpus, translated to the desktop flavour, paired with
// warp and composite vertex stages and drawn into a 64x64 target on Mesa's
// llvmpipe through surfaceless EGL, with a known 464-byte uniform block and
// known textures.
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace vtest::gl
