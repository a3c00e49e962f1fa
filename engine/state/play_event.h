#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/plex/browse_records.h"

namespace player {

// One play of one item, as the play history keeps it.
struct PlayEvent {
    std::string key;  // rating key
    MetadataType type = MetadataType::Track;
    std::string title;
    std::string parentTitle;  // for a synced track: its artist
    std::string grandparentTitle;
    std::string thumb;
    std::int64_t viewedAt = 0;  // seconds since the Unix epoch
};

// Longest line written (without its newline), and longest line read: lines written by
// another version may be somewhat longer than ours, anything beyond is skipped whole.
inline constexpr std::size_t kMaxHistoryLineBytes = 1023;
inline constexpr std::size_t kMaxReadHistoryLineBytes = 2047;

// One compact line {"k","t","ti","pt","gt","th","v"} in that fixed order. Texts that would
// make the line longer than kMaxHistoryLineBytes are shortened (at a UTF-8 character
// boundary); bytes that are not UTF-8 are replaced.
std::string serializeEvent(const PlayEvent& event);

// Reads a line in any member order; members that are absent or of another type keep the
// defaults (empty texts, type 10, time 0).
PlayEvent parseEventLine(std::string_view line);

}  // namespace player
