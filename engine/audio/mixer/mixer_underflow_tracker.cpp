/*
 * Adds up the frames lost over a run of short chunks, warning at the first and again when a longer
 * run ends.
 */
#include "engine/audio/mixer/mixer_underflow_tracker.h"

#include "engine/foundation/logger.h"

namespace player {

void MixerUnderflowTracker::note(size_t delivered, size_t requested, const char* detail) {
    uint64_t lost = requested > delivered ? requested - delivered : 0;
    framesLost += lost;
    if (++chunks == 1) {
        logWarn("Mixer", "underflow: %s gave %zu/%zu frames (%d ms lost)%s%s", label, delivered,
                requested, msFor(lost), " ", detail ? detail : "");
    }
}

void MixerUnderflowTracker::close() {
    // The first chunk's warning already told all there is about a run of one.
    if (chunks >= 2)
        logWarn("Mixer", "underflow ended: %s, %d chunks, %d ms lost", label, chunks,
                msFor(framesLost));
    chunks = 0;
    framesLost = 0;
}

}  // namespace player
