// The flat interface on a host's EGL context and framebuffer: the C host program twice to the
// same bytes, the overlay functions drawing over a rendered frame, the handle's preset reads
// against the adapter, and the handle's own rules.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/log_capture.h"
#include "tests/visualizer/flat/flat_gl_fixture.h"
#include "tests/visualizer/osd/font_fixture.h"
#include "visualizer/flat/visualizer_handle.h"
#include "visualizer/osd/osd_clock.h"
#include "visualizer/presets/image_loader.h"

namespace {

using vtest::FlatGlHost;

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the C host in a folder of its own; its exit status (77: no EGL).
int runCHost(const std::string& folder, const std::string& png) {
    const std::string command = std::string("'") + VORLIND_FLAT_C_HOST + "' '" + folder + "' '" +
                                png + "' > '" + folder + "/out.txt' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FlatCHost, TwoRunsWriteTheSameBytes) {
    vtest::TempDir dir;
    std::vector<std::string> pngs;
    for (const char* run : {"first", "second"}) {
        const std::string folder = dir.file(run);
        std::filesystem::create_directories(folder);
        const int status = runCHost(folder, folder + "/frame.png");
        if (status == 77) GTEST_SKIP() << "no surfaceless EGL with OpenGL 4.5 core";
        ASSERT_EQ(status, 0) << readBytes(folder + "/out.txt");
        EXPECT_NE(readBytes(folder + "/out.txt").find("active: Alpha Drift"), std::string::npos);
        pngs.push_back(readBytes(folder + "/frame.png"));
    }
    ASSERT_FALSE(pngs[0].empty());
    EXPECT_TRUE(pngs[0] == pngs[1]) << "the two runs drew different frames";

    // The picture is the preset's, not a blank or a single colour.
    visualizer::ImageData image;
    ASSERT_TRUE(visualizer::loadImage(dir.file("first/frame.png"), image));
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 180);
    int lit = 0;
    std::vector<int> seen;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const int sum = image.pixels[i] + image.pixels[i + 1] + image.pixels[i + 2];
        lit += sum > 30 ? 1 : 0;
        seen.push_back(sum / 16);
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_GT(lit, 320 * 180 / 50);
    EXPECT_GT(seen.size(), 8u);
}

double differingFraction(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.size(); i += 4) {
        bool same = true;
        for (int c = 0; c < 3; ++c) same = same && std::abs(a[i + c] - b[i + c]) <= 8;
        differ += same ? 0 : 1;
    }
    return static_cast<double>(differ) / static_cast<double>(a.size() / 4);
}

int magentaPixels(const std::vector<uint8_t>& p) {
    int n = 0;
    for (std::size_t i = 0; i < p.size(); i += 4) {
        n += p[i] > 200 && p[i + 1] < 60 && p[i + 2] > 200 ? 1 : 0;
    }
    return n;
}

TEST(FlatOverlay, TheOsdFunctionsDrawOverTheRenderedFrame) {
    vtest::SystemFonts fonts;
    ASSERT_TRUE(fonts.found());
    FlatGlHost host;
    if (!host.open()) GTEST_SKIP() << "no surfaceless EGL with OpenGL 4.5 core";
    ASSERT_TRUE(host.start(1));
    VisualizerEngine* v = host.viz();
    const std::vector<uint8_t> bare = host.framesFromReset(20);
    // The test reset makes the frames reproducible, so that the overlay is all that differs.
    ASSERT_EQ(host.framesFromReset(20), bare);

    visualizer_osd_set_fonts(v, fonts.regular.c_str(), fonts.bold.c_str());
    visualizer_osd_demo(v);
    visualizer_osd_set_playback(v, 2, 95000, 215000);  // paused: the clock text holds still
    const auto settle = [&] {
        const uint64_t start = visualizer::osd::osdNowMs();
        return vtest::eventually([&] {
            host.frame();
            return visualizer::osd::osdNowMs() - start > 800 &&
                   v->overlay->textProvider().pendingCount() == 0 &&
                   v->overlay->textProvider().cachedRunCount() >= 4;
        });
    };
    ASSERT_TRUE(settle());
    const std::vector<uint8_t> shown = host.framesFromReset(20);
    const double covered = differingFraction(bare, shown);
    EXPECT_GT(covered, 0.02);
    EXPECT_LT(covered, 0.8);
    EXPECT_EQ(magentaPixels(shown), magentaPixels(bare));

    // Art handed in through the flat call is what the art item shows.
    std::vector<unsigned char> magenta(8 * 8 * 4);
    for (std::size_t i = 0; i < magenta.size(); i += 4) {
        magenta[i] = 255;
        magenta[i + 1] = 0;
        magenta[i + 2] = 255;
        magenta[i + 3] = 255;
    }
    const uint32_t demoArt = v->overlay->artTexture();
    visualizer_osd_set_art(v, magenta.data(), 8, 8);
    EXPECT_NE(v->overlay->artTexture(), demoArt);
    EXPECT_FALSE(v->renderer->textureExists(demoArt));
    ASSERT_TRUE(settle());
    const std::vector<uint8_t> withArt = host.framesFromReset(20);
    EXPECT_GT(magentaPixels(withArt), 200);
    visualizer_osd_set_art(v, nullptr, 0, 0);
    EXPECT_EQ(v->overlay->artTexture(), 0u);

    // Mode 5 is off: the frame is the preset's alone again.
    visualizer_osd_set_settings(v, 5, 6000, 400, true, true, true, false);
    EXPECT_EQ(host.framesFromReset(20), bare);
}

TEST(FlatHandle, PresetReadsAgreeWithTheAdapterInEveryMode) {
    FlatGlHost host;
    if (!host.open()) GTEST_SKIP() << "no surfaceless EGL with OpenGL 4.5 core";
    ASSERT_TRUE(host.start());
    VisualizerEngine* v = host.viz();
    VisualizerVizController* adapter = visualizer_viz_controller(v);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(visualizer_viz_controller(v), adapter);
    const int count = visualizer_get_preset_count(v);
    ASSERT_EQ(count, kFlatPresetCount);
    for (int mode : {0, 1, 2}) {
        for (bool shuffle : {false, true}) {
            SCOPED_TRACE("sort " + std::to_string(mode) + (shuffle ? " shuffled" : ""));
            visualizer_set_preset_sort_mode(v, mode);
            visualizer_set_shuffle_enabled(v, shuffle);
            EXPECT_EQ(visualizer_get_preset_sort_mode(v), mode == 1 ? 1 : 0);
            EXPECT_EQ(visualizer_get_sorted_preset_index(v, -1), -1);
            EXPECT_EQ(visualizer_get_sorted_preset_index(v, count), -1);
            EXPECT_EQ(adapter->presetCount(), count);
            for (int p = 0; p < count; ++p) {
                const player::VizPresetInfo info = adapter->presetAt(p);
                EXPECT_EQ(info.index, visualizer_get_sorted_preset_index(v, p));
                EXPECT_EQ(info.name, visualizer_get_preset_name_at(v, info.index));
            }
        }
    }
    const player::VizState state = adapter->getState();
    EXPECT_EQ(state.index, visualizer_get_current_preset_index(v));
    EXPECT_EQ(state.name, visualizer_get_preset_name(v));
    EXPECT_EQ(state.activeName, visualizer_get_active_preset_name(v));
    EXPECT_EQ(state.path, visualizer_get_preset_path(v));
    EXPECT_EQ(state.path, host.folder() + "/Alpha Drift.milk");

    // A returned name stays put across the other getters, not across its own next call.
    const char* name = visualizer_get_preset_name(v);
    const std::string copy = name;
    visualizer_get_preset_path(v);
    visualizer_get_active_preset_name(v);
    EXPECT_EQ(std::string(name), copy);
}

TEST(FlatHandle, SizesScalesAndHealth) {
    FlatGlHost host;
    if (!host.open()) GTEST_SKIP() << "no surfaceless EGL with OpenGL 4.5 core";
    ASSERT_TRUE(host.start(1));
    VisualizerEngine* v = host.viz();
    EXPECT_EQ(visualizer_get_render_width(v), FlatGlHost::kWidth);
    EXPECT_EQ(visualizer_get_render_height(v), FlatGlHost::kHeight);
    EXPECT_EQ(visualizer_get_uniform_preset_width(v), FlatGlHost::kWidth);
    EXPECT_EQ(visualizer_get_uniform_preset_height(v), FlatGlHost::kHeight);
    EXPECT_FLOAT_EQ(visualizer_get_uniform_aspect_x(v), 1.0f);
    EXPECT_FLOAT_EQ(visualizer_get_uniform_aspect_y(v), 180.0f / 320.0f);
    for (const auto& [in, out] :
         std::vector<std::pair<float, float>>{{3.0f, 1.0f}, {-2.0f, 0.0f}, {0.5f, 0.5f}}) {
        visualizer_set_iteration_scale(v, in);
        EXPECT_EQ(engineView(*v->engine).iterationScale(), out);
    }
    EXPECT_FALSE(visualizer_compile_builtin_shaders_from_source(v, "/nonexistent"));
    // The tests draw on llvmpipe.
    EXPECT_TRUE(visualizer_renders_in_software(v));
    for (int i = 0; i < 5; ++i) host.frame();
    VisualizerAudioHealth health{};
    visualizer_get_audio_health(v, &health);
    EXPECT_GT(health.analyzedFrames, 0u);
    visualizer_get_audio_health(v, nullptr);
    // Without a cost table the limit keeps the whole deck.
    EXPECT_EQ(visualizer_set_preset_cost_limit(v, 30), 1);
    EXPECT_TRUE(visualizer_is_preset_offered(v, nullptr));
}

// A host that asks for a preset and then only polls, drawing nothing, sees it activated: the
// wait for the rehearsal of its draws, which happens in drawn frames, runs on the clock.
TEST(FlatHandle, APresetAskedForActivatesForAHostThatOnlyPolls) {
    struct Case {
        const char* how;
        void (*ask)(VisualizerEngine*);
        const char* shows;
    };
    const Case cases[] = {
        {"picked by index",
         [](VisualizerEngine* v) { ASSERT_TRUE(visualizer_load_preset_at(v, 2)); }, "Gamma Field"},
        {"the deck's next, which the look-ahead built",
         [](VisualizerEngine* v) { visualizer_next_preset(v); }, "Beta Rings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        FlatGlHost host;
        if (!host.open()) GTEST_SKIP() << "no surfaceless EGL with OpenGL 4.5 core";
        ASSERT_TRUE(host.start());
        VisualizerEngine* v = host.viz();
        ASSERT_STREQ(visualizer_get_active_preset_name(v), "Alpha Drift");
        c.ask(v);
        EXPECT_TRUE(vtest::eventually([&] {
            visualizer_try_activate_pending(v);
            return std::string(visualizer_get_active_preset_name(v)) == c.shows;
        })) << "still "
            << visualizer_get_active_preset_name(v);
        // And it draws.
        for (int i = 0; i < 3; ++i) host.frame();
        const std::vector<uint8_t> picture = host.read();
        bool lit = false;
        for (std::size_t i = 0; i < picture.size(); i += 4) {
            lit = lit || picture[i] + picture[i + 1] + picture[i + 2] > 0;
        }
        EXPECT_TRUE(lit) << "a picture, not black";
    }
}

// The test reset winds the engine's clock back to nought: the preset on screen counts its time
// from there, however late on the old clock it came on screen.
TEST(FlatHandle, TheTestResetStartsThePresetClockAgain) {
    FlatGlHost host;
    if (!host.open()) GTEST_SKIP() << "no surfaceless EGL with OpenGL 4.5 core";
    ASSERT_TRUE(host.start(2));
    VisualizerEngine* v = host.viz();
    host.framesFromReset(120);
    const std::string second = visualizer_get_preset_name_at(v, 1);
    ASSERT_TRUE(visualizer_load_preset_at(v, 1));
    ASSERT_TRUE(vtest::eventually([&] {
        host.frame();
        return second == visualizer_get_active_preset_name(v);
    }));
    host.framesFromReset(30);
    EXPECT_NEAR(*engineView(*v->engine).current().frameVars.time, 30.0 / 60.0, 1e-6);
}

// The automatic limit's log line counts the presets the calibration has measured, also
// before there are enough of them for a fit.
TEST(FlatHandle, AutoLimitLineCountsTheCalibratedPresets) {
    FlatGlHost host;
    if (!host.open()) GTEST_SKIP() << "no surfaceless EGL with OpenGL 4.5 core";
    ASSERT_TRUE(host.start(1));
    VisualizerEngine* v = host.viz();
    vtest::TempDir dir;
    const std::string costs = dir.file("costs.tsv");
    std::ofstream(costs) << "30\t1\t1\tAlpha\n40\t1\t1\tBeta\n";
    ASSERT_TRUE(visualizer_load_preset_costs(v, costs.c_str()));
    AdaptiveScaler* scaler = adaptive_scaler_create("macos_windowed");
    adaptive_scaler_set_native_bounds(scaler, FlatGlHost::kWidth, FlatGlHost::kHeight);
    // 40 frames to settle and 48 to measure, per preset.
    for (const char* name : {"Alpha", "Beta"})
        for (int frame = 0; frame < 88; ++frame)
            visualizer_record_calibration_frame(v, scaler, name, false, true, 10.0f);
    ASSERT_EQ(visualizer_get_preset_calibration_count(v), 2);
    presettest::ProcessLogCapture log;
    visualizer_set_preset_cost_limit(v, -1);
    EXPECT_EQ(log.count("from 2 presets,"), 1);
    adaptive_scaler_destroy(scaler);
}

}  // namespace
