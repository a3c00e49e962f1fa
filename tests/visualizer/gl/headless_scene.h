/*
 * Builds its textures, shaders and meshes once in Scene's constructor, then draws one whole frame
 * per renderFrame call. Each frame warps feedback_ into frame_, adds the waveform and border,
 * blurs the result into blur1_ and composites both to target 0; the swap at the end makes this
 * picture the next frame's input. The pattern image must exist before a Scene is built, and
 * ready() must hold before renderFrame, which uses the composite's extra sampler name unchecked.
 * Time comes from the frame index but audio from a running sample count, so repeatable pictures
 * need the same calls in the same order.
 */
#pragma once

// A headless stand-in for a preset's frame: a translated warp shader (reading GetBlur1 and the
// low-quality noise) over a warp mesh, a waveform from generated audio (0.5 sin 60 Hz + 0.3
// sin 2 kHz, 735 sample pairs a frame), an outer border, blur level 1 with the built-in
// shaders, and a translated composite shader (reading GetBlur1, q1 and a PNG texture) over a
// composite grid into the frame output. Shared by the frame tests and the benchmark.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/visualizer/gl/translate_for_gl.h"
#include "visualizer/gl/gl_renderer.h"
#include "visualizer/presets/image_loader.h"

namespace vtest {

using visualizer::BlendMode;
using visualizer::CompositeVertex;
using visualizer::PixelFormat;
using visualizer::ShaderLanguage;
using visualizer::TextureAddressMode;
using visualizer::Vertex;
using visualizer::gl::GlRenderer;

inline std::vector<Vertex> sceneQuad(float x0, float y0, float x1, float y1) {
    const float p[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
    std::vector<Vertex> out;
    for (const auto& q : p) out.push_back(Vertex{q[0], q[1], 0, 0, 1, 1, 1, 1});
    return out;
}

// One sixtieth of a second at kRate: 44100 / 60 = 735. The 60 Hz tone completes one cycle in that
// span and so stands still from frame to frame, while the 2 kHz tone makes 33 1/3 cycles and
// shifts.
inline constexpr int kSamplesPerFrame = 735;
inline constexpr double kRate = 44100.0;

// Shader bodies as the presets subsystem hands them over (without the shader_body wrapper).
inline const char* const kWarpText = R"(float3 noise = tex2D(sampler_noise_lq, uv * 2.0).xyz;
float3 prev = tex2D(sampler_main, uv).xyz;
ret = prev * 0.96 + (GetBlur1(uv) - prev) * 0.25 + (noise - 0.5) * 0.01;
)";

// sampler_pattern is the name that the translation hands back as an extra, and renderFrame binds
// pattern_ to it.
inline const char* const kCompositeText = R"(float3 c = tex2D(sampler_main, uv).xyz;
ret = c + GetBlur1(uv) * 0.3 + tex2D(sampler_pattern, uv).xyz * 0.15 * q1;
)";

inline float audio(int64_t n) {
    const double t = static_cast<double>(n) / kRate;
    return static_cast<float>(0.5 * std::sin(2 * M_PI * 60 * t) +
                              0.3 * std::sin(2 * M_PI * 2000 * t));
}

// A fixed linear congruential generator, so that two processes make the same noise.
inline uint32_t nextRandom(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat soonest, the bottom eight every 256 steps, so
    // they are dropped; the noise fill then uses bits 8 to 15 of the state.
    return state >> 8;
}

// The offset counts bytes, and offset + 4 must not pass the end of the block, as nothing checks
// it. Copying bytes avoids writing through a float pointer into byte storage.
inline void putFloat(std::vector<uint8_t>& block, std::size_t offset, float value) {
    std::memcpy(block.data() + offset, &value, sizeof value);
}

class Scene {
public:
    // Calls init with the scene's own size, so the renderer needs its device made beforehand. It
    // is kept by reference and must outlive the scene, whose destructor frees textures and shaders
    // through it.
    Scene(GlRenderer& r, uint32_t width, uint32_t height, const std::string& patternPng)
        : r_(r), width_(width), height_(height) {
        r_.init(width_, height_);
        frame_ = r_.createTexture(width_, height_, PixelFormat::RGBA8);
        feedback_ = r_.createTexture(width_, height_, PixelFormat::RGBA8);
        blurTemp_ = r_.createTexture(width_ / 2, height_ / 2, PixelFormat::RGBA8);
        blur1_ = r_.createTexture(width_ / 2, height_ / 2, PixelFormat::RGBA8);
        // The first frame warps feedback_ before anything has been drawn into it, so it has to
        // start from a known picture.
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
        // The list is shared by both translations; emptying it keeps names from the warp out of
        // compositeExtras_.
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

    // A failed compile or image load leaves its id at 0 and is noticed only here. The size test is
    // what makes compositeExtras_[0] valid in renderFrame.
    bool ready() const {
        return warp_ != 0 && composite_ != 0 && pattern_ != 0 && compositeExtras_.size() == 1;
    }

    void renderFrame(int index) {
        std::vector<float> samples(kSamplesPerFrame);
        // Moves on by 735 samples per call whatever the index is, so skipping or repeating an
        // index does not skip or repeat audio.
        for (float& s : samples) s = audio(sampleClock_++);
        const float time = static_cast<float>(index) / 60.0f;
        // Stays within 0 to 1: at index 30, time is 0.5 and q1 is 0.5 + 0.5 * sin(1), about 0.92.
        const float q1 = 0.5f + 0.5f * std::sin(time * 2.0f);
        waveX_ = 0.5f + 0.1f * std::sin(time);  // moved per frame, as per-frame code would

        std::vector<uint8_t> block(464, 0);
        putFloat(block, 0, time);
        putFloat(block, 4, 60.0f);
        putFloat(block, 8, static_cast<float>(index));
        putFloat(block, 44, q1);
        putFloat(block, 172, static_cast<float>(width_));
        putFloat(block, 176, static_cast<float>(height_));
        putFloat(block, 264, 0.98f);  // decay
        putFloat(block, 384, 1.0f);   // blur 1 rescale scale and bias
        putFloat(block, 400, 0.0f);
        putFloat(block, 448, 1.0f);  // gamma

        r_.beginFrame();
        // Warp the previous frame into this one.
        r_.setRenderTarget(frame_);
        r_.setUniformBlock(0, "u", block.data(), block.size());
        // The source is the previous picture, never the texture being drawn into. blur1_ also
        // still holds the previous frame's blur at this point.
        bindPresetTextures(feedback_);
        r_.bindShader(warp_);
        r_.setBlendMode(BlendMode::None);
        r_.drawMesh(warpMesh_.data(), static_cast<uint32_t>(warpMesh_.size()), warpIndices_.data(),
                    static_cast<uint32_t>(warpIndices_.size()));

        // The waveform: one line strip across the picture around wave_x's column offset.
        r_.setRenderTargetPreserve(frame_);
        std::vector<Vertex> wave(576);
        for (std::size_t i = 0; i < wave.size(); ++i) {
            // The 576 points span 0 to 1, then shift by at most 0.02 either way, since waveX_
            // stays within 0.4 to 0.6.
            const float x = static_cast<float>(i) / 575.0f + (waveX_ - 0.5f) * 0.2f;
            // Positive samples go up, as y grows downwards: a sample of 0.8, the largest possible,
            // lands at 0.3.
            const float y = 0.5f - 0.25f * samples[i];
            wave[i] = Vertex{x, y, 0, 0, 0.2f, 1.0f, 0.4f, 1.0f};
        }
        r_.bindShader(r_.getSolidColorShader());
        r_.setBlendMode(BlendMode::Additive);
        r_.drawLineStrip(wave.data(), static_cast<uint32_t>(wave.size()));
        lastWave_ = wave;

        // The outer border, two pixels wide.
        const float bx = 2.0f / static_cast<float>(width_);
        const float by = 2.0f / static_cast<float>(height_);
        std::vector<Vertex> border;
        // The bars overlap in the corners, which does not show because their vertices are opaque
        // white.
        for (const auto& q : {sceneQuad(0, 0, 1, by), sceneQuad(0, 1 - by, 1, 1),
                              sceneQuad(0, 0, bx, 1), sceneQuad(1 - bx, 0, 1, 1)}) {
            border.insert(border.end(), q.begin(), q.end());
        }
        // The solid colour shader is still bound from the waveform, so the border relies on being
        // drawn after it.
        r_.setBlendMode(BlendMode::Alpha);
        r_.drawMesh(border.data(), static_cast<uint32_t>(border.size()), nullptr, 0);

        // Blur level 1 of this frame.
        const float blurH[4] = {1.0f / static_cast<float>(width_),
                                1.0f / static_cast<float>(height_), 1.0f, 0.0f};
        r_.setRenderTarget(blurTemp_);
        r_.setUniformBlock(0, "blurParams", blurH, sizeof blurH);
        r_.setUniformTexture(0, "texSrc", frame_, 0, TextureAddressMode::Clamp);
        // Replaces the border's alpha blending, and stays in force for the vertical pass too.
        r_.setBlendMode(BlendMode::None);
        r_.drawFullscreenQuad(r_.getBlur1HShader());
        // The steps are texel sizes of the pass's source: at width 640 the first pass reads frame_
        // in steps of 1/640, this one the half-size blurTemp_ in steps of 2/640. The third value
        // is 1 for the horizontal pass and 0 here.
        const float blurV[4] = {2.0f / static_cast<float>(width_),
                                2.0f / static_cast<float>(height_), 0.0f, 0.0f};
        r_.setRenderTarget(blur1_);
        r_.setUniformBlock(0, "blurParams", blurV, sizeof blurV);
        r_.setUniformTexture(0, "texSrc", blurTemp_, 0, TextureAddressMode::Clamp);
        r_.drawFullscreenQuad(r_.getBlur1VShader());

        // The composite into the frame output.
        r_.setRenderTarget(0);
        // The blur passes put their own parameters in slot 0, so the preset block has to be set
        // again.
        r_.setUniformBlock(0, "u", block.data(), block.size());
        bindPresetTextures(frame_);
        r_.setUniformTexture(0, compositeExtras_[0], pattern_, 9, TextureAddressMode::Default);
        r_.bindShader(composite_);
        r_.setBlendMode(BlendMode::None);
        r_.drawCompositeMesh(compositeGrid_.data(), static_cast<uint32_t>(compositeGrid_.size()),
                             compositeIndices_.data(),
                             static_cast<uint32_t>(compositeIndices_.size()));
        r_.endFrame();
        // Only the ids change places, no pixels are copied. This must follow the last use of
        // frame_ in the frame.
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
                // Dividing by 1.02 samples nearer the centre, which enlarges the picture. The
                // corner (1, 1) reads about (0.985, 0.995), and the other corners stay inside 0 to
                // 1 as well.
                const float u = 0.5f + dx * std::cos(a) - dy * std::sin(a);
                const float v = 0.5f + dx * std::sin(a) + dy * std::cos(a);
                warpMesh_.push_back(Vertex{x, y, u, v, 1, 1, 1, 1});
                const float cx = 2 * x - 1;
                const float cy = 2 * y - 1;
                float ang = std::atan2(cy, cx);
                // atan2 gives -pi to pi and this moves it to 0 to 2 pi: the top centre, at -pi/2,
                // becomes 3 pi/2. The radius beside it is scaled to reach 1 in the corners.
                if (ang < 0) ang += static_cast<float>(2 * M_PI);
                compositeGrid_.push_back(CompositeVertex{
                    x, y, x, y, std::sqrt(cx * cx + cy * cy) / std::sqrt(2.0f), ang, 1, 1, 1, 1});
            }
        }
        for (int j = 0; j + 1 < kRows; ++j) {
            for (int i = 0; i + 1 < kCols; ++i) {
                // The cell's top left vertex: for i = 1, j = 1 it is 34, giving triangles 34, 35,
                // 67 and 35, 68, 67. The highest index is 33 * 25 - 1 = 824, well within 16 bits.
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
        // Valid for both meshes because their vertices were appended in the same order.
        compositeIndices_ = warpIndices_;
    }

    GlRenderer& r_;
    const uint32_t width_;
    const uint32_t height_;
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
inline bool writePattern(GlRenderer& r, const std::string& path) {
    std::vector<uint8_t> stripes(64 * 64 * 4);
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            uint8_t* p = &stripes[(y * 64 + x) * 4];
            p[0] = static_cast<uint8_t>((x / 8) % 2 ? 255 : 0);
            p[1] = static_cast<uint8_t>((y / 8) % 2 ? 200 : 30);
            // Reaches 63 * 4 = 252, so the ramp fits a byte without wrapping.
            p[2] = static_cast<uint8_t>(x * 4);
            p[3] = 255;
        }
    }
    const uint32_t t = r.createTextureFromData(stripes.data(), 64, 64, PixelFormat::RGBA8);
    const bool written = r.dumpTexturePNG(t, path);
    r.destroyTexture(t);
    return written;
}

}  // namespace vtest
