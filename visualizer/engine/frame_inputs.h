#pragma once

// What the equations read of the engine each frame, and the copy of it the render thread
// publishes for the preset set-ups on the compile and look-ahead threads.
//
// Threads: publish on the render thread; read from any thread (both hold `mutex_`).

#include <array>
#include <cstdint>
#include <mutex>

namespace visualizer {

struct FrameInputs {
    double engineTime = 0.0;
    double fps = 60.0;
    int64_t frameCount = 0;
    double presetDuration = 0.0;
    std::array<double, 6> bands{};  // bass, mid, treb, bass_att, mid_att, treb_att
};

class PublishedFrameInputs {
public:
    void publish(const FrameInputs& inputs) {
        std::lock_guard<std::mutex> lock(mutex_);
        published_ = inputs;
    }
    FrameInputs read() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return published_;
    }

private:
    mutable std::mutex mutex_;
    FrameInputs published_;
};

}  // namespace visualizer
