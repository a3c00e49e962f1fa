// The whole overlay (the demo track, paused, with art, levels and real DejaVu text) drawn by
// the renderer's overlay pass over a preset-like frame on EGL, compared with a golden.
// VORLIND_UPDATE_GOLDENS=1 rewrites the golden.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/gl/headless_scene.h"
#include "tests/visualizer/osd/font_fixture.h"
#include "visualizer/osd/osd_clock.h"
#include "visualizer/osd/osd_overlay.h"
#include "visualizer/presets/image_loader.h"

namespace {

using visualizer::gl::GlRenderer;
using visualizer::osd::osdNowMs;
using visualizer::osd::OsdOverlay;

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 180;

double matchingFraction(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                        int tolerance) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    size_t good = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        bool same = true;
        for (int c = 0; c < 3; ++c) same = same && std::abs(a[i + c] - b[i + c]) <= tolerance;
        good += same ? 1 : 0;
    }
    return static_cast<double>(good) / static_cast<double>(a.size() / 4);
}

std::vector<uint8_t> sceneFrames(GlRenderer& r, const std::string& pattern) {
    vtest::Scene scene(r, kW, kH, pattern);
    EXPECT_TRUE(scene.ready());
    for (int frame = 1; frame <= 30; ++frame) scene.renderFrame(frame);
    std::vector<uint8_t> out;
    uint32_t w = 0;
    uint32_t h = 0;
    EXPECT_TRUE(r.readOutput(out, w, h));
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    return out;
}

TEST(OverlayFrame, TheDemoOverAPresetFrameMatchesItsGolden) {
    vtest::SystemFonts fonts;
    ASSERT_TRUE(fonts.found());
    GlRenderer renderer;
    ASSERT_TRUE(renderer.initDevice()) << "no surfaceless EGL with OpenGL 4.5 core";
    ASSERT_TRUE(renderer.init(kW, kH));
    vtest::TempDir dir;
    const std::string pattern = dir.file("pattern.png");
    ASSERT_TRUE(vtest::writePattern(renderer, pattern));
    const std::vector<uint8_t> bare = sceneFrames(renderer, pattern);

    OsdOverlay overlay;
    overlay.attach(&renderer);
    overlay.setFonts(fonts.regular.c_str(), fonts.bold.c_str());
    overlay.demo();
    // Paused, so that the elapsed time holds still.
    overlay.setPlayback(2, 95000, 215000);
    // Frames until every text is rasterised and the fades (appearance, art) are over.
    const uint64_t start = osdNowMs();
    ASSERT_TRUE(vtest::eventually([&] {
        renderer.beginFrame();
        renderer.setRenderTarget(0);
        renderer.clearRenderTarget(0, 0, 0, 1);
        renderer.endFrame();
        return osdNowMs() - start > 800 && overlay.textProvider().pendingCount() == 0 &&
               overlay.textProvider().cachedRunCount() >= 4;
    }));
    const std::vector<uint8_t> shown = sceneFrames(renderer, pattern);
    EXPECT_EQ(renderer.glErrorCount(), 0);

    // The overlay changed a good part of the picture and left the rest alone.
    const double unchanged = matchingFraction(shown, bare, 0);
    EXPECT_LT(unchanged, 0.9);
    EXPECT_GT(unchanged, 0.2);

    const std::string golden = std::string(VORLIND_OSD_GOLDEN_DIR) + "/overlay_demo.png";
    if (std::getenv("VORLIND_UPDATE_GOLDENS") != nullptr) {
        ASSERT_TRUE(renderer.dumpOutputPNG(golden));
    }
    visualizer::ImageData expected;
    ASSERT_TRUE(visualizer::loadImage(golden, expected)) << golden;
    ASSERT_EQ(expected.width, static_cast<int32_t>(kW));
    ASSERT_EQ(expected.height, static_cast<int32_t>(kH));
    std::vector<uint8_t> opaque = shown;
    for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    EXPECT_GE(matchingFraction(opaque, expected.pixels, 2), 0.995);
}

}  // namespace
