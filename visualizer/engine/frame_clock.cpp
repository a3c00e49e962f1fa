/*
 * Works out each frame's length, moves the engine time on and updates the frame rate, from a fixed
 * step or the wall clock.
 */
#include "visualizer/engine/frame_clock.h"

#include <cmath>

namespace visualizer {

double FrameClock::advance(double nowSeconds, double& engineTime) noexcept {
    double dt = 0.0;
    if (fixed_) {
        const double step = step_;
        dt = step;
        if (std::fabs(1.0 / step - 60.0) < 0.01) {
            fps_ = 60.0f;
            engineTime = static_cast<float>(count_ + 1) / 60.0f;
        } else {
            fps_ = static_cast<float>(1.0 / step);
            // Computed from the frame count instead of summed, so rounding does not build up over
            // frames.
            engineTime = static_cast<float>((count_ + 1.0) * step);
        }
    } else {
        dt = nowSeconds - last_;
        last_ = nowSeconds;
        // A tenth of the new rate is blended in: 60 fps followed by a 0.02 s frame gives 54 + 5 =
        // 59. Gaps of a second or more leave the rate alone.
        if (dt > 0.0 && dt < 1.0) fps_ = fps_ * 0.9f + static_cast<float>(0.1 / dt);
        engineTime += dt;
    }
    return dt;
}

}  // namespace visualizer
