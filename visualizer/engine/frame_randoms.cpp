/*
 * Draws the preset, frame and start vectors, from the caller's generator or, in classic mode, from
 * the object's own seeded state.
 */
#include "visualizer/engine/frame_randoms.h"

#include "visualizer/engine/random_values.h"

namespace visualizer {

void FrameRandoms::drawPresetValues(std::mt19937& rng) {
    uint32_t seed = 0;
    if (classic_) {
        preset_ = lcgRandPreset(state_);
        // Classic mode passes the original seed, not the moving state, so each preset's start
        // vector is made from the same number.
        seed = seed_;
    } else {
        // The factor is 2^-32; the largest draw rounds up to 2^32 as a float, so values run from 0
        // to 1 inclusive.
        for (float& value : preset_) value = static_cast<float>(rng()) * 2.3283064365386963e-10f;
        seed = rng();
    }
    start_ = randStartFromSeed(seed);
}

void FrameRandoms::drawFrameValues(std::mt19937& rng) {
    if (classic_) {
        frame_ = lcgRandomVector(state_);
    } else {
        for (float& value : frame_) value = static_cast<float>(rng()) * 2.3283064365386963e-10f;
    }
}

void FrameRandoms::useClassicGenerator(uint32_t seed) {
    classic_ = true;
    seed_ = seed;
    state_ = seed;
}

}  // namespace visualizer
