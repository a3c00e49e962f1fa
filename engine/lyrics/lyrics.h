#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace player {

// Who supplied a lyric stream: 0 nobody named, 1 Plex's local-media agent (lyrics stored
// with the music), 2 any other (remote) provider.
inline constexpr std::uint8_t kLyricsProviderNone = 0;
inline constexpr std::uint8_t kLyricsProviderLocal = 1;
inline constexpr std::uint8_t kLyricsProviderRemote = 2;

std::uint8_t lyricsProviderKind(const std::string& provider);

// One lyric stream a track offers.
struct LyricStreamRef {
    std::string id;
    std::string key;  // the server path of the body; never empty in a candidate list
    std::string provider;
    std::string format;
    bool timed = false;
    std::int32_t minLines = 0;
    std::uint8_t providerKind = kLyricsProviderNone;
};

struct LyricLine {
    std::string text;
    std::int32_t startMs = -1;  // -1: no time
    std::int32_t endMs = -1;    // -1: open
};

// One parsed lyrics body. Immutable once parsed: readers share it without a lock.
struct Lyrics {
    std::string provider;
    std::string author;
    std::string by;
    bool timed = false;
    std::int32_t minLines = 0;
    std::uint8_t providerKind = kLyricsProviderNone;
    std::vector<LyricLine> lines;

    // The index of the line sounding at timeMs, or -1. `hint` is the previous answer: the
    // common case (playback moving on within it or into the next line) costs no search.
    std::int32_t lineAtTime(std::int32_t timeMs, std::int32_t hint) const;
};

// The lyric streams of a track's metadata (streamType 4 in every Media/Part/Stream), in
// document order.
std::vector<LyricStreamRef> findLyricStreams(const nlohmann::json& item);

// 2 for a timed stream, plus 4 for the local-media agent's.
int lyricStreamScore(const LyricStreamRef& stream);

// The best candidate not yet tried (and not remote unless allowed); null when none is left.
const LyricStreamRef* nextLyricStream(const std::vector<LyricStreamRef>& candidates,
                                      const std::vector<std::string>& triedIds, bool allowRemote);

// Each fills `lyrics` (reset first) and is true only when at least one line came out. They
// never throw, whatever the body holds.
bool parseLyricsJson(const nlohmann::json& json, Lyrics& lyrics);
bool parseLyricsLrc(const std::string& text, Lyrics& lyrics);
// Plex's lyrics JSON for a body starting with "{", nothing for an XML body, LRC otherwise.
bool parseLyricsAuto(const std::string& body, Lyrics& lyrics);

namespace lyrics_detail {

// "mm:ss", "mm:ss.f", "mm:ss.ff", "mm:ss.fff" (or ":" before the fraction) in milliseconds;
// -1 when it is not a timestamp.
std::int32_t parseLrcTimestamp(const std::string& text);
std::string trim(const std::string& text);

}  // namespace lyrics_detail

}  // namespace player
