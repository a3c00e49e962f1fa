/*
 * Parses the input as LRC text, then again through the automatic parser into a second, fresh
 * Lyrics, and aborts when either result breaks checkLyrics or timed lines are unsorted or leave
 * gaps.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/lyrics/lyrics.h"
#include "fuzz/engine/lyrics/lyrics_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    player::Lyrics lyrics;
    const bool parsed = player::parseLyricsLrc(text, lyrics);
    // The multiplier spreads small sizes over 32 bits: a one-byte input gives a lookup time of
    // 3635633 and a hint of 5.
    checkLyrics(lyrics, parsed, static_cast<uint32_t>(size * 2654435761u));
    // Timed LRC lines come out sorted, each ending where the next begins.
    if (lyrics.timed) {
        for (size_t i = 1; i < lyrics.lines.size(); ++i) {
            if (lyrics.lines[i].startMs < lyrics.lines[i - 1].startMs) std::abort();
            if (lyrics.lines[i - 1].endMs != lyrics.lines[i].startMs) std::abort();
        }
    }
    (void)player::lyrics_detail::parseLrcTimestamp(text);
    player::Lyrics automatic;
    checkLyrics(automatic, player::parseLyricsAuto(text, automatic), 7);
    return 0;
}
