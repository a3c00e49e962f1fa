#pragma once

#include <cstdint>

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
    virtual void seek(uint32_t positionMs) = 0;

protected:
    ~NowPlayingTransport() = default;
};

}  // namespace vorlind
