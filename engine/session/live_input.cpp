#include "engine/session/live_input.h"

#include <algorithm>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/network_monitor.h"
#include "engine/foundation/preferences.h"
#include "engine/output_chain/output_chain.h"
#include "engine/ovra/clock_book.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/session/session_context.h"
#include "engine/session/session_engine.h"
#include "engine/session/session_live_rules.h"

namespace player {

namespace {
constexpr const char* kLiveTag = "Session";

bool networkCameUp(uint8_t kind) {
    return kind == platform::InterfaceAdded || kind == platform::InterfaceUp ||
           kind == platform::Changed;
}
}  // namespace

namespace live_rules = session_live_rules;

LiveInput::LiveInput(SessionContext& context, SessionEngine* engine, OutputChain& chain,
                     uint8_t channels, Hooks hooks)
    : context_(context),
      engine_(engine),
      chain_(chain),
      hooks_(std::move(hooks)),
      clockBook_(std::make_shared<ovra::ClockBook>()),
      mixerChannels_(channels) {}

// ---- Receiving ----

bool LiveInput::start(int port, int bufferMs, const std::string& multicastGroup) {
    bool ok = false;
    if (!context_.onLoopSync([&] {
            bufferMs_ = bufferMs;
            multicastGroup_ = multicastGroup;
            auto mixer = chain_.mixer();
            if (!chain_.withRealtime([](OutputChain::Realtime* rt) { return rt != nullptr; }) ||
                !mixer) {
                logError(kLiveTag, "Cannot start ovra: audio not initialized");
                return;
            }
            stopOnLoop();
            const AudioFormat format = mixer->getFormat();
            logInfo(kLiveTag, "Starting ovra: port=%d buffer=%dms output_rate=%u", port, bufferMs,
                    format.sampleRate);
            auto receiver = std::make_shared<OvraReceiver>();
            OvraReceiver::Config rc;
            rc.port = port;
            rc.multicastGroup = multicastGroup;
            rc.bufferMs = bufferMs;
            rc.outputRate = static_cast<int32_t>(format.sampleRate);
            rc.outputChannels = format.channels;
            rc.converterQuality = 1;
            rc.clockBook = clockBook_;
            receiver->prepare(rc);
            streamActive_ = false;
            // The receiver reports from its receive thread and from whoever reads its
            // statistics, possibly after this session has gone: the reports only touch the
            // shared token and the loop, and are dropped for a receiver since replaced.
            const uint64_t generation = generation_.fetch_add(1) + 1;
            SessionContext::Alive alive = context_.alive();
            EventLoop* loop = context_.loop();
            auto report = [this, alive, loop, generation](std::function<void()> work) {
                if (!alive->load()) return;
                auto guarded = [this, alive, generation, work = std::move(work)] {
                    if (alive->load() && generation_.load() == generation) work();
                };
                if (loop)
                    loop->post(std::move(guarded));
                else
                    guarded();
            };
            receiver->onStateChanged = [this, report](OvraReceiver::State state) {
                const bool active = live_rules::ovraStateNeedsSound(static_cast<uint8_t>(state));
                report([this, active] {
                    const bool was = streamActive_.exchange(active);
                    onActivity(active, was);
                });
            };
            receiver->onStreamResumed = [this, report] {
                report([this] { hooks_.reactivateAudio(); });
            };
            // A stream lines up only against a device that takes frames: the device comes when
            // a sender's audio does, and may go once none comes.
            receiver->onArrivalChanged = [this, report](bool arriving) {
                report([this, arriving] {
                    if (arriving)
                        hooks_.reactivateAudio();
                    else
                        hooks_.releaseWhenIdle();
                });
            };
            chain_.withRealtime(
                [&receiver](OutputChain::Realtime* rt) { rt->addInput(receiver->stream()); });
            {
                std::lock_guard<std::mutex> lock(mutex_);
                receiver_ = receiver;
            }
            receiver->setDeviceQueueFrames(queuedDeviceFrames());
            if (receiver->bind()) {
                const size_t inputs = chain_.withRealtime(
                    [](OutputChain::Realtime* rt) { return rt ? rt->inputCount() : size_t{0}; });
                logInfo(kLiveTag, "Ovra stream added to rtMixer (%d inputs)",
                        static_cast<int>(inputs));
                running_ = true;
                ok = true;
                // A receiver nobody sends to holds no device; a device kept for it before goes
                // once nothing else needs it.
                hooks_.releaseWhenIdle();
                return;
            }
            logError(kLiveTag, "Failed to bind ovra on port %d", port);
            removeFromMix(*receiver);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                receiver_.reset();
            }
            generation_.fetch_add(1);
            receiver.reset();
            subscribeRetry(port, bufferMs, multicastGroup);
        }))
        return false;
    return ok;
}

void LiveInput::subscribeRetry(int port, int bufferMs, const std::string& group) {
    platform::NetworkMonitor* monitor = engine_ ? engine_->networkMonitor() : nullptr;
    if (!monitor || retrySubscription_ != 0) return;
    SessionContext::Alive alive = context_.alive();
    retrySubscription_ =
        monitor->subscribe([this, alive, port, bufferMs, group](const auto& event) {
            if (!alive->load() || !networkCameUp(event.kind)) return;
            logInfo(kLiveTag, "Network came up — retrying ovra bind");
            cancelRetry();
            start(port, bufferMs, group);
        });
}

void LiveInput::cancelRetry() {
    if (retrySubscription_ == 0) return;
    if (platform::NetworkMonitor* m = engine_ ? engine_->networkMonitor() : nullptr)
        m->unsubscribe(retrySubscription_);
    retrySubscription_ = 0;
}

void LiveInput::stop() {
    context_.onLoopSync([this] { stopOnLoop(); });
}

void LiveInput::stopOnLoop() {
    cancelRetry();
    std::shared_ptr<OvraReceiver> receiver;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        receiver = std::move(receiver_);
    }
    if (!receiver) return;
    logInfo(kLiveTag, "Stopping ovra receiver");
    generation_.fetch_add(1);
    running_ = false;
    // Out of the mix first: the stream frees its ring only once the render side has left.
    removeFromMix(*receiver);
    receiver->stop();
    receiver.reset();
    streamActive_ = false;
    hooks_.releaseWhenIdle();
}

// A receiver's stream frees its ring only once the render side has left it.
void LiveInput::removeFromMix(OvraReceiver& receiver) {
    chain_.withRealtime([&receiver](OutputChain::Realtime* rt) {
        if (!rt) return;
        rt->removeInput(receiver.stream());
        rt->releaseRetiredInputs();
    });
}

std::shared_ptr<OvraReceiver> LiveInput::receiver() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receiver_;
}

void LiveInput::updateBufferMs(int ms) {
    context_.onLoopSync([this, ms] {
        const int value = live_rules::clampOvraBufferMs(ms);
        const int old = bufferMs_.load();
        if (value == old) return;
        logInfo(kLiveTag, "ovra buffer: %d → %d ms (live)", old, value);
        bufferMs_ = value;
        if (auto r = receiver(); r && running_.load()) r->setTargetDelayMs(value);
    });
}

void LiveInput::onActivity(bool active, bool wasActive) {
    if (active != wasActive && hooks_.streamChanged) hooks_.streamChanged();
    if (active && !wasActive)
        hooks_.reactivateAudio();
    else if (!active)
        hooks_.releaseWhenIdle();
}

// A stream that arrives needs the device in every state (one still waiting to line up can
// only do so while the device takes frames); a receiver nobody sends to, or whose sender
// ended or paused its stream, needs none: the device comes back with the sender's audio.
bool LiveInput::needsSound() const {
    if (!running_.load()) return false;
    auto r = receiver();
    return r && r->isReceiving();
}

int LiveInput::queuedDeviceFrames() const {
    return chain_.withOutput([](OutputChain::Realtime*, OutputChain::Backend* backend) {
        if (!backend) return -1;
        const auto depth = backend->queuedDeviceFrames();
        if (depth.source == platform::AudioOutputBackend::QueueDepth::kNone) return -1;
        return static_cast<int>(depth.frames);
    });
}

void LiveInput::publishDeviceQueue() {
    context_.runOnLoop([this] {
        const int frames = queuedDeviceFrames();
        if (auto r = receiver()) r->setDeviceQueueFrames(frames);
    });
}

void LiveInput::appendSourceStages(std::vector<AudioStage>& stages) const {
    auto r = receiver();
    if (!r) return;
    const auto stats = r->getStats();
    for (auto& stage :
         live_rules::ovraSourceStages(stats.state, r->getStreamFormat(), stats.lockedSource))
        stages.push_back(std::move(stage));
}

// ---- Sending and routing ----

void LiveInput::clearTaps() {
    chain_.withRealtime([](OutputChain::Realtime* rt) {
        if (rt) rt->setNetworkTap({});
    });
    if (auto mixer = chain_.mixer()) {
        mixer->taps().setNetworkTap(nullptr);
        mixer->taps().setPositionedTap(nullptr);
        mixer->setFadePausesWhereMixed(false);
    }
}

// The tap runs where the mixer mixes, ahead of the device by what the mixer and the device
// hold: the live sender has the frames before the listener here hears them, and knows when
// that is, so that remote speakers play each frame with this one. The local output plays on
// untouched whatever is sent, to whom, or not at all. Loop thread; the taps are clear on
// entry.
void LiveInput::installTap() {
    auto mixer = chain_.mixer();
    if (!mixer || !tapConsumer_) return;
    // The tap is the mixer's own member: the mixer outlives every call of it.
    MixerStream<double>* clock = mixer.get();
    mixer->setFadePausesWhereMixed(true);
    mixer->taps().setPositionedTap([consumer = tapConsumer_, clock](
                                       const float* samples, size_t count, FrameCursor at,
                                       uint64_t) { consumer(samples, count, clock->heardNs(at)); });
}

void LiveInput::setNetworkTap(SampleTap consumer) {
    context_.onLoopSync([&] {
        tapConsumer_ = consumer;
        clearTaps();
        installTap();
    });
}

void LiveInput::setLocalOutputMuted(bool muted) {
    context_.onLoopSync([&] {
        if (remoteOnly_.load() == muted) return;
        remoteOnly_ = muted;
        logInfo(kLiveTag, "Local output: %s", muted ? "muted (remote-only routing)" : "unmuted");
        if (auto mixer = chain_.mixer()) mixer->setLocalOutputMuted(muted);
    });
}

void LiveInput::setRemoteSendActive(bool active) {
    if (remoteSendActive_.exchange(active) == active) return;
    context_.runOnLoop([this, active] { hooks_.holdDevice(active); });
}

// ---- Local volume while the speaker plays a live stream ----

void LiveInput::setLoopbackLocalVolume(float volume) {
    if (!chain_.withRealtime([volume](OutputChain::Realtime* rt) {
            if (rt) rt->setMasterGain(live_rules::loopbackGain(volume));
            return rt != nullptr;
        }))
        return;
    const uint8_t step = live_rules::loopbackVolumeStep(volume);
    if (Preferences* p = engine_ ? engine_->preferences() : nullptr)
        p->set("audio.masterVolume", static_cast<unsigned char>(step));
    hooks_.volumeShown(step);
}

// Loop thread, at the end of a chain rebuild: the new mixers know nothing of the live
// stream yet.
void LiveInput::reapplyRouting() {
    auto mixer = chain_.mixer();
    if (!mixer) return;
    const AudioFormat f = mixer->getFormat();
    if (f.channels) mixerChannels_ = f.channels;
    if (auto receiver = this->receiver()) {
        chain_.withRealtime([&receiver](OutputChain::Realtime* rt) {
            if (rt) rt->addInput(receiver->stream());
        });
        receiver->reconfigure(f.sampleRate);
        publishDeviceQueue();
    }
    mixer->setLocalOutputMuted(remoteOnly_.load());
    installTap();
}

}  // namespace player
