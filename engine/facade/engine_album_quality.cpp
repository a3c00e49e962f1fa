// Album-quality labels: worked out from the album's tracks, kept in memory, saved debounced.
#include <nlohmann/json.hpp>

#include "engine/facade/brisken_engine.h"
#include "engine/plex/browse_records.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/state/app_state_cache.h"
#include "engine/state/single_file_cache.h"

namespace player {

namespace {
bool knowsServer(const PlexDeviceManager& devices, const std::string& machineId) {
    for (const auto& d : devices.devices())
        if (d.clientIdentifier == machineId) return true;
    return false;
}
}  // namespace

std::optional<std::string> BriskenEngine::cachedAlbumQuality(const std::string& machineId,
                                                             const std::string& albumKey) {
    return albumQuality_.get(AlbumQualityStore::key(machineId, albumKey));
}

std::string BriskenEngine::fetchAlbumQuality(const std::string& machineId,
                                             const std::string& albumKey) {
    if (auto label = cachedAlbumQuality(machineId, albumKey)) return *label;
    // A server the account does not list cannot answer: its failed request must not be
    // stored as an album without tracks.
    PlexDeviceManager* devices = ensureDeviceManager();
    if (!devices || !knowsServer(*devices, machineId)) return {};
    auto browser = browserForServer(machineId);
    if (!browser) return {};
    const std::string key = AlbumQualityStore::key(machineId, albumKey);
    BrowseResult tracks = browser->fetchTracks(albumKey, 0, 2);
    if (tracks.items.empty()) {
        albumQuality_.put(key, "");
        return {};
    }
    // The first track of an album is often an intro in a lesser format than the rest.
    BrowseItem& track = tracks.items.size() >= 2 ? tracks.items[1] : tracks.items[0];
    if (track.media.lossless && track.media.bitDepth == 0 && !track.ratingKey.empty()) {
        const BrowseItem full = browser->fetchItem(track.ratingKey);
        if (full.media.bitDepth > 0) {
            track.media.bitDepth = full.media.bitDepth;
            track.media.sampleRate = full.media.sampleRate;
        }
    }
    const std::string label = formatQualityLabel(track.media);
    albumQuality_.put(key, label);
    scheduleAlbumQualitySave(machineId);
    return label;
}

void BriskenEngine::scheduleAlbumQualitySave(const std::string& machineId) {
    if (!appStateCache_ || machineId.empty()) return;
    // Marked whatever client the session has: a label of any server reaches the disk.
    auto gate = gate_.token();
    albumQuality_.schedule(machineId, [this, gate] {
        if (auto pass = gate.enter()) flushAlbumQualityCache();
    });
}

void BriskenEngine::flushAlbumQualityCache() {
    SingleFileCache* file = appStateCache_ ? appStateCache_->albumQualityCache() : nullptr;
    if (!file) return;
    const auto labels = albumQuality_.takeMarked();
    if (labels.empty()) return;
    for (const auto& [key, label] : labels) file->put(key, nlohmann::json(label));
    file->saveNow();
}

}  // namespace player
