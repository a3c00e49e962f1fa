/*
 * Measures and publishes how late the output is heard, in two activities that share the engine
 * loop. A calibration saves the mixer's state, plays chirps through the realtime mixer, is polled
 * by timers until it ends, and then restores that state and replies with JSON. The delay watch is
 * a one-shot timer that rearms itself and publishes the latency again when it has moved far enough
 * from the last published value. Each pending timer keeps its id, with 0 for none, so that it can
 * be cancelled, and its callback tests the session's alive flag first.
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
#include "engine/output_chain/output_chain.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/session/output_timing.h"
#include "engine/session/session_context.h"
#include "engine/session/session_output.h"

namespace player {

namespace {
constexpr const char* kCalTag = "Calibration";
constexpr const char* kVizTag = "VizAudio";
constexpr const char* kNoOutputReply = "{\"error\":\"no audio output\"}";
constexpr int kChirpLeadInMs = 200;
constexpr float kChirpAmplitude = 0.1f;
constexpr auto kCalibrationPollStep = std::chrono::milliseconds(100);
// Added to the nominal length of a run. It has to cover the 200 ms lead-in as well, which leaves
// 1700 ms for device latency and late timers.
constexpr int kCalibrationSlackMs = 1900;
constexpr uint64_t kVizWatchMs = 2000;
// Smaller differences from the published delay are ignored, so jitter in the reported latency does
// not keep calling the host.
constexpr float kVizRepublishMs = 50.0f;

// Builds the JSON by hand from numbers alone, so nothing needs escaping. A latency of 12.5 is
// written as 12.500000, and a run without stamps gives an empty array.
std::string calibrationReply(float latencyMs, uint32_t sampleRate,
                             const std::vector<ChirpStream<double>::ChirpTimestamp>& stamps) {
    // Large enough for any float: the longest has a sign, 39 digits, a point and six decimals, 47
    // characters before the terminator.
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

OutputTiming::OutputTiming(SessionContext& context, SessionOutput& output, ControllerFn controller)
    : context_(context), output_(output), controller_(std::move(controller)) {}

OutputTiming::~OutputTiming() = default;

// One calibration run: made on the loop, waited for by its worker, finished on the loop.
struct OutputTiming::Calibration {
    std::shared_ptr<ChirpStream<double>> chirp;
    std::function<void(std::string)> done;
    float latencyMs = 0.0f;
    int count = 0;
    int intervalMs = 0;
    bool wasPaused = false;
    float savedGain = 1.0f;
    bool savedMute = false;
    int waitedMs = 0;
    uint64_t timerId = 0;
};

void OutputTiming::startCalibration(int count, int intervalMs,
                                    std::function<void(std::string)> done) {
    // Called off the loop, it posts itself there and returns at once; the lambda is mutable so
    // that `done` can be moved on rather than copied.
    if (!context_.onLoopThread()) {
        context_.runOnLoop([this, count, intervalMs, done = std::move(done)]() mutable {
            startCalibration(count, intervalMs, std::move(done));
        });
        return;
    }
    // Refers to the local `done`, so it may be used only before `done` is moved into the run
    // below.
    auto reply = [&done](const std::string& text) {
        if (done) done(text);
    };
    // Tested before ensureAcquired(), so a session without a realtime mixer gets its error without
    // the device being acquired. Both pointers are then fetched and tested afresh after acquiring.
    if (!output_.realtimeMixer()) {
        reply(kNoOutputReply);
        return;
    }
    output_.ensureAcquired();
    platform::AudioOutputBackend* backend = output_.backend();
    RealtimeMixer<double>* rt = output_.realtimeMixer();
    if (!backend || !rt) {
        reply(kNoOutputReply);
        return;
    }
    // The run needs the device to stay up; finish() arms the timer again if it pauses the back
    // end.
    output_.cancelIdleTimer();
    auto run = std::make_shared<Calibration>();
    if (auto mixer = output_.mixer()) {
        // Program audio is neither heard nor sent while the chirps play.
        run->savedMute = mixer->localOutputMuted();
        mixer->setLocalOutputMuted(true);
        mixer->taps().setSuspended(true);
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
    // Saved before the gain is set to 1, so the chirps play at their own amplitude whatever the
    // volume is, and the volume can be restored.
    run->savedGain = rt->masterGain();
    rt->setMasterGain(1.0f);
    rt->addInput(run->chirp);
    run->latencyMs = backend->getLatencyMs();
    auto c = controller_();
    // Must be read before resume(), which changes the state it looks at. A back end that is not
    // running counts as paused, so finish() pauses it again; a running one without a controller
    // counts as playing.
    run->wasPaused = backend->isRunning() ? (c && c->isPaused()) : true;
    backend->resume();
    logInfo(kCalTag, "Started: %d chirps, %dms interval, %dHz %dch, latency=%.1fms, wasPaused=%s",
            count, intervalMs, cc.sampleRate, cc.channels, static_cast<double>(run->latencyMs),
            run->wasPaused ? "true" : "false");
    run->done = std::move(done);
    run->count = count;
    run->intervalMs = intervalMs;

    poll(run);
}

// Engine loop: the run is checked every 100 ms until the chirps are through or the time is
// up; the timer is cancelled with the session.
void OutputTiming::poll(const std::shared_ptr<Calibration>& run) {
    // Five chirps 500 ms apart give 2500 + 1900 = 4400 ms, or 44 steps of 100 ms. waitedMs adds up
    // the steps and is not read from a clock, so late timers stretch the real limit.
    const int limitMs = run->count * run->intervalMs + kCalibrationSlackMs;
    if (run->chirp->isFinished() || run->waitedMs >= limitMs) {
        // `run` must not refer to an element of runs_, because the erase would invalidate it
        // before finish() uses it; the callers pass their own pointer. A run that was never listed
        // is simply not found.
        runs_.erase(std::remove(runs_.begin(), runs_.end(), run), runs_.end());
        finish(run);
        return;
    }
    // Without a running loop no timer would fire, so the wait happens in place: the caller blocks
    // and each step is one recursive call, up to the same limit.
    if (!context_.loop() || !context_.loop()->isRunning()) {
        std::this_thread::sleep_for(kCalibrationPollStep);
        run->waitedMs += static_cast<int>(kCalibrationPollStep.count());
        poll(run);
        return;
    }
    // Listed once, however many steps follow, so that cancelCalibrations() can find the pending
    // timer.
    if (std::find(runs_.begin(), runs_.end(), run) == runs_.end()) runs_.push_back(run);
    SessionContext::Alive alive = context_.alive();
    run->timerId = context_.loop()->setTimeout(
        [this, alive, run] {
            if (!alive->load()) return;
            // This timer has fired, so its id must no longer be cleared by a cancel.
            run->timerId = 0;
            run->waitedMs += static_cast<int>(kCalibrationPollStep.count());
            poll(run);
        },
        static_cast<uint32_t>(kCalibrationPollStep.count()));
}

void OutputTiming::finish(const std::shared_ptr<Calibration>& run) {
    // The realtime mixer is asked for again rather than kept from the start, as it may be gone by
    // now; then there is nothing to restore on it.
    output_.chain().withRealtime([&run](OutputChain::Realtime* rt) {
        if (!rt) return;
        rt->removeInput(run->chirp);
        rt->setMasterGain(run->savedGain);
        rt->setCalibrating(false);
    });
    if (auto mixer = output_.mixer()) {
        // Flushed while still muted and with the taps suspended, so that what is buffered from the
        // run is dropped before program audio is let through again.
        if (platform::AudioOutputBackend* attached = mixer->outputBackend.load()) attached->flush();
        mixer->taps().setSuspended(false);
        mixer->setLocalOutputMuted(run->savedMute);
    }
    const auto stamps = run->chirp->timestamps();
    const std::string reply = calibrationReply(
        run->latencyMs, static_cast<uint32_t>(run->chirp->getFormat().sampleRate), stamps);
    logInfo(kCalTag, "Complete: %zu chirps logged, latency=%.1fms", stamps.size(),
            static_cast<double>(run->latencyMs));
    if (run->wasPaused) {
        if (platform::AudioOutputBackend* backend = output_.backend()) {
            backend->pause();
            logInfo(kCalTag, "Re-paused audio backend");
            output_.armIdleTimer();
        }
    }
    // Called last, when the mixer and the back end are already restored, so `done` may start
    // another run.
    if (run->done) run->done(reply);
}

void OutputTiming::cancelCalibrations() {
    for (const auto& run : runs_)
        if (run->timerId && context_.loop()) context_.loop()->clearTimer(run->timerId);
    runs_.clear();
}

void OutputTiming::setExcessSpeakerLatencyMs(int ms) {
    excessSpeakerLatencyMs_ = ms;
    logInfo(kCalTag, "Excess speaker latency set to %dms", ms);
}

void OutputTiming::notifyVizAudioDelay(uint32_t sampleRate, float delayMs) {
    // Used for the log only: 85 ms at 48000 Hz is 4080 frames.
    const int frames = static_cast<int>(static_cast<float>(sampleRate) * delayMs / 1000.0f);
    logInfo(kVizTag, "delay: %.1f ms @ %u Hz (%d frames)%s", static_cast<double>(delayMs),
            sampleRate, frames, delayMs <= 0.0f ? "  <<< NO COMPENSATION" : "");
    // Set before the watch is armed, so its next comparison is made against this delay.
    lastVizDelayMs_ = delayMs;
    armWatch();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delay_ = {sampleRate, delayMs, true};
    }
    // The delay is stored and the lock released by now, so the callback can call vizAudioDelay()
    // and get the new value without a deadlock.
    if (callback_) callback_(sampleRate, delayMs);
}

OutputTiming::VizAudioDelay OutputTiming::vizAudioDelay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delay_;
}

void OutputTiming::armWatch() {
    context_.postToLoop([this] { watchStart(); });
}

// Engine loop.
void OutputTiming::watchStart() {
    // One timer at most: repeated calls to armWatch() collapse into the one already pending.
    if (watchTimerId_ != 0) return;
    SessionContext::Alive alive = context_.alive();
    watchTimerId_ = context_.loop()->setTimeout(
        [this, alive] {
            if (!alive->load()) return;
            watchTimerId_ = 0;
            // A device that renders nothing (rested or released) keeps its delay: the watch
            // starts again with it (the session arms it whenever the device starts).
            if (platform::AudioOutputBackend* b = output_.backend(); b && !b->isRunning()) return;
            auto mixer = output_.mixer();
            if (output_.hasBackend() && mixer) {
                const float now = output_.latencyMs();
                const float last = lastVizDelayMs_.load();
                // Compared with the last published delay, not the last tick, so slow drift adds up
                // until it counts. From 40 ms, a latency of 85 (45 off) is left alone and 95 (55
                // off) is published; zero or less is ignored.
                if (now > 0.0f && std::fabs(now - last) > kVizRepublishMs) {
                    logInfo(kVizTag, "delay changed %.1f → %.1f ms, republishing",
                            static_cast<double>(last), static_cast<double>(now));
                    notifyVizAudioDelay(mixer->getFormat().sampleRate, now);
                    // Publishing has already armed the watch again through armWatch(), so the call
                    // below is not needed on this path.
                    return;
                }
            }
            watchStart();
        },
        kVizWatchMs);
}

void OutputTiming::cancelWatch() {
    const uint64_t id = std::exchange(watchTimerId_, 0);
    if (id && context_.loop()) context_.loop()->clearTimer(id);
}

}  // namespace player
