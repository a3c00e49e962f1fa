/*
 * Measures output delay by playing chirps, and keeps the visualizer informed of the device's
 * latency. startCalibration mutes the program, saves what it changes in a Calibration and adds the
 * chirps to the real-time mixer; pollCalibration waits for them, and finishCalibration puts the
 * saved state back and replies in JSON. Separately, notifyVizAudioDelay publishes a delay and arms
 * a watch that calls it again when the latency has moved far enough. The timers belong to the
 * engine loop and check that the session is alive before touching it.
 */
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/audio/mixer/chirp_stream.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/session/brisken_session.h"

namespace player {

namespace {
constexpr const char* kCalTag = "Calibration";
constexpr const char* kVizTag = "VizAudio";
constexpr const char* kNoOutputReply = "{\"error\":\"no audio output\"}";
constexpr int kChirpLeadInMs = 200;
constexpr float kChirpAmplitude = 0.1f;
constexpr auto kCalibrationPollStep = std::chrono::milliseconds(100);
constexpr int kCalibrationSlackMs = 1900;
constexpr uint64_t kVizWatchMs = 2000;
constexpr float kVizRepublishMs = 50.0f;

// The latency is written with six decimals, 12.5 as 12.500000; with no stamps the array is simply
// empty.
std::string calibrationReply(float latencyMs, uint32_t sampleRate,
                             const std::vector<ChirpStream<double>::ChirpTimestamp>& stamps) {
    char number[64];
    std::snprintf(number, sizeof number, "%f", static_cast<double>(latencyMs));
    std::string out = "{\"reportedLatencyMs\":";
    out += number;
    out += ",\"sampleRate\":" + std::to_string(sampleRate) + ",\"chirpTimestamps\":[";
    for (size_t i = 0; i < stamps.size(); ++i) {
        if (i) out += ",";
        out += "{\"index\":" + std::to_string(stamps[i].index) +
               ",\"samplePosition\":" + std::to_string(stamps[i].samplePosition) +
               ",\"wallTimeUs\":" + std::to_string(stamps[i].wallTimeUs) + "}";
    }
    out += "]}";
    return out;
}
}  // namespace

// One calibration run: made on the loop, waited for by its worker, finished on the loop.
struct BriskenSession::Calibration {
    std::shared_ptr<ChirpStream<double>> chirp;
    std::function<void(std::string)> done;
    float latencyMs = 0.0f;
    int count = 0;
    int intervalMs = 0;
    bool wasPaused = false;
    float savedGain = 1.0f;
    bool savedMute = false;
    // Counted in poll steps, not read from a clock, so a late timer makes the real wait longer
    // than this number.
    int waitedMs = 0;
    uint64_t timerId = 0;
};

void BriskenSession::startCalibration(int count, int intervalMs,
                                      std::function<void(std::string)> done) {
    // Off the loop the call hands itself over and returns at once, so `done` runs later and on the
    // loop thread.
    if (!onLoopThread()) {
        runOnLoop([this, count, intervalMs, done = std::move(done)]() mutable {
            startCalibration(count, intervalMs, std::move(done));
        });
        return;
    }
    auto reply = [&done](const std::string& text) {
        if (done) done(text);
    };
    // Tested before the device is acquired, so a session without a chain does not open one. The
    // pointers are read after that step, since a back end created there would make earlier ones
    // stale.
    if (!realtimeMixer()) {
        reply(kNoOutputReply);
        return;
    }
    ensureAudioAcquired();
    platform::AudioOutputBackend* backend = backendPtr();
    RealtimeMixer<double>* rt = realtimeMixer();
    if (!backend || !rt) {
        reply(kNoOutputReply);
        return;
    }
    cancelIdleTimer();
    auto run = std::make_shared<Calibration>();
    if (auto mixer = mixerStream()) {
        // Program audio is neither heard nor sent while the chirps play.
        run->savedMute = mixer->localOutputMuted.load();
        mixer->localOutputMuted = true;
        mixer->tapsSuspended = true;
        // Drops program audio already queued in the device, which would otherwise still be heard
        // under the first chirps.
        if (platform::AudioOutputBackend* attached = mixer->outputBackend.load()) attached->flush();
    }
    rt->setCalibrating(true);
    const auto& bc = backend->getConfig();
    ChirpStream<double>::Config cc;
    cc.chirpCount = count;
    cc.intervalMs = intervalMs;
    cc.leadInMs = kChirpLeadInMs;
    cc.sampleRate = static_cast<int>(bc.sampleRate);
    cc.channels = bc.channels;
    cc.amplitude = kChirpAmplitude;
    run->chirp = std::make_shared<ChirpStream<double>>(cc);
    run->savedGain = rt->masterGain();
    // Unity gain keeps the chirp level independent of the user's volume.
    rt->setMasterGain(1.0f);
    rt->addInput(run->chirp);
    run->latencyMs = backend->getLatencyMs();
    auto c = controller();
    // A device that was not running counts as paused, so it is paused again after the run instead
    // of being left playing silence.
    run->wasPaused = backend->isRunning() ? (c && c->isPaused()) : true;
    backend->resume();
    logInfo(kCalTag, "Started: %d chirps, %dms interval, %dHz %dch, latency=%.1fms, wasPaused=%s",
            count, intervalMs, cc.sampleRate, cc.channels, static_cast<double>(run->latencyMs),
            run->wasPaused ? "true" : "false");
    run->done = std::move(done);
    run->count = count;
    run->intervalMs = intervalMs;

    pollCalibration(run);
}

// Engine loop: the run is checked every 100 ms until the chirps are through or the time is
// up; the timer is cancelled with the session.
void BriskenSession::pollCalibration(const std::shared_ptr<Calibration>& run) {
    // The longest wait: 5 chirps at 500 ms give 5 * 500 + 1900 = 4400 ms, which is 44 polls. It
    // ends a run whose chirps are never pulled by the device.
    const int limitMs = run->count * run->intervalMs + kCalibrationSlackMs;
    if (run->chirp->isFinished() || run->waitedMs >= limitMs) {
        calibrationRuns_.erase(std::remove(calibrationRuns_.begin(), calibrationRuns_.end(), run),
                               calibrationRuns_.end());
        finishCalibration(run);
        return;
    }
    if (!config_.loop || !config_.loop->isRunning()) {
        // Without a running loop no timer would fire, so the calling thread sleeps through the
        // steps and is blocked until the run ends.
        std::this_thread::sleep_for(kCalibrationPollStep);
        run->waitedMs += static_cast<int>(kCalibrationPollStep.count());
        pollCalibration(run);
        return;
    }
    // A run is listed once however often it is re-armed, so that cancelCalibrations can find its
    // timer.
    if (std::find(calibrationRuns_.begin(), calibrationRuns_.end(), run) == calibrationRuns_.end())
        calibrationRuns_.push_back(run);
    Alive alive = context_.alive();
    run->timerId = config_.loop->setTimeout(
        [this, alive, run] {
            if (!alive->load()) return;
            // The timer has fired and its id is spent; zero keeps a cancel from clearing it.
            run->timerId = 0;
            run->waitedMs += static_cast<int>(kCalibrationPollStep.count());
            pollCalibration(run);
        },
        static_cast<uint32_t>(kCalibrationPollStep.count()));
}

void BriskenSession::finishCalibration(const std::shared_ptr<Calibration>& run) {
    // The real-time mixer is looked up afresh because it may have been replaced during the run.
    // The chirps are removed before the gain returns, so none sounds at the user's volume.
    output_.chain().withRealtime([&run](OutputChain::Realtime* rt) {
        if (!rt) return;
        rt->removeInput(run->chirp);
        rt->setMasterGain(run->savedGain);
        rt->setCalibrating(false);
    });
    if (auto mixer = mixerStream()) {
        // Flushed while the mixer is still muted, so queued chirp audio is gone before the program
        // and the taps come back.
        if (platform::AudioOutputBackend* attached = mixer->outputBackend.load()) attached->flush();
        mixer->tapsSuspended = false;
        mixer->localOutputMuted = run->savedMute;
    }
    const auto stamps = run->chirp->timestamps();
    const std::string reply = calibrationReply(
        run->latencyMs, static_cast<uint32_t>(run->chirp->getFormat().sampleRate), stamps);
    logInfo(kCalTag, "Complete: %zu chirps logged, latency=%.1fms", stamps.size(),
            static_cast<double>(run->latencyMs));
    if (run->wasPaused) {
        if (platform::AudioOutputBackend* backend = backendPtr()) {
            backend->pause();
            logInfo(kCalTag, "Re-paused audio backend");
            armIdleTimer();
        }
    }
    // Called last, so the callback finds the output already restored and may start another run.
    if (run->done) run->done(reply);
}

// Drops the pending runs without finishing them: `done` is not called, and the saved gain and mute
// are not put back.
void BriskenSession::cancelCalibrations() {
    for (const auto& run : calibrationRuns_)
        if (run->timerId && config_.loop) config_.loop->clearTimer(run->timerId);
    calibrationRuns_.clear();
}

void BriskenSession::setExcessSpeakerLatencyMs(int ms) {
    excessSpeakerLatencyMs_ = ms;
    logInfo(kCalTag, "Excess speaker latency set to %dms", ms);
}

void BriskenSession::notifyVizAudioDelay(uint32_t sampleRate, float delayMs) {
    // Used for the log only: 50 ms at 48000 Hz is 2400 frames.
    const int frames = static_cast<int>(static_cast<float>(sampleRate) * delayMs / 1000.0f);
    logInfo(kVizTag, "delay: %.1f ms @ %u Hz (%d frames)%s", static_cast<double>(delayMs),
            sampleRate, frames, delayMs <= 0.0f ? "  <<< NO COMPENSATION" : "");
    lastVizDelayMs_ = delayMs;
    armVizDelayWatch();
    {
        // Stored before the callback, so getVizAudioDelay already returns the new value there, and
        // unlocked first, so that calling it does not deadlock.
        std::lock_guard<std::mutex> lock(vizDelayMutex_);
        vizDelay_ = {sampleRate, delayMs, true};
    }
    if (vizAudioDelayCallback_) vizAudioDelayCallback_(sampleRate, delayMs);
}

BriskenSession::VizAudioDelay BriskenSession::getVizAudioDelay() const {
    std::lock_guard<std::mutex> lock(vizDelayMutex_);
    return vizDelay_;
}

void BriskenSession::armVizDelayWatch() {
    if (!config_.loop) return;
    Alive alive = context_.alive();
    // Posted because the watch's timer id is not atomic and is handled on the loop, while a
    // notification may come from elsewhere.
    config_.loop->post([this, alive] {
        if (alive->load()) vizWatchStart();
    });
}

// Engine loop.
void BriskenSession::vizWatchStart() {
    if (vizDelayWatchTimerId_ != 0) return;
    Alive alive = context_.alive();
    vizDelayWatchTimerId_ = config_.loop->setTimeout(
        [this, alive] {
            if (!alive->load()) return;
            vizDelayWatchTimerId_ = 0;
            auto mixer = mixerStream();
            if (hasOutputBackend() && mixer) {
                const float now = getAudioLatencyMs();
                const float last = lastVizDelayMs_.load();
                // Compared with the last published value, so slow drift adds up: after 80 ms, 120
                // is left alone and 140 is republished. A latency of zero is ignored.
                if (now > 0.0f && std::fabs(now - last) > kVizRepublishMs) {
                    logInfo(kVizTag, "delay changed %.1f → %.1f ms, republishing",
                            static_cast<double>(last), static_cast<double>(now));
                    notifyVizAudioDelay(mixer->getFormat().sampleRate, now);
                    // No re-arm is needed here, since notifyVizAudioDelay arms the watch itself.
                    return;
                }
            }
            vizWatchStart();
        },
        kVizWatchMs);
}

void BriskenSession::cancelVizDelayWatch() {
    const uint64_t id = std::exchange(vizDelayWatchTimerId_, 0);
    if (id && config_.loop) config_.loop->clearTimer(id);
}

}  // namespace player
