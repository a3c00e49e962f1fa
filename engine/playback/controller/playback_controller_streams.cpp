#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";

StreamingCacheSource* streamingSourceOf(const DataSourceDecoderStream& stream) {
    return dynamic_cast<StreamingCacheSource*>(stream.source().get());
}

}  // namespace

// The opener, the disk cache with the pre-caching, and the stream factory that draws on
// both; made after the reaper.
void PlaybackController::makeStreamParts() {
    StreamOpener::Config c;
    c.whileAlive = [life = life_](const std::function<void()>& fn) {
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (!life->alive) return false;
        fn();
        return true;
    };
    // Run only under whileAlive, so the controller is there.
    c.generation = [this] { return seeks_.generation(); };
    c.shuttingDown = [this] { return shuttingDown.load(); };
    c.opened = [this](StreamOpener::Outcome&& out) {
        Event e;
        e.type = EventType::StreamCreated;
        e.generation = out.generation;
        e.itemId = std::move(out.itemId);
        e.openedStream = std::move(out.opened);
        e.stream = std::move(out.failed);
        sendEvent(std::move(e));
    };
    opener_ = std::make_unique<StreamOpener>(std::move(c));

    PrecacheCoordinator::Config pc;
    pc.cacheDirectory = config.cacheDirectory;
    pc.cacheMaxBytes = config.cacheMaxBytes;
    pc.diskCache = config.diskCache;
    pc.precacheCount = config.precacheCount;
    pc.speedLimit = config.precacheSpeedLimit;
    precache_ = std::make_unique<PrecacheCoordinator>(
        pc, *reaper, [this] { return isActivePipelineFullyCached(); },
        [this](PlayQueueItem& item, const ResolvedStream& resolved, size_t) {
            return factory_->streamingSource(item, resolved);
        },
        [this, life = life_](const std::string& itemId) {
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            if (!life->alive) return;
            Event e;
            e.type = EventType::TrackCacheComplete;
            e.itemId = itemId;
            sendEvent(std::move(e));
        });
    config.diskCache = precache_->diskCache();

    StreamFactory::Config fc;
    fc.settings = [this] {
        StreamFactory::Settings s;
        s.decoderBufferKb = config.decoderBufferKb;
        s.overlap = config.overlap;
        s.cacheDirectory = config.cacheDirectory;
        s.curlMulti = config.curlMulti;
        s.dsdFilter = config.dsdFilter;
        s.resamplerQuality = config.resamplerQuality;
        return s;
    };
    fc.queue = [this] { return getQueue(); };
    fc.mixer = [this] { return mixerSnapshot(); };
    fc.itemIdAt = [this](size_t index) { return itemIdAt(index); };
    fc.skipped = [this](uint32_t generation, std::string itemId) {
        Event e;
        e.type = EventType::StreamCreated;
        e.generation = generation;
        e.itemId = std::move(itemId);
        sendEvent(std::move(e));
    };
    fc.looped = [this] { postEvent(EventType::StreamLooped, nullptr); };
    fc.bufferingEnded = [this] { endBuffering(); };
    fc.cacheComplete = [this](const std::string& itemId) {
        Event e;
        e.type = EventType::TrackCacheComplete;
        e.itemId = itemId;
        sendEvent(std::move(e));
    };
    fc.guarded = [this](std::function<void()> fn) { return guarded(std::move(fn)); };
    fc.shuttingDown = [this] { return shuttingDown.load(); };
    factory_ =
        std::make_unique<StreamFactory>(std::move(fc), *precache_, *opener_, streams_, seeks_);
}

std::shared_ptr<Stream> PlaybackController::startTrack(size_t index) {
    auto m = mixerSnapshot();
    if (!m) return nullptr;
    std::shared_ptr<DataSourceDecoderStream> stream;
    {
        auto rec = streams_.lock();
        if (rec->currentStream && rec->currentStream->itemId == itemIdAt(index)) {
            logInfo(kTag, "Reusing prepared stream for track %d", static_cast<int>(index));
            stream = rec->currentStream;
        }
    }
    if (!stream) {
        stream = factory_->create(index, StreamMode::Immediate);
        if (!stream) return nullptr;
        const AudioFormat source = stream->decoderFormat();
        if (reconfigure_->followSource(source.sampleRate, source.channels)) m = mixerSnapshot();
        factory_->buildChain(stream, false);
    }
    std::shared_ptr<Stream> input = stream;
    // The start position is asked for before the stream joins: until its fill thread has
    // carried it out, the stream gives the mixer nothing rather than the top of the track.
    const uint32_t anchor = applyPendingSeek(stream, index);
    if (!m->addInput(input)) {
        logError(kTag, "Failed to add stream to mixer");
        stream->stop();
        return nullptr;
    }
    {
        auto rec = streams_.lock();
        rec->currentStream = stream;
        rec->currentInput = input;
        stream->looping.store(state_.repeatMode() == 1);
    }
    notifyTrackChanged(index, anchor);
    if (anchor != 0)
        logInfo(kTag, "Position anchor: %d ms after seek (track %d)", static_cast<int>(anchor),
                static_cast<int>(index));
    // A read-ahead still short of its target ends buffering itself, through the buffering
    // callback. Wired first: an end reported between the look and the wiring would reach
    // no one.
    factory_->watchBuffering(stream);
    StreamingCacheSource* source = streamingSourceOf(*stream);
    const bool rebuffering =
        source && source->memorySource() && source->memorySource()->rebufferTarget.load() != 0;
    if (!rebuffering) endBuffering();
    factory_->watchCacheComplete(stream, index);
    return input;
}

void PlaybackController::discardMixerAudio(Mixer& m) {
    // What the ring holds is old audio, or the silence of a mixer that had nothing to mix:
    // left in, it would play before the first frame of what comes now. The discard wakes
    // a fill thread that waits for room, so that the new inputs are mixed at once.
    m.discardBuffered();
}

void PlaybackController::retirePipeline() {
    std::vector<std::shared_ptr<Stream>> old = streams_.abortAndTakeAll();
    if (reaper) deferStreamDestruction(std::move(old));
}

}  // namespace player
