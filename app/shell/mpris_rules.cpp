/*
 * Turns the now-playing entry into the field names, types and units of MPRIS, and bus requests
 * back into player units. The functions keep no state: the entry and the time come in as
 * arguments. Seconds are handled as doubles and leave as whole microseconds, while volumes and
 * seek times are range-checked before they are narrowed.
 */
#include "app/shell/mpris_rules.h"

#include "app/shell/menu_rules.h"

#include <charconv>
#include <cmath>

namespace vorlind::mpris_rules {

const char* playbackStatus(NowPlayingPlaybackState state) {
    switch (state) {
        case NowPlayingPlaybackState::Playing:
            return "Playing";
        case NowPlayingPlaybackState::Paused:
            return "Paused";
        default:
            return "Stopped";
    }
}

Metadata metadata(const std::optional<NowPlayingInfo>& info, const std::string& trackPath) {
    Metadata out;
    if (!info) {
        out.emplace_back("mpris:trackid", ObjectPath{kNoTrack});
        return out;
    }
    // ObjectPath is a type of its own so that the variant keeps the id (D-Bus type o) apart from
    // plain strings (s).
    out.emplace_back("mpris:trackid", ObjectPath{trackPath});
    if (info->title) out.emplace_back("xesam:title", *info->title);
    if (info->artist) out.emplace_back("xesam:artist", std::vector<std::string>{*info->artist});
    if (info->album) out.emplace_back("xesam:album", *info->album);
    // A duration of zero is still published; 215.5 becomes 215500000.
    if (info->durationSeconds && std::isfinite(*info->durationSeconds) &&
        *info->durationSeconds >= 0)
        out.emplace_back("mpris:length",
                         static_cast<int64_t>(std::llround(*info->durationSeconds * 1e6)));
    if (info->artworkFile) out.emplace_back("mpris:artUrl", fileUri(*info->artworkFile));
    return out;
}

// Elapsed 58 at rate 1, read 5 seconds later with a duration of 60, runs to 63, is cut to 60 and
// returns 60000000. A missing rate counts as 0, so the position stands still.
int64_t positionMicros(const std::optional<NowPlayingInfo>& info,
                       std::chrono::steady_clock::time_point now) {
    if (!info || !info->elapsedSeconds || !std::isfinite(*info->elapsedSeconds)) return 0;
    double seconds = *info->elapsedSeconds;
    const double rate = info->playbackRate.value_or(0.0);
    if (std::isfinite(rate) && rate != 0.0 && now > info->elapsedAt)
        seconds += rate * std::chrono::duration<double>(now - info->elapsedAt).count();
    if (info->durationSeconds && std::isfinite(*info->durationSeconds) &&
        *info->durationSeconds > 0 && seconds > *info->durationSeconds)
        seconds = *info->durationSeconds;
    if (seconds < 0) seconds = 0;
    return static_cast<int64_t>(std::llround(seconds * 1e6));
}

std::string fileUri(const std::string& path) {
    return "file://" + menu_rules::percentEncode(path, true);
}

std::string trackPath(uint64_t generation) {
    return "/org/vorlind/VorlindAmp/track/" + std::to_string(generation);
}

bool positionJumped(int64_t shownMicros, int64_t actualMicros) {
    const int64_t gap =
        shownMicros > actualMicros ? shownMicros - actualMicros : actualMicros - shownMicros;
    return gap > kPositionJumpMicros;
}

double clampVolume(double volume) {
    // Testing for finite first makes even positive infinity 0, not 1.
    if (!std::isfinite(volume) || volume < 0) return 0.0;
    return volume > 1 ? 1.0 : volume;
}

uint8_t volumePercent(double volume) {
    return static_cast<uint8_t>(std::lround(clampVolume(volume) * 100.0));
}

std::optional<uint32_t> seekMs(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    const double ms = std::trunc(seconds * 1000.0);
    // Checked before the cast, since converting a double outside the target's range is undefined.
    // 12.3456 passes as 12345.
    if (ms > 4294967295.0) return std::nullopt;
    return static_cast<uint32_t>(ms);
}

std::string shortestDecimal(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // 1 becomes 1.0, while 1e+22, inf and nan stay as they are.
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string playStateLine(int state, double rate, double elapsed) {
    return "updatePlayState: state=" + std::to_string(state) + " rate=" + shortestDecimal(rate) +
           " elapsed=" + shortestDecimal(elapsed);
}

bool hasNextTrack(int32_t index, int32_t count, size_t upcoming) {
    // Widening to 64 bits keeps the addition from overflowing at the largest index. Index 4 of 5
    // gives 5 < 5, so none follows.
    return upcoming > 0 || count <= 0 || static_cast<int64_t>(index) + 1 < count;
}

}  // namespace vorlind::mpris_rules
