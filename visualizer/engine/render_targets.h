#pragma once

// The engine's own textures: the frame and feedback pair the picture lives in, the three
// blur levels with their intermediates, the six noise textures, and the spares made ahead
// for the next transition's snapshots (a software rasteriser takes tens of milliseconds to
// make a texture of the frame's size).
//
// Threads: render thread only (the textures are the renderer's).

#include <array>
#include <cstdint>
#include <vector>

#include "visualizer/engine/renderer.h"

namespace visualizer {

class RenderTargets {
public:
    enum NoiseSlot { kNoiseLQ, kNoiseLQLite, kNoiseMQ, kNoiseHQ, kNoiseVolLQ, kNoiseVolHQ };
    // The transition's snapshots: frame, feedback, the blur levels, composite.
    enum SpareSlot {
        kSpareFrame,
        kSpareFeedback,
        kSpareBlur0,
        kSpareComposite = kSpareBlur0 + 3,
        kSpareSlots
    };

    uint32_t frame() const noexcept { return frame_; }
    uint32_t feedback() const noexcept { return feedback_; }
    const std::array<uint32_t, 3>& blur() const noexcept { return blur_; }
    const std::array<uint32_t, 3>& blurTemp() const noexcept { return blurTemp_; }
    const std::array<uint32_t, 6>& noise() const noexcept { return noise_; }
    const std::array<uint32_t, kSpareSlots>& spares() const noexcept { return spares_; }

    // Fresh, cleared textures of the size (the old ones destroyed).
    void createFrame(Renderer& r, uint32_t width, uint32_t height);
    void createBlur(Renderer& r, uint32_t width, uint32_t height);
    void createNoise(Renderer& r);
    // The frame and feedback pair at a new size, the picture scaled into it.
    void resizeFrameKeeping(Renderer& r, uint32_t width, uint32_t height);
    // The frame drawn becomes the next frame's feedback.
    void swapFrameAndFeedback() noexcept;
    // The frame, feedback and blur textures cleared to black.
    void clearPicture(Renderer& r);
    void destroy(Renderer& r);

    // Spares of another render size are given up into `retired` (the GPU may still read
    // them).
    void fitSpares(uint32_t width, uint32_t height, std::vector<uint32_t>& retired);
    // The spare for `slot`, or a new texture of the size without one.
    uint32_t takeSpare(Renderer& r, int slot, uint32_t width, uint32_t height);
    // Makes one missing spare of the render size; false once none is missing.
    bool makeSpare(Renderer& r, uint32_t width, uint32_t height, std::vector<uint32_t>& retired);

private:
    uint32_t frame_ = 0;
    uint32_t feedback_ = 0;
    std::array<uint32_t, 3> blur_{};
    std::array<uint32_t, 3> blurTemp_{};
    std::array<uint32_t, 6> noise_{};
    std::array<uint32_t, kSpareSlots> spares_{};
    uint32_t spareWidth_ = 0;
    uint32_t spareHeight_ = 0;
};

}  // namespace visualizer
