/*
 * Gives each test a fresh offscreen renderer and short ways to draw into a texture and check the
 * result. A test opens a frame, picks a target, calls drawSolid or drawTextured and ends the
 * frame; it then reads back through texel or uniform, while near compares colours and show prints
 * them. The draw helpers do not choose a target, so that step stays with the caller. GlLogCapture
 * works apart from this, on the process-wide logger.
 */
#pragma once

// A GL renderer on surfaceless EGL for pixel tests, with helpers to draw solid and textured
// quads and read pixels back (RGBA, row 0 at the top).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/logger.h"
#include "tests/support/temp_dir.h"
#include "visualizer/gl/gl_renderer.h"
#include "visualizer/presets/preset_state.h"

namespace vtest {

using visualizer::BlendMode;
using visualizer::PixelFormat;
using visualizer::TextureAddressMode;
using visualizer::Vertex;
using visualizer::gl::GlRenderer;

using Rgba = std::array<int, 4>;

// Builds two triangles from six separate vertices, so the result is drawn without indices. Both
// share the edge from (x1, y0) to (x0, y1), and c goes on each corner unchanged.
inline std::vector<Vertex> quad(float x0, float y0, float x1, float y1, std::array<float, 4> c,
                                float u0 = 0, float v0 = 0, float u1 = 1, float v1 = 1) {
    const float p[6][4] = {{x0, y0, u0, v0}, {x1, y0, u1, v0}, {x0, y1, u0, v1},
                           {x1, y0, u1, v0}, {x1, y1, u1, v1}, {x0, y1, u0, v1}};
    std::vector<Vertex> out;
    for (const auto& q : p) out.push_back(Vertex{q[0], q[1], q[2], q[3], c[0], c[1], c[2], c[3]});
    return out;
}

// The indices of a columns x rows grid's cells as the engine lists them for its warp mesh.
inline std::vector<uint16_t> gridCells(uint32_t columns, uint32_t rows) {
    visualizer::PresetState state;
    visualizer::buildMeshGrid(columns, rows, state);
    return state.meshIndices;
}

// Rows are packed without padding, four bytes a pixel: with width 8, pixel (3, 2) starts at (2 * 8
// + 3) * 4 = 76. Nothing checks the range, so x and y must lie inside the picture.
inline Rgba pixelAt(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

// The tolerance is inclusive and holds for each channel by itself: with 1, 127 matches 128 but 126
// does not.
inline bool near(const Rgba& a, const Rgba& b, int tolerance = 1) {
    for (int i = 0; i < 4; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    }
    return true;
}

inline std::string show(const Rgba& c) {
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) +
           "," + std::to_string(c[3]) + ")";
}

// Collects the "GL" log lines written while it lives.
class GlLogCapture {
public:
    GlLogCapture() {
        auto& logger = AudioLogger::getInstance();
        logger.setLogDirectory(dir_.path().c_str());
        logger.init();
        // The callback captures this, so the object must stay in place until the destructor
        // unhooks it.
        logger.setLogCallback([this](const AudioLogger::LogMessage& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::string(m.tag) + ": " + m.text);
        });
    }
    ~GlLogCapture() {
        // Lines drained by deinit still reach the callback, so it is removed only afterwards,
        // while mutex_ and lines_ still exist.
        AudioLogger::getInstance().deinit();
        AudioLogger::getInstance().setLogCallback(nullptr);
    }
    // The first count drains the logger and ends the capture.
    int count(const std::string& fragment) {
        // This must come before the lock: lines drained here pass through the callback, which
        // takes the same mutex.
        AudioLogger::getInstance().deinit();
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.find(fragment) != std::string::npos;
        }));
    }

private:
    TempDir dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class GlTest : public ::testing::Test {
protected:
    void SetUp() override {
        renderer = std::make_unique<GlRenderer>();
        // A failed ASSERT leaves SetUp and GoogleTest skips the test body, but TearDown still
        // runs.
        ASSERT_TRUE(renderer->initDevice()) << "no surfaceless EGL with OpenGL 4.5 core";
        ASSERT_TRUE(renderer->init(kWidth, kHeight));
    }
    void TearDown() override {
        if (renderer) {
            EXPECT_EQ(renderer->glErrorCount(), 0);
        }
    }

    static constexpr uint32_t kWidth = 8;
    static constexpr uint32_t kHeight = 4;

    void drawSolid(float x0, float y0, float x1, float y1, std::array<float, 4> colour,
                   BlendMode mode = BlendMode::None) {
        const auto v = quad(x0, y0, x1, y1, colour);
        renderer->bindShader(renderer->getSolidColorShader());
        renderer->setBlendMode(mode);
        renderer->drawMesh(v.data(), static_cast<uint32_t>(v.size()), nullptr, 0);
    }
    void drawTextured(uint32_t texture, TextureAddressMode mode, float u0, float v0, float u1,
                      float v1) {
        const auto v = quad(0, 0, 1, 1, {1, 1, 1, 1}, u0, v0, u1, v1);
        renderer->bindShader(renderer->getTexturedColorShader());
        renderer->setUniformTexture(0, "texMain", texture, 0, mode);
        renderer->setBlendMode(BlendMode::None);
        renderer->drawMesh(v.data(), static_cast<uint32_t>(v.size()), nullptr, 0);
    }
    Rgba texel(uint32_t texture, uint32_t x, uint32_t y, uint32_t width) {
        std::vector<uint8_t> pixels;
        EXPECT_TRUE(renderer->readTexture(texture, pixels));
        // EXPECT_TRUE records a failed read without returning, so the empty buffer is caught here,
        // before pixelAt would index it.
        if (pixels.empty()) return {-1, -1, -1, -1};
        return pixelAt(pixels, width, x, y);
    }
    // Every pixel of a texture equal to one colour.
    bool uniform(uint32_t texture, const Rgba& colour, int tolerance = 1) {
        std::vector<uint8_t> pixels;
        if (!renderer->readTexture(texture, pixels)) return false;
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            const Rgba c{pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
            if (!near(c, colour, tolerance)) return false;
        }
        return true;
    }

    std::unique_ptr<GlRenderer> renderer;
};

}  // namespace vtest
