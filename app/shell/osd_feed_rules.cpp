/*
 * Builds the overlay's track keys and maps play states and the on/off setting to its numbers; the
 * key prefixes keep local and mesh tracks apart.
 */
#include "app/shell/osd_feed_rules.h"

namespace vorlind::osd_feed_rules {

std::string localTrackKey(const std::string& ratingKey) { return "local:" + ratingKey; }

std::string meshTrackKey(const std::string& source, const std::string& trackId) {
    return "ovra:" + source + ":" + trackId;
}

// isPlaying wins when both flags are set, so paused is reported only with isPlaying false.
int localPlayState(bool isPlaying, bool isPaused) {
    if (isPlaying) return kOsdPlaying;
    if (isPaused) return kOsdPaused;
    return kOsdNone;
}

int meshPlayState(uint8_t senderState) {
    switch (senderState) {
        case 2:
            return kOsdPlaying;
        case 3:
            return kOsdPaused;
        case 4:
            return kOsdBuffering;
        default:
            return kOsdNone;
    }
}

int osdMode(bool showOverlay) { return showOverlay ? 2 : 0; }

}  // namespace vorlind::osd_feed_rules
