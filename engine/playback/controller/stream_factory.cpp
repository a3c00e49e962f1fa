#include "engine/playback/controller/stream_factory.h"

#include <thread>

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/cache/streaming_source_request.h"
#include "engine/audio/decode/decoder_stream_rules.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/precache_coordinator.h"
#include "engine/playback/controller/seek_state.h"
#include "engine/playback/controller/stream_opener.h"
#include "engine/playback/controller/stream_slots.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
}  // namespace

StreamFactory::StreamFactory(Config config, PrecacheCoordinator& precache, StreamOpener& opener,
                             StreamSlots& streams, const SeekState& seeks)
    : config_(std::move(config)),
      precache_(precache),
      opener_(opener),
      streams_(streams),
      seeks_(seeks) {}

std::shared_ptr<StreamingCacheSource> StreamFactory::streamingSource(
    PlayQueueItem& item, const ResolvedStream& resolved) {
    const Settings s = config_.settings();
    StreamingSourceRequest request;
    request.serverId = item.machineId;
    request.ratingKey = item.ratingKey;
    request.url = resolved.url;
    request.variant = resolved.cacheKeySuffix;
    request.transcoded = resolved.transcoded;
    request.bitrateKbps = resolved.bitrateKbps;
    request.cacheDirectory = s.cacheDirectory;
    request.cacheSizeLimit = precache_.cacheMaxBytes();
    request.cacheManager = precache_.diskCache();
    request.curlMulti = s.curlMulti;
    NewStreamingSource made = player::makeStreamingSource(request);
    // The server starts a conversion when it is first asked for; one already complete on
    // disk is never requested again.
    if (made.noteOpened) item.noteOpened(resolved);
    return std::move(made.source);
}

std::shared_ptr<DataSourceDecoderStream> StreamFactory::makeStream(
    PlayQueueItem& item, const ResolvedStream& resolved, size_t index, Mode mode,
    const DataSourceDecoderStream::Config& sc) {
    std::shared_ptr<StreamingCacheSource> precached =
        precache_.adoptSource(item.id, resolved.cacheKeySuffix);
    if (precached) {
        logInfo(kTag, "Using pre-cached source for track %d", static_cast<int>(index));
        return std::make_shared<DataSourceDecoderStream>(std::move(precached), sc);
    }
    switch (classifyStreamUrl(resolved.url, item.localFile)) {
        case StreamUrlKind::Http:
            return std::make_shared<DataSourceDecoderStream>(streamingSource(item, resolved), sc);
        case StreamUrlKind::LocalFile: {
            const std::string path = localPathOf(resolved.url);
            return mode == Mode::Deferred ? DataSourceDecoderStream::createFromFileLazy(path, sc)
                                          : DataSourceDecoderStream::createFromFile(path, sc);
        }
        case StreamUrlKind::Refused:
            logError(kTag, "Track %d: refusing URI that is neither http(s) nor a chosen local file",
                     static_cast<int>(index));
            return nullptr;
    }
    return nullptr;
}

std::shared_ptr<DataSourceDecoderStream> StreamFactory::create(size_t index, Mode mode) {
    auto q = config_.queue();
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
    const Settings s = config_.settings();
    auto m = config_.mixer();
    const AudioFormat mixerFormat = m ? m->getFormat() : AudioFormat{};
    DataSourceDecoderStream::Config sc;
    sc.buffered.capacityBytes = decoderRingBytes(s.decoderBufferKb, mixerFormat);
    sc.buffered.refillMarkBytes = sc.buffered.capacityBytes / 2;  // half-ring decode bursts
    sc.buffered.threadPriority = 1;
    logInfo(kTag, "Decoder buffer: configured=%d KB effective=%d KB (mixer=%d Hz, %d ch)",
            static_cast<int>(s.decoderBufferKb), static_cast<int>(sc.buffered.capacityBytes / 1024),
            static_cast<int>(mixerFormat.sampleRate), mixerFormat.channels);

    std::shared_ptr<DataSourceDecoderStream> stream = makeStream(*item, resolved, index, mode, sc);
    if (!stream) {
        // A refused address has said why already.
        if (classifyStreamUrl(resolved.url, item->localFile) != StreamUrlKind::Refused)
            logError(kTag, "Failed to create stream for track %d", static_cast<int>(index));
        return nullptr;
    }
    stream->displayName = item->artist.empty() ? item->title : item->artist + " - " + item->title;
    stream->itemId = item->id;
    stream->onLoop = config_.guarded(config_.looped);
    logInfo(kTag, "Creating S%d for [%d] item=%s: %s%s", static_cast<int>(stream->id),
            static_cast<int>(index), item->id.c_str(), stream->displayName.c_str(),
            mode == Mode::Deferred ? " (deferred)" : "");
    if (mode == Mode::Immediate) {
        // In place before the decoder's first reads (the source keeps it until it opens).
        watchBuffering(stream);
        if (!stream->open()) {
            logError(kTag, "Failed to open stream for track %d", static_cast<int>(index));
            return nullptr;
        }
        if (!stream->start()) {
            logError(kTag, "Failed to start stream for track %d", static_cast<int>(index));
            return nullptr;
        }
    }
    const float gain = OverlapCalculator::levelingGainDb(*item, s.overlap);
    if (gain != 0.0f) stream->setVolumeDb(gain);
    stream->levelingGainDb.store(gain);
    logInfo(kTag,
            "Track %d normalization: gain=%.1f dB (preComputedGain=%.1f hasPreComputed=%d "
            "trackLUFS=%.1f truePeak=%.1f)",
            static_cast<int>(index), gain, item->serviceGain, item->hasServiceGain ? 1 : 0,
            item->loudnessLufs, item->truePeak);
    return stream;
}

void StreamFactory::buildChain(const std::shared_ptr<DataSourceDecoderStream>& stream,
                               bool scheduled) {
    const Settings s = config_.settings();
    auto m = config_.mixer();
    if (scheduled)
        StreamOpener::buildScheduledChain(stream, m.get(), s.dsdFilter, s.resamplerQuality);
    else
        StreamOpener::buildChain(stream, m.get(), s.dsdFilter, s.resamplerQuality);
}

void StreamFactory::open(std::shared_ptr<DataSourceDecoderStream> stream, uint32_t generation) {
    if (generation != seeks_.generation()) {
        logInfo(kTag, "openStreamAsync: gen %u stale pre-spawn, skipping", generation);
        if (!config_.shuttingDown())
            config_.skipped(generation, stream ? stream->itemId : std::string());
        return;
    }
    streams_.setOpening(stream);
    // No strong reference: an owner's last release must destroy the owner on the owner's
    // thread, not on the open thread while the owner goes on to tear down what it uses; the
    // opener reaches the owner only under its life guard.
    opener_.open(std::move(stream), generation);
}

void StreamFactory::watchBuffering(const std::shared_ptr<DataSourceDecoderStream>& stream) {
    // Only streaming sources report read-ahead progress; local files never buffer. The
    // callback runs on the decoder's fill thread or the read-ahead's, possibly after the
    // owner is gone.
    auto* source = stream ? dynamic_cast<StreamingCacheSource*>(stream->source().get()) : nullptr;
    if (!source) return;
    // The report comes from inside the decoder's read, under the decoder's lock; the
    // owner's lock is taken on a thread of its own so that the two are never nested in
    // that order (the owner's tasks take the decoder's lock under its own).
    auto ready = config_.guarded(config_.bufferingEnded);
    source->setBufferingCallback([ready](BufferingState state, uint64_t, uint64_t) {
        if (state == BufferingState::Ready) std::thread(ready).detach();
    });
}

void StreamFactory::watchCacheComplete(const std::shared_ptr<DataSourceDecoderStream>& stream,
                                       size_t index) {
    const std::string id = config_.itemIdAt(index);
    stream->onSourceReady(config_.guarded([this, id] { config_.cacheComplete(id); }));
}

}  // namespace player
