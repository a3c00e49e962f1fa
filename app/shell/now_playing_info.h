#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vorlind {

// The system now-playing entry: what the media controls of the desktop show of the current
// track. Every field may be absent (an entry that was never written there).
struct NowPlayingInfo {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<double> durationSeconds;
    std::optional<double> elapsedSeconds;
    std::optional<double> playbackRate;
    std::optional<unsigned> mediaType;  // 1: audio
    std::optional<bool> isLiveStream;
    std::optional<float> playbackProgress;  // elapsed ÷ duration
    // A local copy of the album art; the desktop is never given the server's address,
    // which carries the token.
    std::optional<std::string> artworkFile;
    // When elapsedSeconds was written: the position runs on from there at playbackRate.
    std::chrono::steady_clock::time_point elapsedAt{};

    bool operator==(const NowPlayingInfo&) const = default;
};

// The playback states of the entry.
enum class NowPlayingPlaybackState { Unknown = 0, Playing = 1, Paused = 2, Stopped = 3 };

}  // namespace vorlind
