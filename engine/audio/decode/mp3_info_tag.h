#pragma once

#include <cstddef>
#include <cstdint>

namespace player {

// What an MP3 encoder's info tag (the "Xing"/"Info" frame with a LAME, Lavf or Lavc
// extension) says about the samples it added: `delay` at the start, `padding` at the end.
// The decoder drops both, so a track's playable length leaves them out.
struct Mp3EncoderPadding {
    bool found = false;
    bool framesKnown = false;  // the tag counts the frames (the padding at the end is trimmed)
    uint32_t frames = 0;
    uint32_t delay = 0;
    uint32_t padding = 0;
};

// Bytes to skip at the start of a file for its ID3v2 tag (header, body and any footer);
// 0 when `bytes` (at least 10 of the file's first) do not start with one.
uint64_t id3v2TagBytes(const uint8_t* bytes, size_t size);

// Reads the info tag from the first MPEG audio layer III frame found within `bytes`, which
// start where the audio starts (after any ID3v2 tag). Pure; any thread.
Mp3EncoderPadding readMp3EncoderPadding(const uint8_t* bytes, size_t size);

}  // namespace player
