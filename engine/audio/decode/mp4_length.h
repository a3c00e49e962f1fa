#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace player {

// What an MP4 (M4A, MOV) movie header says about one track's length, in its media's own
// time scale. The movie's edit list gives the part of the media that plays: it skips the
// encoder's priming at the start (`mediaTime`) and may cut padding at the end, but its
// durations are in the movie's time scale, often milliseconds: too coarse for the frame.
struct Mp4TrackTiming {
    bool found = false;       // the track and its media header were there
    uint32_t movieScale = 0;  // ticks a second of the edit list's durations
    uint32_t mediaScale = 0;  // ticks a second of the media (the sample rate, for audio)
    uint64_t mediaDuration = 0;
    bool edited = false;        // one edit of the media, with nothing before it
    int64_t mediaTime = 0;      // where that edit starts in the media
    uint64_t editDuration = 0;  // its length, in movie ticks
};

// Reads the timing of track `trackId` from the body of a "moov" box (without its own
// header). Pure; any thread.
Mp4TrackTiming readMp4TrackTiming(const uint8_t* moov, size_t size, uint32_t trackId);

// The media frames a timing plays, to the frame: the media after the edit's start, unless the
// edit ends more than one movie tick before the media does (then the edit's own length, as
// exact as its scale allows). 0 when it cannot say.
uint64_t mp4PlayedFrames(const Mp4TrackTiming& timing);

// What an iTunes gapless tag ("iTunSMPB": hexadecimal words, the second the encoder's priming,
// the third its padding, the fourth the source's length in frames) says. Pure; any thread.
struct ITunesGaplessInfo {
    bool found = false;
    uint32_t priming = 0;
    uint32_t padding = 0;
    uint64_t frames = 0;
};
ITunesGaplessInfo parseITunSmpb(const std::string& value);

}  // namespace player
