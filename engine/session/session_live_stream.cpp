/*
 * Runs the session's live audio: it receives an ovra stream into the realtime mixer, taps the
 * local mix for sending, and keeps the device awake while either needs it. Starting, stopping and
 * rerouting run on the engine loop, while receiver reports are posted there and checked against a
 * generation counter. The receiver pointer is shared with other threads under liveMutex_, so
 * readers take a copy and work on that. Routing choices such as the tap consumer and the local
 * mute are remembered, because a chain rebuild brings new mixers that must be told again.
 */
#include <algorithm>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/network_monitor.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_live_rules.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace {
constexpr const char* kLiveTag = "Session";

// Picks the network events after which another bind is worth trying; other kinds leave the retry
// waiting.
bool networkCameUp(uint8_t kind) {
    return kind == platform::InterfaceAdded || kind == platform::InterfaceUp ||
           kind == platform::Changed;
}
}  // namespace

namespace live_rules = session_live_rules;

// ---- Receiving ----

bool BriskenSession::startOvra(int port, int bufferMs, const std::string& multicastGroup) {
    // Stays false on each early return inside the task, so the caller gets true only after a
    // successful bind. The task may capture by reference because onLoopSync waits for it.
    bool ok = false;
    if (!onLoopSync([&] {
            ovraBufferMs_ = bufferMs;
            multicastGroup_ = multicastGroup;
            auto mixer = mixerStream();
            if (!realtimeMixer() || !mixer) {
                logError(kLiveTag, "Cannot start ovra: audio not initialized");
                return;
            }
            // Also cancels a pending retry, so an explicit start replaces both the old receiver
            // and an older plan to bind. It comes after the mixer check: a start without audio
            // leaves a running receiver alone.
            stopOvraOnLoop();
            const AudioFormat format = mixer->getFormat();
            logInfo(kLiveTag, "Starting ovra: port=%d buffer=%dms output_rate=%u", port, bufferMs,
                    format.sampleRate);
            auto receiver = std::make_shared<OvraReceiver>();
            OvraReceiver::Config rc;
            rc.port = port;
            rc.multicastGroup = multicastGroup;
            rc.bufferMs = bufferMs;
            // The receiver is told the mixer's own rate and channel count, since its stream
            // becomes an input of that mix.
            rc.outputRate = static_cast<int32_t>(format.sampleRate);
            rc.outputChannels = format.channels;
            rc.converterQuality = 1;
            receiver->prepare(rc);
            liveStreamActive_ = false;
            // The receiver reports from its receive thread and from whoever reads its
            // statistics, possibly after this session has gone: the reports only touch the
            // shared token and the loop, and are dropped for a receiver since replaced.
            const uint64_t generation = ovraGeneration_.fetch_add(1) + 1;
            Alive alive = context_.alive();
            EventLoop* loop = config_.loop;
            // Checks twice, because the session can go or the receiver be replaced while the task
            // waits in the loop. If the counter has moved on to 7, a queued report carrying 6 does
            // nothing. Without a loop the work runs at once on the reporting thread.
            auto report = [this, alive, loop, generation](std::function<void()> work) {
                if (!alive->load()) return;
                auto guarded = [this, alive, generation, work = std::move(work)] {
                    if (alive->load() && ovraGeneration_.load() == generation) work();
                };
                if (loop)
                    loop->post(std::move(guarded));
                else
                    guarded();
            };
            receiver->onStateChanged = [this, report](OvraReceiver::State state) {
                const bool active = live_rules::ovraStateNeedsSound(static_cast<uint8_t>(state));
                report([this, active] {
                    // The exchange yields the previous value, which lets onOvraActivity tell a
                    // fresh start from a move between two active states.
                    const bool was = liveStreamActive_.exchange(active);
                    onOvraActivity(active, was);
                });
            };
            receiver->onStreamResumed = [this, report] { report([this] { reactivateAudio(); }); };
            // The input joins the mix before the bind, so a failed bind has to take it out again
            // below.
            chain_.withRealtime(
                [&receiver](OutputChain::Realtime* rt) { rt->addInput(receiver->stream()); });
            {
                std::lock_guard<std::mutex> lock(liveMutex_);
                ovraReceiver_ = receiver;
            }
            // Set before the bind, so the receiver knows the device's queue from its first packet;
            // -1 means the depth is unknown.
            receiver->setDeviceQueueFrames(queuedDeviceFrames());
            if (receiver->bind()) {
                const size_t inputs = chain_.withRealtime(
                    [](OutputChain::Realtime* rt) { return rt ? rt->inputCount() : size_t{0}; });
                logInfo(kLiveTag, "Ovra stream added to rtMixer (%d inputs)",
                        static_cast<int>(inputs));
                ovraRunning_ = true;
                ok = true;
                return;
            }
            logError(kLiveTag, "Failed to bind ovra on port %d", port);
            // Undoes the start in order: the stream leaves the mix, readers lose the pointer, the
            // counter drops reports still queued, and only then is the last local reference
            // released and a retry planned.
            removeLiveInput(*receiver);
            {
                std::lock_guard<std::mutex> lock(liveMutex_);
                ovraReceiver_.reset();
            }
            ovraGeneration_.fetch_add(1);
            receiver.reset();
            subscribeOvraRetry(port, bufferMs, multicastGroup);
        }))
        return false;
    return ok;
}

// Holds at most one subscription, with 0 meaning none. Without a network monitor a failed bind is
// not retried. The port, buffer and group are copied into the callback, so the retry repeats the
// request as it was made.
void BriskenSession::subscribeOvraRetry(int port, int bufferMs, const std::string& group) {
    platform::NetworkMonitor* monitor = engine_ ? engine_->networkMonitor() : nullptr;
    if (!monitor || ovraRetrySubscription_ != 0) return;
    Alive alive = context_.alive();
    ovraRetrySubscription_ =
        monitor->subscribe([this, alive, port, bufferMs, group](const auto& event) {
            // The shared token is tested before any member is touched, since the event may come
            // after the session has gone.
            if (!alive->load() || !networkCameUp(event.kind)) return;
            logInfo(kLiveTag, "Network came up — retrying ovra bind");
            cancelOvraRetry();
            startOvra(port, bufferMs, group);
        });
}

// Can be called at any time: an id of 0 returns at once, and clearing the id lets a later failure
// subscribe again.
void BriskenSession::cancelOvraRetry() {
    if (ovraRetrySubscription_ == 0) return;
    if (platform::NetworkMonitor* m = engine_ ? engine_->networkMonitor() : nullptr)
        m->unsubscribe(ovraRetrySubscription_);
    ovraRetrySubscription_ = 0;
}

void BriskenSession::stopOvra() {
    onLoopSync([this] { stopOvraOnLoop(); });
}

// Must run on the loop. It does nothing beyond cancelling the retry when no receiver exists, so
// startOvra can call it unconditionally.
void BriskenSession::stopOvraOnLoop() {
    cancelOvraRetry();
    std::shared_ptr<OvraReceiver> receiver;
    {
        // Moving the pointer out makes ovraReceiver() return null from here on, while a caller
        // that already holds a copy keeps the object alive.
        std::lock_guard<std::mutex> lock(liveMutex_);
        receiver = std::move(ovraReceiver_);
    }
    if (!receiver) return;
    logInfo(kLiveTag, "Stopping ovra receiver");
    // Reports already queued are now dropped, including a final change to an inactive state. That
    // is why the active flag is cleared and the idle timer armed by hand at the end.
    ovraGeneration_.fetch_add(1);
    ovraRunning_ = false;
    // Out of the mix first: the stream frees its ring only once the render side has left.
    removeLiveInput(*receiver);
    receiver->stop();
    receiver.reset();
    liveStreamActive_ = false;
    armIdleIfIdle();
}

bool BriskenSession::isOvraRunning() const { return ovraRunning_.load(); }

// A receiver's stream frees its ring only once the render side has left it.
void BriskenSession::removeLiveInput(OvraReceiver& receiver) {
    chain_.withRealtime([&receiver](OutputChain::Realtime* rt) {
        if (!rt) return;
        rt->removeInput(receiver.stream());
        rt->releaseRetiredInputs();
    });
}

// Hands out a shared copy, so the receiver stays valid for the caller after the lock is released,
// even if the loop stops it meanwhile.
std::shared_ptr<OvraReceiver> BriskenSession::ovraReceiver() const {
    std::lock_guard<std::mutex> lock(liveMutex_);
    return ovraReceiver_;
}

void BriskenSession::updateOvraBufferMs(int ms) {
    onLoopSync([this, ms] {
        // Clamping precedes the comparison, so asking for 5000 twice sets 2000 once and then
        // changes nothing. The value is kept even when no receiver runs.
        const int value = live_rules::clampOvraBufferMs(ms);
        const int old = ovraBufferMs_.load();
        if (value == old) return;
        logInfo(kLiveTag, "ovra buffer: %d → %d ms (live)", old, value);
        ovraBufferMs_ = value;
        if (auto receiver = ovraReceiver(); receiver && ovraRunning_.load())
            receiver->setTargetDelayMs(value);
    });
}

// Becoming active wakes the audio, and staying active does nothing. Each inactive report tries to
// arm the idle timer, even when the stream was already inactive.
void BriskenSession::onOvraActivity(bool active, bool wasActive) {
    if (active && !wasActive)
        reactivateAudio();
    else if (!active)
        armIdleIfIdle();
}

// Asks the receiver for its state directly, since liveStreamActive_ follows only once the posted
// report has run on the loop.
bool BriskenSession::liveStreamNeedsSound() const {
    auto receiver = ovraReceiver();
    return receiver && live_rules::ovraStateNeedsSound(static_cast<uint8_t>(receiver->state()));
}

void BriskenSession::armIdleIfIdle() {
    if (isEffectivelyIdle()) armIdleTimer();
}

// Returns -1 when there is no backend or it cannot measure its queue, which keeps "unknown" apart
// from 0, an empty queue.
int BriskenSession::queuedDeviceFrames() const {
    return chain_.withOutput([](OutputChain::Realtime*, OutputChain::Backend* backend) {
        if (!backend) return -1;
        const auto depth = backend->queuedDeviceFrames();
        if (depth.source == platform::AudioOutputBackend::QueueDepth::kNone) return -1;
        return static_cast<int>(depth.frames);
    });
}

void BriskenSession::publishOvraDeviceQueue() {
    runOnLoop([this] {
        const int frames = queuedDeviceFrames();
        if (auto receiver = ovraReceiver()) receiver->setDeviceQueueFrames(frames);
    });
}

void BriskenSession::appendOvraSourceStages(std::vector<AudioStage>& stages) const {
    // The copy held here keeps the receiver alive through both queries, even if it is stopped
    // meanwhile. Without a receiver the caller's stages stay as they are.
    auto receiver = ovraReceiver();
    if (!receiver) return;
    const auto stats = receiver->getStats();
    for (auto& stage :
         live_rules::ovraSourceStages(stats.state, receiver->getStreamFormat(), stats.lockedSource))
        stages.push_back(std::move(stage));
}

// ---- Sending and routing ----

void BriskenSession::setOvraSendMirror(const std::string& host, int port) {
    mesh_.setSendMirror(host, port);
}

// Clears the realtime mixer's tap as well as those of the mixer stream, and resets the fade flag
// that installNetworkTap sets, so that an install begins from a known state.
void BriskenSession::clearAllTaps() {
    chain_.withRealtime([](OutputChain::Realtime* rt) {
        if (rt) rt->setNetworkTap({});
    });
    if (auto mixer = mixerStream()) {
        mixer->networkTap = nullptr;
        mixer->positionedTap = nullptr;
        mixer->fadePausesWhereMixed = false;
    }
}

// The tap runs where the mixer mixes, ahead of the device by what the mixer and the device
// hold: the live sender has the frames before the listener here hears them, and knows when
// that is, so that remote speakers play each frame with this one. The local output plays on
// untouched whatever is sent, to whom, or not at all. Loop thread; the taps are clear on
// entry.
void BriskenSession::installNetworkTap() {
    auto mixer = mixerStream();
    if (!mixer || !networkTapConsumer_) return;
    // The tap is the mixer's own member: the mixer outlives every call of it.
    MixerStream<double>* clock = mixer.get();
    mixer->fadePausesWhereMixed = true;
    // The consumer is copied into the tap, so a later change of the member does not affect a call
    // under way. heardNs turns the frame position into the time at which that block is heard here,
    // which the consumer gets with the samples.
    mixer->positionedTap = [consumer = networkTapConsumer_, clock](
                               const float* samples, size_t count, FrameCursor at, uint64_t) {
        consumer(samples, count, clock->heardNs(at));
    };
}

void BriskenSession::setNetworkTap(SampleTap consumer) {
    onLoopSync([&] {
        // Stored first, because installNetworkTap reads the member, also after a later rebuild. An
        // empty consumer ends in cleared taps, since the install then returns early.
        networkTapConsumer_ = consumer;
        clearAllTaps();
        installNetworkTap();
    });
}

void BriskenSession::setLocalOutputMuted(bool muted) {
    onLoopSync([&] {
        if (remoteOnly_.load() == muted) return;
        // Remembered even without a mixer, so that reapplyLiveRouting can mute the next one.
        remoteOnly_ = muted;
        logInfo(kLiveTag, "Local output: %s", muted ? "muted (remote-only routing)" : "unmuted");
        if (auto mixer = mixerStream()) mixer->localOutputMuted = muted;
    });
}

void BriskenSession::setRemoteSendActive(bool active) {
    // The exchange drops repeated calls before anything is posted, so the loop sees only real
    // changes.
    if (remoteSendActive_.exchange(active) == active) return;
    runOnLoop([this, active] {
        if (active) {
            // The timer goes first, so that it cannot release the device just acquired for
            // sending.
            cancelIdleTimer();
            ensureAudioAcquired();
        } else {
            armIdleIfIdle();
        }
    });
}

// ---- Local volume while the speaker plays a live stream ----

void BriskenSession::setLoopbackLocalVolume(float volume) {
    // Without a realtime mixer nothing is stored or reported either, so the saved volume does not
    // run ahead of what is heard. With one, 0.5 sets the gain, is saved as 50 and is reported as
    // 50.
    if (!chain_.withRealtime([volume](OutputChain::Realtime* rt) {
            if (rt) rt->setMasterGain(live_rules::loopbackGain(volume));
            return rt != nullptr;
        }))
        return;
    const uint8_t step = live_rules::loopbackVolumeStep(volume);
    if (Preferences* p = engine_ ? engine_->preferences() : nullptr)
        p->set("audio.masterVolume", static_cast<unsigned char>(step));
    if (companion_) companion_->setReportedVolume(step);
}

// Loop thread, at the end of a chain rebuild: the new mixers know nothing of the live
// stream yet.
void BriskenSession::reapplyLiveRouting() {
    auto mixer = mixerStream();
    if (!mixer) return;
    const AudioFormat f = mixer->getFormat();
    // A mixer that reports no channels yet leaves the last known count in place.
    if (f.channels) mixerChannelsNow_ = f.channels;
    // The receiver survives the rebuild without a new bind: its stream joins the new mixer, then
    // it learns the new rate and queue depth.
    if (auto receiver = ovraReceiver()) {
        chain_.withRealtime([&receiver](OutputChain::Realtime* rt) {
            if (rt) rt->addInput(receiver->stream());
        });
        receiver->reconfigure(f.sampleRate);
        publishOvraDeviceQueue();
    }
    mixer->localOutputMuted = remoteOnly_.load();
    installNetworkTap();
}

// ---- Overlay feed ----

OverlayFeed::Sources BriskenSession::overlaySources() {
    // Each source is a closure that looks up its value when called, so the feed follows a replaced
    // receiver or a bridge started later.
    OverlayFeed::Sources sources;
    sources.receiver = [this] { return ovraReceiver(); };
    sources.serverUrlFor = [this](const std::string& id) { return getServerUrlFor(id); };
    sources.tokenFor = [this](const std::string& id) { return getAuthTokenFor(id); };
    sources.companionUrlFor = [this](const std::string& uuid) {
        // Filled by reference inside the bridge call, and left empty when no bridge runs.
        std::string url;
        withMeshBridge([&](QuorvaneBridge* bridge) {
            if (bridge) url = bridge->companionUrlForUuid(uuid);
        });
        return url;
    };
    sources.cache = [this] { return engine_ ? engine_->appStateCache() : nullptr; };
    return sources;
}

}  // namespace player
