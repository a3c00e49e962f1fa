#include <thread>

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/cache/streaming_source_request.h"
#include "engine/audio/decode/decoder_stream_rules.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/playback/transitions/crossfade_schedule.h"

namespace player {

namespace {
thread_local bool tl_onOpenThread = false;
}  // namespace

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

std::shared_ptr<DataSourceDecoderStream> PlaybackController::buildEffectChain(
    std::shared_ptr<DataSourceDecoderStream> stream) {
    auto m = mixerSnapshot();
    if (!m || !stream) return stream;
    return player::buildEffectChain(std::move(stream), m->getFormat(), config.dsdFilter,
                                    config.resamplerQuality);
}

void PlaybackController::buildScheduledInputChain(
    const std::shared_ptr<DataSourceDecoderStream>& stream) {
    auto m = mixerSnapshot();
    if (!m || !stream) return;
    std::shared_ptr<DataSourceDecoderStream> previous;
    int64_t offset = 0;
    for (const auto& in : m->getInputs()) {
        if (in.stream != stream) continue;
        previous = std::dynamic_pointer_cast<DataSourceDecoderStream>(in.anchor.lock());
        offset = in.offsetFrames;
    }
    const AudioFormat mixerFormat = m->getFormat();
    uint64_t phase = 0;
    // Only a join at the previous track's exact end continues its run; crossfades and joins
    // at a guessed end keep their own.
    const bool gapless = previous && offset > 0 &&
                         static_cast<uint64_t>(offset) == previous->getDurationSamples() &&
                         continuingPhase(*previous, *stream, mixerFormat, config.dsdFilter,
                                         config.resamplerQuality, phase);
    if (!gapless) {
        buildEffectChain(stream);
        return;
    }
    player::buildEffectChain(stream, mixerFormat, config.dsdFilter, config.resamplerQuality,
                             &phase);
    const uint64_t lead = stream->chainLeadFrames();
    bool moved = lead > 0 && lead <= static_cast<uint64_t>(offset) &&
                 m->updateInputOffset(stream, offset - static_cast<int64_t>(lead));
    if (moved && !previous->keepTail()) {
        m->updateInputOffset(stream, offset);
        moved = false;
    }
    if (!moved) {
        logInfo(kTag,
                "Gapless join keeps a resampler of its own (the previous track's end "
                "has gone by)");
        buildEffectChain(stream);
        return;
    }
    logInfo(kTag,
            "Gapless join continues the previous track's resampling (phase %llu, lead-in "
            "%llu frames)",
            static_cast<unsigned long long>(phase), static_cast<unsigned long long>(lead));
}

int64_t PlaybackController::offsetForLeadIn(const std::shared_ptr<Stream>& next,
                                            int64_t planOffset) {
    auto* buffered = dynamic_cast<BufferedStream*>(next.get());
    const uint64_t lead = buffered ? buffered->chainLeadFrames() : 0;
    if (planOffset == kJoinAtEnd || lead == 0 || static_cast<uint64_t>(planOffset) < lead)
        return planOffset;
    return planOffset - static_cast<int64_t>(lead);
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
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        openingStream = stream;
    }
    // No strong reference: an owner's last release must destroy the controller on the
    // owner's thread, not on this one while the owner goes on to tear down what the
    // controller uses. `life` keeps the controller alive only while it is in use here.
    auto life = life_;
    auto threads = openThreads;
    {
        std::lock_guard<std::mutex> lock(threads->mutex);
        ++threads->active;
    }
    // The stream travels in its StreamCreated event (as the opened stream, or as the
    // event's stream when the open failed) and this thread keeps no reference: the event
    // queue releases what the handler did not take on the reaper, so a streaming source's
    // teardown never runs on the loop when the handler drops the opening slot.
    std::thread([this, life, stream, generation, threads]() mutable {
        pthread_setname_np(pthread_self(), "stream-open");
        tl_onOpenThread = true;
        // The last reference to the stream is dropped before the thread counts as done.
        struct Done {
            std::shared_ptr<DataSourceDecoderStream>& stream;
            OpenThreads& threads;
            ~Done() {
                stream.reset();
                std::lock_guard<std::mutex> lock(threads.mutex);
                --threads.active;
                threads.idle.notify_all();
            }
        } done{stream, *threads};
        {
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            if (!life->alive) return;
            if (seeks_.generation() != generation) {
                logInfo(kTag, "openStreamAsync: gen %u stale before open, skipping", generation);
                if (!shuttingDown.load()) {
                    Event e;
                    e.type = EventType::StreamCreated;
                    e.generation = generation;
                    e.itemId = stream->itemId;
                    e.stream = std::move(stream);
                    sendEvent(std::move(e));
                }
                return;
            }
        }
        const bool ok = stream->open();
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (!life->alive || shuttingDown.load()) return;
        const bool aborted = stream->aborted.load();
        if (!ok)
            logInfo(kTag, "Async open failed for item=%s%s", stream->itemId.c_str(),
                    aborted ? " (aborted)" : "");
        Event e;
        e.type = EventType::StreamCreated;
        e.generation = generation;
        e.itemId = stream->itemId;
        if (ok && !aborted)
            e.openedStream = std::move(stream);
        else
            e.stream = std::move(stream);
        sendEvent(std::move(e));
    }).detach();
}

void PlaybackController::waitForOpenThreads() {
    // Torn down from an open thread itself (it held the last reference): that one is
    // still counted.
    const int self = tl_onOpenThread ? 1 : 0;
    std::unique_lock<std::mutex> lock(openThreads->mutex);
    if (!openThreads->idle.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return openThreads->active <= self; }))
        logWarn(kTag, "%d stream opens still running at teardown", openThreads->active - self);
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
        std::lock_guard<std::mutex> lock(streamMutex);
        if (currentStream && currentStream->itemId == itemIdAt(index)) {
            logInfo(kTag, "Reusing prepared stream for track %d", static_cast<int>(index));
            stream = currentStream;
        }
    }
    if (!stream) {
        stream = createStream(index, StreamMode::Immediate);
        if (!stream) return nullptr;
        const AudioFormat source = stream->decoderFormat();
        if (tryReconfigureMixer(source.sampleRate, source.channels)) m = mixerSnapshot();
        buildEffectChain(stream);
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
        std::lock_guard<std::mutex> lock(streamMutex);
        currentStream = stream;
        currentInput = input;
        stream->looping.store(repeatMode.load() == 1);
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

Stream* PlaybackController::currentSeekTarget() const {
    std::lock_guard<std::mutex> lock(streamMutex);
    if (uiTrackIndex.load() != mixerTrackIndex.load()) {
        if (nextInput) return nextInput.get();
        if (nextStream) return nextStream.get();
    }
    if (currentInput) return currentInput.get();
    return currentStream.get();
}

void PlaybackController::discardMixerAudio(Mixer& m) {
    // What the ring holds is old audio, or the silence of a mixer that had nothing to mix:
    // left in, it would play before the first frame of what comes now. The discard wakes
    // a fill thread that waits for room, so that the new inputs are mixed at once.
    m.discardBuffered();
}

void PlaybackController::retirePipeline() {
    std::vector<std::shared_ptr<Stream>> old;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        for (auto* s : {&currentStream, &nextStream, &deferredNextStream, &openingStream})
            if (*s) {
                (*s)->abort();
                old.push_back(std::move(*s));
                s->reset();
            }
        for (auto* s : {&currentInput, &nextInput, &crossoverStream})
            if (*s) {
                old.push_back(std::move(*s));
                s->reset();
            }
    }
    if (reaper) deferStreamDestruction(std::move(old));
}

}  // namespace player
