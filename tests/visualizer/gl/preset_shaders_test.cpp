// Preset shaders through the real engine on the GL renderer (surfaceless EGL on llvmpipe):
// shaders that would loop forever still draw their frame, with every loop stopped by the
// budget each pixel has; a composite shader reading twelve extra textures sees each of
// them, and the previous frame, on the unit its text names. Custom-wave dots land where the
// wave rules put them, at the edges of wide, square and tall targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/gl/engine_scene.h"
#include "tests/visualizer/gl/gl_fixture.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/gl/png_writer.h"

namespace vtest {
namespace {

namespace fs = std::filesystem;

// A preset whose only content is its shaders: no waves, borders, motion vectors or decay,
// so that what the output shows is what the composite shader wrote.
std::string plainPreset(const std::string& shaderLines) {
    return "[preset00]\n"
           "zoom=1\nrot=0\nwarp=0\nfdecay=1\nnwavemode=0\nfwavealpha=0\nwave_a=0\n"
           "ob_size=0\nib_size=0\nnmotionvectorsx=0\nnmotionvectorsy=0\n" +
           shaderLines;
}

// The engine on the fixture's renderer with one preset, drawing frames of a fixed size.
class PresetScene {
public:
    PresetScene(GlRenderer& renderer, const fs::path& root, const std::string& preset,
                uint32_t width, uint32_t height) {
        fs::create_directories(root / "presets");
        fs::create_directories(root / "textures");
        std::ofstream(root / "presets" / "P.milk", std::ios::binary) << preset;
        engine_ = std::make_unique<visualizer::MilkDropEngine>(
            std::make_unique<visualizer::AvTxAudioAnalyzer>(),
            std::make_unique<BorrowedRenderer>(renderer), visualizer::TranslatorMode::SyntaxTree);
        started_ = engine_->init(width, height);
        engine_->setFixedTimestep(1.0 / 60.0);
        engine_->switchSettings().setAutoAdvance(false);
        engine_->switchSettings().setLookaheadEnabled(false);
        engine_->setPresetDirectory((root / "presets").string());
        engine_->resetForTest(1234);
    }

    // Builds the preset, draws frames until it shows (it waits for the rehearsal of its draws)
    // and then `frames` frames; false when it never showed.
    [[nodiscard]] bool show(int frames) {
        if (!started_ || !engine_->navigation().requestIndex(0)) return false;
        engine_->applyNavRequest();
        if (!eventually(
                [&] { return engineView(*engine_).pendingReady().load(std::memory_order_acquire); },
                std::chrono::seconds(120)))
            return false;
        if (!eventually(
                [&] {
                    engine_->tryActivatePending();
                    if (engineView(*engine_).hasActivePreset()) return true;
                    engine_->renderFrame();
                    return false;
                },
                std::chrono::seconds(120)))
            return false;
        engine_->renderFrame();
        for (int i = 1; i < frames; ++i) {
            engine_->tryActivatePending();
            engine_->renderFrame();
        }
        return true;
    }

    visualizer::MilkDropEngine& engine() { return *engine_; }

private:
    std::unique_ptr<visualizer::MilkDropEngine> engine_;
    bool started_ = false;
};

class GlPresetShaders : public GlTest {
protected:
    static constexpr uint32_t kW = 32;
    static constexpr uint32_t kH = 16;

    Rgba outputAt(uint32_t x, uint32_t y) {
        std::vector<uint8_t> out;
        uint32_t w = 0;
        uint32_t h = 0;
        if (!renderer->readOutput(out, w, h) || w != kW || h != kH) return {-1, -1, -1, -1};
        return pixelAt(out, w, x, y);
    }
};

// A for loop of a billion rounds, then an endless while: both stop, the frame is drawn,
// and together they ran exactly the budget, 32,768 rounds (red shows the count, 120 for
// the budget and 20 for each round more or less). The scene's renderer reads nothing back,
// so the engine cannot try the preset's loops first and give it up: the shader draws.
TEST_F(GlPresetShaders, EndlessLoopsStopAtTheBudgetAndTheFrameIsDrawn) {
    TempDir root;
    PresetScene scene(
        *renderer, root.path(),
        plainPreset("comp_1=`shader_body\ncomp_2=`{\n"
                    "comp_3=`  float a = 0.0;\n"
                    "comp_4=`  for (int i = 0; i < 1000000000; i++) a += 1.0;\n"
                    "comp_5=`  float b = 0.0;\n"
                    "comp_6=`  while (true) { b += 1.0; }\n"
                    "comp_7=`  ret = float3((a + b - 32762.0) * 20.0 / 255.0, 0, 0.5);\n"
                    "comp_8=`}\n"),
        kW, kH);
    ASSERT_TRUE(scene.show(2));
    EXPECT_NE(engineView(scene.engine()).current().compShaderId, 0u) << "the shader fell back";
    for (const auto& [x, y] : {std::pair{0u, 0u}, {kW / 2, kH / 2}, {kW - 1, kH - 1}}) {
        Rgba p = outputAt(x, y);
        p[3] = 255;
        EXPECT_TRUE(near(p, {120, 0, 128, 255}, 2)) << show(p) << " at " << x << "," << y;
    }
    EXPECT_EQ(renderer->glErrorCount(), 0);
}

// Extra texture k is a solid image of colour k; the composite shader shows texture k in
// column k and the previous frame (the warp shader's solid colour) in column 12. The
// twelfth texture is the first past the previous frame's unit.
TEST_F(GlPresetShaders, TwelveExtraTexturesAndThePreviousFrameEachSampleTheirOwnImage) {
    constexpr int kTextures = 12;
    constexpr uint32_t kColumn = 4;
    const auto colour = [](int k) { return Rgba{10 + 20 * k, 200 - 15 * k, 40 + 17 * k, 255}; };
    TempDir root;
    std::string comp =
        "comp_1=`shader_body\ncomp_2=`{\n"
        "comp_3=`  float k = floor(uv.x * 13.0);\n"
        "comp_4=`  float3 c = tex2D(sampler_pc_main, uv).xyz;\n";
    for (int k = 0; k < kTextures; ++k) {
        comp += "comp_" + std::to_string(5 + k) + "=`  " + (k == 0 ? "" : "else ") + "if (k < " +
                std::to_string(k) + ".5) c = tex2D(sampler_t" + std::to_string(k) + ", uv).xyz;\n";
    }
    comp += "comp_17=`  ret = c;\ncomp_18=`}\n";
    const std::string warp =
        "warp_1=`shader_body\nwarp_2=`{\nwarp_3=`  ret = float3(0.2, 0.6, 0.4);\n"
        "warp_4=`}\n";
    PresetScene scene(*renderer, root.path(), plainPreset(warp + comp), 13 * kColumn, kH);
    for (int k = 0; k < kTextures; ++k) {
        const Rgba c = colour(k);
        std::vector<uint8_t> solid(4 * 4 * 4);
        for (size_t i = 0; i < solid.size(); ++i) solid[i] = static_cast<uint8_t>(c[i % 4]);
        const fs::path file = root.path() / "textures" / ("t" + std::to_string(k) + ".png");
        ASSERT_TRUE(visualizer::gl::writePng(file.string(), solid.data(), 4, 4));
    }
    ASSERT_TRUE(scene.show(3));
    ASSERT_NE(engineView(scene.engine()).current().compShaderId, 0u) << "the shader fell back";
    std::vector<uint8_t> out;
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_TRUE(renderer->readOutput(out, w, h));
    ASSERT_EQ(w, 13 * kColumn);
    for (int k = 0; k <= kTextures; ++k) {
        Rgba p = pixelAt(out, w, k * kColumn + kColumn / 2, h / 2);
        p[3] = 255;
        const Rgba want = k < kTextures ? colour(k) : Rgba{51, 153, 102, 255};
        EXPECT_TRUE(near(p, want, 2))
            << "column " << k << ": " << show(p) << ", not " << show(want);
    }
    EXPECT_EQ(renderer->glErrorCount(), 0);
}

// Values every pixel of a draw shares (sin(q1), cos(time * 0.3), the roam colours, what is
// built on a local set from them) are worked out once per draw in the vertex stage the
// renderer links; the picture is the one a preset draws that works them out at every pixel,
// which a stage writing those names does. Warps
// drawn as one triangle (zoom alone) and per pixel from a bent grid, each linked with its own
// vertex stage, and the composite.
TEST_F(GlPresetShaders, ValuesSharedByEveryPixelDrawThePictureOfEachPixelWorkingThemOut) {
    const auto shaders = [](bool perPixel) {
        const std::string keep =
            perPixel ? "  q1 = q1; q2 = q2; time = time; roam_cos = roam_cos;" : "";
        return "warp_1=`shader_body\nwarp_2=`{\nwarp_3=`" + keep +
               "\nwarp_4=`  float2 d = float2(cos(time * 0.7), sin(q1 * 3.0)) * 0.01;\n"
               "warp_5=`  float a = time * 0.45 + q1;\n"
               "warp_6=`  ret = tex2D(sampler_main, uv + d).xyz * 0.9 + float3(sin(q1) * 0.5 + "
               "0.5, cos(time * 0.3) * 0.2 + 0.3, exp(-q2)) * 0.1 + cos(a) * 0.05;\n"
               "warp_7=`}\n"
               "comp_1=`shader_body\ncomp_2=`{\ncomp_3=`" +
               keep +
               "\ncomp_4=`  float b = q1 * 2.0 + time * 0.1;\n"
               "comp_5=`  ret = tex2D(sampler_main, uv).xyz * (0.6 + 0.4 * sin(q1 * 2.0)) + "
               "roam_cos.xyz * 0.2 * rad + sin(b) * 0.05;\n"
               "comp_6=`}\n";
    };
    const std::string frame =
        "per_frame_1=q1 = 0.4 + 0.3 * sin(time * 2.1);\nper_frame_2=q2 = 0.5 + time * 0.2;\n";
    for (const bool bent : {false, true}) {
        const char* motion = bent ? "zoom=1.02\nwarp=0.6\n" : "zoom=1.02\nwarp=0\n";
        SCOPED_TRACE(motion);
        const uint64_t affineBefore = renderer->affineGridDraws();
        const uint64_t perPixelBefore = renderer->gridDraws();
        std::vector<std::vector<uint8_t>> pictures;
        for (bool perPixel : {false, true}) {
            TempDir root;
            const std::string preset =
                "[preset00]\nfdecay=1\nnwavemode=0\nfwavealpha=0\nwave_a=0\n"
                "ob_size=0\nib_size=0\nnmotionvectorsx=0\n"
                "nmotionvectorsy=0\n" +
                std::string(motion) + frame + shaders(perPixel);
            PresetScene scene(*renderer, root.path(), preset, kW, kH);
            ASSERT_TRUE(scene.show(12));
            ASSERT_NE(engineView(scene.engine()).current().warpShaderId, 0u)
                << "the warp fell back";
            ASSERT_NE(engineView(scene.engine()).current().compShaderId, 0u)
                << "the composite fell back";
            std::vector<uint8_t> out;
            uint32_t w = 0;
            uint32_t h = 0;
            ASSERT_TRUE(renderer->readOutput(out, w, h));
            pictures.push_back(std::move(out));
        }
        ASSERT_EQ(pictures[0].size(), pictures[1].size());
        int apart = 0;
        int lit = 0;
        for (std::size_t i = 0; i < pictures[0].size(); ++i) {
            apart = std::max(apart, std::abs(int{pictures[0][i]} - int{pictures[1][i]}));
            lit += i % 4 != 3 && pictures[0][i] > 20;
        }
        EXPECT_LE(apart, 1);
        EXPECT_GT(lit, static_cast<int>(pictures[0].size() / 2));
        EXPECT_GT((bent ? renderer->gridDraws() : renderer->affineGridDraws()) -
                      (bent ? perPixelBefore : affineBefore),
                  0u);
    }
    EXPECT_EQ(renderer->glErrorCount(), 0);
}

// A custom wave's y grows upwards from the centre in units of the target's width, so that a
// round figure stays round: on a wide target only the middle 1/aspect of the y range is on
// screen (at 16:9, y = 0.22 ... 0.78), and a dot at y = 0.85 or 0.015 falls outside it, while
// a square or a tall target shows the whole range. Eight thick dots, one a column, each at its
// own y; each is found within a pixel of the row the rules give, or nowhere when off the target.
TEST_F(GlPresetShaders, CustomWaveDotsLandOnTheRowsOfTheirAspectCorrectedHeight) {
    constexpr double kY[] = {0.015, 0.1, 0.3, 0.5, 0.7, 0.85, 0.91, 0.985};
    constexpr int kDots = 8;
    std::string ys = "0";
    for (int i = kDots - 1; i >= 0; --i) {
        ys = "if(equal(i, " + std::to_string(i) + "), " + std::to_string(kY[i]) + ", " + ys + ")";
    }
    const std::string wave =
        "wavecode_0_enabled=1\nwavecode_0_samples=8\nwavecode_0_busedots=1\n"
        "wavecode_0_bdrawthick=1\nwavecode_0_badditive=0\nwavecode_0_r=1\nwavecode_0_g=1\n"
        "wavecode_0_b=1\nwavecode_0_a=1\n"
        "wave_0_per_point1=i = floor(sample * 7 + 0.5); x = (i + 0.5) / 8;\n"
        "wave_0_per_point2=y = " +
        ys +
        ";\n"
        // Nothing carried over from the frame before, the frame shown as drawn.
        "warp_1=`shader_body\nwarp_2=`{\nwarp_3=`  ret = float3(0, 0, 0);\nwarp_4=`}\n"
        "comp_1=`shader_body\ncomp_2=`{\ncomp_3=`  ret = tex2D(sampler_main, uv).xyz;\n"
        "comp_4=`}\n";
    struct Case {
        uint32_t w;
        uint32_t h;
        int onScreen;  // how many of the eight dots the target shows
    };
    for (const Case& c : {Case{64, 36, 3}, Case{36, 36, 8}, Case{36, 64, 8}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        TempDir root;
        PresetScene scene(*renderer, root.path(), plainPreset(wave), c.w, c.h);
        ASSERT_TRUE(scene.show(2));
        std::vector<uint8_t> out;
        uint32_t w = 0;
        uint32_t h = 0;
        ASSERT_TRUE(renderer->readOutput(out, w, h));
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        const double aspect = c.w > c.h ? double(c.w) / c.h : 1.0;
        int shown = 0;
        for (int i = 0; i < kDots; ++i) {
            const double top = 1.0 - ((kY[i] - 0.5) * aspect + 0.5) + 0.5 / c.h;
            const int column = static_cast<int>((i + 0.5) / kDots * c.w);
            std::vector<int> litRows;
            for (uint32_t y = 0; y < h; ++y) {
                for (int x = std::max(0, column - 1); x <= std::min<int>(c.w - 1, column + 1);
                     ++x) {
                    const Rgba p = pixelAt(out, w, x, y);
                    if (p[0] > 100 && p[1] > 100 && p[2] > 100) {
                        litRows.push_back(static_cast<int>(y));
                        break;
                    }
                }
            }
            const bool inside = top >= 0.0 && top < 1.0;
            SCOPED_TRACE("dot " + std::to_string(i) + " at y = " + std::to_string(kY[i]));
            if (!inside) {
                EXPECT_TRUE(litRows.empty()) << "lit at row " << litRows.front();
                continue;
            }
            ++shown;
            ASSERT_FALSE(litRows.empty()) << "not drawn, expected near row " << top * c.h;
            for (int row : litRows) EXPECT_NEAR(row + 0.5, top * c.h, 1.5);
        }
        EXPECT_EQ(shown, c.onScreen);
    }
    EXPECT_EQ(renderer->glErrorCount(), 0);
}

}  // namespace
}  // namespace vtest
