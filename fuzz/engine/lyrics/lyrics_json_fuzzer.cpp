/*
 * Parses the input as JSON once and uses the document two ways: as lyrics, held to checkLyrics,
 * and as track metadata, searched for lyric streams. The raw text also goes through the automatic
 * parser, and a broken rule aborts.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/foundation/json_util.h"
#include "engine/lyrics/lyrics.h"
#include "fuzz/engine/lyrics/lyrics_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json doc = player::jsonParseRaw(text);
    player::Lyrics lyrics;
    const bool parsed = player::parseLyricsJson(doc, lyrics);
    checkLyrics(lyrics, parsed, static_cast<uint32_t>(size));
    if (lyrics.timed)
        for (const auto& line : lyrics.lines)
            if (line.startMs < 0) std::abort();
    player::Lyrics automatic;
    // Both arguments are evaluated before the call, and the first is a reference, so checkLyrics
    // sees the filled lyrics.
    checkLyrics(automatic, player::parseLyricsAuto(text, automatic), 3);

    // The same text as a track's metadata: candidates always carry a key, and the
    // ranking picks one of them.
    const auto streams = player::findLyricStreams(doc);
    for (const auto& s : streams)
        if (s.key.empty()) std::abort();
    const player::LyricStreamRef* next = player::nextLyricStream(streams, {}, true);
    if (streams.empty() != (next == nullptr)) std::abort();
    return 0;
}
