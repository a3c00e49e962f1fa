#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/shared_hook.h"

namespace player {

// The three taps of the mix (the visualizer's, the network's and the positioned one that
// carries mix cursors), the visualizer's gain and the relay of the levelling gain to the
// owners.
//
// Threads:
// - control threads set, replace or clear the taps, the gain and the suspension at any
//   time (replacing a tap waits for a call of it in progress);
// - the fill thread feeds the taps; a tap runs on the fill thread and must not replace
//   itself;
// - noteLevelingGain runs the levelling observer on the caller's thread.
class MixerTaps {
public:
    using Tap = std::function<void(const float*, size_t)>;
    using PositionedTap = std::function<void(const float*, size_t, FrameCursor, uint64_t)>;

    // `maxSamples`: the most samples one feed carries (the conversion buffer is allocated
    // here, not on the fill thread).
    explicit MixerTaps(size_t maxSamples) : buffer_(maxSamples, 0.0f) {}

    void setVisualizerTap(Tap tap) { visualizer_ = std::move(tap); }
    void setNetworkTap(Tap tap) { network_ = std::move(tap); }
    void setPositionedTap(PositionedTap tap) { positioned_ = std::move(tap); }
    // The factor the visualizer's copy of the mix is scaled by.
    void setVisualizerGain(float gain) { visualizerGain_.store(gain); }
    // Suspended taps are not fed.
    void setSuspended(bool suspended) { suspended_.store(suspended); }
    bool suspended() const { return suspended_.load(); }

    // For the owners: the levelling gain applied to the mix; the mixer never reports it.
    void setLevelingGainObserver(std::function<void(float)> observer) {
        leveling_ = std::move(observer);
    }
    void noteLevelingGain(float dB) { leveling_.call(dB); }

    // Fill thread: `samples` of the mix, which begins at `at` and spans `frames`.
    void feed(const double* mix, size_t samples, FrameCursor at, uint64_t frames);
    // Fill thread: silence of `samples` to the visualizer, as a paused mix gives it.
    void feedVisualizerSilence(size_t samples);

private:
    SharedHook<void(const float*, size_t)> visualizer_;
    SharedHook<void(const float*, size_t)> network_;
    SharedHook<void(const float*, size_t, FrameCursor, uint64_t)> positioned_;
    SharedHook<void(float)> leveling_;
    std::atomic<float> visualizerGain_{1.0f};
    std::atomic<bool> suspended_{false};
    std::vector<float> buffer_;  // fill thread
};

}  // namespace player
