#include "engine/audio/decode/mp3_info_tag.h"

#include <cstring>

namespace player {

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Bytes of side information after the 4-byte header of a layer III frame.
int sideInfoBytes(uint8_t b1, uint8_t b3) {
    const bool mpeg1 = ((b1 >> 3) & 3) == 3;
    const bool mono = ((b3 >> 6) & 3) == 3;
    if (mpeg1) return mono ? 17 : 32;
    return mono ? 9 : 17;
}

bool isLayer3Header(const uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    if (((p[1] >> 3) & 3) == 1) return false;  // reserved version
    if (((p[1] >> 1) & 3) != 1) return false;  // layer III
    const int bitrate = p[2] >> 4;
    const int rate = (p[2] >> 2) & 3;
    return bitrate != 15 && rate != 3;
}

}  // namespace

uint64_t id3v2TagBytes(const uint8_t* b, size_t size) {
    if (size < 10 || std::memcmp(b, "ID3", 3) != 0) return 0;
    if (b[3] == 0xFF || b[4] == 0xFF) return 0;
    for (int i = 6; i < 10; ++i)
        if (b[i] & 0x80) return 0;
    const uint64_t body =
        (uint64_t{b[6]} << 21) | (uint64_t{b[7]} << 14) | (uint64_t{b[8]} << 7) | uint64_t{b[9]};
    const bool footer = (b[5] & 0x10) != 0;
    return 10 + body + (footer ? 10 : 0);
}

Mp3EncoderPadding readMp3EncoderPadding(const uint8_t* bytes, size_t size) {
    Mp3EncoderPadding out;
    for (size_t at = 0; at + 4 <= size; ++at) {
        if (!isLayer3Header(bytes + at)) continue;
        size_t p = at + 4 + static_cast<size_t>(sideInfoBytes(bytes[at + 1], bytes[at + 3]));
        if (p + 8 > size) return out;
        if (std::memcmp(bytes + p, "Xing", 4) != 0 && std::memcmp(bytes + p, "Info", 4) != 0)
            return out;  // the first frame is audio: no tag
        const uint32_t flags = be32(bytes + p + 4);
        p += 8;
        if (flags & 1) {
            if (p + 4 > size) return out;
            out.frames = be32(bytes + p);
            out.framesKnown = true;
            p += 4;
        }
        if (flags & 2) p += 4;    // byte count
        if (flags & 4) p += 100;  // seek table
        if (flags & 8) p += 4;    // quality
        // The extension: a 9-byte encoder name, then 12 bytes of levels and flags, then
        // the delay and the padding as two 12-bit numbers.
        if (p + 24 > size) return out;
        const uint8_t* ext = bytes + p;
        if (std::memcmp(ext, "LAME", 4) != 0 && std::memcmp(ext, "Lavf", 4) != 0 &&
            std::memcmp(ext, "Lavc", 4) != 0)
            return out;
        const uint32_t v = (uint32_t{ext[21]} << 16) | (uint32_t{ext[22]} << 8) | ext[23];
        out.delay = v >> 12;
        out.padding = v & 0xFFF;
        out.found = true;
        return out;
    }
    return out;
}

}  // namespace player
