#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engine/analysis/analysis_result.h"

namespace player {

// Measures one complete audio file: integrated loudness and true peak, the momentary
// loudness profile drawn on the seek bar (the seekprint) and the start and end ramps that
// loudness-based crossfades use. Loudness is measured over the whole band: at the source
// rate up to 48 kHz, above it on the audio resampled to 48 kHz (the audible band is whole
// there and the K-weighting costs half as much). A lower measuring rate would drop the
// treble, and full-band music would read 2 to 7 LU too quiet and be levelled too loud. The
// peak is the true (oversampled) peak of the measured signal or the largest decoded source
// sample, whichever is higher, so that a gain capped by it keeps the output's true peak
// under the cap. Also holds the shaping that turns levels in dB into seek-bar heights.
//
// Stateless: every member works only on its arguments, so any number of threads may run
// analyses at once. analyzeFile blocks its caller for the whole analysis and touches no
// process-wide state (FFmpeg's log level included).
class LoudnessAnalyzer {
public:
    static constexpr int kMaxAnalysisRate = 48000;
    static constexpr int kDecodeFrames = 4096;
    static constexpr int kResampleFrames = 8192;
    static constexpr int kSeekprintPoints = 128;
    static constexpr float kRampStepSeconds = 0.1f;

    // The rate loudness is measured at for a source rate, and the frames of one momentary
    // value there (a tenth of a second, rounded down: 1102 at 11025 Hz).
    static int analysisRate(int sourceRate) {
        return sourceRate < kMaxAnalysisRate ? sourceRate : kMaxAnalysisRate;
    }
    static int blockFrames(int analysisRate) { return analysisRate / 10; }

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
