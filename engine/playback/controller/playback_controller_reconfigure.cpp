/*
 * Wires the two parts that act on the output to the controller and carries changes of the settings
 * to the loop. Both parts get their view of the controller as callbacks, which read the settings,
 * queue and mixer afresh at each call. A format change travels as a loop task that writes the
 * settings and then posts an event asking for the reconfiguration. The parts share the stream
 * registry, the state and the observers, and the callbacks hold a bare controller pointer, so the
 * controller must outlive them.
 */
#include "engine/playback/controller/playback_controller.h"

// The output's format settings, and the wiring of the parts that act on the output: the
// reconfiguration that brings it to the format the settings ask for (MixerReconfigure) and
// the next track's join (JoinScheduler).

namespace player {

void PlaybackController::makeOutputParts() {
    MixerReconfigure::Config rc;
    rc.loop = loop_;
    // Gathered at each call rather than copied into the part, so that an edit of the settings
    // counts from the next reconfiguration on.
    rc.settings = [this] {
        MixerReconfigure::Settings s;
        s.sampleRateMode = config.sampleRateMode;
        s.sampleRate = config.sampleRate;
        s.channelMode = config.channelMode;
        s.channels = config.channels;
        s.device = {config.negotiateRate, config.deviceMaxChannels};
        s.rebuildAudio = config.rebuildAudio;
        return s;
    };
    rc.mixer = [this] { return mixerSnapshot(); };
    rc.setMixer = [this](std::shared_ptr<Mixer> fresh) { setMixer(std::move(fresh)); };
    rc.retire = [this](std::vector<std::shared_ptr<Stream>> streams) {
        deferStreamDestruction(std::move(streams));
    };
    rc.positionMs = [this] { return getPositionMs(); };
    rc.buildChain = [this](const std::shared_ptr<DataSourceDecoderStream>& stream) {
        factory_->buildChain(stream, false);
    };
    rc.guarded = [this](std::function<void()> fn) { return guarded(std::move(fn)); };
    rc.shuttingDown = [this] { return shuttingDown.load(); };
    // Passed without a move: the join scheduler's wiring below still takes retire, guarded and
    // shuttingDown from this config.
    reconfigure_ = std::make_unique<MixerReconfigure>(rc, streams_, state_, observers_);

    JoinScheduler::Config jc;
    jc.loop = loop_;
    jc.queue = [this] { return getQueue(); };
    jc.mixer = [this] { return mixerSnapshot(); };
    jc.overlap = [this] { return config.overlap; };
    jc.waitForCacheBeforeNext = [this] { return config.waitForCacheBeforeNext; };
    jc.positionMs = [this] { return getPositionMs(); };
    // The reconciler is looked up when the callback runs, here and in the callbacks below that use
    // it, so it need not exist yet while the wiring is done, but must before the scheduler first
    // calls.
    jc.mixerPair = [this] {
        MixerStreams s = reconciler_->findCurrentAndNextStreams();
        return JoinScheduler::MixerPair{std::move(s.currentDecoder), std::move(s.current),
                                        std::move(s.next)};
    };
    jc.mixerItemId = [this] {
        std::lock_guard<std::mutex> lock(stateMutex);
        return mixerItemId;
    };
    jc.openFailed = [this](size_t index) { return reconciler_->itemOpenFailed(index); };
    jc.expectedNext = [this](size_t index) { return reconciler_->expectedNextIndex(index); };
    jc.resolve = [this](const std::string& itemId, const char* context) {
        return reconciler_->resolveItemIndex(itemId, context);
    };
    jc.createDeferred = [this](size_t index) {
        return factory_->create(index, StreamMode::Deferred);
    };
    jc.open = [this](std::shared_ptr<DataSourceDecoderStream> stream, uint32_t generation) {
        factory_->open(std::move(stream), generation);
    };
    jc.watchCacheComplete = [this](const std::shared_ptr<DataSourceDecoderStream>& stream,
                                   size_t index) { factory_->watchCacheComplete(stream, index); };
    jc.retire = rc.retire;
    jc.resetCrossover = [this] { resetCrossoverState(); };
    jc.reconcile = [this] { reconcile(); };
    jc.showTrack = [this](size_t index, const std::string& itemId) {
        // The id is set before the index moves, so whatever the index change sets off already
        // finds the new track's id.
        displayItemId = itemId;
        reconciler_->setUiTrackIndex(index);
    };
    jc.crossoverReached = [this](const std::string& itemId) {
        Event e;
        e.type = EventType::CrossoverReached;
        e.itemId = itemId;
        sendEvent(std::move(e));
    };
    jc.guarded = rc.guarded;
    jc.shuttingDown = rc.shuttingDown;
    joins_ = std::make_unique<JoinScheduler>(std::move(jc), streams_, state_, observers_, seeks_);
}

void PlaybackController::setOutputFormat(uint8_t sampleRateMode, uint32_t sampleRate,
                                         uint8_t channelMode, uint8_t channels) {
    // The four values are written in one loop task and the event is posted after them, so its
    // handler finds the whole new format and not a mix of old and new.
    onLoopInOrder([this, sampleRateMode, sampleRate, channelMode, channels] {
        config.sampleRateMode = sampleRateMode;
        config.sampleRate = sampleRate;
        config.channelMode = channelMode;
        config.channels = channels;
        postEvent(EventType::ReconfigureAudio, nullptr);
    });
}

void PlaybackController::editSettings(std::function<void(Config&)> edit) {
    // The edit is moved into the task and gets the live settings by reference; whatever it
    // captures must stay valid until the task has run.
    onLoopInOrder([this, edit = std::move(edit)] { edit(config); });
}

bool PlaybackController::reconfigurePipeline(uint32_t rate, uint8_t channels, bool silentStart) {
    return reconfigure_->rebuild(rate, channels, silentStart);
}

}  // namespace player
