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

// The pre-cache manager's view of the play queue: its items resolve through the queue
// items themselves, and the factory builds sources exactly as createStream does.
class PlaybackController::PrecacheQueueAdapter : public PrecacheManager::Queue {
public:
    class Item : public PrecacheManager::QueueItem {
    public:
        explicit Item(std::shared_ptr<PlayQueueItem> item) : item_(std::move(item)) {}
        std::string id() const override { return item_->id; }
        std::string title() const override { return item_->title; }
        PrecacheManager::Resolved resolveForOpen() override {
            resolved_ = item_->resolveForOpen();
            return {resolved_.url, resolved_.cacheKeySuffix};
        }
        PlayQueueItem& item() const { return *item_; }
        const ResolvedStream& resolved() const { return resolved_; }

    private:
        std::shared_ptr<PlayQueueItem> item_;
        ResolvedStream resolved_;
    };

    explicit PrecacheQueueAdapter(std::shared_ptr<PlayQueue> queue) : queue_(std::move(queue)) {}
    uint64_t getTotalCount() const override { return queue_->getTotalCount(); }
    std::shared_ptr<PrecacheManager::QueueItem> getItem(uint64_t index) const override {
        auto item = queue_->getItem(static_cast<size_t>(index));
        return item ? std::make_shared<Item>(std::move(item)) : nullptr;
    }
    std::string getItemIdAt(uint64_t index) const override {
        return queue_->getItemIdAt(static_cast<size_t>(index));
    }
    int64_t indexOfItem(const std::string& itemId) const override {
        const size_t i = queue_->indexOfItem(itemId);
        return i == PlayQueue::kNotFound ? -1 : static_cast<int64_t>(i);
    }

private:
    std::shared_ptr<PlayQueue> queue_;
};

void PlaybackController::startCacheCoordination() {
    cacheMaxBytes.store(config.cacheMaxBytes);
    diskCache = config.diskCache;
    if (!diskCache && !config.cacheDirectory.empty()) {
        network::CacheConfig cc;
        cc.directory = config.cacheDirectory;
        cc.maxCacheSize = config.cacheMaxBytes;
        diskCache = std::make_shared<network::CacheManager>(cc);
        config.diskCache = diskCache;
    }
    PrecacheManager::Config pc;
    pc.cacheDirectory = config.cacheDirectory;
    pc.precacheCount = config.precacheCount;
    pc.activePipelineCached = [this] { return isActivePipelineFullyCached(); };
    pc.speedLimit = config.precacheSpeedLimit;
    precacheManager = std::make_unique<PrecacheManager>(
        pc, *reaper,
        [this](const PrecacheManager::QueueItem& item, const PrecacheManager::Resolved&,
               uint64_t index) {
            const auto& adapted = static_cast<const PrecacheQueueAdapter::Item&>(item);
            return makeStreamingSource(adapted.item(), adapted.resolved(),
                                       static_cast<size_t>(index));
        },
        [this, life = life_](const std::string& itemId) {
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            if (!life->alive) return;
            Event e;
            e.type = EventType::TrackCacheComplete;
            e.itemId = itemId;
            sendEvent(std::move(e));
        });
}

std::shared_ptr<PrecacheManager::Queue> PlaybackController::precacheQueueFor(
    const std::shared_ptr<PlayQueue>& q) {
    if (!q) return nullptr;
    if (!precacheQueue || precacheQueueSource.lock() != q) {
        precacheQueue = std::make_shared<PrecacheQueueAdapter>(q);
        precacheQueueSource = q;
    }
    return precacheQueue;
}

bool PlaybackController::isActivePipelineFullyCached() const {
    std::shared_ptr<DataSourceDecoderStream> cur, next, deferred;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        cur = currentStream;
        next = nextStream;
        deferred = deferredNextStream;
    }
    return isComplete(cur.get()) && isComplete(next.get()) && isComplete(deferred.get());
}

void PlaybackController::syncPrecacheGate() {
    if (!precacheManager) return;
    const bool complete = isActivePipelineFullyCached();
    const uint8_t activeFill = complete ? 0 : 1;
    if (activeFill != precacheGateLogged) {
        precacheGateLogged = activeFill;
        logInfo(kTag, "precache gate: activeFill=%d", activeFill);
    }
    precacheManager->setActiveFillInProgress(activeFill != 0);
    if (complete) chainPrecaching();
}

void PlaybackController::chainPrecaching() {
    if (!precacheManager) return;
    MixerStreams s = findCurrentAndNextStreams();
    if (!s.next) return;
    if (streamingSourceOf(s.current.get()) && !isComplete(s.currentDecoder.get())) {
        precacheManager->stopAll();
        return;
    }
    if (streamingSourceOf(s.next.get()) && !isComplete(s.nextDecoder.get())) {
        precacheManager->stopAll();
        return;
    }
    precacheManager->chain(mixerTrackIndex.load(), precacheQueueFor(getQueue()));
}

void PlaybackController::notifyTrackCacheReady(size_t index) {
    auto q = getQueue();
    if (!q || destroying.load()) return;
    const std::string id = q->getItemIdAt(index);
    if (id.empty()) return;
    forEachObserver([&](Observer* o) { o->onTrackCacheReady(id); });
}

std::string PlaybackController::cacheKeyOf(const PlayQueueItem& item,
                                           const ResolvedStream& resolved) const {
    if (item.machineId.empty() || item.ratingKey.empty()) return std::string();
    return network::CacheManager::computeCacheKey(item.machineId, item.ratingKey) +
           resolved.cacheKeySuffix;
}

void PlaybackController::refreshQueueProtection() {
    auto q = getQueue();
    if (!diskCache || !q) return;
    std::unordered_set<std::string> hashes;
    const size_t ui = uiTrackIndex.load();
    const size_t n = q->getTotalCount();
    for (size_t i : {ui, ui + 1}) {
        if (i >= n) continue;
        auto item = q->getItem(i);
        if (!item || item->machineId.empty() || item->ratingKey.empty()) continue;
        const std::string key = cacheKeyOf(*item, item->resolveForOpen());
        hashes.insert(network::CacheManager::urlToHash(key));
    }
    diskCache->setQueueHashes(std::move(hashes));
}

std::vector<PrecacheManager::CacheInfo> PlaybackController::getUpcomingCacheInfo() const {
    std::vector<PrecacheManager::CacheInfo> out;
    std::shared_ptr<DataSourceDecoderStream> next;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        next = nextStream;
    }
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
    if (precacheManager)
        for (const auto& info : precacheManager->getUpcomingCacheInfo()) out.push_back(info);
    return out;
}

std::vector<std::string> PlaybackController::getActiveCacheFileHashes() const {
    std::vector<std::string> out;
    std::vector<std::shared_ptr<DataSourceDecoderStream>> held;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        held = {currentStream, nextStream, deferredNextStream};
    }
    for (const auto& s : held)
        if (auto* source = streamingSourceOf(s.get())) out.push_back(hashOf(*source));
    if (precacheManager)
        for (const auto& a : precacheManager->getActiveSources()) {
            if (a.cacheKey.empty() && a.url.empty()) continue;
            out.push_back(
                network::CacheManager::urlToHash(a.cacheKey.empty() ? a.url : a.cacheKey));
        }
    return out;
}

void PlaybackController::updateCachedStreams() {
    MixerStreams s = findCurrentAndNextStreams();
    auto m = mixerSnapshot();
    const auto inputs = m ? m->getInputs() : std::vector<Mixer::InputInfo>{};
    auto isInput = [&](const Stream* x) {
        for (const auto& in : inputs)
            if (in.stream.get() == x) return true;
        return false;
    };
    std::vector<std::shared_ptr<Stream>> stale, released;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        if (s.currentDecoder || s.nextDecoder) {
            for (auto* old : {&currentStream, &nextStream}) {
                if (!*old || *old == s.currentDecoder || *old == s.nextDecoder ||
                    isInput(old->get()))
                    continue;
                stale.push_back(*old);
            }
        }
        released = {currentStream, nextStream, currentInput, nextInput};
        currentStream = s.currentDecoder;
        nextStream = s.nextDecoder;
        currentInput = s.current;
        nextInput = s.next;
        applyLoopingStateLocked();
    }
    for (auto& st : stale) cancelDownloads(*st);
    // The references let go of here are dropped on the reaper; the streams themselves are
    // not stopped (those still on the mixer keep playing).
    released.insert(released.end(), stale.begin(), stale.end());
    stale.clear();
    s = MixerStreams{};
    releaseOnReaper(std::move(released));
}

std::vector<std::shared_ptr<Stream>> PlaybackController::collectCachedStreams() {
    std::vector<std::shared_ptr<Stream>> out;
    std::lock_guard<std::mutex> lock(streamMutex);
    for (auto* s : {&currentStream, &nextStream, &deferredNextStream}) {
        if (*s) out.push_back(std::move(*s));
        s->reset();
    }
    for (auto* s : {&crossoverStream, &currentInput, &nextInput})
        if (*s) out.push_back(*s);
    return out;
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

void PlaybackController::setCacheMaxSizeBytes(unsigned long long bytes) {
    cacheMaxBytes.store(bytes);
    if (diskCache) diskCache->setMaxCacheSize(bytes);
}

void PlaybackController::setQueueProtectionHashes(std::unordered_set<std::string>&& hashes) {
    if (diskCache) diskCache->setQueueHashes(std::move(hashes));
}

network::CacheManager::ClearStats PlaybackController::clearAudioCache() {
    return diskCache ? diskCache->clearAll() : network::CacheManager::ClearStats{};
}

}  // namespace player
