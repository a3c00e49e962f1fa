#pragma once

#include <cstdint>
#include <cstdlib>

#include "engine/lyrics/lyrics.h"

// What every parsed body must hold, and line lookups at a spread of times and hints.
inline void checkLyrics(const player::Lyrics& lyrics, bool parsed, uint32_t seed) {
    if (parsed != !lyrics.lines.empty()) std::abort();
    const auto n = static_cast<int32_t>(lyrics.lines.size());
    const int32_t times[] = {-1, 0, 1, static_cast<int32_t>(seed & 0xffffff), 2147483647};
    for (int32_t t : times) {
        for (int32_t hint : {-1, 0, n - 1, n, static_cast<int32_t>(seed % 7)}) {
            const int32_t i = lyrics.lineAtTime(t, hint);
            if (i < -1 || i >= n) std::abort();
            if (i >= 0 && (lyrics.lines[static_cast<size_t>(i)].startMs < 0 ||
                           lyrics.lines[static_cast<size_t>(i)].startMs > t))
                std::abort();
        }
    }
}
