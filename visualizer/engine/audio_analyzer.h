#pragma once

// Turns the tapped stereo samples into what a preset sees each frame: two 576-sample
// waveforms, two 512-bin spectra and the bass, mid and treble levels relative to their own
// long-term averages. Works at 44,100 Hz whatever the tap's rate; smoothing is written for
// 30 frames per second and rescaled to the real frame rate.
//
// Threads: pushSamples and analyze take the staging mutex only around the staging buffers;
// in this program both run on the render thread. The statistics and results are read by the
// render thread without the lock; setInputSampleRate is called from the main thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "visualizer/engine/analysis_resampler.h"
#include "visualizer/engine/audio_delay_fifo.h"
#include "visualizer/engine/audio_frame.h"

struct AVTXContext;

namespace visualizer {

class AudioAnalyzer : public AudioSampleSink {
public:
    static constexpr int kAnalysisRate = 44100;
    static constexpr std::size_t kStagingPairs = 16384;
    static constexpr uint32_t kStatisticsWindow = 120;
    static constexpr uint32_t kWarmUpFrames = 50;
    static constexpr int kAlignLevels = 6;

    AudioAnalyzer();
    ~AudioAnalyzer() override = default;
    AudioAnalyzer(const AudioAnalyzer&) = delete;
    AudioAnalyzer& operator=(const AudioAnalyzer&) = delete;

    void pushSamples(const float* interleaved, std::size_t count) override;
    const AudioFrame& analyze(float framesPerSecond);
    void computeBands(bool hasAudio);
    void alignWaves();
    // Writes frame.spectrum from the two waveforms.
    virtual void performFFT(const float* left, const float* right, std::size_t count) = 0;

    // Back to the freshly constructed state (history, smoothing, staging), under the lock.
    void resetState();

    void setInputSampleRate(int32_t rate) { inputSampleRate = rate; }

    AudioFrame frame;
    uint32_t pushCalls = 0;
    uint64_t pushedFloats = 0;
    float tapPeak = 0.0f;
    uint32_t analyzedFrames = 0;
    uint32_t starvedFrames = 0;
    uint64_t analyzedSamples = 0;
    std::array<float, 3> immediate{};
    std::array<float, 3> shortAverage{};
    std::array<float, 3> longAverage{};
    uint32_t audioFrames = 0;
    uint32_t bandFrames = 0;
    float fps = 30.0f;
    int32_t inputSampleRate = kAnalysisRate;
    std::array<int, 2> alignOffset{};
    std::array<int, 2> lastAlignOffset{};
    std::size_t stagedPairs();

private:
    std::mutex stagingMutex_;
    std::array<float, kStagingPairs> stagedLeft_{};
    std::array<float, kStagingPairs> stagedRight_{};
    std::size_t stagedCount_ = 0;
    std::array<float, kStagingPairs> workLeft_{};
    std::array<float, kStagingPairs> workRight_{};
    std::vector<float> resampledLeft_;
    std::vector<float> resampledRight_;
    AnalysisResampler resampler_;
    std::array<std::array<float, kWaveformSamples>, 2> previousWaveform_{};
    bool alignWeightsReady_ = false;
    std::array<std::array<float, kWaveformSamples>, 10> alignWeights_{};
    std::array<int, 10> alignFirstWeight_{};
    std::array<int, 10> alignLastWeight_{};
};

// The transform through FFmpeg's av_tx: an unscaled 1,024-point forward complex DFT of the
// Hann-windowed, two-tap-smoothed waveform, equalised towards the high bins.
class AvTxAudioAnalyzer final : public AudioAnalyzer {
public:
    static constexpr int kFftSize = 1024;

    AvTxAudioAnalyzer();
    ~AvTxAudioAnalyzer() override;

    void performFFT(const float* left, const float* right, std::size_t count) override;

    const std::array<float, kFftSize>& window() const { return window_; }
    const std::array<float, kSpectrumBins>& equalize() const { return equalize_; }

private:
    AVTXContext* tx_ = nullptr;
    void (*txFunction_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;
    std::array<float, kFftSize> window_{};
    std::array<float, kSpectrumBins> equalize_{};
    // Interleaved complex input and output of one transform; the SIMD kernels need them
    // aligned.
    alignas(64) std::array<float, 2 * kFftSize> in_{};
    alignas(64) std::array<float, 2 * kFftSize> out_{};
};

}  // namespace visualizer
