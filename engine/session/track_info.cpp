/*
 * Flattens a queue item into the now-playing record: common fields first, then the Plex
 * identifiers when the item's dynamic type has them.
 */
#include "engine/session/track_info.h"

#include <algorithm>

#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue_item.h"

namespace player {

TrackInfo makeTrackInfo(const PlayQueueItem* item, int queueIndex, int queueSize,
                        const std::string& fallbackMachineId) {
    TrackInfo info;
    // With no item the passed index and size are dropped too, leaving both at 0.
    if (!item) return info;
    info.title = item->title;
    info.artist = !item->originalTitle.empty() ? item->originalTitle : item->artist;
    info.albumArtist = item->artist;
    info.album = item->album;
    info.thumbPath = item->thumbPath;
    info.machineId = fallbackMachineId;
    if (const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item)) {
        info.ratingKey = p->ratingKey;
        info.parentRatingKey = p->parentRatingKey;
        info.grandparentRatingKey = p->grandparentRatingKey;
        if (!p->machineIdentifier.empty()) info.machineId = p->machineIdentifier;
        info.playQueueItemId = p->playQueueItemId;
        info.playQueueId = p->playQueueId;
        auto browser = p->browser.lock();
        // The live browser's id wins over the stored one; unlike machineId, this field does not
        // take the fallback.
        info.serverMachineId = browser ? browser->getMachineIdentifier() : p->machineIdentifier;
    }
    info.userRating = item->userRating;
    // Clamped before the cast, since -1 would become 4294967295.
    info.durationMs = static_cast<uint32_t>(std::max(0, item->durationMs));
    info.queueIndex = queueIndex;
    info.queueSize = queueSize;
    return info;
}

}  // namespace player
