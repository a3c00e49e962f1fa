/*
 * Keeps the playback session in a cache so that the next start can take it up again. Track saves
 * write the whole session and the queue's JSON; position saves, limited in frequency, refresh the
 * position and time of the stored record. restore reads both back, seeds the position tracker,
 * posts the saved track, then rebuilds the queue and prepares it at the saved position. The
 * tracker and the restored record each have a mutex, and the two are taken one after the other,
 * not nested.
 */
#include "engine/session/session_persistence.h"

#include <algorithm>

#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_play_queue.h"
#include "engine/plex/plex_play_queue_item.h"
#include "engine/session/queue_loader.h"
#include "engine/session/session_context.h"
#include "engine/session/session_engine.h"
#include "engine/session/session_rules.h"
#include "engine/session/track_info.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace {
constexpr const char* kTag = "Session";
}

SessionPersistence::SessionPersistence(SessionContext& context, SessionEngine* engine,
                                       QueueLoader& queue, Hooks hooks)
    : context_(context), engine_(engine), queue_(queue), hooks_(std::move(hooks)) {}

// Needs a cache, a controller and a queue; with one of them absent, or no current item, the stored
// session is left as it is.
void SessionPersistence::saveNow() {
    AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr;
    auto queue = queue_.current();
    if (!cache || !hooks_.controller() || !queue) return;
    if (auto item = queue->getCurrentItem()) saveFromTrack(queue->getCurrentIndex(), item.get());
}

void SessionPersistence::clearSaved() {
    if (AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr) cache->clearSession();
}

// Builds a new record from scratch, so whatever is not filled in here is lost from the stored one.
// The cache is written on the calling thread.
void SessionPersistence::saveFromTrack(size_t queueIndex, const PlayQueueItem* item) {
    AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr;
    if (!item || !cache) return;
    auto c = hooks_.controller();
    auto queue = queue_.current();
    SessionState s;
    s.currentIndex = queueIndex;
    {
        // The tracker is shared with the position saves and the getters. It settles the position
        // for this item id from the controller's figure, which is 0 when there is no controller.
        std::lock_guard<std::mutex> lock(snapshotter_.mutex);
        s.positionMs = static_cast<int32_t>(
            snapshotter_.tracker.resolve(c ? c->getPositionMs() : 0, item->id));
    }
    s.totalCount = queue ? static_cast<int64_t>(queue->getTotalCount()) : 0;
    s.savedAt = context_.wallNowS();
    // An item of another kind gives null here and is saved without its keys and stream id. The
    // browser is held weakly: if it is gone, the session's own client names the server instead.
    const auto* plexItem = dynamic_cast<const PlexPlayQueueItem*>(item);
    auto itemBrowser = plexItem ? plexItem->browser.lock() : nullptr;
    if (itemBrowser) {
        s.serverUrl = itemBrowser->getServerUrl();
        s.machineId = plexItem->machineIdentifier;
    } else if (auto own = hooks_.ownClient()) {  // on the loop: never resolves
        s.serverUrl = own->getServerUrl();
        s.machineId = own->getMachineIdentifier();
    }
    if (queue) {
        s.playQueueId = queue->getQueueId();
        s.shuffled = queue->isShuffled();
    }
    s.queueUri = queue_.lastUri();
    s.playQueueItemId = item->id;
    if (plexItem) {
        s.track.key = plexItem->ratingKey;
        s.track.parentKey = plexItem->parentRatingKey;
        s.track.grandparentKey = plexItem->grandparentRatingKey;
        s.track.plexStreamId = plexItem->streamId;
    }
    s.track.title = item->title;
    // The original title takes precedence over the artist: an item with original title X and
    // artist Y is saved, and later shown, as X.
    s.track.artist = !item->originalTitle.empty() ? item->originalTitle : item->artist;
    s.track.album = item->album;
    s.track.thumbPath = item->thumbPath;
    s.track.durationMs = item->durationMs;
    s.track.userRating = item->userRating;
    cache->saveSession(s);
    saveQueueSnapshot();
}

// Applies to a Plex queue with raw JSON at hand. Otherwise nothing is written, and a snapshot
// stored earlier stays in the cache.
void SessionPersistence::saveQueueSnapshot() {
    AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr;
    auto queue = std::dynamic_pointer_cast<PlexPlayQueue>(queue_.current());
    if (!cache || !queue) return;
    if (const std::string raw = queue->rawJson(); !raw.empty()) cache->saveQueueJson(raw);
}

void SessionPersistence::savePositionIfDue() {
    AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr;
    auto c = hooks_.controller();
    if (!cache || !c || !queue_.current()) return;
    const int64_t now = context_.steadyNowMs();
    {
        // Checking and claiming the time under one lock keeps two callers from both saving for the
        // same interval. The time is claimed before the write is handed over, so a write that
        // finds nothing to update still uses up its turn.
        std::lock_guard<std::mutex> lock(snapshotter_.mutex);
        if (!session_rules::positionSaveDue(now, snapshotter_.lastPositionSaveMs)) return;
        snapshotter_.lastPositionSaveMs = now;
    }
    // The write itself runs on the loop, behind any track-change save already queued, so a
    // position refresh never brings back an older track.
    const uint32_t position = c->getPositionMs();
    context_.runOnLoop([this, position] { writePositionSave(position); });
}

// Reads the stored record, changes the position and the time, and writes it back, which keeps the
// track and server fields. With no stored session there is nothing to refresh and none is created.
void SessionPersistence::writePositionSave(uint32_t controllerMs) {
    AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr;
    if (!cache) return;
    SessionState s;
    if (!cache->loadSession(s)) return;
    // The id serves to resolve the position and is not written back; the stored one stands in when
    // the queue has no current item.
    std::string id = s.playQueueItemId;
    if (auto queue = queue_.current())
        if (auto item = queue->getCurrentItem()) id = item->id;
    {
        std::lock_guard<std::mutex> lock(snapshotter_.mutex);
        s.positionMs = static_cast<int32_t>(snapshotter_.tracker.resolve(controllerMs, id));
    }
    s.savedAt = context_.wallNowS();
    cache->saveSession(s);
}

// False means there was no cache, no fresh session, no client, or a queue without the saved item.
// True does not promise a queue: when the snapshot, address or token is missing, or the JSON does
// not load, just the track details and the position are back.
bool SessionPersistence::restore() {
    AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr;
    if (!cache) return false;
    SessionState s;
    if (!cache->loadSession(s) || !session_rules::restoreFresh(context_.wallNowS(), s.savedAt))
        return false;
    {
        std::lock_guard<std::mutex> lock(restoredMutex_);
        restored_ = s;
    }
    {
        std::lock_guard<std::mutex> lock(snapshotter_.mutex);
        // A negative position becomes 0; cast directly, -5 would turn into 4294967291 ms. Seeding
        // the tracker lets cachedPositionMs answer before anything has played.
        snapshotter_.tracker.positionMs = static_cast<uint32_t>(std::max(0, s.positionMs));
        snapshotter_.tracker.itemId = s.playQueueItemId;
        snapshotter_.tracker.valid = true;
    }
    // The saved address is registered before the warm-up, which is given the machine id alone. The
    // engine needs no null check here, since the cache came from it.
    if (!s.serverUrl.empty() && !s.machineId.empty()) {
        if (PlexDeviceManager* devices = engine_->ensureDeviceManager())
            devices->setResolvedUri(s.machineId, s.serverUrl);
        engine_->warmupConnection(s.machineId);
    }
    if (!s.machineId.empty()) context_.onLoopSync([this] { hooks_.renewSeekprints(); });
    // Posted from the saved fields before the queue is rebuilt, so the listener has a track to
    // show even if that fails. Once the queue is loaded, the details are posted again from its own
    // item.
    if (context_.hasTrackCallback() && !s.track.title.empty()) {
        TrackInfo info;
        info.title = s.track.title;
        info.artist = s.track.artist;
        info.album = s.track.album;
        info.thumbPath = s.track.thumbPath;
        info.userRating = s.track.userRating;
        info.durationMs = static_cast<uint32_t>(std::max(0, s.track.durationMs));
        info.ratingKey = s.track.key;
        info.parentRatingKey = s.track.parentKey;
        info.grandparentRatingKey = s.track.grandparentKey;
        info.machineId = s.machineId;
        info.queueIndex = static_cast<int32_t>(s.currentIndex);
        info.queueSize = static_cast<int32_t>(s.totalCount);
        context_.postTrack(info);
    }
    // Shared by the full restore and the early exits, so the log line alone does not show that a
    // queue was loaded.
    const auto finish = [&] {
        logInfo(kTag, "Restored session: %s - %s at %dms (index %d/%d)", s.track.artist.c_str(),
                s.track.title.c_str(), s.positionMs, static_cast<int>(s.currentIndex),
                static_cast<int>(s.totalCount));
        return true;
    };
    const std::string snapshot = cache->loadQueueJson();
    const std::string token = engine_->accountToken();
    if (snapshot.empty()) {
        logWarn(kTag, "Queue restore: no cached queue JSON");
        return finish();
    }
    if (s.serverUrl.empty()) {
        logWarn(kTag, "Queue restore: no server URL");
        return finish();
    }
    if (token.empty()) {
        logWarn(kTag, "Queue restore: no auth token");
        return finish();
    }
    PlexMediaBrowser::Config bc;
    bc.serverUrl = s.serverUrl;
    const SessionEngine::Identity id = engine_->identity();
    bc.clientIdentifier = id.clientIdentifier;
    bc.product = id.product;
    bc.version = id.version;
    bc.deviceName = id.deviceName;
    bc.platform = id.platform;
    bc.token = token;
    bool known = false;
    // A token the registry holds for this very server replaces the account's, and known then
    // decides whether the client is bound to the registry.
    if (PlexDeviceManager* devices = engine_->ensureDeviceManager();
        devices && !s.machineId.empty())
        if (std::string t = devices->accessToken(s.machineId); !t.empty()) {
            bc.token = t;
            known = true;
        }
    // Made as every session client is, with the user's stream-quality preferences, and bound
    // to the device registry, so a saved address that went stale is raced for again. A
    // server the registry holds no token for (no device list fetched yet, a session saved
    // from --server) would leave a bound client with none: that one keeps the saved address
    // and the account's token.
    auto browser = hooks_.makeClient(bc, known ? s.machineId : std::string());
    if (!browser) return false;
    // An unbound client was made with an empty machine id, so the saved one is set by hand.
    if (!known && !s.machineId.empty()) browser->setMachineIdentifier(s.machineId);
    auto queue = std::make_shared<PlexPlayQueue>(browser);
    if (!queue->loadFromJson(snapshot)) {
        logWarn(kTag, "Queue restore: loadFromJson failed: %s", queue->getLastError());
        return finish();
    }
    // The place is found by item id, not by the saved index: an item saved at index 3 and now
    // found at 5 resumes at 5.
    const size_t index = queue->indexOfItem(s.playQueueItemId);
    if (index == PlayQueue::kNotFound) {
        logWarn(kTag, "Item %s not found in queue, cannot restore", s.playQueueItemId.c_str());
        return false;
    }
    // Set before the queue is published on the loop, so that whoever reads it there finds the
    // restored item as the current one.
    queue->setCurrentIndex(index);
    context_.onLoopSync([&] { queue_.set(queue); });
    hooks_.serverChanged(browser);
    if (!s.track.key.empty()) hooks_.fetchSeekprint(s.machineId, s.track.key, s.track.plexStreamId);
    if (context_.hasTrackCallback()) {
        if (auto item = queue->getItem(index)) {
            const TrackInfo info =
                makeTrackInfo(item.get(), static_cast<int>(index),
                              static_cast<int>(queue->getTotalCount()), s.machineId);
            context_.postTrack(info);
        }
    }
    queue_.prepare(queue, static_cast<uint32_t>(std::max(0, s.positionMs)));
    return finish();
}

uint32_t SessionPersistence::rememberedFor(const std::string& itemId) {
    std::lock_guard<std::mutex> lock(snapshotter_.mutex);
    return snapshotter_.tracker.rememberedFor(itemId);
}

// Gives the position the tracker holds, whichever item it belongs to; rememberedFor is the one to
// ask about a given item.
uint32_t SessionPersistence::cachedPositionMs() {
    std::lock_guard<std::mutex> lock(snapshotter_.mutex);
    return snapshotter_.tracker.positionMs;
}

// Zero stands for an unknown duration, including a negative saved value.
uint32_t SessionPersistence::restoredDurationMs() const {
    std::lock_guard<std::mutex> lock(restoredMutex_);
    return static_cast<uint32_t>(std::max(0, restored_.track.durationMs));
}

// Clears the position and the restored duration but keeps the server, so savedServer still answers
// afterwards. The stored session is untouched; clearSaved removes that.
void SessionPersistence::forgetPlayback() {
    {
        std::lock_guard<std::mutex> lock(snapshotter_.mutex);
        snapshotter_.tracker.reset();
    }
    std::lock_guard<std::mutex> lock(restoredMutex_);
    restored_.track.durationMs = 0;
}

// Both values are copied under one lock, so the address belongs to the machine it is returned
// with.
SavedServer SessionPersistence::savedServer() const {
    std::lock_guard<std::mutex> lock(restoredMutex_);
    return {restored_.machineId, restored_.serverUrl};
}

void SessionPersistence::setSavedServer(const std::string& machineId, const std::string& url) {
    std::lock_guard<std::mutex> lock(restoredMutex_);
    restored_.machineId = machineId;
    restored_.serverUrl = url;
}

// Unlike setSavedServer, this does not displace another server: with A saved, a call for B changes
// nothing, while a call for A refreshes its address. With none saved, the first one offered is
// taken.
void SessionPersistence::adoptSavedServer(const std::string& machineId, const std::string& url) {
    std::lock_guard<std::mutex> lock(restoredMutex_);
    if (restored_.machineId.empty() || restored_.machineId == machineId) {
        restored_.machineId = machineId;
        restored_.serverUrl = url;
    }
}

}  // namespace player
