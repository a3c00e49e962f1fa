#pragma once

// The engine's audio inputs: the tapped output samples held back by the output latency in
// the delay FIFO, drained into the analyzer at the frame's pace, this frame's analysis, the
// health the host's overlay shows and the periodic report.
//
// Threads: push, flush and resync from the host's audio tap thread (or any thread; the
// FIFO's own rule); everything else on the render thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "visualizer/engine/audio_analyzer.h"
#include "visualizer/engine/audio_delay_fifo.h"
#include "visualizer/engine/audio_frame.h"

namespace visualizer {

// The audio path's health as the host's overlay shows it.
struct VisualizerAudioHealth {
    float tapPeak = 0.0f;
    float bass = 0.0f;
    float mid = 0.0f;
    float treb = 0.0f;
    float fifoFillPercent = 0.0f;
    float fifoTargetPercent = 0.0f;
    uint32_t starvedFrames = 0;
    uint32_t analyzedFrames = 0;
    uint8_t starvePercent = 0;
    bool delayActive = false;
};

// truncation of (starved x 100 / analyzed + 0.5) in single precision; 0 with nothing analysed.
uint8_t starvePercentOf(uint32_t starvedFrames, uint32_t analyzedFrames);

class AudioInputsFeed {
public:
    // No analyzer: the samples go nowhere and the analysis stays silent.
    explicit AudioInputsFeed(std::unique_ptr<AudioAnalyzer> analyzer = nullptr)
        : analyzer_(std::move(analyzer)) {}

    void push(const float* samples, std::size_t count) noexcept { delay_.push(samples, count); }
    void flush() noexcept { delay_.flush(); }
    void resync() noexcept { delay_.resync(); }

    void setDelayMs(float delayMs, int32_t sampleRate);
    // Hands the analyzer what a frame of dt seconds takes from the FIFO.
    void drain(float dt) noexcept;
    // This frame's analysis at the frame rate the equations see.
    const AudioFrame& analyze(float fps);
    const AudioFrame& frame() const noexcept { return frame_; }
    VisualizerAudioHealth health() const;
    // Adds the frame time and writes the periodic line once its span is full.
    void updateReport(float dt);
    // Silence and a fresh report span, for a reproducible start.
    void reset();

    AudioAnalyzer* analyzer() const noexcept { return analyzer_.get(); }
    const AudioDelayFifo& delay() const noexcept { return delay_; }

private:
    friend class AudioInputsFeedTestView;

    std::unique_ptr<AudioAnalyzer> analyzer_;
    AudioDelayFifo delay_;
    AudioFrame frame_;
    float reportSeconds_ = 0.0f;
};

}  // namespace visualizer
