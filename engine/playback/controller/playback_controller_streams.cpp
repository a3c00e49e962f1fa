#include <thread>

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/cache/streaming_source_request.h"
#include "engine/audio/decode/decoder_stream_rules.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/playback/transitions/crossfade_schedule.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";

StreamingCacheSource* streamingSourceOf(const DataSourceDecoderStream& stream) {
    return dynamic_cast<StreamingCacheSource*>(stream.source().get());
}

}  // namespace

std::shared_ptr<StreamingCacheSource> PlaybackController::makeStreamingSource(
    PlayQueueItem& item, const ResolvedStream& resolved, size_t index) {
    (void)index;
    StreamingSourceRequest request;
    request.serverId = item.machineId;
    request.ratingKey = item.ratingKey;
    request.url = resolved.url;
    request.variant = resolved.cacheKeySuffix;
    request.transcoded = resolved.transcoded;
    request.bitrateKbps = resolved.bitrateKbps;
    request.cacheDirectory = config.cacheDirectory;
    request.cacheSizeLimit = precache_->cacheMaxBytes();
    request.cacheManager = precache_->diskCache();
    request.curlMulti = config.curlMulti;
    NewStreamingSource made = player::makeStreamingSource(request);
    // The server starts a conversion when it is first asked for; one already complete on
    // disk is never requested again.
    if (made.noteOpened) item.noteOpened(resolved);
    return std::move(made.source);
}

std::shared_ptr<DataSourceDecoderStream> PlaybackController::createStream(size_t index,
                                                                          StreamMode mode) {
    auto q = getQueue();
    auto item = q ? q->getItem(index) : nullptr;
    if (!item) {
        logError(kTag, "Track %d has no item", static_cast<int>(index));
        return nullptr;
    }
    const ResolvedStream resolved = item->resolveForOpen();
    if (resolved.url.empty()) {
        logError(kTag, "Track %d has no URI", static_cast<int>(index));
        return nullptr;
    }
    auto m = mixerSnapshot();
    const AudioFormat mixerFormat = m ? m->getFormat() : AudioFormat{};
    DataSourceDecoderStream::Config sc;
    sc.buffered.capacityBytes = decoderRingBytes(config.decoderBufferKb, mixerFormat);
    sc.buffered.refillMarkBytes = sc.buffered.capacityBytes / 2;  // half-ring decode bursts
    sc.buffered.threadPriority = 1;
    logInfo(kTag, "Decoder buffer: configured=%d KB effective=%d KB (mixer=%d Hz, %d ch)",
            static_cast<int>(config.decoderBufferKb),
            static_cast<int>(sc.buffered.capacityBytes / 1024),
            static_cast<int>(mixerFormat.sampleRate), mixerFormat.channels);

    std::shared_ptr<DataSourceDecoderStream> stream;
    std::shared_ptr<StreamingCacheSource> precached =
        precache_->adoptSource(item->id, resolved.cacheKeySuffix);
    if (precached) {
        logInfo(kTag, "Using pre-cached source for track %d", static_cast<int>(index));
        stream = std::make_shared<DataSourceDecoderStream>(std::move(precached), sc);
    } else {
        switch (classifyStreamUrl(resolved.url, item->localFile)) {
            case StreamUrlKind::Http:
                stream = std::make_shared<DataSourceDecoderStream>(
                    makeStreamingSource(*item, resolved, index), sc);
                break;
            case StreamUrlKind::LocalFile: {
                const std::string path = localPathOf(resolved.url);
                stream = mode == StreamMode::Deferred
                             ? DataSourceDecoderStream::createFromFileLazy(path, sc)
                             : DataSourceDecoderStream::createFromFile(path, sc);
                break;
            }
            case StreamUrlKind::Refused:
                logError(kTag,
                         "Track %d: refusing URI that is neither http(s) nor a chosen local file",
                         static_cast<int>(index));
                return nullptr;
        }
    }
    if (!stream) {
        logError(kTag, "Failed to create stream for track %d", static_cast<int>(index));
        return nullptr;
    }
    stream->displayName = item->artist.empty() ? item->title : item->artist + " - " + item->title;
    stream->itemId = item->id;
    stream->onLoop = guarded([this] { postEvent(EventType::StreamLooped, nullptr); });
    logInfo(kTag, "Creating S%d for [%d] item=%s: %s%s", static_cast<int>(stream->id),
            static_cast<int>(index), item->id.c_str(), stream->displayName.c_str(),
            mode == StreamMode::Deferred ? " (deferred)" : "");
    if (mode == StreamMode::Immediate) {
        // In place before the decoder's first reads (the source keeps it until it opens).
        wireBufferingCallback(stream);
        if (!stream->open()) {
            logError(kTag, "Failed to open stream for track %d", static_cast<int>(index));
            return nullptr;
        }
        if (!stream->start()) {
            logError(kTag, "Failed to start stream for track %d", static_cast<int>(index));
            return nullptr;
        }
    }
    const float gain = OverlapCalculator::levelingGainDb(*item, config.overlap);
    if (gain != 0.0f) stream->setVolumeDb(gain);
    stream->levelingGainDb.store(gain);
    logInfo(kTag,
            "Track %d normalization: gain=%.1f dB (preComputedGain=%.1f hasPreComputed=%d "
            "trackLUFS=%.1f truePeak=%.1f)",
            static_cast<int>(index), gain, item->serviceGain, item->hasServiceGain ? 1 : 0,
            item->loudnessLufs, item->truePeak);
    return stream;
}

void PlaybackController::buildChain(const std::shared_ptr<DataSourceDecoderStream>& stream,
                                    bool scheduled) {
    auto m = mixerSnapshot();
    if (scheduled)
        StreamOpener::buildScheduledChain(stream, m.get(), config.dsdFilter,
                                          config.resamplerQuality);
    else
        StreamOpener::buildChain(stream, m.get(), config.dsdFilter, config.resamplerQuality);
}

StreamOpener::Config PlaybackController::openerConfig() {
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
    return c;
}

void PlaybackController::openStreamAsync(std::shared_ptr<DataSourceDecoderStream> stream,
                                         uint32_t generation) {
    if (generation != seeks_.generation()) {
        logInfo(kTag, "openStreamAsync: gen %u stale pre-spawn, skipping", generation);
        if (!shuttingDown.load()) {
            Event e;
            e.type = EventType::StreamCreated;
            e.generation = generation;
            e.itemId = stream ? stream->itemId : std::string();
            sendEvent(std::move(e));
        }
        return;
    }
    streams_.setOpening(stream);
    // No strong reference: an owner's last release must destroy the controller on the
    // owner's thread, not on the open thread while the owner goes on to tear down what the
    // controller uses; the opener reaches it only under its life guard.
    opener_->open(std::move(stream), generation);
}

void PlaybackController::wireBufferingCallback(
    const std::shared_ptr<DataSourceDecoderStream>& stream) {
    // Only streaming sources report read-ahead progress; local files never buffer. The
    // callback runs on the decoder's fill thread or the read-ahead's, possibly after the
    // controller is gone.
    StreamingCacheSource* source = stream ? streamingSourceOf(*stream) : nullptr;
    if (!source) return;
    // The report comes from inside the decoder's read, under the decoder's lock; the
    // controller's lock is taken on a thread of its own so that the two are never nested
    // in that order (controller tasks take the decoder's lock under the controller's).
    auto ready = guarded([this] { endBuffering(); });
    source->setBufferingCallback([ready](BufferingState state, uint64_t, uint64_t) {
        if (state == BufferingState::Ready) std::thread(ready).detach();
    });
}

void PlaybackController::wireCacheCompleteCallback(
    const std::shared_ptr<DataSourceDecoderStream>& stream, size_t index) {
    const std::string id = itemIdAt(index);
    stream->onSourceReady(guarded([this, id] {
        Event e;
        e.type = EventType::TrackCacheComplete;
        e.itemId = id;
        sendEvent(std::move(e));
    }));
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
        stream = createStream(index, StreamMode::Immediate);
        if (!stream) return nullptr;
        const AudioFormat source = stream->decoderFormat();
        if (reconfigure_->followSource(source.sampleRate, source.channels)) m = mixerSnapshot();
        buildChain(stream, false);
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
    wireBufferingCallback(stream);
    StreamingCacheSource* source = streamingSourceOf(*stream);
    const bool rebuffering =
        source && source->memorySource() && source->memorySource()->rebufferTarget.load() != 0;
    if (!rebuffering) endBuffering();
    wireCacheCompleteCallback(stream, index);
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
