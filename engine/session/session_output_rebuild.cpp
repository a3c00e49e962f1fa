#include <chrono>
#include <future>
#include <thread>

#include "engine/audio/output/output_session_rules.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/session/session_context.h"
#include "engine/session/session_output.h"

// The rebuild of the whole output under a fade: a new back end, or the back end moved to
// another device.

namespace player {

namespace {
constexpr const char* kTag = "Session";
constexpr uint32_t kRebuildFadeMs = 50;
// The fade has been heard on the device by then.
constexpr uint32_t kRebuildFadeWaitMs = 60;
// A caller waits as long as for any other step it hands to the loop.
constexpr auto kRebuildWait = std::chrono::seconds(60);
}  // namespace

// The answer of one rebuild, given once: a rebuild dropped on its way (the session gone,
// the loop stopped) answers false as its last holder lets it go.
class SessionOutput::RebuildResult {
public:
    ~RebuildResult() { give(false); }
    std::future<bool> future() { return promise_.get_future(); }
    void give(bool ok) {
        if (!given_.exchange(true)) promise_.set_value(ok);
    }

private:
    std::promise<bool> promise_;
    std::atomic<bool> given_{false};
};

bool SessionOutput::rebuild(const Rebuild& request) {
    RebuildRun run;
    run.request = request;
    run.result = std::make_shared<RebuildResult>();
    std::future<bool> answer = run.result->future();
    if (context_.onLoopThread()) {
        // A caller on the loop (the companion's settings) answers its peer once the swap is
        // done: the fade is waited for right here.
        run.waitHere = true;
        queueRebuild(std::move(run));
        // Behind a rebuild still fading out: the steps finish after this call.
        if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
        return answer.get();
    }
    context_.postToLoop([this, run = std::move(run)]() mutable { queueRebuild(std::move(run)); });
    if (answer.wait_for(kRebuildWait) != std::future_status::ready) {
        logError(kTag, "Output rebuild did not finish");
        return false;
    }
    return answer.get();
}

void SessionOutput::queueRebuild(RebuildRun run) {
    if (rebuildRunning_) {
        rebuilds_.push_back(std::move(run));
        return;
    }
    beginRebuild(std::move(run));
}

void SessionOutput::beginRebuild(RebuildRun run) {
    if (run.request.swap != Swap::kBackend && !chain_.backend()) {
        run.result->give(true);  // the next creation opens the pinned device
        return;
    }
    rebuildRunning_ = true;
    run.controller = hooks_.controller();
    run.mixer = chain_.mixer();
    const auto& c = run.controller;
    run.playing = c && c->isPlaying();
    run.active = c && (c->isPlaying() || c->isPaused());
    run.positionMs = c ? c->getPositionMs() : 0;
    run.haveQueue = hooks_.hasQueue();
    auto finish = [this](RebuildRun& r) {
        swapUnderFade(r);
        rebuildRunning_ = false;
        if (rebuilds_.empty()) return;
        RebuildRun next = std::move(rebuilds_.front());
        rebuilds_.pop_front();
        next.waitHere = false;  // a caller on the loop has had its answer by now
        beginRebuild(std::move(next));
    };
    if (!run.mixer || !run.active) {
        finish(run);
        return;
    }
    run.mixer->pause(kRebuildFadeMs);
    EventLoop* loop = context_.loop();
    if (run.waitHere || !loop || !loop->isRunning()) {
        // The caller on the loop waits for the swap, or no loop runs for a timer.
        std::this_thread::sleep_for(std::chrono::milliseconds(kRebuildFadeWaitMs));
        finish(run);
        return;
    }
    SessionContext::Alive alive = context_.alive();
    auto held = std::make_shared<RebuildRun>(std::move(run));
    loop->setTimeout(
        [alive, held, finish] {
            if (alive->load()) finish(*held);
        },
        kRebuildFadeWaitMs);
}

void SessionOutput::swapUnderFade(RebuildRun& run) {
    if (run.request.swap != Swap::kBackend && !chain_.backend()) {
        // The back end went while the fade played out: the next creation opens the pinned
        // device.
        if (run.mixer && run.active) run.mixer->resume(kRebuildFadeMs);
        run.result->give(true);
        return;
    }
    bool ok = false;
    switch (run.request.swap) {
        case Swap::kBackend:
            ok = swapBackend(run);
            break;
        case Swap::kDeviceAtFormat:
            ok = swapDeviceAtFormat(run);
            break;
        case Swap::kDevice:
            ok = swapDevice(run);
            break;
    }
    run.result->give(ok);
}

void SessionOutput::stopForSwap(RebuildRun& run) {
    chain_.detachMixer();
    if (run.controller && run.active) {
        // The old controller's stop must not read as the end of playback: the session would
        // let go of the queue that plays on.
        rebuildInProgress_ = true;
        run.controller->transport().stopForRebuild();
    }
    if (run.mixer) run.mixer->stop();
}

bool SessionOutput::swapBackend(RebuildRun& run) {
    stopForSwap(run);
    std::unique_ptr<platform::AudioOutputBackend> old = chain_.takeBackend();
    if (old) old->stop();
    old.reset();

    const uint32_t rate = run.mixer ? run.mixer->getFormat().sampleRate : fixedSampleRate_.load();
    const uint8_t ch = run.mixer ? run.mixer->getFormat().channels : channels_.load();
    // Started only once the new real-time mixer is connected to it.
    if (!createBackend(rate, ch, false, true)) {
        // The old chain is stopped for good: a fresh one takes the session's reports again,
        // and playback waits in the open retry until the device is back (the failure was
        // reported once, above).
        rebuildInProgress_ = false;
        hooks_.buildController(rate, ch);
        run.controller.reset();
        run.mixer.reset();
        dressRealtimeMixer();
        if (run.playing && run.haveQueue) {
            markUnavailable();
            hooks_.replay(run.positionMs, false);
        }
        return false;
    }
    platform::AudioOutputBackend* backend = chain_.backend();
    const uint32_t grantedRate = backend->getConfig().sampleRate;
    const uint8_t grantedCh = backend->getConfig().channels;
    if (grantedRate != rate || grantedCh != ch)
        logInfo(kTag, "Device capped: requested %d Hz / %u ch, got %d Hz / %u ch",
                static_cast<int>(rate), static_cast<unsigned>(ch), static_cast<int>(grantedRate),
                static_cast<unsigned>(grantedCh));
    hooks_.buildController(grantedRate, grantedCh);
    playOnRebuilt(run, *backend);
    rebuildInProgress_ = false;
    return true;
}

bool SessionOutput::swapDeviceAtFormat(RebuildRun& run) {
    // An exact device format: the chain is built anew around it.
    platform::AudioOutputBackend* backend = chain_.backend();
    if (const std::string old = backend->getDeviceUID(); !old.empty()) rateCache_.invalidate(old);
    chain_.detachMixer();
    if (!backend->setOutputDevice(run.request.device, &run.request.format)) {
        // The back end stayed on the device it had; the playback ends there, and the
        // session's stop handling lets the queue go.
        if (run.controller && run.active) run.controller->transport().stop();
        if (run.mixer) run.mixer->stop();
        return false;
    }
    stopForSwap(run);
    backend->setRequestedDevice(run.request.device);  // what a later recovery reopens
    backend->stop();  // the new real-time mixer is connected while the device is halted
    hooks_.buildController(run.request.format.sampleRate, backend->getConfig().channels);
    playOnRebuilt(run, *backend);
    rebuildInProgress_ = false;
    return true;
}

bool SessionOutput::swapDevice(RebuildRun& run) {
    platform::AudioOutputBackend* backend = chain_.backend();
    const bool faded = run.mixer && run.active;
    if (const std::string old = backend->getDeviceUID(); !old.empty()) rateCache_.invalidate(old);
    if (!backend->setOutputDevice(run.request.device, nullptr)) {
        if (faded) run.mixer->resume(kRebuildFadeMs);
        return false;
    }
    backend->setRequestedDevice(run.request.device);
    applyDacSettling();
    if (run.mixer) {
        const auto& bc = backend->getConfig();
        const AudioFormat f = run.mixer->getFormat();
        if (bc.sampleRate != f.sampleRate || bc.channels != f.channels)
            followBackendFormat(bc.sampleRate, bc.channels);
    }
    if (faded) run.mixer->resume(kRebuildFadeMs);
    return true;
}

void SessionOutput::playOnRebuilt(RebuildRun& run, platform::AudioOutputBackend& backend) {
    const bool newBackend = run.request.swap == Swap::kBackend;
    // The old controller goes now, before anything it queued can run.
    run.controller.reset();
    run.mixer.reset();
    dressRealtimeMixer();
    if (!newBackend) applyDacSettling();
    std::shared_ptr<Mixer> fresh = chain_.mixer();
    if (fresh) fresh->pause(0);
    if (!backend.start()) {
        logError(kTag, "Failed to start audio backend");
        if (newBackend) context_.reportError(kErrorBackendStart);
    }
    if (run.playing && run.haveQueue && !hooks_.replay(run.positionMs, true) && newBackend)
        logError(kTag, "Failed to resume playback after audio backend rebuild");
    if (fresh) fresh->resume(kRebuildFadeMs);
}

}  // namespace player
