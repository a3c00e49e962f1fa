// The HLSL emitter's text, cross-checked where no Direct3D runs: the warp
// shader of the GLSL emitter's render proof, emitted as HLSL, compiled (both
// stages) to SPIR-V by glslangValidator, turned back into GLSL 4.30 by
// spirv-cross and drawn on llvmpipe with the same uniform block, textures and
// vertices as that proof, gives the pixels the GLSL emitter's own text gives,
// within 1/255, and those the CPU computes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "../gl_render_support.h"
#include "../glsl/glsl_test_support.h"
#include "hlsl_test_support.h"
#include "tests/support/temp_dir.h"
#include "visualizer/shaders/shader_translator.h"

namespace vtest::gl {
namespace {

using visualizer::ShaderTranslator;
namespace hlsltest = visualizer::hlsl::hlsltest;

struct Stages {
    std::string vertex;
    std::string fragment;
};

// Both stages of an HLSL text as spirv-cross writes them; empty with a report
// in `log` when a step fails.
Stages throughSpirv(const std::string& hlsl, std::string& log) {
    vtest::TempDir dir;
    Stages stages;
    const std::string vert = dir.file("vert.spv");
    const std::string frag = dir.file("frag.spv");
    log += hlsltest::compileStage(hlsl, false, true, vert);
    log += hlsltest::compileStage(hlsl, true, true, frag);
    if (!log.empty()) return {};
    stages.vertex = hlsltest::crossToGLSL(vert, true, log);
    stages.fragment = hlsltest::crossToGLSL(frag, false, log);
    return stages;
}

// The two renders agree channel by channel within 1/255.
void expectSamePixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    ASSERT_EQ(a.size(), b.size());
    int misses = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::abs(int{a[i]} - int{b[i]}) > 1 && ++misses <= 8)
            ADD_FAILURE() << "byte " << i << " (pixel " << i / 4 % kSize << ", " << i / 4 / kSize
                          << "): " << int{a[i]} << " against " << int{b[i]};
    }
    EXPECT_EQ(misses, 0);
}

class HlslRender : public RenderTest {
protected:
    // Draws `text` through SPIR-V with the scene `prepare` builds and checks it
    // against `want` and, with `againstGlsl`, against the GLSL emitter's text.
    void crossCheck(const std::string& text,
                    const std::function<Scene(std::string, std::string)>& prepare,
                    const std::function<Rgba(int, int)>& want, bool againstGlsl) {
        const std::string hlsl = ShaderTranslator::translateToHLSL(text, true, nullptr, 1.0f, {});
        ASSERT_FALSE(hlsl.empty());
        std::string log;
        const Stages stages = throughSpirv(hlsl, log);
        ASSERT_EQ(log, "") << hlsl;
        ASSERT_FALSE(stages.vertex.empty());
        ASSERT_FALSE(stages.fragment.empty());
        Scene viaSpirv = prepare(stages.fragment, stages.vertex);
        viaSpirv.binding = BlockBinding::UniformBuffer0;
        const auto hlslPixels = draw(viaSpirv, log);
        ASSERT_EQ(log, "") << stages.vertex << stages.fragment;
        expectPixels(hlslPixels, want);
        if (!againstGlsl) return;

        const std::string glsl =
            ShaderTranslator::translateToGLSL(text, true, nullptr, false, 1.0f, false, false);
        ASSERT_FALSE(glsl.empty());
        const auto glslPixels = draw(prepare(glsl, kWarpVertex), log);
        ASSERT_EQ(log, "");

        expectSamePixels(hlslPixels, glslPixels);
    }

    // The rotation rows: row i of the matrix is the engine's floats 4i to 4i+3.
    Scene rotationScene(std::string fragment, std::string vertex) {
        Scene scene = sceneWith(std::move(fragment), std::move(vertex));
        for (int i = 0; i < 16; ++i)
            scene.uniforms.setFloat(288 + 4 * static_cast<size_t>(i), kRotation[i]);
        return scene;
    }

    static constexpr float kRotation[16] = {0.05f, 0.10f, 0.15f, 0.20f, 0.25f, 0.30f, 0.35f, 0.40f,
                                            0.45f, 0.50f, 0.55f, 0.60f, 0.65f, 0.70f, 0.75f, 0.80f};
};

TEST_F(HlslRender, WarpShaderThroughSpirvMatchesTheGlslEmitterAndTheCpu) {
    crossCheck(
        visualizer::hlsl::glsltest::readFile(std::string(VORLIND_GLSL_CORPUS_DIR) +
                                             "/warp_render.txt"),
        [this](std::string f, std::string v) {
            return warpRenderScene(std::move(f), std::move(v));
        },
        warpRenderExpected, true);
}

TEST_F(HlslRender, RotationRowsAreTheEnginesGroupsOfFourFloats) {
    // rot_s2 is row 1; rot_f3 is the upper-left 3x3 block, read by rows. The sum is the same
    // at every pixel: the vertex function works it out and hands it on.
    ASSERT_NE(ShaderTranslator::translateToHLSL("ret = rot_s2.xyz + rot_f3[2] * 0.5;", true,
                                                nullptr, 1.0f, {})
                  .find("output._md_pd0 = "),
              std::string::npos);
    crossCheck(
        "ret = rot_s2.xyz + rot_f3[2] * 0.5;",
        [this](std::string f, std::string v) { return rotationScene(std::move(f), std::move(v)); },
        [](int, int) {
            return Rgba{kRotation[4] + kRotation[8] * 0.5f, kRotation[5] + kRotation[9] * 0.5f,
                        kRotation[6] + kRotation[10] * 0.5f, 1.0f};
        },
        false);
}

}  // namespace
}  // namespace vtest::gl
