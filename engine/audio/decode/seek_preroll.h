#pragma once

#include <cstdint>

namespace player {

// What a codec must decode before a seek target for the first frame at the target to come
// out as it does in a decode from the start: the packets ahead of the one holding the target
// that the decoder is fed and whose output is dropped. All three bounds hold at once.
struct SeekPreroll {
    uint32_t packets = 0;  // packets before the target's own
    uint32_t bytes = 0;    // of those packets' payload together
    uint64_t frames = 0;   // of audio they span, at the codec's rate
};

// By codec kind (the decoder's getCodecType()). Codecs whose frames decode on their own
// (FLAC, ALAC, PCM, DSD) need none. MP3: the bit reservoir (a frame's data may begin up to
// 511 bytes back, over several small frames) and the hybrid filter bank's overlap with the
// frame before. AAC and Vorbis: the transform's overlap with the packet before (AAC one more
// for the delay of its SBR extension). Opus: its format asks for at least 80 ms, after
// which FFmpeg's decoder is still up to 0.07 of full scale off the decode from the start;
// after 320 ms less than 0.001: 400 ms. Any other lossy codec: one packet.
SeekPreroll seekPrerollFor(uint8_t codecKind, uint32_t sampleRate);

}  // namespace player
