#pragma once

#include <cstdint>
#include <string>

#include "engine/session/track_info.h"

namespace player {

// What a playback session tells those who watch it (the mesh bridge): the current track,
// the playback state, the volume and the mixer's rate. Calls come from the engine loop and,
// for buffering changes, from the host's main thread.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    virtual void onSessionTrackChanged(const TrackInfo& track, bool hasNext) = 0;
    virtual void onSessionPlaybackStateChanged(const std::string& state, uint32_t positionMs,
                                               uint32_t durationMs) = 0;
    virtual void onSessionVolumeChanged(uint8_t volume) = 0;
    virtual void onSessionMixerRateChanged(uint32_t sampleRate) = 0;
};

}  // namespace player
