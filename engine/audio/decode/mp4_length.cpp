/*
 * Works out how many media ticks of an MP4 track are played, from a movie box already in memory,
 * and parses the text form of a gapless tag. readMp4TrackTiming walks the nested boxes down to one
 * track and fills in a timing record; mp4PlayedFrames then turns that record into a length, with 0
 * for unknown. The box lists hold pointers into the caller's bytes, so those must outlive the
 * parsing. Malformed input ends a parse early and leaves the result's defaults or what was read so
 * far.
 */
#include "engine/audio/decode/mp4_length.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace player {

namespace {

uint32_t word32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t word64(const uint8_t* p) { return (uint64_t{word32(p)} << 32) | word32(p + 4); }

struct Mp4Box {
    const uint8_t* body = nullptr;
    size_t size = 0;
    uint32_t type = 0;
};

// Packs four characters in the same big-endian order as word32, so the result compares directly
// with a type field read from the data.
constexpr uint32_t boxType(const char (&t)[5]) {
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
           (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
}

// The boxes directly inside [data, data + size); a box that claims more than is there ends
// the list.
std::vector<Mp4Box> boxesIn(const uint8_t* data, size_t size) {
    std::vector<Mp4Box> out;
    size_t at = 0;
    // Cannot wrap: a box is accepted only if its length fits in what remains, so `at` stays at or
    // below `size`.
    while (size - at >= 8) {
        uint64_t length = word32(data + at);
        size_t header = 8;
        // A length of 1 means that a 64-bit length follows the type; 0 means that the box runs to
        // the end of its parent.
        if (length == 1) {
            if (size - at < 16) break;
            length = word64(data + at + 8);
            header = 16;
        } else if (length == 0) {
            length = size - at;
        }
        // The lower bound keeps the body size from wrapping and makes the loop advance by at least
        // 8 bytes.
        if (length < header || length > size - at) break;
        out.push_back(Mp4Box{data + at + header, static_cast<size_t>(length - header),
                             word32(data + at + 4)});
        at += static_cast<size_t>(length);
    }
    return out;
}

// The first match wins; the pointer is into the vector, which the caller has to keep alive.
const Mp4Box* findBox(const std::vector<Mp4Box>& boxes, uint32_t type) {
    for (const auto& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

// Version 0 and 1 headers of mvhd / mdhd: the time scale, and the duration after it.
bool readScaleAndDuration(const Mp4Box& b, uint32_t& scale, uint64_t* duration) {
    if (b.size < 4) return false;
    if (b.body[0] == 1) {
        if (b.size < 32) return false;
        scale = word32(b.body + 20);
        if (duration) *duration = word64(b.body + 24);
    } else {
        if (b.size < 20) return false;
        scale = word32(b.body + 12);
        if (duration) *duration = word32(b.body + 16);
    }
    return scale != 0;
}

uint32_t trackIdOf(const Mp4Box& tkhd) {
    if (tkhd.size < 4) return 0;
    // Version 1 stores two 64-bit times before the track number (4 + 8 + 8), version 0 two 32-bit
    // ones (4 + 4 + 4).
    const size_t at = tkhd.body[0] == 1 ? 20 : 12;
    return tkhd.size >= at + 4 ? word32(tkhd.body + at) : 0;
}

}  // namespace

Mp4TrackTiming readMp4TrackTiming(const uint8_t* moov, size_t size, uint32_t trackId) {
    Mp4TrackTiming t;
    const auto top = boxesIn(moov, size);
    const Mp4Box* mvhd = findBox(top, boxType("mvhd"));
    if (!mvhd || !readScaleAndDuration(*mvhd, t.movieScale, nullptr)) return t;
    for (const auto& trak : top) {
        if (trak.type != boxType("trak")) continue;
        const auto parts = boxesIn(trak.body, trak.size);
        const Mp4Box* tkhd = findBox(parts, boxType("tkhd"));
        if (!tkhd || trackIdOf(*tkhd) != trackId) continue;
        const Mp4Box* mdia = findBox(parts, boxType("mdia"));
        if (!mdia) return t;
        const auto media = boxesIn(mdia->body, mdia->size);
        const Mp4Box* mdhd = findBox(media, boxType("mdhd"));
        if (!mdhd || !readScaleAndDuration(*mdhd, t.mediaScale, &t.mediaDuration)) return t;
        // Set before the edit list is looked at, so the early returns below still yield the full
        // media duration as unedited.
        t.found = true;
        const Mp4Box* edts = findBox(parts, boxType("edts"));
        const std::vector<Mp4Box> edits =
            edts ? boxesIn(edts->body, edts->size) : std::vector<Mp4Box>{};
        const Mp4Box* elst = findBox(edits, boxType("elst"));
        if (!elst || elst->size < 8) return t;
        const bool wide = elst->body[0] == 1;
        const uint32_t entries = word32(elst->body + 4);
        const size_t entrySize = wide ? 20 : 12;
        // One edit of the media alone: an empty edit before it (a delay) or several pieces
        // are played as the demuxer makes them.
        if (entries != 1 || elst->size < 8 + entrySize) return t;
        const uint8_t* e = elst->body + 8;
        t.editDuration = wide ? word64(e) : word32(e);
        // The 32-bit form is sign-extended, so 0xFFFFFFFF becomes -1, an empty edit, which leaves
        // `edited` false.
        t.mediaTime = wide ? static_cast<int64_t>(word64(e + 8))
                           : static_cast<int64_t>(static_cast<int32_t>(word32(e + 4)));
        t.edited = t.mediaTime >= 0;
        return t;
    }
    return t;
}

uint64_t mp4PlayedFrames(const Mp4TrackTiming& t) {
    if (!t.found || t.mediaScale == 0) return 0;
    if (!t.edited) return t.mediaDuration;
    const uint64_t start = static_cast<uint64_t>(t.mediaTime);
    if (start >= t.mediaDuration || t.movieScale == 0) return 0;
    const uint64_t media = t.mediaDuration - start;
    // The edit's length in media ticks, and one movie tick's worth of them.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(t.editDuration) * t.mediaScale;
    const uint64_t edit = static_cast<uint64_t>((scaled + t.movieScale / 2) / t.movieScale);
    const uint64_t tick = (t.mediaScale + t.movieScale - 1) / t.movieScale;
    // An edit within one movie tick of the remaining media counts as rounding. With scales 44100
    // and 1000 the tick is 45: an edit of 9983 gives 440250, so 440256 remaining ticks are
    // returned whole, while an edit of 5000 gives 220500 and stands as a real cut.
    if (edit + tick >= media) return media;
    return edit;
}

ITunesGaplessInfo parseITunSmpb(const std::string& value) {
    ITunesGaplessInfo info;
    std::istringstream words(value);
    std::string w[4];
    for (auto& word : w)
        if (!(words >> word)) return info;
    auto hex = [](const std::string& s, uint64_t& out) {
        if (s.empty() || s.size() > 16) return false;
        char* end = nullptr;
        out = std::strtoull(s.c_str(), &end, 16);
        return end && *end == '\0';
    };
    uint64_t priming = 0, padding = 0, frames = 0, zero = 0;
    // The first word must parse as hexadecimal but its value is not used.
    if (!hex(w[0], zero) || !hex(w[1], priming) || !hex(w[2], padding) || !hex(w[3], frames))
        return info;
    if (priming > UINT32_MAX || padding > UINT32_MAX || frames == 0) return info;
    info.found = true;
    info.priming = static_cast<uint32_t>(priming);
    info.padding = static_cast<uint32_t>(padding);
    info.frames = frames;
    return info;
}

}  // namespace player
