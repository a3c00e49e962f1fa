#include "engine/audio/decode/seek_preroll.h"

#include "engine/audio/decode/decoder.h"

namespace player {

SeekPreroll seekPrerollFor(uint8_t codecKind, uint32_t sampleRate) {
    if (codecIsLossless(codecKind)) return {};
    switch (codecKind) {
        case kCodecMp3:
            // Two frames of filter state, and before them at least the reservoir's 511 bytes.
            return {4, 2048, 0};
        case kCodecAac:
            return {3, 0, 0};
        case kCodecVorbis:
            return {2, 0, 0};
        case kCodecOpus:
            return {1, 0, uint64_t{sampleRate} * 400 / 1000};
        default:
            return {1, 0, 0};
    }
}

}  // namespace player
