// Edits of the server-backed queue that the server performs: moves, shuffle and unshuffle,
// and library items added after the current one or at the end. The server is asked on
// the caller's thread without the queue lock; the local queue follows once it agreed.

#include "engine/foundation/logger.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue.h"
#include "engine/plex/plex_queue_window_rules.h"
#include "engine/plex/url_encode.h"

namespace player {
namespace {

std::string clientError(const std::shared_ptr<PlexMediaBrowser>& browser) {
    return browser ? browser->getLastError() : "no server client";
}

}  // namespace

bool PlexPlayQueue::moveItem(size_t from, size_t to) {
    std::shared_ptr<PlayQueueItem> moved;
    std::string movedId, afterId, queueId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (from >= items_.size() || to >= items_.size()) return false;
        auto* plex = dynamic_cast<PlexPlayQueueItem*>(items_[from].get());
        if (!plex) return false;
        moved = items_[from];
        movedId = plex->playQueueItemId;
        if (const auto at = moveLandsAfter(from, to)) {
            if (auto* after = dynamic_cast<PlexPlayQueueItem*>(items_[*at].get()))
                afterId = after->playQueueItemId;
        }
        queueId = serverQueueId_;
    }
    if (!browser_ || !browser_->movePlayQueueItem(queueId, movedId, afterId)) {
        const std::string reason = clientError(browser_);
        std::lock_guard<std::mutex> lock(mutex_);
        setErrorLocked("Failed to move item: %.470s", reason.c_str());
        return false;
    }

    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    // The run may have changed while the request ran (a refresh reply, another edit): the
    // item moves from where it stands now, and a run that lost it takes the server's order
    // with the next refresh.
    size_t at = items_.size();
    for (size_t p = 0; p < items_.size(); ++p) {
        if (items_[p] == moved) {
            at = p;
            break;
        }
    }
    if (at == items_.size() || to >= items_.size()) {
        needsRefresh_ = true;
    } else {
        const uint64_t runEnd = itemsOffset_ + items_.size();
        const bool currentInRun = currentIndex_ >= itemsOffset_ && currentIndex_ < runEnd;
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(to), moved);
        if (currentInRun) {
            uint64_t c = currentIndex_ - itemsOffset_;
            if (c == at)
                c = to;
            else if (at < c && c <= to)
                --c;
            else if (to <= c && c < at)
                ++c;
            currentIndex_ = itemsOffset_ + c;
        }
    }
    refreshWindowLocked();
    notifyWindowLocked(notify);
    notify.modified = true;
    return true;
}

bool PlexPlayQueue::serverShuffle(bool shuffle) {
    std::string queueId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queueId = serverQueueId_;
    }
    const bool ok = browser_ && (shuffle ? browser_->shufflePlayQueue(queueId)
                                         : browser_->unshufflePlayQueue(queueId));
    if (!ok) {
        const std::string reason = clientError(browser_);
        std::lock_guard<std::mutex> lock(mutex_);
        setErrorLocked(shuffle ? "Failed to shuffle: %.470s" : "Failed to unshuffle: %.470s",
                       reason.c_str());
        return false;
    }
    // The local items keep their order: the server's new order comes with the refresh.
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    needsRefresh_ = true;
    shuffled_ = shuffle;
    refreshWindowLocked();
    notifyWindowLocked(notify);
    notify.modified = true;
    return true;
}

bool PlexPlayQueue::shuffle() { return serverShuffle(true); }

bool PlexPlayQueue::unshuffle() { return serverShuffle(false); }

void PlexPlayQueue::onShuffleComplete(bool shuffled) {
    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    needsRefresh_ = true;
    shuffled_ = shuffled;
    refreshWindowLocked();
    notifyWindowLocked(notify);
    notify.modified = true;
}

bool PlexPlayQueue::insertByKey(const std::string& ratingKey, bool next) {
    std::string queueId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queueId = serverQueueId_;
    }
    if (!browser_ || queueId.empty()) return false;
    const std::string uri =
        browser_->buildLibraryUri("/library/metadata/" + encodePathSegment(ratingKey));
    if (uri.empty()) return false;
    const std::string body = browser_->addToPlayQueue(queueId, uri, next);
    if (body.empty()) return false;

    DeferredNotify notify(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!parsePlayQueueResponse(notify, body, true)) return false;
    rawJson_ = body;
    notify.modified = true;
    return true;
}

bool PlexPlayQueue::insertNextByKey(const std::string& ratingKey) {
    return insertByKey(ratingKey, true);
}

bool PlexPlayQueue::insertLastByKey(const std::string& ratingKey) {
    return insertByKey(ratingKey, false);
}

}  // namespace player
