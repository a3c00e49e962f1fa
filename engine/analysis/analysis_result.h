#pragma once

#include <array>
#include <vector>

#include "engine/playback/queue/ramp_point.h"

namespace player {

// The ramp levels, in dB relative to -15 LUFS, at which a track's start and end ramps
// note a time.
inline constexpr std::array<float, 15> RAMP_THRESHOLDS = {-90.0f, -60.0f, -40.0f, -30.0f, -24.0f,
                                                          -21.0f, -18.0f, -15.0f, -12.0f, -9.0f,
                                                          -6.0f,  -3.0f,  0.0f,   3.0f,   6.0f};

// One loudness analysis of a track. A failed or cancelled analysis is not valid and holds
// zero levels and empty vectors.
struct AnalysisResult {
    float lufs = 0.0f;  // integrated loudness; minus infinity for silence or too short audio
    float peak = 0.0f;  // dB of the largest sample magnitude, -100 when it is 0
    std::vector<float> seekprint;  // at most 128 momentary loudness values, in time order
    std::vector<RampPoint> startRamp;
    std::vector<RampPoint> endRamp;
    bool valid = false;
};

}  // namespace player
