/*
 * Gives the host snapshots of the queue, the cache and the buffers. The list methods walk the
 * current queue by index and copy items into plain structs; the statistics methods read the
 * controller or the mixer and return empty or zero values when these are missing. Ratings are the
 * one thing written: the current item is updated on the loop, then the server is told.
 */
#include <algorithm>
#include <cstring>

#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue_item.h"
#include "engine/session/brisken_session.h"

namespace player {

namespace {

// originalTitle takes precedence, and artist is used only when it is empty.
std::string artistOf(const PlayQueueItem& item) {
    return !item.originalTitle.empty() ? item.originalTitle : item.artist;
}

// A negative duration becomes 0; cast directly, -1 would turn into 4294967295.
uint32_t durationOf(const PlayQueueItem& item) {
    return static_cast<uint32_t>(std::max(0, item.durationMs));
}

}  // namespace

// Lists what follows the current item, which is itself left out. With count 5, current index 8 and
// 10 items in total, only index 9 is returned.
std::vector<UpcomingTrackInfo> BriskenSession::getUpcomingTracks(int count) {
    std::vector<UpcomingTrackInfo> out;
    auto queue = currentQueue();
    auto c = controller();
    if (count <= 0 || !queue || !c) return out;
    const size_t cur = queue->getCurrentIndex();
    const size_t total = queue->getTotalCount();
    const auto cacheInfo = c->getUpcomingCacheInfo();
    for (size_t i = 1; i <= static_cast<size_t>(count) && cur + i < total; ++i) {
        const size_t index = cur + i;
        auto item = queue->getItem(index);
        // A missing item is skipped but still uses up one of count, so callers should go by
        // queueIndex and not by place in the list.
        if (!item) continue;
        UpcomingTrackInfo info;
        info.title = item->title;
        info.artist = artistOf(*item);
        info.album = item->album;
        info.thumbPath = item->thumbPath;
        info.durationMs = durationOf(*item);
        info.queueIndex = static_cast<int32_t>(index);
        // Cache entries are matched by queue index, not by order. An item without an entry keeps
        // the default cache fields.
        for (const auto& e : cacheInfo) {
            if (e.queueIndex != index) continue;
            info.diskCachedBytes = e.cachedBytes;
            info.fileSize = e.totalBytes;
            info.fullyCached = e.fullyCached;
            break;
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<QueueWindowItem> BriskenSession::getQueueWindow(int before, int after,
                                                            int* currentPosition) {
    // Set first, so each early return below reports that there is no current position.
    if (currentPosition) *currentPosition = -1;
    std::vector<QueueWindowItem> out;
    auto queue = currentQueue();
    if (!queue || !controller()) return out;
    const size_t total = queue->getTotalCount();
    if (total == 0) return out;
    const size_t cur = queue->getCurrentIndex();
    const size_t back = static_cast<size_t>(std::max(0, before));
    const size_t ahead = static_cast<size_t>(std::max(0, after));
    // The place of the current index within the window. With before at 5, index 9 gives 5, while
    // index 2 has just two items ahead of it and gives 2.
    if (currentPosition) *currentPosition = static_cast<int>(std::min(cur, back));
    // The indexes are unsigned, so the comparison keeps cur - back from wrapping near the start of
    // the queue.
    const size_t first = cur > back ? cur - back : 0;
    // One past the last index: at index 9 with after at 3 this would be 13, cut to 11 in a queue
    // of 11.
    const size_t end = std::min(cur + ahead + 1, total);
    for (size_t i = first; i < end; ++i) {
        auto item = queue->getItem(i);
        if (!item) continue;
        QueueWindowItem w;
        w.title = item->title;
        w.artist = artistOf(*item);
        w.album = item->album;
        w.thumb = item->thumbPath;
        // Items of another type stay in the window, with machineId and ratingKey left at their
        // defaults.
        if (const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item.get())) {
            w.machineId = p->machineIdentifier;
            w.ratingKey = p->ratingKey;
        }
        w.durationMs = static_cast<int32_t>(durationOf(*item));
        w.index = static_cast<int32_t>(i);
        out.push_back(std::move(w));
    }
    return out;
}

// The local item changes before the server is asked, and it changes even when no client is found
// for the machine.
void BriskenSession::setRating(const std::string& ratingKey, const std::string& machineId,
                               float rating) {
    updateCurrentItemRating(ratingKey, rating);
    if (auto c = clientFor(machineId)) c->setRating(ratingKey, rating);
}

void BriskenSession::updateCurrentItemRating(const std::string& ratingKey, float rating) {
    // Queue items are read on the loop (the session save, the companion's timeline).
    onLoopSync([&] {
        auto queue = currentQueue();
        auto item = queue ? queue->getCurrentItem() : nullptr;
        // The key is compared on the loop, because the rated track may no longer be the current
        // one.
        if (item && item->ratingKey == ratingKey) item->userRating = rating;
    });
}

PlaybackController::CacheStats BriskenSession::getCacheStats() const {
    PlaybackController::CacheStats out;
    auto c = controller();
    if (!c) return out;
    const PlaybackController::CacheStats in = c->transport().getCacheStats();
    out.diskCachedBytes = in.diskCachedBytes;
    out.fileSize = in.fileSize;
    out.memWindowStart = in.memWindowStart;
    out.memWindowEnd = in.memWindowEnd;
    out.readPosition = in.readPosition;
    out.throughputKbps = in.throughputKbps;
    out.fullyCached = in.fullyCached;
    // Only the ranges the count names are meaningful; the rest stay zero.
    out.rangeCount = std::clamp(in.rangeCount, 0, 4);
    // rangeCount was clamped to 0 to 4 above, and that bounds the indexes used here.
    for (int32_t r = 0; r < out.rangeCount; ++r) {
        out.ranges[r][0] = in.ranges[r][0];
        out.ranges[r][1] = in.ranges[r][1];
    }
    return out;
}

std::vector<std::string> BriskenSession::getActiveCacheHashes() const {
    auto c = controller();
    return c ? c->getActiveCacheFileHashes() : std::vector<std::string>{};
}

// A whole percentage from 0 to 100, with 0 also standing for no mixer or no capacity.
int BriskenSession::getMixerFillPct() const {
    auto m = mixerStream();
    if (!m) return 0;
    const uint64_t capacity = m->capacityBytes();
    if (capacity == 0) return 0;
    // Capping the fill at the capacity keeps the result at 100 or less. Multiplying before
    // dividing keeps the fraction: 3000 of 4000 gives 75, where 3000 / 4000 alone would be 0.
    return static_cast<int>(std::min<uint64_t>(m->bufferedBytes(), capacity) * 100 / capacity);
}

BufferingInfo BriskenSession::getBufferingInfo() const {
    auto c = controller();
    if (!c) return {};
    const uint64_t packed = c->getBufferingInfo();  // progress bits high, flag in bit 0
    const auto bits = static_cast<uint32_t>(packed >> 32);
    BufferingInfo out;
    out.buffering = (packed & 1u) != 0;
    // The bits are copied unchanged into progress; a numeric cast would convert the integer's
    // value instead.
    std::memcpy(&out.progress, &bits, sizeof bits);
    return out;
}

}  // namespace player
