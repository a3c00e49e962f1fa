// Rehearsed draws on llvmpipe: they change no target, the stage compiles what the render
// context has not drawn, a later rehearsal of the same draws finds them ready, and a state
// the render context drew for real is ready at once, as is one rehearsed on the render context
// itself.

#include <gtest/gtest.h>

#include "tests/support/poll.h"
#include "tests/visualizer/gl/gl_fixture.h"

namespace {

using visualizer::BlendMode;
using visualizer::PixelFormat;
using visualizer::TextureAddressMode;
using vtest::GlTest;
using vtest::quad;

class GlRehearsal : public GlTest {
protected:
    // One rehearsal of a textured quad into `target` (blended when `mode` says), in a frame.
    bool rehearse(uint32_t target, uint32_t texture, BlendMode mode, float budgetMs = 1000.0f) {
        renderer->beginFrame();
        renderer->setRenderTargetPreserve(target);
        renderer->beginRehearsal(budgetMs);
        drawTexturedBlended(texture, mode);
        renderer->setRenderTarget(0);
        const bool ready = renderer->endRehearsal();
        renderer->endFrame();
        return ready;
    }
    void drawTexturedBlended(uint32_t texture, BlendMode mode) {
        const auto v = quad(0, 0, 1, 1, {1, 1, 1, 1});
        renderer->bindShader(renderer->getTexturedColorShader());
        renderer->setUniformTexture(0, "texMain", texture, 0, TextureAddressMode::Default);
        renderer->setBlendMode(mode);
        renderer->drawMesh(v.data(), static_cast<uint32_t>(v.size()), nullptr, 0);
        renderer->setBlendMode(BlendMode::None);
    }
    // A target cleared to blue in a frame of its own.
    uint32_t blueTarget() {
        const uint32_t target = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
        renderer->beginFrame();
        renderer->setRenderTarget(target);
        renderer->clearRenderTarget(0.0f, 0.0f, 1.0f, 1.0f);
        renderer->setRenderTarget(0);
        renderer->endFrame();
        return target;
    }
    uint32_t redTexture() {
        std::vector<uint8_t> red(kWidth * kHeight * 4, 0);
        for (std::size_t i = 0; i < red.size(); i += 4) {
            red[i] = 255;
            red[i + 3] = 255;
        }
        return renderer->createTextureFromData(red.data(), kWidth, kHeight, PixelFormat::RGBA8);
    }
};

TEST_F(GlRehearsal, DrawsNothingAndIsReadyOnceTheStageHasCompiled) {
    ASSERT_TRUE(renderer->rehearsesDraws());
    const uint32_t source = redTexture();
    const uint32_t target = blueTarget();

    // Additive blending: a state nothing has drawn in yet. The first rehearsal hands it to
    // the stage; later ones draw it on the render context once the stage is through.
    EXPECT_FALSE(rehearse(target, source, BlendMode::Additive));
    EXPECT_EQ(renderer->rehearsalDraws(), 0u);
    ASSERT_TRUE(vtest::stepUntil([&] { return renderer->stagedDraws() >= 1; },
                                 [&] {
                                     rehearse(target, source, BlendMode::Additive);
                                     return true;
                                 }));
    ASSERT_TRUE(vtest::stepUntil([&] { return rehearse(target, source, BlendMode::Additive); },
                                 [] { return true; }));
    EXPECT_EQ(renderer->rehearsalDraws(), 1u);
    // Nothing of it reached the target.
    EXPECT_TRUE(uniform(target, {0, 0, 255, 255}));

    // Ready from now on: the next rehearsal has nothing to do.
    const uint64_t staged = renderer->stagedDraws();
    EXPECT_TRUE(rehearse(target, source, BlendMode::Additive));
    EXPECT_EQ(renderer->rehearsalDraws(), 1u);
    EXPECT_EQ(renderer->stagedDraws(), staged);

    // The real draw in that state draws as ever.
    renderer->beginFrame();
    renderer->setRenderTargetPreserve(target);
    drawTexturedBlended(source, BlendMode::Additive);
    renderer->setRenderTarget(0);
    renderer->endFrame();
    EXPECT_TRUE(uniform(target, {255, 0, 255, 255}));
}

TEST_F(GlRehearsal, AStateDrawnForRealIsReadyAtOnce) {
    const uint32_t source = redTexture();
    const uint32_t target = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    renderer->beginFrame();
    renderer->setRenderTarget(target);
    drawTexturedBlended(source, BlendMode::Alpha);
    renderer->setRenderTarget(0);
    renderer->endFrame();
    EXPECT_TRUE(rehearse(target, source, BlendMode::Alpha));
    EXPECT_EQ(renderer->rehearsalDraws(), 0u);
    EXPECT_EQ(renderer->stagedDraws(), 0u);
    EXPECT_TRUE(uniform(target, {255, 0, 0, 255}));
}

TEST_F(GlRehearsal, OneOnTheRenderContextDrawsANewStateThereAtOnce) {
    const uint32_t source = redTexture();
    const uint32_t target = blueTarget();
    EXPECT_TRUE(rehearse(target, source, BlendMode::Additive, visualizer::kRehearseHere));
    EXPECT_EQ(renderer->rehearsalDraws(), 1u);
    EXPECT_EQ(renderer->stagedDraws(), 0u);
    EXPECT_TRUE(uniform(target, {0, 0, 255, 255}));
    EXPECT_TRUE(rehearse(target, source, BlendMode::Additive));
    EXPECT_EQ(renderer->rehearsalDraws(), 1u);
}

// A rehearsal inside a pass leaves the pass as it was: what the pass drew before it stays,
// and what it draws after lands where it would have.
TEST_F(GlRehearsal, ThePassItInterruptsGoesOn) {
    const uint32_t source = redTexture();
    const uint32_t target = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    renderer->beginFrame();
    renderer->setRenderTarget(target);
    renderer->clearRenderTarget(0.0f, 1.0f, 0.0f, 1.0f);
    drawSolid(0, 0, 0.5f, 1, {0, 0, 1, 1});
    renderer->beginRehearsal(1000.0f);
    drawTexturedBlended(source, BlendMode::Screen);
    renderer->endRehearsal();
    drawSolid(0.5f, 0, 1, 1, {1, 1, 1, 1});
    renderer->setRenderTarget(0);
    renderer->endFrame();
    EXPECT_EQ(texel(target, 1, 1, kWidth), (vtest::Rgba{0, 0, 255, 255}));
    EXPECT_EQ(texel(target, 6, 1, kWidth), (vtest::Rgba{255, 255, 255, 255}));
}

}  // namespace
