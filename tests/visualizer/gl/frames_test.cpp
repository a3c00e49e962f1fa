// Whole frames, headless: the visualizer engine on the GL renderer through 250 frames of two
// presets written here, with a switch at frame 90 whose transition runs to its end. The
// frames are checked by what they show, against goldens kept in the tree, and between two
// processes byte for byte.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/gl/engine_scene.h"
#include "tests/visualizer/gl/gl_fixture.h"
#include "visualizer/presets/image_loader.h"

extern char** environ;

namespace vtest {
namespace {

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
constexpr int kLastFrame = 250;
constexpr int kSwitchFrame = 90;
const int kSavedFrames[] = {1, 60, 89, 120, 250};
const int kGoldenFrames[] = {89, 120, 250};

bool saved(int frame) {
    return std::find(std::begin(kSavedFrames), std::end(kSavedFrames), frame) !=
           std::end(kSavedFrames);
}

double litFraction(const std::vector<uint8_t>& rgba) {
    std::size_t lit = 0;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        lit += (rgba[i] > 8 || rgba[i + 1] > 8 || rgba[i + 2] > 8) ? 1 : 0;
    }
    return static_cast<double>(lit) / static_cast<double>(rgba.size() / 4);
}

// Share of pixels whose colour channels all lie within `tolerance` of the golden's.
double matchingFraction(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                        int tolerance) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    std::size_t good = 0;
    for (std::size_t i = 0; i < a.size(); i += 4) {
        bool same = true;
        for (int c = 0; c < 3; ++c) same = same && std::abs(a[i + c] - b[i + c]) <= tolerance;
        good += same ? 1 : 0;
    }
    return static_cast<double>(good) / static_cast<double>(a.size() / 4);
}

std::string goldenPath(int frame) {
    char name[64];
    std::snprintf(name, sizeof name, "frame_%03d.png", frame);
    return std::string(VORLIND_GL_GOLDEN_DIR) + "/" + name;
}

// VORLIND_UPDATE_GOLDENS=1 rewrites the golden from this run instead.
void expectGolden(GlRenderer& renderer, int frame, const std::vector<uint8_t>& out) {
    if (const char* update = std::getenv("VORLIND_UPDATE_GOLDENS"); update && *update == '1') {
        std::filesystem::create_directories(VORLIND_GL_GOLDEN_DIR);
        ASSERT_TRUE(renderer.dumpOutputPNG(goldenPath(frame)));
    }
    visualizer::ImageData golden;
    ASSERT_TRUE(visualizer::loadImage(goldenPath(frame), golden)) << goldenPath(frame);
    ASSERT_EQ(golden.width, static_cast<int>(kW));
    ASSERT_EQ(golden.height, static_cast<int>(kH));
    EXPECT_GE(matchingFraction(out, golden.pixels, 2), 0.995) << "frame " << frame;
}

// The first preset shown at frame 1, the second asked for before frame 90; `after` runs
// after each frame.
void runFrames(EngineScene& scene, const std::function<void(int)>& after) {
    ASSERT_TRUE(scene.requestPreset(0));
    for (int frame = 1; frame <= kLastFrame; ++frame) {
        if (frame == kSwitchFrame) ASSERT_TRUE(scene.requestPreset(1));
        scene.frame();
        after(frame);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

class GlFrames : public GlTest {};

// The rows the built-in waveform's points span in a column, from the points the engine drew
// (target space, y down).
struct RowSpan {
    float top = 1.0f;
    float bottom = 0.0f;
};
RowSpan waveRowsAt(const visualizer::MilkDropEngine& engine, uint32_t column) {
    RowSpan span;
    for (const visualizer::Vertex& p : engineView(engine).waveDrawn()) {
        if (std::abs(p.x * kW - (static_cast<float>(column) + 0.5f)) > 1.5f) continue;
        span.top = std::min(span.top, p.y);
        span.bottom = std::max(span.bottom, p.y);
    }
    return span;
}

// Preset A's outer border (yellow, two pixels wide) along every edge, and its waveform (mode
// 6: a green line across the picture that wave_x moves) on the rows its points span in the
// middle column.
void checkBorderAndWave(const std::vector<uint8_t>& picture, const RowSpan& wave) {
    auto yellow = [](const Rgba& p) { return p[0] > 200 && p[1] > 170; };
    for (uint32_t x = 0; x < kW; x += 7) {
        for (uint32_t y : {0u, 1u, kH - 2, kH - 1}) {
            EXPECT_TRUE(yellow(pixelAt(picture, kW, x, y))) << x << "," << y;
        }
    }
    for (uint32_t y = 0; y < kH; y += 7) {
        for (uint32_t x : {0u, 1u, kW - 2, kW - 1}) {
            EXPECT_TRUE(yellow(pixelAt(picture, kW, x, y))) << x << "," << y;
        }
    }
    EXPECT_FALSE(yellow(pixelAt(picture, kW, kW / 2, 12)));

    ASSERT_LE(wave.top, wave.bottom) << "no waveform point near the middle column";
    int best = -1;
    int bestGreen = -1;
    for (uint32_t y = 4; y < kH - 4; ++y) {
        const Rgba p = pixelAt(picture, kW, kW / 2, y);
        const int green = p[1] - std::max(p[0], p[2]);
        if (green > bestGreen) {
            bestGreen = green;
            best = static_cast<int>(y);
        }
    }
    EXPECT_GT(bestGreen, 100);
    EXPECT_GE(best, static_cast<int>(wave.top * kH) - 2);
    EXPECT_LE(best, static_cast<int>(wave.bottom * kH) + 2);
    // Near the middle: wave_x is close to 0.5 in the first frames.
    EXPECT_NEAR(best, static_cast<int>(kH / 2), static_cast<int>(kH / 5));
}

// A transition frame: the outgoing preset's composite (kept by the engine) drawn at
// 1 - progress over the incoming one's, so output - (1 - p) A = p B lies in [0, p], and B is
// not black.
void checkTransitionFrame(GlRenderer& renderer, visualizer::MilkDropEngine& engine,
                          const std::vector<uint8_t>& out) {
    ASSERT_TRUE(engineView(engine).transitionActive());
    ASSERT_NE(engineView(engine).transitionCompositeTexture(), 0u);
    std::vector<uint8_t> outgoing;
    ASSERT_TRUE(renderer.readTexture(engineView(engine).transitionCompositeTexture(), outgoing));
    ASSERT_EQ(outgoing.size(), out.size());
    const double p = engineView(engine).transitionProgress() -
                     (1.0 / 60.0) / engineView(engine).transitionDuration();
    ASSERT_GT(p, 0.1);
    ASSERT_LT(p, 0.9);
    EXPECT_GT(litFraction(outgoing), 0.05) << "the outgoing preset shows nothing";
    std::size_t inRange = 0;
    double incoming = 0.0;
    double apart = 0.0;
    for (std::size_t i = 0; i < out.size(); i += 4) {
        bool ok = true;
        for (int c = 0; c < 3; ++c) {
            const double rest = out[i + c] - (1.0 - p) * outgoing[i + c];
            ok = ok && rest >= -3.0 && rest <= p * 255.0 + 3.0;
            incoming += rest / p;
            apart += std::abs(rest / p - outgoing[i + c]);
        }
        inRange += ok ? 1 : 0;
    }
    const double channels = static_cast<double>(out.size() / 4 * 3);
    EXPECT_GE(static_cast<double>(inRange) / static_cast<double>(out.size() / 4), 0.995);
    EXPECT_GT(incoming / channels, 4.0) << "the incoming preset shows nothing";
    // Not the outgoing picture alone: the incoming one differs from it.
    EXPECT_GT(apart / channels, 4.0) << "the incoming picture is the outgoing one";
}

TEST_F(GlFrames, TheEngineDrawsBothPresetsAndTheTransition) {
    TempDir root;
    EngineScene scene(*renderer, root.path(), kW, kH);
    ASSERT_TRUE(scene.ready());
    visualizer::MilkDropEngine& engine = scene.engine();
    std::vector<uint8_t> out;
    RowSpan firstWave;
    runFrames(scene, [&](int frame) {
        if (!saved(frame) && frame != 2) return;
        uint32_t w = 0;
        uint32_t h = 0;
        ASSERT_TRUE(renderer->readOutput(out, w, h));
        ASSERT_EQ(w, kW);
        ASSERT_EQ(h, kH);
        for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
        if (frame == 1) {
            EXPECT_EQ(engine.getActivePresetName(), "A");
            // Both translated shaders built on GL, and the generated texture was found.
            EXPECT_NE(engineView(engine).current().warpShaderId, 0u);
            EXPECT_NE(engineView(engine).current().compShaderId, 0u);
            ASSERT_EQ(engineView(engine).textureCache().count("pattern"), 1u);
            EXPECT_NE(engineView(engine).textureCache()["pattern"].textureId, 0u);
            // The picture drawn this frame (swapped into the feedback slot).
            std::vector<uint8_t> drawn;
            ASSERT_TRUE(renderer->readTexture(engine.targets().feedback(), drawn));
            firstWave = waveRowsAt(engine, kW / 2);
            checkBorderAndWave(drawn, firstWave);
        }
        // A translated composite samples the previous frame's picture: the output shows
        // frame 1's border and waveform one frame later.
        if (frame == 2) checkBorderAndWave(out, firstWave);
        if (frame >= 60) EXPECT_GT(litFraction(out), 0.05) << "frame " << frame;
        if (frame == 89) EXPECT_FALSE(engineView(engine).transitionActive());
        if (frame == 120) checkTransitionFrame(*renderer, engine, out);
        if (frame == 250) {
            EXPECT_FALSE(engineView(engine).transitionActive());
            EXPECT_EQ(engine.getActivePresetName(), "B");
        }
        if (std::find(std::begin(kGoldenFrames), std::end(kGoldenFrames), frame) !=
            std::end(kGoldenFrames)) {
            expectGolden(*renderer, frame, out);
        }
    });
    EXPECT_EQ(renderer->glErrorCount(), 0);
    scene.destroyEngine();
    // Everything the engine made was given back: only the built-in shaders remain.
    EXPECT_EQ(renderer->liveTextureCount(), 0u);
    EXPECT_EQ(renderer->liveShaderCount(), 12u);
    EXPECT_EQ(renderer->glErrorCount(), 0);
}

// The legacy translator's shaders (Metal text) are carried over to GLSL and drawn by this
// renderer, rather than falling back to its own: the same preset, through either translator,
// builds both of its shaders and shows its picture.
TEST_F(GlFrames, LegacyTranslatorShadersDrawOnThisRenderer) {
    TempDir root;
    GlLogCapture log;
    EngineScene scene(*renderer, root.path(), kW, kH, visualizer::TranslatorMode::Legacy);
    ASSERT_TRUE(scene.ready());
    visualizer::MilkDropEngine& engine = scene.engine();
    std::vector<uint8_t> out;
    ASSERT_TRUE(scene.requestPreset(0));
    for (int frame = 1; frame <= 60; ++frame) {
        scene.frame();
        if (frame == 1) {
            ASSERT_EQ(engine.getActivePresetName(), "A");
            EXPECT_NE(engineView(engine).current().warpShaderId, 0u);
            EXPECT_NE(engineView(engine).current().compShaderId, 0u);
        }
    }
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_TRUE(renderer->readOutput(out, w, h));
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    EXPECT_GT(litFraction(out), 0.05);
    EXPECT_EQ(log.count("Shader compile error"), 0);
    EXPECT_EQ(renderer->glErrorCount(), 0);
}

// Preset B reads no blur level, so its frames draw none; A's warp reads level 1 from its
// first frame on, which the last frame of B left out. Every frame after the switch shows
// what it shows when every level is drawn every frame (a blur injection point being set,
// even without a file, asks for all of them).
TEST_F(GlFrames, LeftOutBlurLevelsLeaveEveryPictureAsItWas) {
    auto framesAfterTheSwitch = [&](bool everyLevel) {
        if (everyLevel) ::setenv("MILKDROP_INJECT_BLUR1_AFTER_BLUR_FRAME", "100000", 1);
        std::vector<std::vector<uint8_t>> pictures;
        {
            TempDir root;
            EngineScene scene(*renderer, root.path(), kW, kH);
            EXPECT_TRUE(scene.ready());
            EXPECT_TRUE(scene.requestPreset(1));
            for (int frame = 0; frame < 20; ++frame) scene.frame();
            EXPECT_TRUE(scene.requestPreset(0));
            for (int frame = 0; frame < 6; ++frame) {
                scene.frame();
                pictures.emplace_back();
                uint32_t w = 0;
                uint32_t h = 0;
                EXPECT_TRUE(renderer->readOutput(pictures.back(), w, h));
            }
            EXPECT_EQ(scene.engine().getActivePresetName(), "A");
        }
        ::unsetenv("MILKDROP_INJECT_BLUR1_AFTER_BLUR_FRAME");
        return pictures;
    };
    const auto leftOut = framesAfterTheSwitch(false);
    const auto everyLevel = framesAfterTheSwitch(true);
    ASSERT_EQ(leftOut.size(), everyLevel.size());
    for (std::size_t i = 0; i < leftOut.size(); ++i) EXPECT_EQ(leftOut[i], everyLevel[i]) << i;
}

// Run by the test below in a process of its own; writes the saved frames to the folder it is
// given and does nothing otherwise.
TEST_F(GlFrames, WriteFramesForComparison) {
    const char* folder = std::getenv("VORLIND_GL_FRAME_DIR");
    if (folder == nullptr) GTEST_SKIP() << "only run as a child of TwoProcessesDrawTheSameBytes";
    TempDir root;
    EngineScene scene(*renderer, root.path(), kW, kH);
    ASSERT_TRUE(scene.ready());
    runFrames(scene, [&](int frame) {
        if (!saved(frame)) return;
        ASSERT_TRUE(
            renderer->dumpOutputPNG(std::string(folder) + "/" + std::to_string(frame) + ".png"));
    });
}

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int runChild(const std::string& folder) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=GlFrames.WriteFramesForComparison";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("VORLIND_GL_FRAME_DIR=" + folder);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(GlFrames, TwoProcessesDrawTheSameBytes) {
    TempDir first;
    TempDir second;
    ASSERT_EQ(runChild(first.path().string()), 0);
    ASSERT_EQ(runChild(second.path().string()), 0);
    for (int frame : kSavedFrames) {
        const std::string name = "/" + std::to_string(frame) + ".png";
        const std::vector<char> a = readAll(first.path().string() + name);
        const std::vector<char> b = readAll(second.path().string() + name);
        ASSERT_FALSE(a.empty()) << frame;
        EXPECT_EQ(a, b) << "frame " << frame;
    }
}

}  // namespace
}  // namespace vtest
