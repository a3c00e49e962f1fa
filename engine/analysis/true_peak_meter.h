#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace player {

// The true peak of interleaved audio: the largest magnitude of the waveform between its
// samples as well as at them, read by 4x oversampling (three points between each pair of
// samples, from a 12-tap windowed-sinc interpolator per point). A stretch whose samples are
// too small for any point between them to pass the peak found so far is passed over
// unread, which is most of a track once its loudest part has played: the cost stays a small
// part of the loudness measurement's.
//
// One thread at a time.
class TruePeakMeter {
public:
    static constexpr int kTaps = 12;  // samples each point between two samples is read from
    static constexpr int kPhases = 3;

    explicit TruePeakMeter(int channels);

    void add(const float* interleaved, size_t frames);
    // The peak so far, linear, with the points the last samples still lack read as if
    // silence followed them.
    double peak() const;

private:
    void scan(const float* x, size_t positions);

    size_t channels_;
    // Per channel: the samples the next chunk's first points still read (silence before the
    // first sample).
    std::vector<std::vector<float>> pending_;
    std::vector<float> work_;
    float peak_ = 0.0f;
};

}  // namespace player
