// The overlay's flat operations over a recording renderer: argument translation, art
// textures, logging, the pass, and the demo.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tests/visualizer/engine/log_capture.h"
#include "tests/visualizer/osd/font_fixture.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/osd/osd_clock.h"
#include "visualizer/osd/osd_overlay.h"

namespace {

using visualizer::RecordingRenderer;
using visualizer::osd::OsdOverlay;
using visualizer::osd::OsdSettings;

// Gives each test an overlay attached to a renderer that records its calls as text, so tests can
// count calls and compare their order. The overlay is declared after the renderer and is therefore
// destroyed first, while the renderer it is attached to still exists.
class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before attaching, so the shader language is in place whenever the overlay makes its
        // programs.
        renderer.language = visualizer::ShaderLanguage::GLSL;
        overlay.attach(&renderer);
    }
    // Finds the first recorded call that starts with the prefix, at or after from, or returns -1.
    // The index counts from the start of the whole log, so results of different searches can be
    // compared to check order.
    int indexOf(const std::string& prefix, int from = 0) const {
        for (size_t i = static_cast<size_t>(from); i < renderer.calls.size(); ++i) {
            if (renderer.calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        }
        return -1;
    }
    RecordingRenderer renderer;
    OsdOverlay overlay;
};

TEST_F(OverlayTest, SettingsModesAndTheChipFlag) {
    struct Case {
        int mode;
        uint8_t stored;
    };
    // Modes outside 0 to 2 are stored as 0. A plain cast to uint8_t would turn -1 into 255.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{5, 0}, Case{-1, 0}, Case{3, 0}}) {
        overlay.setChip(true);
        // The four flags alternate, so swapping two neighbours in the translation would show. The
        // chip is set again before each call, because otherwise only the first round would prove
        // that it is cleared.
        overlay.setSettings(c.mode, 3000, 250, false, true, false, true);
        const OsdSettings& s = overlay.model().settings();
        EXPECT_EQ(s.mode, c.stored) << c.mode;
        EXPECT_EQ(s.holdMs, 3000u);
        EXPECT_EQ(s.fadeMs, 250u);
        EXPECT_FALSE(s.showArt);
        EXPECT_TRUE(s.showText);
        EXPECT_FALSE(s.showSeek);
        EXPECT_TRUE(s.reserved);
        EXPECT_FALSE(s.chip) << "settings clear the chip";
    }
    overlay.setChip(true);
    // Since setSettings clears the chip, a caller who wants both must call setChip last.
    EXPECT_TRUE(overlay.model().settings().chip);
    // Negative durations are none, not four billion milliseconds.
    overlay.setSettings(1, -5, -1, true, true, true, false);
    EXPECT_EQ(overlay.model().settings().holdMs, 0u);
    EXPECT_EQ(overlay.model().settings().fadeMs, 0u);
}

TEST_F(OverlayTest, UiScaleBelowAHundredthIsIgnored) {
    overlay.setUiScale(2.0f);
    // The limit itself counts as too small, and a rejected value keeps the previous scale of 2
    // instead of falling back to a default.
    overlay.setUiScale(0.01f);
    EXPECT_FLOAT_EQ(overlay.metrics().uiScale, 2.0f);
    overlay.setUiScale(-1.0f);
    EXPECT_FLOAT_EQ(overlay.metrics().uiScale, 2.0f);
    overlay.setUiScale(0.011f);
    EXPECT_FLOAT_EQ(overlay.metrics().uiScale, 0.011f);
}

TEST_F(OverlayTest, PlaybackStatesAndTimesAreTranslated) {
    overlay.setTrack("T", "A", "B", "id-1", false, 200000);
    for (const int state : {0, 1, 2, 3}) {
        overlay.setPlayback(state, 1000, 200000);
        EXPECT_EQ(overlay.model().playState, state);
    }
    // States outside 0 to 3 become 0 and are not clamped to the nearest known state.
    overlay.setPlayback(7, 1000, 200000);
    EXPECT_EQ(overlay.model().playState, 0);
    overlay.setPlayback(-2, 1000, 200000);
    EXPECT_EQ(overlay.model().playState, 0);
    // A negative position counts as the start; it keeps its sign rather than wrapping.
    overlay.setPlayback(2, -500, 200000);
    // Wrapped to 32 unsigned bits, -500 would be 4294966796 ms, far behind the end of the track.
    EXPECT_EQ(overlay.model().positionAt(visualizer::osd::osdNowMs()), 0u);
    // Paused, the position stands where it was given; a negative duration keeps the known one.
    overlay.setPlayback(2, 5000, -1);
    EXPECT_EQ(overlay.model().positionAt(visualizer::osd::osdNowMs()), 5000u);
    EXPECT_EQ(overlay.model().durationMs, 200000u);
}

TEST_F(OverlayTest, SeekprintLevelsAreCopiedOrEmptied) {
    const float levels[] = {0.1f, 0.5f, 1.0f};
    overlay.setSeekprint(levels, 3);
    EXPECT_EQ(overlay.model().levels, std::vector<float>(levels, levels + 3));
    overlay.setSeekprint(levels, 0);
    EXPECT_TRUE(overlay.model().levels.empty());
    // Two levels are loaded first, so that a null pointer has something to clear; a call that was
    // merely ignored would leave them in place.
    overlay.setSeekprint(levels, 2);
    overlay.setSeekprint(nullptr, 3);
    EXPECT_TRUE(overlay.model().levels.empty());
    overlay.setSeekprint(levels, -4);
    EXPECT_TRUE(overlay.model().levels.empty());
}

TEST_F(OverlayTest, ArtReplacesTheTextureReleasingTheOldOneFirst) {
    presettest::ProcessLogCapture log;
    // Four bytes a pixel. Both 2 × 3 and 3 × 2 need the same 24 bytes, so one buffer serves both
    // sizes.
    std::vector<uint8_t> pixels(2 * 3 * 4, 0x80);
    overlay.setArt(pixels.data(), 2, 3);
    const uint32_t first = overlay.artTexture();
    ASSERT_NE(first, 0u);
    ASSERT_NE(renderer.texture(first), nullptr);
    EXPECT_EQ(renderer.texture(first)->width, 2u);
    EXPECT_EQ(renderer.texture(first)->pixels, pixels);

    // Searching from here skips the creation of the first texture, which would otherwise be found
    // as the new one and spoil the comparison.
    const int before = static_cast<int>(renderer.calls.size());
    overlay.setArt(pixels.data(), 3, 2);
    const uint32_t second = overlay.artTexture();
    EXPECT_NE(second, first);
    const int destroyed = indexOf("destroyTexture(" + std::to_string(first), before);
    const int created = indexOf("createTextureFromData(", before);
    ASSERT_GE(destroyed, 0);
    ASSERT_GE(created, 0);
    EXPECT_LT(destroyed, created);

    overlay.setArt(nullptr, 3, 2);
    EXPECT_EQ(overlay.artTexture(), 0u);
    EXPECT_EQ(renderer.destroyedTextures.back(), second);
    // A size of 0 clears the art just like missing pixels do, which makes the two "cleared"
    // entries counted below.
    overlay.setArt(pixels.data(), 0, 2);
    EXPECT_EQ(overlay.artTexture(), 0u);
    EXPECT_EQ(log.count("OSD: set_art 2x3 -> tex=" + std::to_string(first)), 1);
    EXPECT_EQ(log.count("OSD: set_art cleared (rgba="), 2);

    // Without a renderer nothing happens.
    OsdOverlay detached;
    // This overlay was never attached, so it has nowhere to create a texture and keeps the id 0.
    detached.setArt(pixels.data(), 2, 3);
    EXPECT_EQ(detached.artTexture(), 0u);
}

TEST_F(OverlayTest, FontsNeedBothPathsAndTheResultIsLogged) {
    vtest::SystemFonts fonts;
    ASSERT_TRUE(fonts.found());
    presettest::ProcessLogCapture log;
    // With one path missing the call is dropped before loading and logging, which is why four
    // calls leave only two log entries.
    overlay.setFonts(fonts.regular.c_str(), nullptr);
    overlay.setFonts(nullptr, fonts.bold.c_str());
    EXPECT_FALSE(overlay.textProvider().ready());
    // A failed load is logged with ok=0 and must not block the next attempt with good paths.
    overlay.setFonts("/nonexistent.ttf", "/nonexistent.ttf");
    overlay.setFonts(fonts.regular.c_str(), fonts.bold.c_str());
    EXPECT_TRUE(overlay.textProvider().ready());
    // Artist and album may be null; the title and the id still reach the log.
    overlay.setTrack("Song", nullptr, nullptr, "42", true, 61000);
    EXPECT_EQ(log.count("set_fonts"), 2);
    EXPECT_EQ(log.count("OSD: set_fonts ok=0 regular='/nonexistent.ttf'"), 1);
    EXPECT_EQ(log.count("OSD: set_fonts ok=1 regular='" + fonts.regular + "'"), 1);
    EXPECT_EQ(log.count("OSD: set_track title='Song' id='42' dur=61000 artExpected=1"), 1);
}

TEST_F(OverlayTest, ThePassMakesTheProgramsAndDrawsOnlyWhileVisible) {
    renderer.calls.clear();
    overlay.drawPass(renderer, 640, 360);
    EXPECT_EQ(renderer.count("compileShader("), 3) << "made on the first frame, hidden or not";
    EXPECT_EQ(renderer.count("drawMesh("), 0) << "no track: invisible";

    // Without a fade the overlay is fully shown at once, however little time has passed.
    overlay.setSettings(2, 6000, 0, true, true, true, false);
    overlay.setTrack("Title", "Artist", "Album", "t1", true, 180000);
    overlay.setPlayback(1, 0, 180000);
    overlay.drawPass(renderer, 640, 360);
    EXPECT_GT(renderer.count("drawMesh("), 0);
    // The log was not cleared between the two passes, so a total that is still 3 means the
    // programs were reused.
    EXPECT_EQ(renderer.count("compileShader("), 3);

    // Turned off, it draws nothing.
    overlay.setSettings(0, 6000, 0, true, true, true, false);
    // Cleared so that the draws of the earlier pass do not count against the one that must draw
    // nothing.
    renderer.calls.clear();
    overlay.drawPass(renderer, 640, 360);
    EXPECT_EQ(renderer.count("drawMesh("), 0);
    overlay.setSettings(2, 6000, 0, true, true, true, false);
    overlay.wake();
    overlay.drawPass(renderer, 640, 360);
    EXPECT_GT(renderer.count("drawMesh("), 0);
    // Clearing hides the overlay although its mode would still show it.
    overlay.clear();
    renderer.calls.clear();
    overlay.drawPass(renderer, 640, 360);
    EXPECT_EQ(renderer.count("drawMesh("), 0);
}

TEST_F(OverlayTest, DemoFillsTrackLevelsAndArt) {
    // Set beforehand so that the check below proves the demo replaces earlier settings, the chip
    // included.
    overlay.setChip(true);
    overlay.demo();
    const auto& m = overlay.model();
    EXPECT_EQ(m.settings().mode, OsdSettings::kModeAlways);
    EXPECT_EQ(m.settings().holdMs, 6000u);
    EXPECT_EQ(m.settings().fadeMs, 400u);
    EXPECT_FALSE(m.settings().chip);
    EXPECT_EQ(m.title, "Slow Tide Nocturne");
    EXPECT_EQ(m.artist, "Demo Artist");
    EXPECT_EQ(m.album, "Demos");
    EXPECT_EQ(m.trackId, "__osd_demo__");
    EXPECT_EQ(m.durationMs, 215000u);
    EXPECT_EQ(m.playState, 1);
    ASSERT_EQ(m.levels.size(), 140u);
    // i = 0: a = 0, c = 0.5 → 0.35 × 0.7; i = 70: a = 1, b = 0.5 sin 30.
    EXPECT_NEAR(m.levels[0], 0.245f, 1e-5f);
    // The angles are in radians: sin 30 is about -0.988, so b is -0.494, c is 0.394 and the level
    // comes to 0.4 + 0.6 × 0.394 = 0.636, well inside the clamp.
    const float b = 0.5f * std::sin(30.0f);
    const float c = 0.5f + b * std::sin(6.5f);
    EXPECT_NEAR(m.levels[70], std::clamp(1.0f * (0.4f + 0.6f * c), 0.05f, 1.0f), 1e-4f);
    for (const float level : m.levels) {
        EXPECT_GE(level, 0.05f);
        EXPECT_LE(level, 1.0f);
    }
    ASSERT_NE(overlay.artTexture(), 0u);
    const RecordingRenderer::Texture* art = renderer.texture(overlay.artTexture());
    ASSERT_NE(art, nullptr);
    ASSERT_EQ(art->width, 256u);
    ASSERT_EQ(art->pixels.size(), 256u * 256u * 4u);
    // Pixels are stored row by row with four bytes each. It reads through art, so it may only be
    // used before the second demo, which destroys that texture.
    const auto px = [&](int row, int col) { return &art->pixels[(row * 256 + col) * 4]; };
    EXPECT_EQ(px(0, 0)[0], 40);
    EXPECT_EQ(px(0, 0)[1], 60);
    EXPECT_EQ(px(0, 0)[2], 200);
    // Red and green rise towards the last corner while blue falls. The values fit ranges of 200,
    // 160 and 150 scaled by 255 / 256 and cut to whole numbers: 199, 159 and 149.
    EXPECT_EQ(px(255, 255)[0], 40 + 199);
    EXPECT_EQ(px(255, 255)[1], 60 + 159);
    EXPECT_EQ(px(255, 255)[2], 200 - 149);
    EXPECT_EQ(px(10, 128)[3], 255);
    // A second demo releases the first picture.
    const uint32_t first = overlay.artTexture();
    overlay.demo();
    EXPECT_EQ(renderer.destroyedTextures.back(), first);
}

// Here the pass is not called directly: the renderer runs it within its own frame, at the size
// given to init, until the overlay is detached.
TEST(OverlayAttachTest, ThePassGoesToTheRendererAndCanBeTakenBack) {
    RecordingRenderer renderer;
    renderer.language = visualizer::ShaderLanguage::GLSL;
    ASSERT_TRUE(renderer.init(640, 360));
    OsdOverlay overlay;
    overlay.attach(&renderer);
    overlay.setSettings(2, 6000, 0, true, true, true, false);
    overlay.setTrack("Title", "Artist", "Album", "t1", true, 180000);
    renderer.beginFrame();
    renderer.endFrame();
    EXPECT_EQ(renderer.count("compileShader("), 3);
    // Kept as a total, because the log is not cleared: after detaching, one more frame must leave
    // it unchanged.
    const int draws = renderer.count("drawMesh(");
    EXPECT_GT(draws, 0);
    overlay.detach();
    renderer.beginFrame();
    renderer.endFrame();
    EXPECT_EQ(renderer.count("drawMesh("), draws);
    std::vector<uint8_t> pixels(4, 0xFF);
    overlay.setArt(pixels.data(), 1, 1);
    EXPECT_EQ(overlay.artTexture(), 0u) << "detached, it makes no textures";
}

// Equal readings are allowed, since both calls can fall into the same millisecond. The limit of a
// minute leaves time for other tests that started the clock earlier in the same process, yet would
// catch a clock that counts from a distant epoch.
TEST(OverlayClockTest, StartsAtZeroAndNeverGoesBack) {
    const uint64_t a = visualizer::osd::osdNowMs();
    const uint64_t b = visualizer::osd::osdNowMs();
    EXPECT_LE(a, b);
    EXPECT_LT(a, 60000u) << "the first call of the process defines time 0";
}

}  // namespace
