// Whole frames, headless: a preset's translated warp and composite shaders (reading GetBlur1,
// the low-quality noise and a PNG texture the test writes) drawn with the renderer's built-in
// blur, solid and textured shaders, a waveform from generated audio and an outer border, frame
// after frame through the feedback loop at 320 x 240.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/temp_dir.h"
#include "tests/visualizer/gl/gl_fixture.h"
#include "tests/visualizer/gl/headless_scene.h"
#include "visualizer/presets/image_loader.h"

extern char** environ;

namespace vtest {
namespace {

using visualizer::CompositeVertex;
using visualizer::ShaderLanguage;

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
const int kSavedFrames[] = {1, 60, 89, 120, 250};

double litFraction(const std::vector<uint8_t>& rgba) {
    std::size_t lit = 0;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        lit += (rgba[i] > 8 || rgba[i + 1] > 8 || rgba[i + 2] > 8) ? 1 : 0;
    }
    return static_cast<double>(lit) / static_cast<double>(rgba.size() / 4);
}

// Share of pixels whose channels all lie within `tolerance` of the golden's.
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

class GlFrames : public GlTest {};

TEST_F(GlFrames, PresetFramesDrawTheFeedbackLoopWithoutErrors) {
    TempDir dir;
    const std::string pattern = dir.file("pattern.png");
    ASSERT_TRUE(writePattern(*renderer, pattern));
    std::vector<uint8_t> out;
    uint32_t w = 0;
    uint32_t h = 0;
    {
        Scene scene(*renderer, kW, kH, pattern);
        ASSERT_TRUE(scene.ready());
        scene.renderFrame(1);
        ASSERT_TRUE(renderer->readOutput(out, w, h));
        ASSERT_EQ(w, kW);
        ASSERT_EQ(h, kH);

        // The border: the outer two rows and columns are bright all along.
        for (uint32_t x = 0; x < kW; x += 7) {
            EXPECT_GT(pixelAt(out, w, x, 0)[0], 200) << x;
            EXPECT_GT(pixelAt(out, w, x, kH - 1)[0], 200) << x;
        }
        for (uint32_t y = 0; y < kH; y += 7) EXPECT_GT(pixelAt(out, w, 1, y)[1], 200) << y;
        // The waveform: in the middle column the greenest pixel lies on the rows that the
        // strip's vertices in and beside that column span.
        const uint32_t column = static_cast<uint32_t>(scene.lastWave()[288].x * kW);
        float top = 1.0f;
        float bottom = 0.0f;
        for (const Vertex& p : scene.lastWave()) {
            if (std::abs(p.x * kW - (static_cast<float>(column) + 0.5f)) > 1.5f) continue;
            top = std::min(top, p.y);
            bottom = std::max(bottom, p.y);
        }
        int best = -1;
        int bestGreen = -1;
        for (uint32_t y = 4; y < kH - 4; ++y) {
            const Rgba p = pixelAt(out, w, column, y);
            if (p[1] - p[0] > bestGreen) {
                bestGreen = p[1] - p[0];
                best = static_cast<int>(y);
            }
        }
        EXPECT_GE(best, static_cast<int>(top * kH) - 2);
        EXPECT_LE(best, static_cast<int>(bottom * kH) + 2);

        if (std::getenv("VORLIND_UPDATE_GOLDENS") != nullptr) {
            ASSERT_TRUE(renderer->dumpOutputPNG(goldenPath(1)));
        }
        visualizer::ImageData golden;
        ASSERT_TRUE(visualizer::loadImage(goldenPath(1), golden));
        std::vector<uint8_t> opaque = out;
        for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
        EXPECT_GE(matchingFraction(opaque, golden.pixels, 2), 0.995);

        for (int frame = 2; frame <= 60; ++frame) scene.renderFrame(frame);
        ASSERT_TRUE(renderer->readOutput(out, w, h));
        EXPECT_GT(litFraction(out), 0.05);
        if (std::getenv("VORLIND_UPDATE_GOLDENS") != nullptr) {
            ASSERT_TRUE(renderer->dumpOutputPNG(goldenPath(60)));
        }
        ASSERT_TRUE(visualizer::loadImage(goldenPath(60), golden));
        opaque = out;
        for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
        EXPECT_GE(matchingFraction(opaque, golden.pixels, 2), 0.995);
    }
    EXPECT_EQ(renderer->glErrorCount(), 0);
    EXPECT_EQ(renderer->liveTextureCount(), 0u);
    EXPECT_EQ(renderer->liveShaderCount(), 12u);
}

// Run by the test below in a process of its own; writes the saved frames to the folder it is
// given and does nothing otherwise.
TEST_F(GlFrames, WriteFramesForComparison) {
    const char* folder = std::getenv("VORLIND_GL_FRAME_DIR");
    if (folder == nullptr) GTEST_SKIP() << "only run as a child of TwoProcessesDrawTheSameBytes";
    TempDir dir;
    ASSERT_TRUE(writePattern(*renderer, dir.file("pattern.png")));
    Scene scene(*renderer, kW, kH, dir.file("pattern.png"));
    ASSERT_TRUE(scene.ready());
    int next = 0;
    for (int frame = 1; frame <= 250; ++frame) {
        scene.renderFrame(frame);
        if (frame == kSavedFrames[next]) {
            ASSERT_TRUE(renderer->dumpOutputPNG(std::string(folder) + "/" + std::to_string(frame) +
                                                ".png"));
            ++next;
        }
    }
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
