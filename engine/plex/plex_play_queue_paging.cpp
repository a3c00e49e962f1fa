// Window paging and wrap slices of the server-backed queue: which index changes call for
// a fresh run or for the queue's head or tail, and the delayed requests that fetch them.

#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue.h"
#include "engine/plex/plex_queue_window_rules.h"
#include "engine/plex/url_encode.h"

namespace player {
namespace {

constexpr const char* kTag = "PlayQueue";

// The cast is unchecked, which holds because the weak pointers passed in here come from
// weak_from_this() of a PlexPlayQueue. The result is null once the queue is gone, so callers test
// it first.
std::shared_ptr<PlexPlayQueue> lockQueue(const std::weak_ptr<PlayQueue>& weak) {
    return std::static_pointer_cast<PlexPlayQueue>(weak.lock());
}

}  // namespace

bool PlexPlayQueue::hasItemLocked(uint64_t index) const { return getItemLocked(index) != nullptr; }

// Only raises flags; refreshWindowLocked sends the requests later. It takes no lock itself, so the
// caller must hold mutex_. Example: with [40,70) loaded of 200, index 68 is due, since 68 + 2
// reaches 70 and more tracks follow.
void PlexPlayQueue::prepareForIndexChange(size_t newIndex) {
    const uint64_t i = newIndex;
    const uint64_t start = itemsOffset_;
    const uint64_t end = itemsOffset_ + items_.size();
    if (windowRefreshDue(i, start, end, totalCount_)) {
        needsRefresh_ = true;
        logInfo(kTag,
                "Approaching edge of loaded tracks, will refresh (track %d/%d, loaded [%d,%d))",
                static_cast<int>(i + 1), static_cast<int>(totalCount_), static_cast<int>(start),
                static_cast<int>(end));
    }
    maybeFlagWrapFetchLocked(newIndex);
}

void PlexPlayQueue::maybeFlagWrapFetchLocked(size_t index) {
    // A range already flagged but not yet sent must not be overwritten by a second plan. A queue
    // no longer than the window needs no separate slice.
    if (!looping_ || wrapFetchPending_ || totalCount_ <= windowSize_) return;
    // The head may lie in the main run or in an earlier slice. A slot can exist without an entry,
    // so the first pointer is tested too.
    const bool headLoaded = (itemsOffset_ == 0 && !items_.empty() && items_.front()) ||
                            (wrapOffset_ == 0 && !wrapSlice_.empty() && wrapSlice_.front());
    // The guard above has shown totalCount_ to be greater than windowSize_, so the subtraction
    // cannot wrap below zero.
    const bool tailLoaded = hasItemLocked(totalCount_ - 1);
    // With 200 tracks, a window of 30 and a cap of at least 200, index 184 or later asks for the
    // head [0,30), and index 15 or earlier asks for the tail [170,200). A part that is already
    // loaded is not asked for again.
    const WrapFetchPlan plan =
        planWrapFetch(index, totalCount_, windowSize_, headLoaded, tailLoaded, kWrapWindowCap);
    // The cap matters for the tail because asyncFetchWrapSlice asks for a window reaching past the
    // slice's end, so a tail request grows with the length of the whole queue.
    if (plan.tailOverCap) {
        logInfo(kTag,
                "Looping near start of %d-track queue: skipping tail wrap prefetch (exceeds window "
                "cap %d); "
                "backward wrap will be non-gapless",
                static_cast<int>(totalCount_), static_cast<int>(kWrapWindowCap));
        return;
    }
    if (!plan.fetch) return;
    wrapFetchPending_ = true;
    wrapFetchStart_ = plan.first;
    wrapFetchCount_ = plan.count;
    logInfo(kTag, "Looping near boundary (track %d/%d), will prefetch wrap slice [%d,%d)",
            static_cast<int>(index + 1), static_cast<int>(totalCount_),
            static_cast<int>(plan.first), static_cast<int>(plan.first + plan.count));
}

// Each flag is cleared before its request is scheduled, so one index change sends at most one of
// each kind. The base class does its own window work last.
void PlexPlayQueue::refreshWindowLocked() {
    if (needsRefresh_) {
        needsRefresh_ = false;
        asyncRefresh();
    }
    if (wrapFetchPending_) {
        wrapFetchPending_ = false;
        asyncFetchWrapSlice(wrapFetchStart_, wrapFetchCount_);
    }
    PlayQueueBase::refreshWindowLocked();
}

// Works in two stages, a delay and then the GET, and checks the generation after each, so a burst
// of skips within the delay ends in one request for the last position.
void PlexPlayQueue::asyncRefresh() {
    if (!browser_ || closed_.load()) return;
    std::string center = currentItemId_;
    // Without a current item id, the entry loaded at the current index supplies one. The cast
    // gives null when nothing is loaded there, and the request then goes out with neither center
    // nor window.
    if (center.empty()) {
        if (auto* plex = dynamic_cast<PlexPlayQueueItem*>(getItemLocked(currentIndex_).get()))
            center = plex->playQueueItemId;
    }
    // fetch_add returns the old value, so g is the number now stored. Any later call raises it,
    // which makes the callbacks of this one stop.
    const int32_t g = refreshGeneration_.fetch_add(1) + 1;
    std::string path =
        "/playQueues/" + encodePathSegment(serverQueueId_) + "?includeLoudnessRamps=1";
    if (!center.empty())
        path += "&center=" + urlEncode(center) + "&window=" + std::to_string(kWindowSize);

    // The callbacks hold only a weak pointer, so a pending timer or reply does not keep a dropped
    // queue alive.
    std::weak_ptr<PlayQueue> weak = weak_from_this();
    if (weak.expired()) {
        logWarn(kTag, "Refresh skipped: the queue is not shared");
        return;
    }
    // Setting a timer only queues it on the HTTP loop: nothing here waits on the network.
    browser_->scheduleAsync(
        [weak, g, path] {
            auto self = lockQueue(weak);
            if (!self) return;
            // Checked after the delay so that a superseded refresh never reaches the network.
            if (self->closed_.load() || self->refreshGeneration_.load() != g) {
                logInfo(kTag, "Refresh cancelled (superseded by newer navigation)");
                return;
            }
            self->browser_->postApiRequest(
                "GET", path, [weak, g](bool ok, const std::string& body) {
                    auto queue = lockQueue(weak);
                    if (!queue || !ok || queue->closed_.load()) return;
                    if (queue->refreshGeneration_.load() != g) {
                        logInfo(kTag, "Refresh cancelled (superseded by newer navigation)");
                        return;
                    }
                    // Declared before the lock, so it is destroyed after mutex_ has been released.
                    DeferredNotify notify(*queue);
                    std::lock_guard<std::mutex> lock(queue->mutex_);
                    // The generation may have moved while this thread waited for the mutex, so the
                    // test is repeated under it before any item is replaced.
                    if (queue->refreshGeneration_.load() != g || queue->closed_.load()) return;
                    const uint64_t oldStart = queue->itemsOffset_;
                    const uint64_t oldEnd = queue->itemsOffset_ + queue->items_.size();
                    if (!queue->parsePlayQueueResponse(notify, body, true)) {
                        logWarn(kTag, "Refresh returned empty queue, keeping existing items");
                        return;
                    }
                    // Stored only after the parse succeeded, so the kept text stays in step with
                    // the items.
                    queue->rawJson_ = body;
                    logInfo(kTag, "Refreshed play queue: track %d/%d, loaded [%d,%d) (was [%d,%d))",
                            static_cast<int>(queue->currentIndex_ + 1),
                            static_cast<int>(queue->totalCount_),
                            static_cast<int>(queue->itemsOffset_),
                            static_cast<int>(queue->itemsOffset_ + queue->items_.size()),
                            static_cast<int>(oldStart), static_cast<int>(oldEnd));
                });
        },
        kFetchDelayMs);
}

// Counts its own generation, apart from asyncRefresh, so a window refresh and a wrap fetch do not
// cancel each other.
void PlexPlayQueue::asyncFetchWrapSlice(size_t first, size_t count) {
    if (!browser_ || closed_.load()) return;
    const int32_t g = wrapGeneration_.fetch_add(1) + 1;
    char range[128];
    // For the tail [170,200) this sends window=216, start 170 and size 30. The buffer holds the
    // fixed text and three ints of full length.
    std::snprintf(
        range, sizeof range, "&window=%d&X-Plex-Container-Start=%d&X-Plex-Container-Size=%d",
        static_cast<int>(first + count + 16), static_cast<int>(first), static_cast<int>(count));
    const std::string path =
        "/playQueues/" + encodePathSegment(serverQueueId_) + "?includeLoudnessRamps=1" + range;
    std::weak_ptr<PlayQueue> weak = weak_from_this();
    if (weak.expired()) return;
    browser_->scheduleAsync(
        [weak, g, path, first] {
            auto self = lockQueue(weak);
            if (!self || self->closed_.load() || self->wrapGeneration_.load() != g) return;
            self->browser_->postApiRequest(
                "GET", path, [weak, g, first](bool ok, const std::string& body) {
                    auto queue = lockQueue(weak);
                    if (!queue || !ok || queue->closed_.load() ||
                        queue->wrapGeneration_.load() != g)
                        return;
                    DeferredNotify notify(*queue);
                    std::lock_guard<std::mutex> lock(queue->mutex_);
                    // setLooping(false) does not change the generation, so looping_ itself is
                    // tested to drop a reply that comes after looping was turned off.
                    if (queue->wrapGeneration_.load() != g || !queue->looping_) return;
                    queue->mergeWrapSliceLocked(notify, body, first);
                });
        },
        kFetchDelayMs);
}

void PlexPlayQueue::mergeWrapSliceLocked(DeferredNotify& notify, const std::string& body,
                                         size_t first) {
    nlohmann::json parsed = jsonParseRaw(body);
    if (!parsed.is_object() && !parsed.is_array()) parsed = nlohmann::json::object();
    std::vector<std::shared_ptr<PlayQueueItem>> slice = parseMetadataItems(parsed);
    // A reply without entries leaves the earlier slice in place and raises no notification.
    if (slice.empty()) return;
    wrapSlice_ = std::move(slice);
    wrapOffset_ = first;
    // A slice lying wholly inside the main run is dropped as a duplicate: with [0,60) loaded, the
    // slice [0,30) adds nothing. The notification below is still raised, since those entries are
    // loaded either way.
    if (first >= itemsOffset_ && itemsOffset_ + items_.size() >= first + wrapSlice_.size()) {
        wrapSlice_.clear();
        wrapOffset_ = 0;
    }
    notify.wrapSliceReady = true;
    logInfo(kTag, "Wrap slice ready: [%d,%d)", static_cast<int>(first),
            static_cast<int>(first + wrapSlice_.size()));
}

// The direct way into the same merge, for a caller that already has the reply body; it takes the
// lock that mergeWrapSliceLocked expects.
void PlexPlayQueue::ingestWrapSlice(const std::string& body, size_t first) {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    mergeWrapSliceLocked(notify, body, first);
}

void PlexPlayQueue::setLooping(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on == looping_) return;
    looping_ = on;
    if (!on) {
        wrapSlice_.clear();
        wrapOffset_ = 0;
        return;
    }
    // The current track may already be near an edge, so the fetch is planned and sent here instead
    // of waiting for the next index change.
    maybeFlagWrapFetchLocked(currentIndex_);
    if (wrapFetchPending_) {
        wrapFetchPending_ = false;
        asyncFetchWrapSlice(wrapFetchStart_, wrapFetchCount_);
    }
}

}  // namespace player
