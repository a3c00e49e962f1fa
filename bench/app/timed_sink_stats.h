#pragma once

// What the playback benchmarks' ALSA sink (timed_sink_pcm.cpp, loaded into the player
// measured) counts in a mapped file the benchmark reads afterwards: the frames the player
// wrote, how often its stream started, and every dropout: a period the sink's clock took
// that the player had not written in full. A dropout the player recovers from (it starts
// the stream again) is a gap inside the track; the last one, after which nothing more is
// written, is the end of the track running out, not a gap.
//
// Threads: the player's ALSA calls write it (one stream at a time); the benchmark reads it
// once the player has exited.

#include <cstdint>

struct TimedSinkStats {
    uint64_t framesWritten = 0;  // in all, over every start
    uint32_t starts = 0;         // the first start, and one after each dropout recovered
    uint32_t dropouts = 0;       // every time the clock ran past what was written
    uint32_t recovered = 0;      // dropouts followed by another start: gaps inside the track
    uint32_t periodFrames = 0;   // what the stream was granted
    uint32_t bufferFrames = 0;
    uint32_t format = 0;         // ALSA's snd_pcm_format_t of the stream
    uint64_t gapFrames = 0;      // frames of silence in the recovered dropouts
    uint64_t lastDropoutNs = 0;  // when the last dropout's silence began (monotonic clock)
    // When the sink's clock plays the first and the last frame that is not silence (monotonic
    // clock; 0: none yet): the span a player is heard, from which its start-up and its cost
    // while playing are told.
    uint64_t firstAudibleNs = 0;
    uint64_t lastAudibleNs = 0;
};
