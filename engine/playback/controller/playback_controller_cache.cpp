#include <algorithm>
#include <unordered_set>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"

// Cache and pre-cache coordination: downloads of the tracks that play or are about to
// (the active pipeline) come first; pre-caching of later items runs only once those are
// complete. Also the controller's cached stream slots, kept in step with the mixer, and
// the hand-over of retired streams to the reaper.

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";

StreamingCacheSource* streamingSourceOf(const Stream* s) {
    auto* d = dynamic_cast<const DataSourceDecoderStream*>(s);
    return d ? dynamic_cast<StreamingCacheSource*>(d->source().get()) : nullptr;
}

// The streaming source's parts, once its decoder stream has opened: until then a
// "stream-open" thread may still be creating them.
StreamingCacheSource* openedStreamingSourceOf(const Stream* s) {
    auto* d = dynamic_cast<const DataSourceDecoderStream*>(s);
    return d && d->isOpened() ? dynamic_cast<StreamingCacheSource*>(d->source().get()) : nullptr;
}

// Complete: a local file, or a streaming source whose disk part holds the whole file. A
// streaming source not opened yet has no disk part: not complete.
bool isComplete(const DataSourceDecoderStream* s) {
    if (!s || !streamingSourceOf(s)) return true;
    auto* source = openedStreamingSourceOf(s);
    return source && source->diskSource() && source->diskSource()->isFullyCached();
}

std::string hashOf(const StreamingCacheSource& source) {
    return network::CacheManager::urlToHash(source.cacheKey().empty() ? source.url()
                                                                      : source.cacheKey());
}

// Stops a retired stream's downloads without waiting; the reaper destroys the rest.
void cancelDownloads(Stream& s) {
    // A stream still opening has been aborted; its open ends early and the reaper closes
    // whatever it started.
    if (auto* source = openedStreamingSourceOf(&s)) {
        if (const auto& disk = source->diskSource()) disk->stopFill();
        if (const auto& mem = source->memorySource()) mem->wakeReader();
    }
}
}  // namespace

bool PlaybackController::isActivePipelineFullyCached() const {
    for (const auto& s : streams_.decoders())
        if (!isComplete(s.get())) return false;
    return true;
}

void PlaybackController::syncPrecacheGate() {
    if (!precache_) return;
    const bool complete = isActivePipelineFullyCached();
    precache_->setGate(complete);
    if (complete) chainPrecaching();
}

void PlaybackController::chainPrecaching() {
    if (!precache_) return;
    MixerStreams s = reconciler_->findCurrentAndNextStreams();
    if (!s.next) return;
    if (streamingSourceOf(s.current.get()) && !isComplete(s.currentDecoder.get())) {
        precache_->stopAll();
        return;
    }
    if (streamingSourceOf(s.next.get()) && !isComplete(s.nextDecoder.get())) {
        precache_->stopAll();
        return;
    }
    precache_->chain(state_.mixerTrackIndex(), getQueue());
}

void PlaybackController::notifyTrackCacheReady(size_t index) {
    auto q = getQueue();
    if (!q || observers_.closed()) return;
    const std::string id = q->getItemIdAt(index);
    if (id.empty()) return;
    observers_.trackCacheReady(id);
}

std::vector<PrecacheManager::CacheInfo> PlaybackController::getUpcomingCacheInfo() const {
    std::vector<PrecacheManager::CacheInfo> out;
    const std::shared_ptr<DataSourceDecoderStream> next = streams_.next();
    auto q = getQueue();
    if (next && q) {
        const size_t i = q->indexOfItem(next->itemId);
        auto* source = streamingSourceOf(next.get());
        if (i != PlayQueue::kNotFound && source) {
            auto* opened = openedStreamingSourceOf(next.get());
            PrecacheManager::CacheInfo info;
            info.queueIndex = i;
            const auto* disk = opened ? opened->diskSource().get() : nullptr;
            info.cachedBytes = disk ? disk->cachedBytes() : 0;
            info.totalBytes = opened ? opened->size() : -1;
            info.fullyCached = disk ? disk->isFullyCached() : false;
            out.push_back(info);
        }
    }
    if (precache_)
        for (const auto& info : precache_->upcomingCacheInfo()) out.push_back(info);
    return out;
}

std::vector<std::string> PlaybackController::getActiveCacheFileHashes() const {
    std::vector<std::string> out;
    for (const auto& s : streams_.decoders())
        if (auto* source = streamingSourceOf(s.get())) out.push_back(hashOf(*source));
    if (precache_) precache_->appendActiveSourceHashes(out);
    return out;
}

void PlaybackController::updateCachedStreams() {
    MixerStreams s = reconciler_->findCurrentAndNextStreams();
    auto m = mixerSnapshot();
    const auto inputs = m ? m->getInputs() : std::vector<Mixer::InputInfo>{};
    auto isInput = [&](const Stream* x) {
        for (const auto& in : inputs)
            if (in.stream.get() == x) return true;
        return false;
    };
    std::vector<std::shared_ptr<Stream>> stale, released;
    {
        auto rec = streams_.lock();
        if (s.currentDecoder || s.nextDecoder) {
            for (auto* old : {&rec->currentStream, &rec->nextStream}) {
                if (!*old || *old == s.currentDecoder || *old == s.nextDecoder ||
                    isInput(old->get()))
                    continue;
                stale.push_back(*old);
            }
        }
        released = {rec->currentStream, rec->nextStream, rec->currentInput, rec->nextInput};
        rec->currentStream = s.currentDecoder;
        rec->nextStream = s.nextDecoder;
        rec->currentInput = s.current;
        rec->nextInput = s.next;
        StreamSlots::applyLooping(*rec, state_.repeatMode() == 1);
    }
    for (auto& st : stale) cancelDownloads(*st);
    // The references let go of here are dropped on the reaper; the streams themselves are
    // not stopped (those still on the mixer keep playing).
    released.insert(released.end(), stale.begin(), stale.end());
    stale.clear();
    s = MixerStreams{};
    releaseOnReaper(std::move(released));
}

void PlaybackController::deferStreamDestruction(std::vector<std::shared_ptr<Stream>> streams) {
    if (streams.empty()) return;
    for (const auto& s : streams) {
        if (!s) continue;
        if (auto* d = dynamic_cast<DataSourceDecoderStream*>(s.get())) {
            d->requestStop();
            cancelDownloads(*d);
        } else if (auto* b = dynamic_cast<BufferedStream*>(s.get())) {
            b->requestStop();
        }
    }
    releaseOnReaper(std::move(streams));
}

void PlaybackController::releaseOnReaper(std::vector<std::shared_ptr<Stream>> streams) {
    streams.erase(std::remove(streams.begin(), streams.end(), nullptr), streams.end());
    if (streams.empty()) return;
    if (reaper) reaper->submit([held = std::move(streams)] {});
}

}  // namespace player
