// The engine's audio path: the delay FIFO into the analyzer, the health record and the
// periodic report.

#include <cmath>

#include "engine/foundation/logger.h"
#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

namespace {
constexpr const char* kAudioTag = "VizAudio";
// Once a minute: the line is a health summary (its rates are averages over the span); every
// few seconds it made most of the log while the window was shown, paused as well as playing.
constexpr float kReportSeconds = 60.0f;
}  // namespace

// Adding 0.5 before the cast rounds to the nearest percent: 2 of 3 frames give 67.17 and so 67.
// The clamp keeps the cast to eight bits in range.
uint8_t starvePercentOf(uint32_t starvedFrames, uint32_t analyzedFrames) {
    if (analyzedFrames == 0) return 0;
    const float percent =
        static_cast<float>(starvedFrames) * 100.0f / static_cast<float>(analyzedFrames) + 0.5f;
    return static_cast<uint8_t>(std::fmin(std::fmax(percent, 0.0f), 255.0f));
}

// The analyzer takes only a positive rate, while the delay is handed both values as they come.
void MilkDropEngine::setAudioDelayMs(float delayMs, int32_t sampleRate) {
    if (ownedAnalyzer_ && sampleRate > 0) ownedAnalyzer_->setInputSampleRate(sampleRate);
    delay.setDelay(delayMs, sampleRate);
}

void MilkDropEngine::drainDelayBuffer(float dt) noexcept {
    // Written as a negated range so that a NaN is refused too. A step of a second or more, as
    // after a stall, drains nothing.
    if (!(dt > 0.0f && dt < 1.0f) || delay.drainRate() == 0) return;
    delay.drain(dt, ownedAnalyzer_.get());
}

// Without an analyzer the level fields keep their defaults. The FIFO percentages are shares of its
// capacity, so 2400 of 9600 reads 25; they are filled in only while the delay is active and has a
// capacity to divide by.
VisualizerAudioHealth MilkDropEngine::getAudioHealth() const {
    VisualizerAudioHealth health;
    if (const AudioAnalyzer* a = ownedAnalyzer_.get()) {
        health.tapPeak = a->tapPeak;
        health.bass = a->frame.bass;
        health.mid = a->frame.mid;
        health.treb = a->frame.treb;
        health.starvedFrames = a->starvedFrames;
        health.analyzedFrames = a->analyzedFrames;
        health.starvePercent = starvePercentOf(a->starvedFrames, a->analyzedFrames);
    }
    health.delayActive = delay.active();
    const uint64_t capacity = delay.capacity();
    if (delay.active() && capacity != 0) {
        health.fifoFillPercent =
            static_cast<float>(static_cast<double>(delay.fill()) * 100.0 / capacity);
        health.fifoTargetPercent =
            static_cast<float>(static_cast<double>(delay.target()) * 100.0 / capacity);
    }
    return health;
}

// The analysis has to come before the copy, or the equations' bands would lag a frame behind.
// Without an analyzer the bands are copied from whatever audioFrame already holds.
void MilkDropEngine::analyzeAudio() {
    if (ownedAnalyzer_) audioFrame = ownedAnalyzer_->analyze(static_cast<float>(inputs.fps));
    inputs.bands = {audioFrame.bass,     audioFrame.mid,     audioFrame.treb,
                    audioFrame.bass_att, audioFrame.mid_att, audioFrame.treb_att};
}

// Steps refused here do not count towards the minute, so a long stall does not bring the report
// forward.
void MilkDropEngine::updateAudioReport(float dt) {
    if (!(dt > 0.0f && dt < 1.0f)) return;
    audioReportSeconds += dt;
    if (audioReportSeconds < kReportSeconds) return;
    const AudioDelayFifo::Counters counters = delay.takeCounters();
    // The rates divide by the time really gathered, which runs slightly past the interval, not by
    // the constant.
    const double seconds = audioReportSeconds;
    const VisualizerAudioHealth health = getAudioHealth();
    if (delay.active()) {
        logInfo(kAudioTag,
                "tap=%.3f starve=%d%% fifo=%.0f%%(t%.0f%%) push=%.0f/s drop=%.0f/s drain=%.0f/s "
                "primed=%d bass=%.2f mid=%.2f treb=%.2f",
                static_cast<double>(health.tapPeak), health.starvePercent,
                static_cast<double>(health.fifoFillPercent),
                static_cast<double>(health.fifoTargetPercent),
                static_cast<double>(counters.pushed) / seconds,
                static_cast<double>(counters.dropped) / seconds,
                static_cast<double>(counters.drained) / seconds, delay.primed() ? 1 : 0,
                static_cast<double>(health.bass), static_cast<double>(health.mid),
                static_cast<double>(health.treb));
    } else {
        // With the delay inactive there are no fill levels, drain rate or primed state to report,
        // so the line leaves them out.
        logInfo(kAudioTag,
                "tap=%.3f starve=%d%% passthrough push=%.0f/s drop=%.0f/s bass=%.2f mid=%.2f "
                "treb=%.2f",
                static_cast<double>(health.tapPeak), health.starvePercent,
                static_cast<double>(counters.pushed) / seconds,
                static_cast<double>(counters.dropped) / seconds, static_cast<double>(health.bass),
                static_cast<double>(health.mid), static_cast<double>(health.treb));
    }
    // Reset to zero and not reduced by the interval, because the overshoot has already been
    // counted in this report's rates.
    audioReportSeconds = 0.0f;
}

}  // namespace visualizer
