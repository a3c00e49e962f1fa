#pragma once

// The real visualizer engine drawing on the GL renderer, headless: a folder of two presets
// written here (A: per-frame code moving wave_x and q1, a 20-instance shape, a per-point
// custom wave, motion vectors, an outer border, warp and composite shaders reading GetBlur1,
// the low-quality noise and a PNG texture made here; B: plain), the engine in its
// reproducible mode at a fixed 1/60 s step, and generated audio (0.5 sin 60 Hz + 0.3 sin
// 2 kHz, 735 stereo pairs pushed before each frame). Shared by the frame tests and the
// benchmark.
//
// Threads: everything on the thread that made the renderer current, except the engine's
// preset compile thread, which only calls compileShader (the renderer allows that).

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/poll.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/gl/gl_renderer.h"
#include "visualizer/gl/png_writer.h"

namespace vtest {

// The engine owns its renderer when it owns an analyzer; this hands it one that draws on a
// renderer the scene keeps, so that the renderer's id tables can be read once the engine
// is gone.
class BorrowedRenderer : public visualizer::Renderer {
public:
    explicit BorrowedRenderer(visualizer::Renderer& r) : r_(r) {}
    using BM = visualizer::BlendMode;
    using PF = visualizer::PixelFormat;
    using TAM = visualizer::TextureAddressMode;
    using SL = visualizer::ShaderLanguage;
    using V = visualizer::Vertex;
    using CV = visualizer::CompositeVertex;

    bool init(uint32_t w, uint32_t h) override { return r_.init(w, h); }
    void resize(uint32_t w, uint32_t h) override { r_.resize(w, h); }
    uint32_t createTexture(uint32_t w, uint32_t h, PF f) override {
        return r_.createTexture(w, h, f);
    }
    uint32_t createTextureFromData(const void* p, uint32_t w, uint32_t h, PF f) override {
        return r_.createTextureFromData(p, w, h, f);
    }
    void updateTexture(uint32_t id, const void* p, uint32_t w, uint32_t h) override {
        r_.updateTexture(id, p, w, h);
    }
    void destroyTexture(uint32_t id) override { r_.destroyTexture(id); }
    void generateMipmaps(uint32_t id) override { r_.generateMipmaps(id); }
    bool textureExists(uint32_t id) override { return r_.textureExists(id); }
    uint32_t createTexture3D(uint32_t w, uint32_t h, uint32_t d, PF f, const void* v) override {
        return r_.createTexture3D(w, h, d, f, v);
    }
    void setRenderTarget(uint32_t id) override { r_.setRenderTarget(id); }
    void setRenderTargetPreserve(uint32_t id) override { r_.setRenderTargetPreserve(id); }
    void clearRenderTarget(float r, float g, float b, float a) override {
        r_.clearRenderTarget(r, g, b, a);
    }
    void copyTexture(uint32_t s, uint32_t d) override { r_.copyTexture(s, d); }
    void clearTexture(uint32_t id) override { r_.clearTexture(id); }
    void blitTexture(uint32_t s, uint32_t d) override { r_.blitTexture(s, d); }
    bool dumpTexturePNG(uint32_t id, const std::string& path) override {
        return r_.dumpTexturePNG(id, path);
    }
    uint32_t compileShader(const std::string& v, const std::string& f, SL l) override {
        return r_.compileShader(v, f, l);
    }
    void destroyShader(uint32_t id) override { r_.destroyShader(id); }
    void bindShader(uint32_t id) override { r_.bindShader(id); }
    void setUniformFloat(uint32_t s, const std::string& n, float v) override {
        r_.setUniformFloat(s, n, v);
    }
    void setUniformFloat4(uint32_t s, const std::string& n, float x, float y, float z,
                          float w) override {
        r_.setUniformFloat4(s, n, x, y, z, w);
    }
    void setUniformMatrix4(uint32_t s, const std::string& n, const float* v) override {
        r_.setUniformMatrix4(s, n, v);
    }
    void setUniformTexture(uint32_t s, const std::string& n, uint32_t t, int32_t slot,
                           TAM m) override {
        r_.setUniformTexture(s, n, t, slot, m);
    }
    void setUniformBlock(uint32_t s, const std::string& n, const void* d, std::size_t z) override {
        r_.setUniformBlock(s, n, d, z);
    }
    void setBlendMode(BM m) override { r_.setBlendMode(m); }
    void drawMesh(const V* v, uint32_t c, const uint16_t* i, uint32_t n) override {
        r_.drawMesh(v, c, i, n);
    }
    void drawCompositeMesh(const CV* v, uint32_t c, const uint16_t* i, uint32_t n) override {
        r_.drawCompositeMesh(v, c, i, n);
    }
    void drawCompositeGrid(const CV* v, uint32_t c, const uint16_t* i, uint32_t n) override {
        r_.drawCompositeGrid(v, c, i, n);
    }
    void drawGrid(const V* v, uint32_t c, uint32_t r, const uint16_t* i, uint32_t n) override {
        r_.drawGrid(v, c, r, i, n);
    }
    void drawLineStrip(const V* v, uint32_t c) override { r_.drawLineStrip(v, c); }
    void drawLines(const V* v, uint32_t c) override { r_.drawLines(v, c); }
    void drawFullscreenQuad(uint32_t s) override { r_.drawFullscreenQuad(s); }
    void drawMilkDropOverscanQuad(uint32_t s) override { r_.drawMilkDropOverscanQuad(s); }
    void beginFrame() override { r_.beginFrame(); }
    void endFrame() override { r_.endFrame(); }
    void setOverlayPass(visualizer::OverlayPass p) override { r_.setOverlayPass(std::move(p)); }
    void waitForGPU() override { r_.waitForGPU(); }
    float getLastGpuFrameMs() override { return r_.getLastGpuFrameMs(); }
    uint32_t getWidth() override { return r_.getWidth(); }
    uint32_t getHeight() override { return r_.getHeight(); }
    SL preferredShaderLanguage() override { return r_.preferredShaderLanguage(); }
    bool usesGLES() override { return r_.usesGLES(); }
    bool linksVaryingsByName() override { return r_.linksVaryingsByName(); }
    bool shaderReadsTextureSlot(uint32_t s, int32_t slot) override {
        return r_.shaderReadsTextureSlot(s, slot);
    }
    void beginRehearsal(float budgetMs) override { r_.beginRehearsal(budgetMs); }
    bool endRehearsal() override { return r_.endRehearsal(); }
    bool rehearsesDraws() override { return r_.rehearsesDraws(); }
    uint32_t getWarpShader() override { return r_.getWarpShader(); }
    uint32_t getCompositeShader() override { return r_.getCompositeShader(); }
    uint32_t getBlur1HShader() override { return r_.getBlur1HShader(); }
    uint32_t getBlur1VShader() override { return r_.getBlur1VShader(); }
    uint32_t getBlur2HShader() override { return r_.getBlur2HShader(); }
    uint32_t getBlur2VShader() override { return r_.getBlur2VShader(); }
    uint32_t getBlur3HShader() override { return r_.getBlur3HShader(); }
    uint32_t getBlur3VShader() override { return r_.getBlur3VShader(); }
    uint32_t getSolidColorShader() override { return r_.getSolidColorShader(); }
    uint32_t getTexturedColorShader() override { return r_.getTexturedColorShader(); }
    uint32_t getInvertedTexturedColorShader() override {
        return r_.getInvertedTexturedColorShader();
    }
    uint32_t getColorGradeShader() override { return r_.getColorGradeShader(); }

private:
    visualizer::Renderer& r_;
};

// The wave colour, the border colour and the shape colour are far apart, so that a test can
// tell the elements apart by colour.
inline constexpr const char* kPresetA =
    "[preset00]\n"
    "zoom=1.01\nrot=0.01\nwarp=0.2\nfdecay=0.97\n"
    "nwavemode=6\nfwavealpha=1\nfwavescale=1\nfwavesmoothing=0\nwave_mystery=0\n"
    "wave_r=0.2\nwave_g=1\nwave_b=0.4\nbadditivewaves=0\nbmaximizewavecolor=0\n"
    "ob_size=0.02\nob_r=1\nob_g=0.9\nob_b=0.1\nob_a=1\nib_size=0\nib_a=0\n"
    "nmotionvectorsx=12\nnmotionvectorsy=9\nmv_a=0.5\nmv_r=0.2\nmv_g=0.2\nmv_b=1\nmv_l=1\n"
    "per_frame_1=wave_x = 0.5 + 0.1 * sin(time);\n"
    "per_frame_2=q1 = 0.5 + 0.5 * sin(time * 2);\n"
    "shapecode_0_enabled=1\nshapecode_0_sides=5\nshapecode_0_num_inst=20\n"
    "shapecode_0_rad=0.04\nshapecode_0_r=1\nshapecode_0_g=0\nshapecode_0_b=1\nshapecode_0_a=1\n"
    "shapecode_0_r2=0.6\nshapecode_0_g2=0\nshapecode_0_b2=0.6\nshapecode_0_a2=1\n"
    "shapecode_0_border_a=0\n"
    "shape_0_per_frame1=x = 0.1 + instance * 0.04; y = 0.2 + 0.02 * sin(time + instance);\n"
    "wavecode_0_enabled=1\nwavecode_0_samples=128\nwavecode_0_r=1\nwavecode_0_g=0.3\n"
    "wavecode_0_b=0.1\nwavecode_0_a=1\n"
    "wave_0_per_point1=x = sample; y = 0.8 + 0.05 * sin(sample * 12.56 + time); "
    "b = sample * 0.3;\n"
    "warp_1=`shader_body\nwarp_2=`{\n"
    "warp_3=`  float3 noise = tex2D(sampler_noise_lq, uv * 2.0).xyz;\n"
    "warp_4=`  float3 prev = tex2D(sampler_main, uv).xyz;\n"
    "warp_5=`  ret = prev * 0.95 + (GetBlur1(uv) - prev) * 0.2 + (noise - 0.5) * 0.02;\n"
    "warp_6=`}\n"
    "comp_1=`shader_body\ncomp_2=`{\n"
    "comp_3=`  float3 c = tex2D(sampler_main, uv).xyz;\n"
    "comp_4=`  ret = c + GetBlur1(uv) * 0.3 + tex2D(sampler_pattern, uv).xyz * 0.15 * q1;\n"
    "comp_5=`}\n";

inline constexpr const char* kPresetB =
    "[preset00]\n"
    "zoom=0.98\nrot=-0.02\nfdecay=0.96\nnwavemode=0\nfwavealpha=1\nwave_r=1\nwave_g=0.3\n"
    "wave_b=0.3\nob_size=0\nib_size=0\nnmotionvectorsx=0\n";

inline constexpr int kSamplesPerFrame = 735;

// A small PNG of coloured stripes (64 x 64).
inline bool writeStripesPng(const std::string& path) {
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
    return visualizer::gl::writePng(path, stripes.data(), 64, 64);
}

// One host frame of `engine`: the generated audio of one frame from `sampleClock` on, a
// pending preset activated, the frame drawn.
inline void hostFrame(visualizer::MilkDropEngine& engine, int64_t& sampleClock) {
    float samples[kSamplesPerFrame * 2];
    for (int i = 0; i < kSamplesPerFrame; ++i) {
        const double t = static_cast<double>(sampleClock++) / 44100.0;
        const float s = static_cast<float>(0.5 * std::sin(2 * M_PI * 60 * t) +
                                           0.3 * std::sin(2 * M_PI * 2000 * t));
        samples[2 * i] = s;
        samples[2 * i + 1] = s;
    }
    engine.audioInputs().push(samples, kSamplesPerFrame * 2);
    engine.tryActivatePending();
    engine.renderFrame();
}

class EngineScene {
public:
    // `root` is a folder of the caller's that the scene fills (presets/, textures/);
    EngineScene(visualizer::gl::GlRenderer& renderer, const std::filesystem::path& root,
                uint32_t width, uint32_t height,
                visualizer::TranslatorMode translatorMode = visualizer::TranslatorMode::SyntaxTree)
        : renderer_(renderer) {
        namespace fs = std::filesystem;
        fs::create_directories(root / "presets");
        fs::create_directories(root / "textures");
        written_ = writeStripesPng((root / "textures" / "pattern.png").string()) &&
                   writeText(root / "presets" / "A.milk", kPresetA) &&
                   writeText(root / "presets" / "B.milk", kPresetB);
        engine_ = std::make_unique<visualizer::MilkDropEngine>(
            std::make_unique<visualizer::AvTxAudioAnalyzer>(),
            std::make_unique<BorrowedRenderer>(renderer_), translatorMode);
        started_ = engine_->init(width, height);
        engine_->setFixedTimestep(1.0 / 60.0);
        engine_->switchSettings().setAutoAdvance(false);
        engine_->switchSettings().setLookaheadEnabled(false);
        // Frames are counted from a request: a switch shows at the first frame after its build.
        engineView(*engine_).rehearseBeforeShowing() = false;
        engine_->audioInputs().setDelayMs(0.0f, 44100);
        // The new delay drops what the FIFO held at its first drain: done here, while it is
        // empty, so that the first frame's audio reaches the analyzer.
        engine_->audioInputs().drain(1.0f / 60.0f);
        engine_->setPresetDirectory((root / "presets").string());
        engine_->navigation().deck().setShuffleEnabled(false);
        engine_->resetForTest(1234);
    }

    bool ready() const {
        return written_ && started_ && engine_->navigation().deck().presetCount() == 2;
    }

    // Asks for a deck entry and waits until its background build has finished; the next
    // frame shows it. False when the build never finished.
    [[nodiscard]] bool requestPreset(int32_t index) {
        if (!engine_->navigation().requestIndex(index)) return false;
        engine_->applyNavRequest();
        return eventually(
            [&] { return engineView(*engine_).pendingReady().load(std::memory_order_acquire); },
            std::chrono::seconds(120));
    }

    // One host frame: the audio of one frame, a pending preset activated, the frame drawn.
    void frame() { hostFrame(*engine_, sampleClock_); }

    visualizer::MilkDropEngine& engine() { return *engine_; }
    // Releases the engine and everything it made on the renderer.
    void destroyEngine() { engine_.reset(); }

private:
    static bool writeText(const std::filesystem::path& path, const char* text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        return out.good();
    }

    visualizer::gl::GlRenderer& renderer_;
    std::unique_ptr<visualizer::MilkDropEngine> engine_;
    int64_t sampleClock_ = 0;
    bool written_ = false;
    bool started_ = false;
};

}  // namespace vtest
