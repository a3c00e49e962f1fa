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
#include "tests/visualizer/gl/translate_for_gl.h"
#include "visualizer/presets/image_loader.h"

extern char** environ;

namespace vtest {
namespace {

using visualizer::CompositeVertex;
using visualizer::ShaderLanguage;

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
constexpr int kSamplesPerFrame = 735;
constexpr double kRate = 44100.0;
const int kSavedFrames[] = {1, 60, 89, 120, 250};

// Shader bodies as the presets subsystem hands them over (without the shader_body wrapper).
const char* const kWarpText = R"(float3 noise = tex2D(sampler_noise_lq, uv * 2.0).xyz;
float3 prev = tex2D(sampler_main, uv).xyz;
ret = prev * 0.96 + (GetBlur1(uv) - prev) * 0.25 + (noise - 0.5) * 0.01;
)";

const char* const kCompositeText = R"(float3 c = tex2D(sampler_main, uv).xyz;
ret = c + GetBlur1(uv) * 0.3 + tex2D(sampler_pattern, uv).xyz * 0.15 * q1;
)";

float audio(int64_t n) {
    const double t = static_cast<double>(n) / kRate;
    return static_cast<float>(0.5 * std::sin(2 * M_PI * 60 * t) +
                              0.3 * std::sin(2 * M_PI * 2000 * t));
}

// A fixed linear congruential generator, so that two processes make the same noise.
uint32_t nextRandom(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

void putFloat(std::vector<uint8_t>& block, std::size_t offset, float value) {
    std::memcpy(block.data() + offset, &value, sizeof value);
}

class Scene {
public:
    explicit Scene(GlRenderer& r, const std::string& patternPng) : r_(r) {
        r_.init(kW, kH);
        frame_ = r_.createTexture(kW, kH, PixelFormat::RGBA8);
        feedback_ = r_.createTexture(kW, kH, PixelFormat::RGBA8);
        blurTemp_ = r_.createTexture(kW / 2, kH / 2, PixelFormat::RGBA8);
        blur1_ = r_.createTexture(kW / 2, kH / 2, PixelFormat::RGBA8);
        r_.clearTexture(frame_);
        r_.clearTexture(feedback_);
        uint32_t state = 1234;
        std::vector<uint8_t> noise(256 * 256 * 4);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(nextRandom(state) & 0xff);
        noiseLQ_ = r_.createTextureFromData(noise.data(), 256, 256, PixelFormat::RGBA8);
        visualizer::ImageData image;
        if (visualizer::loadImage(patternPng, image)) {
            pattern_ =
                r_.createTextureFromData(image.pixels.data(), static_cast<uint32_t>(image.width),
                                         static_cast<uint32_t>(image.height), PixelFormat::RGBA8);
        }
        std::vector<std::string> extras;
        warp_ =
            r_.compileShader(translateForGl(kWarpText, true, &extras), "", ShaderLanguage::GLSL);
        extras.clear();
        composite_ = r_.compileShader(translateForGl(kCompositeText, false, &extras), "",
                                      ShaderLanguage::GLSL);
        compositeExtras_ = extras;
        buildMeshes();
    }

    ~Scene() {
        for (uint32_t id : {frame_, feedback_, blurTemp_, blur1_, noiseLQ_, pattern_}) {
            r_.destroyTexture(id);
        }
        r_.destroyShader(warp_);
        r_.destroyShader(composite_);
    }

    bool ready() const {
        return warp_ != 0 && composite_ != 0 && pattern_ != 0 && compositeExtras_.size() == 1;
    }

    void renderFrame(int index) {
        std::vector<float> samples(kSamplesPerFrame);
        for (float& s : samples) s = audio(sampleClock_++);
        const float time = static_cast<float>(index) / 60.0f;
        const float q1 = 0.5f + 0.5f * std::sin(time * 2.0f);
        waveX_ = 0.5f + 0.1f * std::sin(time);  // moved per frame, as per-frame code would

        std::vector<uint8_t> block(464, 0);
        putFloat(block, 0, time);
        putFloat(block, 4, 60.0f);
        putFloat(block, 8, static_cast<float>(index));
        putFloat(block, 44, q1);
        putFloat(block, 172, kW);
        putFloat(block, 176, kH);
        putFloat(block, 264, 0.98f);  // decay
        putFloat(block, 384, 1.0f);   // blur 1 rescale scale and bias
        putFloat(block, 400, 0.0f);
        putFloat(block, 448, 1.0f);  // gamma

        r_.beginFrame();
        // Warp the previous frame into this one.
        r_.setRenderTarget(frame_);
        r_.setUniformBlock(0, "u", block.data(), block.size());
        bindPresetTextures(feedback_);
        r_.bindShader(warp_);
        r_.setBlendMode(BlendMode::None);
        r_.drawMesh(warpMesh_.data(), static_cast<uint32_t>(warpMesh_.size()), warpIndices_.data(),
                    static_cast<uint32_t>(warpIndices_.size()));

        // The waveform: one line strip across the picture around wave_x's column offset.
        r_.setRenderTargetPreserve(frame_);
        std::vector<Vertex> wave(576);
        for (std::size_t i = 0; i < wave.size(); ++i) {
            const float x = static_cast<float>(i) / 575.0f + (waveX_ - 0.5f) * 0.2f;
            const float y = 0.5f - 0.25f * samples[i];
            wave[i] = Vertex{x, y, 0, 0, 0.2f, 1.0f, 0.4f, 1.0f};
        }
        r_.bindShader(r_.getSolidColorShader());
        r_.setBlendMode(BlendMode::Additive);
        r_.drawLineStrip(wave.data(), static_cast<uint32_t>(wave.size()));
        lastWave_ = wave;

        // The outer border, two pixels wide.
        const float bx = 2.0f / kW;
        const float by = 2.0f / kH;
        std::vector<Vertex> border;
        for (const auto& q :
             {quad(0, 0, 1, by, {1, 1, 1, 1}), quad(0, 1 - by, 1, 1, {1, 1, 1, 1}),
              quad(0, 0, bx, 1, {1, 1, 1, 1}), quad(1 - bx, 0, 1, 1, {1, 1, 1, 1})}) {
            border.insert(border.end(), q.begin(), q.end());
        }
        r_.setBlendMode(BlendMode::Alpha);
        r_.drawMesh(border.data(), static_cast<uint32_t>(border.size()), nullptr, 0);

        // Blur level 1 of this frame.
        const float blurH[4] = {1.0f / kW, 1.0f / kH, 1.0f, 0.0f};
        r_.setRenderTarget(blurTemp_);
        r_.setUniformBlock(0, "blurParams", blurH, sizeof blurH);
        r_.setUniformTexture(0, "texSrc", frame_, 0, TextureAddressMode::Clamp);
        r_.setBlendMode(BlendMode::None);
        r_.drawFullscreenQuad(r_.getBlur1HShader());
        const float blurV[4] = {2.0f / kW, 2.0f / kH, 0.0f, 0.0f};
        r_.setRenderTarget(blur1_);
        r_.setUniformBlock(0, "blurParams", blurV, sizeof blurV);
        r_.setUniformTexture(0, "texSrc", blurTemp_, 0, TextureAddressMode::Clamp);
        r_.drawFullscreenQuad(r_.getBlur1VShader());

        // The composite into the frame output.
        r_.setRenderTarget(0);
        r_.setUniformBlock(0, "u", block.data(), block.size());
        bindPresetTextures(frame_);
        r_.setUniformTexture(0, compositeExtras_[0], pattern_, 9, TextureAddressMode::Default);
        r_.bindShader(composite_);
        r_.setBlendMode(BlendMode::None);
        r_.drawCompositeMesh(compositeGrid_.data(), static_cast<uint32_t>(compositeGrid_.size()),
                             compositeIndices_.data(),
                             static_cast<uint32_t>(compositeIndices_.size()));
        r_.endFrame();
        std::swap(frame_, feedback_);
    }

    const std::vector<Vertex>& lastWave() const { return lastWave_; }

private:
    void bindPresetTextures(uint32_t main) {
        r_.setUniformTexture(0, "texMain", main, 0, TextureAddressMode::Default);
        r_.setUniformTexture(0, "texBlur1", blur1_, 1, TextureAddressMode::Default);
        r_.setUniformTexture(0, "texNoiseLQ", noiseLQ_, 4, TextureAddressMode::Default);
        r_.setUniformTexture(0, "texPrevFrame", main, 20, TextureAddressMode::Default);
    }

    void buildMeshes() {
        constexpr int kCols = 33;
        constexpr int kRows = 25;
        for (int j = 0; j < kRows; ++j) {
            for (int i = 0; i < kCols; ++i) {
                const float x = static_cast<float>(i) / (kCols - 1);
                const float y = static_cast<float>(j) / (kRows - 1);
                // A slight zoom with a turn about the centre.
                const float dx = (x - 0.5f) / 1.02f;
                const float dy = (y - 0.5f) / 1.02f;
                const float a = 0.01f;
                const float u = 0.5f + dx * std::cos(a) - dy * std::sin(a);
                const float v = 0.5f + dx * std::sin(a) + dy * std::cos(a);
                warpMesh_.push_back(Vertex{x, y, u, v, 1, 1, 1, 1});
                const float cx = 2 * x - 1;
                const float cy = 2 * y - 1;
                float ang = std::atan2(cy, cx);
                if (ang < 0) ang += static_cast<float>(2 * M_PI);
                compositeGrid_.push_back(CompositeVertex{
                    x, y, x, y, std::sqrt(cx * cx + cy * cy) / std::sqrt(2.0f), ang, 1, 1, 1, 1});
            }
        }
        for (int j = 0; j + 1 < kRows; ++j) {
            for (int i = 0; i + 1 < kCols; ++i) {
                const auto b = static_cast<uint16_t>(j * kCols + i);
                const uint16_t cell[] = {b,
                                         static_cast<uint16_t>(b + 1),
                                         static_cast<uint16_t>(b + kCols),
                                         static_cast<uint16_t>(b + 1),
                                         static_cast<uint16_t>(b + kCols + 1),
                                         static_cast<uint16_t>(b + kCols)};
                warpIndices_.insert(warpIndices_.end(), std::begin(cell), std::end(cell));
            }
        }
        compositeIndices_ = warpIndices_;
    }

    GlRenderer& r_;
    uint32_t frame_ = 0, feedback_ = 0, blurTemp_ = 0, blur1_ = 0, noiseLQ_ = 0, pattern_ = 0;
    uint32_t warp_ = 0, composite_ = 0;
    std::vector<std::string> compositeExtras_;
    std::vector<Vertex> warpMesh_;
    std::vector<uint16_t> warpIndices_;
    std::vector<CompositeVertex> compositeGrid_;
    std::vector<uint16_t> compositeIndices_;
    std::vector<Vertex> lastWave_;
    int64_t sampleClock_ = 0;
    float waveX_ = 0.5f;
};

// A small PNG of coloured stripes, written through the renderer's own dump.
std::string writePattern(GlRenderer& r, const TempDir& dir) {
    std::vector<uint8_t> stripes(64 * 64 * 4);
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            uint8_t* p = &stripes[(y * 64 + x) * 4];
            p[0] = static_cast<uint8_t>((x / 8) % 2 ? 255 : 0);
            p[1] = static_cast<uint8_t>((y / 8) % 2 ? 200 : 30);
            p[2] = static_cast<uint8_t>(x * 4);
            p[3] = 255;
        }
    }
    const uint32_t t = r.createTextureFromData(stripes.data(), 64, 64, PixelFormat::RGBA8);
    const std::string path = dir.file("pattern.png");
    EXPECT_TRUE(r.dumpTexturePNG(t, path));
    r.destroyTexture(t);
    return path;
}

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
    const std::string pattern = writePattern(*renderer, dir);
    std::vector<uint8_t> out;
    uint32_t w = 0;
    uint32_t h = 0;
    {
        Scene scene(*renderer, pattern);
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
    Scene scene(*renderer, writePattern(*renderer, dir));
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
