/*
 * Joins the delay FIFO to the analyzer. A frame first drains its share of held-back samples into
 * the analyzer, then analyze computes and keeps the frame's result, while updateReport sums frame
 * times and logs a summary once a minute has built up. The analyzer is optional: without one, the
 * kept frame stays silent and the health values taken from it stay zero.
 */
#include "visualizer/engine/audio_inputs_feed.h"

#include <cmath>

#include "engine/foundation/logger.h"

namespace visualizer {

namespace {
constexpr const char* kFeedTag = "VizAudio";
// Once a minute: the line is a health summary (its rates are averages over the span); every
// few seconds it made most of the log while the window was shown, paused as well as playing.
constexpr float kReportSeconds = 60.0f;
}  // namespace

// Adding 0.5 before the cast rounds to the nearest percent: 2 starved of 3 gives 66.67 + 0.5 =
// 67.17, so 67.
uint8_t starvePercentOf(uint32_t starvedFrames, uint32_t analyzedFrames) {
    if (analyzedFrames == 0) return 0;
    const float percent =
        static_cast<float>(starvedFrames) * 100.0f / static_cast<float>(analyzedFrames) + 0.5f;
    // The clamp has to precede the cast, because converting a float outside the range of uint8_t
    // is undefined behaviour.
    return static_cast<uint8_t>(std::fmin(std::fmax(percent, 0.0f), 255.0f));
}

void AudioInputsFeed::setDelayMs(float delayMs, int32_t sampleRate) {
    // A rate of 0 or less never reaches the analyzer, but still goes on to setDelay, which refuses
    // and logs it.
    if (analyzer_ && sampleRate > 0) analyzer_->setInputSampleRate(sampleRate);
    delay_.setDelay(delayMs, sampleRate);
}

void AudioInputsFeed::drain(float dt) noexcept {
    // The negated test also rejects a NaN frame time, which a plain dt <= 0 || dt >= 1 would let
    // through.
    if (!(dt > 0.0f && dt < 1.0f) || delay_.drainRate() == 0) return;
    delay_.drain(dt, analyzer_.get());
}

VisualizerAudioHealth AudioInputsFeed::health() const {
    VisualizerAudioHealth health;
    if (const AudioAnalyzer* a = analyzer_.get()) {
        health.tapPeak = a->tapPeak;
        health.bass = a->frame.bass;
        health.mid = a->frame.mid;
        health.treb = a->frame.treb;
        health.starvedFrames = a->starvedFrames;
        health.analyzedFrames = a->analyzedFrames;
        health.starvePercent = starvePercentOf(a->starvedFrames, a->analyzedFrames);
    }
    health.delayActive = delay_.active();
    const uint64_t capacity = delay_.capacity();
    // The percentages stay 0 while the delay is inactive, and the capacity is read once so that
    // both share one divisor.
    if (delay_.active() && capacity != 0) {
        health.fifoFillPercent =
            static_cast<float>(static_cast<double>(delay_.fill()) * 100.0 / capacity);
        health.fifoTargetPercent =
            static_cast<float>(static_cast<double>(delay_.target()) * 100.0 / capacity);
    }
    return health;
}

const AudioFrame& AudioInputsFeed::analyze(float fps) {
    if (analyzer_) frame_ = analyzer_->analyze(fps);
    return frame_;
}

// The FIFO is left alone: samples it still holds reach the analyzer with later drains.
void AudioInputsFeed::reset() {
    reportSeconds_ = 0.0f;
    if (analyzer_) analyzer_->resetState();
    frame_ = AudioFrame{};
}

void AudioInputsFeed::updateReport(float dt) {
    if (!(dt > 0.0f && dt < 1.0f)) return;
    reportSeconds_ += dt;
    if (reportSeconds_ < kReportSeconds) return;
    // Taking the counters starts them afresh, so this happens only when a line is due. The rates
    // divide by the summed time, which can run slightly past the 60 seconds.
    const AudioDelayFifo::Counters counters = delay_.takeCounters();
    const double seconds = reportSeconds_;
    const VisualizerAudioHealth now = health();
    if (delay_.active()) {
        logInfo(kFeedTag,
                "tap=%.3f starve=%d%% fifo=%.0f%%(t%.0f%%) push=%.0f/s drop=%.0f/s drain=%.0f/s "
                "primed=%d bass=%.2f mid=%.2f treb=%.2f",
                static_cast<double>(now.tapPeak), now.starvePercent,
                static_cast<double>(now.fifoFillPercent),
                static_cast<double>(now.fifoTargetPercent),
                static_cast<double>(counters.pushed) / seconds,
                static_cast<double>(counters.dropped) / seconds,
                static_cast<double>(counters.drained) / seconds, delay_.primed() ? 1 : 0,
                static_cast<double>(now.bass), static_cast<double>(now.mid),
                static_cast<double>(now.treb));
    } else {
        logInfo(kFeedTag,
                "tap=%.3f starve=%d%% passthrough push=%.0f/s drop=%.0f/s bass=%.2f mid=%.2f "
                "treb=%.2f",
                static_cast<double>(now.tapPeak), now.starvePercent,
                static_cast<double>(counters.pushed) / seconds,
                static_cast<double>(counters.dropped) / seconds, static_cast<double>(now.bass),
                static_cast<double>(now.mid), static_cast<double>(now.treb));
    }
    reportSeconds_ = 0.0f;
}

}  // namespace visualizer
