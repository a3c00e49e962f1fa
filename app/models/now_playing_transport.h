#pragma once

#include <cstdint>
#include <optional>

namespace vorlind {

// What the system now-playing service (MPRIS) carries remote commands out through; the
// engine model implements it, and does nothing without an engine.
//
// Threads: main thread.
class NowPlayingTransport {
public:
    virtual void playPause() = 0;
    // Pauses only while playing (a toggle would otherwise start playback).
    virtual void pause() = 0;
    virtual void next() = 0;
    virtual void previous() = 0;
    // Ends playback: the queue is let go of, as a Plex app's stop does.
    virtual void stop() = 0;
    virtual void seek(uint32_t positionMs) = 0;
    // The player's own volume, 0 to 100; none without an engine.
    virtual std::optional<uint8_t> volumePercent() = 0;
    virtual void setVolumePercent(uint8_t percent) = 0;

protected:
    ~NowPlayingTransport() = default;
};

}  // namespace vorlind
