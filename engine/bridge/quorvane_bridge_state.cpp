/*
 * Holds the session's player state in one place and mirrors it outwards, and takes the merged view
 * of the mesh back in. Session reports are carried to the loop, written into the local state, then
 * passed on to the companion, the store and the stream metadata. In return the store delivers
 * players and routes, which are cached under a lock, handed to the companion and announced to the
 * session. The speaker list is built on request from that cache, the sink set and the time since
 * each node was last alive, so it can be asked for on any thread.
 */
#include "engine/audio/core/scoped_loop_guard.h"
#include "engine/bridge/bridge_rules.h"
#include "engine/bridge/quorvane_bridge.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/steady_time.h"

namespace player {

namespace {

constexpr const char* kTag = "QuorvaneBridge";

// Turns "123" into "/library/metadata/123". An empty rating key stays empty, so that a missing
// item does not become a key that ends in a slash.
std::string metadataKey(const std::string& ratingKey) {
    return ratingKey.empty() ? std::string() : "/library/metadata/" + ratingKey;
}

// The store and the companion have separate state types. A field added to both must be copied here
// too, or it will not reach the companion.
void copyPlayerFields(const quorvane::QuorvaneMeshStore::CompanionState& from,
                      PlexCompanion::EventSourceState& to) {
    to.playerName = from.playerName;
    to.playerIdentifier = from.playerIdentifier;
    to.version = from.version;
    to.state = from.state;
    to.time = from.time;
    to.duration = from.duration;
    to.volume = from.volume;
    to.title = from.title;
    to.parentTitle = from.parentTitle;
    to.grandparentTitle = from.grandparentTitle;
    to.key = from.key;
    to.parentKey = from.parentKey;
    to.parentThumb = from.parentThumb;
    to.playQueueID = from.playQueueID;
    to.playQueueItemID = from.playQueueItemID;
    to.hasNextTrack = from.hasNextTrack;
    to.source = from.source;
    to.playQueueSource = from.playQueueSource;
    to.grandparentKey = from.grandparentKey;
    to.meshVersion = from.meshVersion;
    to.updateAvailable = from.updateAvailable;
}

}  // namespace

// Rewrites the fields that describe the track and leaves state, time and volume as they were;
// those come with their own reports.
void QuorvaneBridge::onSessionTrackChanged(const BridgeTrack& track, bool hasNext) {
    onLoop([this, track, hasNext] {
        local_.title = track.title;
        local_.parentTitle = track.album;
        // The album artist goes first here, while the stream metadata below carries the track's
        // own artist. On a compilation the two can differ.
        local_.grandparentTitle = track.albumArtist.empty() ? track.artist : track.albumArtist;
        local_.key = metadataKey(track.ratingKey);
        local_.parentKey = metadataKey(track.parentRatingKey);
        local_.grandparentKey = metadataKey(track.grandparentRatingKey);
        local_.parentThumb = track.thumbPath;
        local_.source = track.machineId;
        // Without a server id the machine id stands in, and the stream metadata takes over the
        // same value as its queue source.
        local_.playQueueSource =
            track.serverMachineId.empty() ? track.machineId : track.serverMachineId;
        local_.playQueueID = track.playQueueId;
        local_.playQueueItemID = track.playQueueItemId;
        local_.duration = track.durationMs;
        local_.hasNextTrack = hasNext;
        pushCompanionState();
        {
            std::lock_guard<std::mutex> lock(metadataMutex_);
            // The metadata starts from a fresh object so that no position or duration of the
            // previous track is left in it; the playback state is not part of the track and is
            // carried over.
            const auto state = metadata_.playbackState;
            metadata_ = ovra::StreamMetadata{};
            metadata_.playbackState = state;
            metadata_.source = track.machineId;
            metadata_.title = track.title;
            metadata_.artist = track.artist;
            metadata_.album = track.album;
            metadata_.trackId = track.ratingKey;
            metadata_.artistId = track.grandparentRatingKey;
            metadata_.albumId = track.parentRatingKey;
            metadata_.thumb = track.thumbPath;
            metadata_.queueSource = local_.playQueueSource;
            metadata_.queueId = track.playQueueId;
            metadata_.senderUuid = local_.playerIdentifier;
            // A duration of 0 is left unset, so receivers see it as absent and not as a track of
            // no length.
            if (track.durationMs != 0) metadata_.durationMs.set(track.durationMs);
        }
        publishMetadataToSender();
        updateMeshStoreFromPlayerState();
    });
}

void QuorvaneBridge::onSessionPlaybackStateChanged(const std::string& state,
                                                   std::uint32_t positionMs,
                                                   std::uint32_t durationMs) {
    onLoop([this, state, positionMs, durationMs] {
        // Paused or stopped, the position holds still: nothing to pump.
        if (alive_->load()) runPositionPump(positionMoves(state));
        local_.state = state;
        local_.time = positionMs;
        local_.duration = durationMs;
        pushCompanionState();
        {
            std::lock_guard<std::mutex> lock(metadataMutex_);
            metadata_.playbackState.set(metadataPlaybackState(state));
            metadata_.positionMs.set(positionMs);
            // A report without a duration keeps the one set with the track, although
            // local_.duration above does become 0.
            if (durationMs != 0) metadata_.durationMs.set(durationMs);
        }
        publishMetadataToSender();
        updateMeshStoreFromPlayerState();
    });
}

// The app's thread sets the master volume; the node and the store live on the loop.
void QuorvaneBridge::onSessionVolumeChanged(std::uint8_t volume) {
    onLoop([this, volume] {
        local_.volume = volume;
        pushCompanionState();
        if (node_) node_->setVolume(volume);
        updateMeshStoreFromPlayerState();
    });
}

// Sends a full copy of local_ each time. Name, identifier and version are read anew from the
// companion's configuration, so a changed name goes out with the next push, and local_ itself is
// not altered.
void QuorvaneBridge::pushCompanionState() {
    if (!companion_) return;
    PlexCompanion::EventSourceState state;
    copyPlayerFields(local_, state);
    const auto config = companion_->configSnapshot();
    state.playerName = config.clientName;
    state.playerIdentifier = config.clientIdentifier;
    state.version = config.version;
    state.meshVersion = kMeshVersion;
    companion_->updateEventSourceState(state);
}

void QuorvaneBridge::updateMeshStoreFromPlayerState() {
    if (!store_) return;
    // Works on a copy as well. Without a companion the identity held in local_ is used as it is.
    auto state = local_;
    if (companion_) {
        const auto config = companion_->configSnapshot();
        state.playerName = config.clientName;
        state.playerIdentifier = config.clientIdentifier;
        state.version = config.version;
    }
    state.meshVersion = kMeshVersion;
    store_->updateLocalCompanionState(state);
}

// Takes the store's new view in four steps: cache players and times of death, restore sinks if
// still pending, pass players and routes to the companion, and tell the session last, when the
// cache it may read is already current.
void QuorvaneBridge::onMeshStoreUpdated(
    std::vector<quorvane::QuorvaneMeshStore::MergedPlayer> players,
    std::vector<quorvane::QuorvaneMeshStore::MergedRoute> routes) {
    ScopedLoopGuard guard(kTag, "onMeshStoreUpdated", 100);
    bool newlyDead = false;
    {
        std::lock_guard<std::mutex> lock(playersMutex_);
        players_ = players;
        const std::int64_t now = steadyNowMs();
        // The map is rebuilt on each update, so nodes that are alive again or gone drop out of it,
        // while one still dead keeps its first time: dead since 5000 and seen dead again at 9000,
        // it stays at 5000.
        std::map<std::string, std::int64_t> dead;
        for (const auto& p : players) {
            const std::string& known =
                !p.companion.playerName.empty() ? p.companion.playerName : p.name;
            // An empty name does not overwrite a known one, so a node that loses its name in the
            // mesh can still be shown by its last.
            if (!known.empty()) knownNames_[p.uuid] = known;
            // This node is not recorded as dead, whatever the store says of it.
            if (p.alive || p.uuid == uuid_) continue;
            auto it = deadSince_.find(p.uuid);
            newlyDead |= it == deadSince_.end();
            dead[p.uuid] = it == deadSince_.end() ? now : it->second;
        }
        deadSince_.swap(dead);
    }
    // The list changes again when a node that just died leaves it.
    if (newlyDead && loop_) {
        // getSpeakers drops a dead node by the clock, which by itself notifies no one. For a node
        // that died at 5000 with a limit of 10000, this has the session look again at about 15000.
        loop_->setTimeout(
            [this, alive = alive_] {
                if (alive->load() && session_) session_->onMeshChanged();
            },
            config_.deadSpeakerDropMs);
    }
    // Tried on each update until sinks can be derived from the routes; setSinks then clears the
    // flag. Sinks set by hand or the start of receiving end it earlier.
    if (restoreSinksPending_ && node_) {
        std::vector<std::pair<std::string, std::string>> pairs;
        pairs.reserve(routes.size());
        for (const auto& r : routes) pairs.emplace_back(r.playerUuid, r.sourceUuid);
        if (auto sinks = sinksToRestore(pairs, node_->uuid(), node_->sourceDefaulted())) {
            logInfo(kTag, "Restoring sinks from mesh state: %d sink(s) derived",
                    static_cast<int>(sinks->size()));
            setSinks(*sinks);
        }
    }
    if (companion_) {
        const auto config = companion_->configSnapshot();
        const std::string own = node_ ? node_->uuid() : std::string();
        const auto peers = node_ ? node_->peers() : std::map<std::string, quorvane::MeshPeer>{};
        std::vector<PlexCompanion::MeshPlayer> meshPlayers;
        meshPlayers.reserve(players.size());
        for (const auto& p : players) {
            PlexCompanion::MeshPlayer m;
            m.uuid = p.uuid;
            m.host = p.name;
            m.address = p.address;
            m.alive = p.alive;
            copyPlayerFields(p.companion, m.state);
            // For this node the companion's configuration outranks what the store holds, port
            // included.
            if (p.uuid == own) {
                m.state.playerName = config.clientName;
                m.state.playerIdentifier = config.clientIdentifier;
                m.state.version = config.version;
                m.state.meshVersion = kMeshVersion;
                m.companionPort = config.port;
            } else {
                auto it = peers.find(p.uuid);
                // A player the node does not list as a peer gets port 0.
                m.companionPort = it == peers.end() ? 0 : it->second.companionPort;
            }
            meshPlayers.push_back(std::move(m));
        }
        std::vector<PlexCompanion::MeshRoute> meshRoutes;
        meshRoutes.reserve(routes.size());
        for (const auto& r : routes) {
            PlexCompanion::MeshRoute m;
            m.playerUuid = r.playerUuid;
            m.sourceUuid = r.sourceUuid;
            m.volume = r.volume;
            m.equalizerEnabled = r.equalizerEnabled;
            m.equalizerGain = r.equalizerGain;
            for (const auto& b : r.equalizerBands)
                m.bands.push_back({b.frequency, b.gain, b.q, b.filterType});
            meshRoutes.push_back(std::move(m));
        }
        companion_->updateMeshPlayers(meshPlayers);
        companion_->updateMeshRoutes(meshRoutes);
    }
    // Reported on every update, with or without a companion.
    if (session_) session_->onMeshChanged();
}

void QuorvaneBridge::onPeerConnected(const std::string& uuid, const std::string& name) {
    ScopedLoopGuard guard(kTag, "onPeerConnected", 100);
    logInfo(kTag, "Peer connected: %s (%s)", name.c_str(), uuid.c_str());
    if (!name.empty()) {
        std::lock_guard<std::mutex> lock(playersMutex_);
        // Adds the name only for a node that has none yet, so a name learned from the store is not
        // replaced by the one given at connection.
        knownNames_.try_emplace(uuid, name);
    }
    if (store_) store_->onTopologyChanged();
}

void QuorvaneBridge::onPeerDisconnected(const std::string& uuid) {
    ScopedLoopGuard guard(kTag, "onPeerDisconnected", 100);
    logInfo(kTag, "Peer disconnected: %s", uuid.c_str());
    if (store_) store_->onTopologyChanged();
    if (loop_) {
        // Posted, not called directly: updating the hints calls back into the node, which is still
        // in the middle of reporting the disconnection.
        loop_->post([this, alive = alive_] {
            if (alive->load()) updateDiscoveryHintsFromDevices();
        });
    }
}

// Patches the cached player in place, so that getSpeakers shows the new state and volume before
// the store delivers its next merged list. A node not in the cache is left for that list.
void QuorvaneBridge::onPeerStateChanged(const std::string& uuid) {
    if (node_) {
        const auto peers = node_->peers();
        auto it = peers.find(uuid);
        if (it != peers.end()) {
            std::lock_guard<std::mutex> lock(playersMutex_);
            for (auto& p : players_) {
                if (p.uuid != uuid) continue;
                p.nodeState = it->second.state;
                p.companion.volume = it->second.state.volume;
                break;
            }
        }
    }
    if (store_) store_->refreshState();
    if (session_) session_->onMeshChanged();
}

std::vector<QuorvaneBridge::SpeakerInfo> QuorvaneBridge::getSpeakers() const {
    std::vector<quorvane::QuorvaneMeshStore::MergedPlayer> players;
    std::map<std::string, std::int64_t> deadSince;
    std::map<std::string, std::string> knownNames;
    std::string own;
    {
        // All the mesh data is copied under one lock, so players, times of death and names belong
        // together. The sink set has its own lock, taken after this one is released, so the two
        // are not nested.
        std::lock_guard<std::mutex> lock(playersMutex_);
        if (uuid_.empty()) return {};  // no node started
        players = players_;
        deadSince = deadSince_;
        knownNames = knownNames_;
        own = uuid_;
    }
    const std::set<std::string> sinks = this->sinks();
    // No sinks at all means this node plays its own source. So {} and {own, A} mark it as sending,
    // while {A} does not.
    const bool selfSink = sinks.empty() || sinks.count(own) > 0;
    std::vector<SpeakerInfo> list;
    // Before the store has delivered any players this node is listed alone, with the session's
    // master volume, or 100 without a session.
    if (players.empty()) {
        list.push_back({own, prettySpeakerName({}, name_), "127.0.0.1", true, true, selfSink,
                        session_ ? session_->getMasterVolume() : 100});
        return list;
    }
    const std::int64_t now = steadyNowMs();
    for (const auto& p : players) {
        const bool isLocal = p.uuid == own;
        auto dead = deadSince.find(p.uuid);
        // A node without a time of death is given the current time, which makes its time dead 0.
        if (!speakerListed(isLocal, p.alive, dead == deadSince.end() ? now : dead->second, now,
                           config_.deadSpeakerDropMs))
            continue;
        SpeakerInfo s;
        s.uuid = p.uuid;
        s.alive = p.alive;
        s.volume = p.nodeState.volume;
        // Every node by the same rule, this one too; by the name it was last known by while
        // the mesh has none for it, before its address.
        auto known = knownNames.find(p.uuid);
        s.name = prettySpeakerName(
            p.companion.playerName,
            !p.name.empty() ? p.name
            : isLocal       ? name_
                            : (known == knownNames.end() ? std::string() : known->second));
        if (isLocal) {
            s.address = "127.0.0.1";
            s.isLocal = true;
            s.isSending = selfSink;
        } else {
            s.address = p.address;
            s.isSending = !sinks.empty() && sinks.count(p.uuid) > 0;
        }
        // The name is not left empty: the address comes next, then the raw mesh name, then the
        // word "Speaker".
        if (s.name.empty())
            s.name = !p.address.empty() ? p.address : !p.name.empty() ? p.name : "Speaker";
        list.push_back(std::move(s));
    }
    auto local =
        std::find_if(list.begin(), list.end(), [](const SpeakerInfo& s) { return s.isLocal; });
    // This node goes to the front by a swap, not a shift, so the order of the others can change:
    // A, B, own becomes own, B, A.
    if (local != list.end() && local != list.begin()) std::iter_swap(local, list.begin());
    return list;
}

// Called on the app's thread; the node's commands run on the loop.
void QuorvaneBridge::setSpeakerVolume(const std::string& uuid, int volume) {
    onLoop([this, uuid, volume] {
        if (!node_) return;
        node_->setSinkVolume(uuid, volume);
        {
            // The cached volume is set at once, so the list shows the requested value before the
            // node reports it back. A later peer state or store update overwrites it with what the
            // mesh holds.
            std::lock_guard<std::mutex> lock(playersMutex_);
            for (auto& p : players_)
                if (p.uuid == uuid) p.nodeState.volume = volume;
        }
        if (session_) session_->onMeshChanged();
    });
}

}  // namespace player
