#pragma once

// The random values the equations and shaders read: rand_preset, drawn once a preset, rand_frame,
// drawn every frame, and the start vector behind the composite's hue corners. They come from
// the engine's generator, or in the reproducible mode from the classic generator from a seed.
//
// Threads: render thread only.

#include <array>
#include <cstdint>
#include <random>

namespace visualizer {

class FrameRandoms {
public:
    void drawPresetValues(std::mt19937& rng);
    void drawFrameValues(std::mt19937& rng);
    // The classic generator from `seed` from now on.
    void useClassicGenerator(uint32_t seed);
    // The classic generator back at its seed.
    void rewindClassic() noexcept { state_ = seed_; }

    const std::array<float, 4>& preset() const noexcept { return preset_; }
    const std::array<float, 4>& frame() const noexcept { return frame_; }
    const std::array<float, 4>& start() const noexcept { return start_; }

private:
    std::array<float, 4> preset_{};
    std::array<float, 4> frame_{};
    std::array<float, 4> start_{};
    bool classic_ = false;
    uint32_t seed_ = 0;
    uint32_t state_ = 0;
};

}  // namespace visualizer
