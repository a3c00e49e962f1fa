#pragma once

// The frame's clock: the frame count, the frame rate (fixed by the host's step, else a
// smoothed measure of the wall clock between frames) and each frame's length.
//
// Threads: render thread only.

#include <cstdint>

namespace visualizer {

class FrameClock {
public:
    // A step above 0 fixes every frame's length; 0 or less goes back to the wall clock.
    void setFixedStep(double step) noexcept {
        step_ = step;
        fixed_ = step > 0.0;
    }
    bool fixed() const noexcept { return fixed_; }
    // Real-time frames count from this reading of the wall clock (seconds).
    void startAt(double nowSeconds) noexcept { last_ = nowSeconds; }
    // This frame's length in seconds, from the fixed step or from `nowSeconds`; moves the
    // engine time on and measures the frame rate.
    double advance(double nowSeconds, double& engineTime) noexcept;
    void countFrame() noexcept { count_ += 1; }
    // Frame 0 again, the wall clock not yet read.
    void restart() noexcept {
        count_ = 0;
        last_ = 0.0;
    }

    uint32_t frameCount() const noexcept { return count_; }
    float fps() const noexcept { return fps_; }

private:
    friend class FrameClockTestView;

    double step_ = 0.0;
    bool fixed_ = false;
    double last_ = 0.0;
    float fps_ = 60.0f;
    uint32_t count_ = 0;
};

}  // namespace visualizer
