#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace player {

// Keeps mixed audio under a ceiling (full scale, or lower where the caller asks) without the
// harsh corners of a clip. A block whose samples are all finite and under the ceiling, and
// that follows no reduction, passes bit for bit: that is all that ordinary material meets,
// as levelling caps its gain under the track's peak. Where the peak was not known (a server
// that gave none, a peer's stream, a gain the equaliser adds), a frame over the ceiling sets
// the gain at once to what brings it to the ceiling (no look-ahead: the output timeline has
// no room for a delay), holds it for kHoldMs so that the next cycles of a low tone are not
// torn apart, then lets it back up over about kReleaseMs. A sample that is not finite
// becomes silence; nothing ever leaves over full scale.
//
// One thread only: the one that mixes (configure it before that thread runs).
template <typename Sample>
class PeakLimiter {
public:
    static constexpr double kHoldMs = 10.0;
    static constexpr double kReleaseMs = 150.0;

    void configure(uint32_t sampleRate, int channels) noexcept {
        const double rate = sampleRate > 0 ? static_cast<double>(sampleRate) : 44100.0;
        channels_ = channels > 0 ? static_cast<size_t>(channels) : 1;
        holdFrames_ = static_cast<uint32_t>(rate * kHoldMs / 1000.0);
        releaseKeep_ = static_cast<Sample>(std::exp(-1000.0 / (kReleaseMs * rate)));
        gain_ = 1;
        reduction_ = 0;
        holdLeft_ = 0;
    }

    // ceiling: at most 1.
    void process(Sample* samples, size_t frames, Sample ceiling = 1) noexcept {
        const size_t count = frames * channels_;
        if (gain_ == Sample(1)) {
            // NaN fails the comparison as a sample over the ceiling does.
            bool over = false;
            for (size_t i = 0; i < count; ++i) over |= !(std::fabs(samples[i]) <= ceiling);
            if (!over) return;
        }
        for (size_t f = 0; f < frames; ++f) {
            Sample* frame = samples + f * channels_;
            Sample peak = 0;
            for (size_t c = 0; c < channels_; ++c) {
                if (!std::isfinite(frame[c])) frame[c] = 0;
                peak = std::max(peak, static_cast<Sample>(std::fabs(frame[c])));
            }
            if (peak * gain_ > ceiling) {
                gain_ = ceiling / peak;
                reduction_ = Sample(1) - gain_;
                holdLeft_ = holdFrames_;
            } else if (holdLeft_ > 0) {
                --holdLeft_;
            } else if (reduction_ > 0) {
                // The reduction, not the gain, decays: a gain near unity would round to itself.
                reduction_ *= releaseKeep_;
                // Within rounding of unity: the in-range path passes blocks untouched again.
                if (reduction_ < Sample(1e-6)) reduction_ = 0;
                gain_ = Sample(1) - reduction_;
            }
            for (size_t c = 0; c < channels_; ++c)
                frame[c] = std::clamp(frame[c] * gain_, Sample(-1), Sample(1));
        }
    }

private:
    size_t channels_ = 2;
    uint32_t holdFrames_ = 441;
    Sample releaseKeep_ = Sample(0.9998);  // the share of a reduction kept from frame to frame
    Sample gain_ = 1;
    Sample reduction_ = 0;  // 1 - gain_
    uint32_t holdLeft_ = 0;
};

}  // namespace player
