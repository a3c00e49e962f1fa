#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "tests/visualizer/gl/gl_fixture.h"
#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/legacy_metal_port.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace vtest {
namespace {

using visualizer::CompositeVertex;
using visualizer::ShaderLanguage;

std::string constantFragment(int n) {
    return "#version 430 core\nout vec4 c;\nvoid main() { c = vec4(" + std::to_string(n) +
           ".0 / 255.0, 0.0, 0.0, 1.0); }\n";
}

class GlShaders : public GlTest {};

TEST_F(GlShaders, FourThreadsCompileThroughOneSharedCache) {
    constexpr int kTexts = 6;
    constexpr int kRounds = 5;
    std::vector<std::vector<uint32_t>> ids(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kTexts; ++i) {
                    ids[t].push_back(renderer->compileShader("", constantFragment(100 + i),
                                                             ShaderLanguage::GLSL));
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();

    std::set<uint32_t> distinct;
    std::vector<std::set<GLuint>> programsPerText(kTexts);
    for (const auto& list : ids) {
        ASSERT_EQ(list.size(), static_cast<std::size_t>(kTexts * kRounds));
        for (std::size_t k = 0; k < list.size(); ++k) {
            ASSERT_NE(list[k], 0u);
            distinct.insert(list[k]);
            programsPerText[k % kTexts].insert(renderer->programName(list[k]));
        }
    }
    EXPECT_EQ(distinct.size(), 4u * kTexts * kRounds);
    // Two threads compiling one text at once may both compile; later ones hit the cache.
    for (const auto& programs : programsPerText) EXPECT_LE(programs.size(), 4u);

    // Every id draws its own text.
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    for (std::size_t k = 0; k < kTexts; ++k) {
        renderer->beginFrame();
        renderer->setRenderTarget(t);
        renderer->drawFullscreenQuad(ids[3][k]);
        renderer->endFrame();
        EXPECT_EQ(texel(t, 0, 0, kWidth)[0], 100 + static_cast<int>(k));
    }

    // Destroying one id of a shared program leaves the others drawable; destroying all of
    // them lets the cache slot expire, and the text compiles anew.
    const std::size_t cachedBefore = visualizer::gl::shader_cache::liveCount();
    for (const auto& list : ids) {
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (k % kTexts == 0) renderer->destroyShader(list[k]);
        }
    }
    EXPECT_EQ(visualizer::gl::shader_cache::liveCount(), cachedBefore - 1);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->drawFullscreenQuad(ids[0][1]);
    renderer->endFrame();
    EXPECT_EQ(texel(t, 0, 0, kWidth)[0], 101);
    const uint32_t again = renderer->compileShader("", constantFragment(100), ShaderLanguage::GLSL);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(visualizer::gl::shader_cache::liveCount(), cachedBefore);
    EXPECT_EQ(renderer->liveShaderCount(), 12u + 4u * kTexts * kRounds - 4u * kRounds + 1u);
}

TEST_F(GlShaders, ASecondRendererSharesTheProgramsOfTheFirst) {
    const uint32_t mine = renderer->compileShader("", constantFragment(7), ShaderLanguage::GLSL);
    GlRenderer other;
    ASSERT_TRUE(other.initDevice());
    ASSERT_TRUE(renderer->makeCurrent());
    const uint32_t theirs = other.compileShader("", constantFragment(7), ShaderLanguage::GLSL);
    ASSERT_NE(mine, 0u);
    ASSERT_NE(theirs, 0u);
    EXPECT_EQ(renderer->programName(mine), other.programName(theirs));
    EXPECT_EQ(renderer->programName(renderer->getSolidColorShader()),
              other.programName(other.getSolidColorShader()));
    // The other renderer's ids count on their own.
    EXPECT_EQ(other.getWarpShader(), 1u);
    EXPECT_EQ(theirs, 13u);
    ASSERT_TRUE(other.makeCurrent());
}

TEST_F(GlShaders, FailuresAndOtherLanguagesGiveZero) {
    GlLogCapture log;
    EXPECT_EQ(renderer->compileShader("", constantFragment(1), ShaderLanguage::MSL), 0u);
    EXPECT_EQ(renderer->compileShader("", constantFragment(1), ShaderLanguage::HLSL), 0u);
    EXPECT_EQ(renderer->compileShader("", "#version 430 core\nvoid main() { nonsense; }\n",
                                      ShaderLanguage::GLSL),
              0u);
    // One line for the broken text, none for the languages that are not the renderer's (Metal
    // that is not the legacy translator's source is not compiled at all).
    EXPECT_EQ(log.count("Shader compile"), 1);
    EXPECT_EQ(log.count("Shader compile error"), 1);
}

// The legacy translator's Metal sources, carried over to GLSL, build on this renderer; what
// GLSL cannot take of them fails with one compile error and gives no shader.
TEST_F(GlShaders, LegacyTranslatorSourcesBuildAsGlsl) {
    struct Case {
        const char* name;
        bool warp;
        const char* text;
        bool builds;
    };
    // The texts as the preset parser hands them on: the body without its braces, after the
    // helpers when there are any.
    const Case cases[] = {
        {"plain warp", true, "ret = tex2D(sampler_main, uv).xyz * 0.98;", true},
        {"helpers, blur, noise volume, extra texture", false,
         "/* helpers */\nfloat3 tone(float3 c) { return c * c * q1; }\n"
         "float3 glow(float2 p) { return GetBlur1(p) * 0.5; }\n"
         "/* body */\n"
         "  float3 n = tex3D(sampler_noisevol_lq, float3(uv, time * 0.1)).xyz;\n"
         "  ret = tone(tex2D(sampler_main, uv).xyz) + glow(uv) + n * 0.01 +\n"
         "        tex2D(sampler_pattern, uv * 2).xyz * 0.1;\n",
         true},
        {"GLSL's reserved names", true,
         "float3 sample = tex2D(sampler_main, uv).xyz; float input = 0.5; ret = sample * input;",
         true},
        {"a return in the body", false,
         "ret = tex2D(sampler_main, uv).xyz; if (ret.x > 2) return ret;", true},
        {"a vector comparison", false,
         "float3 c = tex2D(sampler_main, uv).xyz; bool3 b = c > 0.5; ret = b ? c : 0;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlLogCapture log;
        std::vector<std::string> extra;
        const std::string metal =
            visualizer::ShaderTranslatorOld::translateToMSL(c.text, c.warp, &extra);
        ASSERT_FALSE(metal.empty());
        const std::string glsl = visualizer::gl::portLegacyMetalSource(metal);
        ASSERT_FALSE(glsl.empty());
        EXPECT_EQ(glsl.find(".sample("), std::string::npos) << glsl;
        EXPECT_EQ(glsl.find("[&]"), std::string::npos) << "helpers are functions";
        const uint32_t id = renderer->compileShader(metal, "", ShaderLanguage::MSL);
        EXPECT_EQ(id != 0, c.builds) << glsl;
        EXPECT_EQ(log.count("Shader compile error"), c.builds ? 0 : 1);
    }
    // A text that is not such a source gives nothing, and no error line.
    EXPECT_TRUE(visualizer::gl::portLegacyMetalSource(constantFragment(1)).empty());
}

TEST_F(GlShaders, FragmentOnlyTextsPairWithTheStageTheyRead) {
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    // A warp-style stage sees the unwarped mesh position as v_origCoord.
    const uint32_t warp = renderer->compileShader(
        "",
        "#version 430 core\nin vec2 v_texCoord;\nin vec2 v_origCoord;\nin vec4 v_color;\n"
        "out vec4 fragColor;\nvoid main() { fragColor = vec4(v_origCoord, v_texCoord.x, 1.0); }\n",
        ShaderLanguage::GLSL);
    ASSERT_NE(warp, 0u);
    auto v = quad(0, 0, 1, 1, {1, 1, 1, 1}, 0.5f, 0.5f, 0.5f, 0.5f);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->bindShader(warp);
    renderer->drawMesh(v.data(), 6, nullptr, 0);
    renderer->endFrame();
    EXPECT_TRUE(near(texel(t, 0, 0, kWidth), {16, 32, 128, 255}, 1))
        << show(texel(t, 0, 0, kWidth));
    EXPECT_TRUE(near(texel(t, 7, 3, kWidth), {239, 223, 128, 255}, 1))
        << show(texel(t, 7, 3, kWidth));

    // A composite-style stage gets rad and ang of the composite records, colour at 2.
    const uint32_t composite = renderer->compileShader(
        "",
        "#version 430 core\nin vec2 v_texCoord;\nlayout(location = 3) in vec2 v_radAng;\n"
        "layout(location = 2) in vec4 v_color;\nout vec4 fragColor;\n"
        "void main() { fragColor = vec4(v_radAng, v_color.b, 1.0); }\n",
        ShaderLanguage::GLSL);
    ASSERT_NE(composite, 0u);
    std::vector<CompositeVertex> grid;
    for (const Vertex& p : quad(0, 0, 1, 1, {0, 0, 0.5f, 1})) {
        grid.push_back(CompositeVertex{p.x, p.y, p.u, p.v, 0.25f, 0.75f, p.r, p.g, p.b, p.a});
    }
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->bindShader(composite);
    renderer->drawCompositeMesh(grid.data(), 6, nullptr, 0);
    renderer->endFrame();
    EXPECT_TRUE(near(texel(t, 4, 1, kWidth), {64, 191, 128, 255}, 1))
        << show(texel(t, 4, 1, kWidth));

    // Two texts are the two stages as written.
    const uint32_t both = renderer->compileShader(
        "#version 430 core\nlayout(location = 0) in vec2 p;\nvoid main() { gl_Position = "
        "vec4(p * 2.0 - 1.0, 0.0, 1.0); }\n",
        "#version 430 core\nout vec4 c;\nvoid main() { c = vec4(0.0, 0.0, 1.0, 1.0); }\n",
        ShaderLanguage::GLSL);
    ASSERT_NE(both, 0u);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->drawFullscreenQuad(both);
    renderer->endFrame();
    EXPECT_TRUE(uniform(t, {0, 0, 255, 255}));

    // One text with both stages, selected by macro, as the only text: its own vertex stage
    // runs (the position moved half a target right leaves the left half cleared).
    const uint32_t combined = renderer->compileShader(
        "#version 430 core\n#ifdef VERTEX_STAGE\nlayout(location = 0) in vec2 p;\n"
        "void main() { gl_Position = vec4(p * 2.0 - 1.0 + vec2(1.0, 0.0), 0.0, 1.0); }\n"
        "#endif\n#ifdef FRAGMENT_STAGE\nout vec4 c;\n"
        "void main() { c = vec4(0.0, 1.0, 0.0, 1.0); }\n#endif\n",
        "", ShaderLanguage::GLSL);
    ASSERT_NE(combined, 0u);
    const auto full = quad(0, 0, 1, 1, {1, 1, 1, 1});
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->bindShader(combined);
    renderer->drawMesh(full.data(), 6, nullptr, 0);
    renderer->endFrame();
    EXPECT_TRUE(near(texel(t, 1, 1, kWidth), {0, 0, 0, 255})) << show(texel(t, 1, 1, kWidth));
    EXPECT_TRUE(near(texel(t, 6, 2, kWidth), {0, 255, 0, 255})) << show(texel(t, 6, 2, kWidth));
}

TEST_F(GlShaders, BuiltInsBuildAndBlursKeepTheRangeEncoding) {
    for (uint32_t id :
         {renderer->getWarpShader(), renderer->getCompositeShader(), renderer->getBlur1HShader(),
          renderer->getBlur1VShader(), renderer->getBlur2HShader(), renderer->getBlur2VShader(),
          renderer->getBlur3HShader(), renderer->getBlur3VShader(), renderer->getSolidColorShader(),
          renderer->getTexturedColorShader(), renderer->getInvertedTexturedColorShader(),
          renderer->getColorGradeShader()}) {
        EXPECT_NE(renderer->programName(id), 0u) << id;
    }
    // A flat grey of 0.5 stays 0.5 under the kernel; the horizontal pass stores it as
    // 0.5 with scale 1, as 0.5 * 0.5 + 0.1 = 0.35 with scale 0.5 and bias 0.1, and as 0.5
    // again with scale 2 and bias -0.5.
    std::vector<uint8_t> grey(16 * 16 * 4, 128);
    const uint32_t source =
        renderer->createTextureFromData(grey.data(), 16, 16, PixelFormat::RGBA8);
    const uint32_t t = renderer->createTexture(16, 16, PixelFormat::RGBA8);
    struct Case {
        float scale, bias;
        int expected;
    };
    for (const Case& c : {Case{1.0f, 0.0f, 128}, Case{0.5f, 0.1f, 89}, Case{2.0f, -0.5f, 129}}) {
        const float params[4] = {1.0f / 16, 1.0f / 16, c.scale, c.bias};
        renderer->beginFrame();
        renderer->setRenderTarget(t);
        renderer->setUniformBlock(0, "blurParams", params, sizeof params);
        renderer->setUniformTexture(0, "texSrc", source, 0, TextureAddressMode::Clamp);
        renderer->drawFullscreenQuad(renderer->getBlur2HShader());
        renderer->endFrame();
        EXPECT_NEAR(texel(t, 8, 8, 16)[0], c.expected, 1) << c.scale << " " << c.bias;
    }
    // A block that no longer fits the frame's stream slot still reaches the shader.
    std::vector<Vertex> filler(131'061, Vertex{0, 0, 0, 0, 0, 0, 0, 0});
    const uint64_t fallbacks = renderer->fallbackDraws();
    const float params[4] = {1.0f / 16, 1.0f / 16, 0.5f, 0.1f};
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->bindShader(renderer->getSolidColorShader());
    renderer->drawMesh(filler.data(), static_cast<uint32_t>(filler.size()), nullptr, 0);
    renderer->setUniformBlock(0, "blurParams", params, sizeof params);
    renderer->setUniformTexture(0, "texSrc", source, 0, TextureAddressMode::Clamp);
    renderer->drawFullscreenQuad(renderer->getBlur2HShader());
    renderer->endFrame();
    EXPECT_EQ(renderer->fallbackDraws(), fallbacks + 1);
    EXPECT_NEAR(texel(t, 8, 8, 16)[0], 89, 1);

    // The inverted textured shader flips the colour, keeps alpha.
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->setUniformTexture(0, "texMain", source, 0, TextureAddressMode::Default);
    renderer->drawFullscreenQuad(renderer->getInvertedTexturedColorShader());
    renderer->endFrame();
    EXPECT_TRUE(near(texel(t, 3, 3, 16), {127, 127, 127, 128}, 1)) << show(texel(t, 3, 3, 16));
}

// The engine leaves out blur levels that no shader reads; the renderer answers from the
// samplers the linker kept.
TEST_F(GlShaders, ProgramsTellWhichTextureSlotsTheyRead) {
    const uint32_t shader = renderer->compileShader(
        "",
        "#version 430 core\nlayout(binding = 0) uniform sampler2D a;\n"
        "layout(binding = 1) uniform sampler2D unused;\nlayout(binding = 3) uniform sampler2D b;\n"
        "layout(binding = 7) uniform sampler3D v;\nin vec2 v_texCoord;\nout vec4 c;\n"
        "void main() { c = texture(a, v_texCoord) + texture(b, v_texCoord) +\n"
        "    texture(v, vec3(v_texCoord, 0.5)); }\n",
        ShaderLanguage::GLSL);
    ASSERT_NE(shader, 0u);
    const std::vector<int> read = {0, 3, 7};
    for (int slot = 0; slot < 21; ++slot) {
        const bool expected = std::find(read.begin(), read.end(), slot) != read.end();
        EXPECT_EQ(renderer->shaderReadsTextureSlot(shader, slot), expected) << slot;
    }
    // The built-in warp and composite read only their source; an unknown shader or slot is
    // said to be read.
    for (uint32_t builtIn : {renderer->getWarpShader(), renderer->getCompositeShader()}) {
        EXPECT_TRUE(renderer->shaderReadsTextureSlot(builtIn, 0));
        for (int slot = 1; slot <= 3; ++slot)
            EXPECT_FALSE(renderer->shaderReadsTextureSlot(builtIn, slot));
    }
    EXPECT_TRUE(renderer->shaderReadsTextureSlot(999, 2));
    EXPECT_TRUE(renderer->shaderReadsTextureSlot(shader, 40));
}

// The built-in composite draws with a variant that leaves out its switches that are off;
// every variant draws the bytes the general stage draws for the same block.
TEST_F(GlShaders, CompositeVariantsDrawWhatTheGeneralStageDraws) {
    constexpr uint32_t kSide = 32;
    GlRenderer& big = *renderer;
    big.resize(kSide, kSide);
    std::vector<uint8_t> pattern(kSide * kSide * 4);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>((i * 37) ^ (i >> 5));
    const uint32_t source =
        big.createTextureFromData(pattern.data(), kSide, kSide, PixelFormat::RGBA8);
    struct Case {
        const char* name;
        float echoAlpha;
        int32_t orientation, darkenCenter, darken, invert, brighten, solarize;
    };
    const Case cases[] = {
        {"none", 0, 0, 0, 0, 0, 0, 0},
        {"echo", 0.5f, 0, 0, 0, 0, 0, 0},
        {"echo flipped, darken", 0.7f, 3, 0, 1, 0, 0, 0},
        {"darken centre", 0, 0, 1, 0, 0, 0, 0},
        {"darken", 0, 0, 0, 1, 0, 0, 0},
        {"invert", 0, 0, 0, 0, 1, 0, 0},
        {"brighten", 0, 0, 0, 0, 0, 1, 0},
        {"solarize", 0, 0, 0, 0, 0, 0, 1},
        {"all", 0.4f, 1, 1, 1, 1, 1, 1},
    };
    auto draw = [&](const Case& c) {
        unsigned char block[464] = {};
        auto put = [&block](std::size_t offset, const void* value) {
            std::memcpy(block + offset, value, 4);
        };
        const float zoom = 1.2f;
        const float gamma = 1.3f;
        put(416, &c.echoAlpha);
        put(420, &zoom);
        put(424, &c.orientation);
        put(428, &c.darkenCenter);
        put(432, &c.darken);
        put(436, &c.invert);
        put(440, &c.brighten);
        put(444, &c.solarize);
        put(448, &gamma);
        big.beginFrame();
        big.setRenderTarget(0);
        big.setUniformBlock(0, "u", block, sizeof block);
        big.setUniformTexture(0, "texMain", source, 0, TextureAddressMode::Default);
        big.setBlendMode(BlendMode::None);
        big.drawMilkDropOverscanQuad(big.getCompositeShader());
        big.endFrame();
        std::vector<uint8_t> out;
        uint32_t w = 0;
        uint32_t h = 0;
        EXPECT_TRUE(big.readOutput(out, w, h));
        return out;
    };
    // Each case a set of switches of its own, so that its first draw is the general stage's.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t variants = big.compositeVariantCount();
        // The first draw asks for the variant and draws with the general stage; the variant
        // is built on the GL worker, whose jobs run in order, so that once a later compile
        // has returned the variant is there for the next draw.
        const std::vector<uint8_t> general = draw(c);
        ASSERT_NE(big.compileShader("", constantFragment(static_cast<int>(variants)),
                                    ShaderLanguage::GLSL),
                  0u);
        const std::vector<uint8_t> variant = draw(c);
        EXPECT_EQ(big.compositeVariantCount(), variants + 1);
        EXPECT_EQ(general, variant);
    }
}

}  // namespace
}  // namespace vtest
