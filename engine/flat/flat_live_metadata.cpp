// The track a received live stream carries, copied into the host's text buffers.

#include <string>

#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_rules.h"
#include "engine/ovra/ovra_receiver.h"

extern "C" {

// Clears the outputs first and fills them only once a track is known, so a false return leaves
// empty texts and zeros. One size serves all eight text buffers, so each must have at least that
// much room.
bool brisken_ovra_get_metadata(BriskenEngine* h, char* source, char* track_id, char* title,
                               char* artist, char* album, char* thumb, char* queue_source,
                               char* queue_id, int32_t size, uint32_t* position_ms,
                               uint32_t* duration_ms, uint8_t* playback_state) {
    char* const buffers[] = {source, track_id, title, artist, album, thumb, queue_source, queue_id};
    // Whatever follows, the host never reads what its buffers held before.
    for (char* b : buffers) player::flat_rules::copyText(b, size, std::string());
    if (position_ms != nullptr) *position_ms = 0;
    if (duration_ms != nullptr) *duration_ms = 0;
    if (playback_state != nullptr) *playback_state = 0;

    auto session = player::flat::sessionOf(h);
    auto receiver = session ? session->ovraReceiver() : nullptr;
    if (!receiver) return false;
    const ovra::StreamMetadata m = receiver->getMetadata();
    // A title or a track id is needed for a track to count: an artist alone gives false, with the
    // buffers still blank.
    if (m.empty() || (m.title.empty() && m.trackId.empty())) return false;
    const std::string* const texts[] = {&m.source, &m.trackId, &m.title,       &m.artist,
                                        &m.album,  &m.thumb,   &m.queueSource, &m.queueId};
    // The two arrays are paired by index, so a field added or moved in one must change in the
    // other too.
    for (size_t i = 0; i < sizeof buffers / sizeof buffers[0]; ++i)
        player::flat_rules::copyText(buffers[i], size, *texts[i]);
    // An absent number keeps the 0 written above, so the host cannot tell it from a real 0.
    if (position_ms != nullptr && m.positionMs.present) *position_ms = m.positionMs.value;
    if (duration_ms != nullptr && m.durationMs.present) *duration_ms = m.durationMs.value;
    if (playback_state != nullptr && m.playbackState.present)
        *playback_state = m.playbackState.value;
    return true;
}

}  // extern "C"
