#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/shell/now_playing_info.h"

// How the system now-playing entry reads on MPRIS (org.mpris.MediaPlayer2.Player), and the
// texts and numbers of the now-playing service.
namespace vorlind::mpris_rules {

inline constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

struct ObjectPath {
    std::string path;
    bool operator==(const ObjectPath&) const = default;
};
// The D-Bus types the metadata uses: s, as, x, o.
using Value = std::variant<std::string, std::vector<std::string>, int64_t, ObjectPath>;
using Metadata = std::vector<std::pair<std::string, Value>>;

// "Playing", "Paused", or "Stopped" (also for a state never written).
const char* playbackStatus(NowPlayingPlaybackState state);
// The entry's fields as MPRIS metadata, in a fixed order: mpris:trackid (the given path, or
// NoTrack without an entry), xesam:title, xesam:artist (a list of one), xesam:album,
// mpris:length (microseconds), mpris:artUrl (a file:// address of the local copy).
// Absent fields are left out.
Metadata metadata(const std::optional<NowPlayingInfo>& info, const std::string& trackPath);
// The position in microseconds at `now`: the elapsed time run on at the rate since it was
// written, within 0 and the duration (when known); 0 without an entry.
int64_t positionMicros(const std::optional<NowPlayingInfo>& info,
                       std::chrono::steady_clock::time_point now);
// "file://" + the path, its bytes outside the unreserved set and "/" percent-encoded.
std::string fileUri(const std::string& path);
// A track id for MPRIS: an object path under the player's own with `generation`.
std::string trackPath(uint64_t generation);

// How far the position the media controls show may be from the player's before it counts
// as a jump (a restart, a seek from elsewhere): then the new position is published and Seeked
// sent.
inline constexpr int64_t kPositionJumpMicros = 1000000;
bool positionJumped(int64_t shownMicros, int64_t actualMicros);
// A volume written through the bus, within 0 and 1 (anything not finite is 0).
double clampVolume(double volume);
// The player's volume in percent for a volume from 0 to 1, rounded.
uint8_t volumePercent(double volume);

// Whether a track follows the current one: one is upcoming, or the queue (of `count`, 0
// when not known) goes on after `index`; on the last track of a known queue, none does.
bool hasNextTrack(int32_t index, int32_t count, size_t upcoming);

// A change-position request in seconds as a millisecond count (truncated); none when it is
// not finite, negative, or beyond 32 bits.
std::optional<uint32_t> seekMs(double seconds);
// The shortest decimal that reads back to the same double, with ".0" when it would have no
// fractional part ("1.0", "12.5").
std::string shortestDecimal(double value);
// "updatePlayState: state=<n> rate=<r> elapsed=<e>".
std::string playStateLine(int state, double rate, double elapsed);

}  // namespace vorlind::mpris_rules
