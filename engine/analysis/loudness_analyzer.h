#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engine/analysis/analysis_result.h"

namespace player {

// Measures one complete audio file: integrated loudness and peak, the momentary loudness
// profile drawn on the seek bar (the seekprint) and the start and end ramps that
// loudness-based crossfades use. Loudness is measured on the audio resampled to 11025 Hz,
// which keeps the cost per track low; the peak is also taken from the decoded source
// samples. Also holds the shaping that turns levels in dB into seek-bar heights.
//
// Stateless: every member works only on its arguments, so any number of threads may run
// analyses at once. analyzeFile blocks its caller for the whole analysis and touches no
// process-wide state (FFmpeg's log level included).
class LoudnessAnalyzer {
public:
    static constexpr int kAnalysisRate = 11025;
    static constexpr int kDecodeFrames = 4096;
    static constexpr int kResampleFrames = 8192;
    static constexpr int kBlockFrames = 1102;  // one momentary value per 0.09995 s
    static constexpr int kSeekprintPoints = 128;
    static constexpr float kRampStepSeconds = 0.1f;

    // `cancel` is read before the first chunk and after every decoded chunk of 4096 frames.
    AnalysisResult analyzeFile(const std::string& path, const std::atomic<bool>& cancel) const;

    // At most `count` values: each the largest of its stretch of the input (at least -200).
    static std::vector<float> subsampleWaveform(const std::vector<float>& values, size_t count);

    static void extractRamps(const std::vector<float>& momentary, float blockSeconds,
                             float durationSeconds, std::vector<RampPoint>& startRamp,
                             std::vector<RampPoint>& endRamp);

    // Seek-bar heights from 0 to 1 (1 at the loudest point) for levels in dB.
    static std::vector<float> processSeekprintData(const std::vector<float>& levels);
};

}  // namespace player
