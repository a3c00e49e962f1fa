#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/shell/remote_commands.h"

namespace vorlind {

class ImageLoader;
class NowPlayingTransport;

// The player's part in the desktop's media controls: it carries the remote commands (media
// keys, the desktop's now-playing widget) out through the engine model, and publishes the
// current track, its position, whether it plays, and its album art (as a local copy: the
// server's art address carries the token and never leaves the app).
//
// Threads: main thread.
class NowPlayingService final : public std::enable_shared_from_this<NowPlayingService> {
public:
    struct Config {
        RemoteCommandCenter* commands = nullptr;
        NowPlayingInfoCenter* info = nullptr;
        std::shared_ptr<ImageLoader> loader;
        // Where art copies go (a private cache folder); empty: no art is published.
        std::string artFolder;
        // Logs one info line with the tag "NowPlaying" (brisken_log).
        std::function<void(const std::string& text)> log;
        // The transport's play state, so that Play never pauses a playing player; unset:
        // Play toggles as TogglePlayPause does.
        std::function<bool()> isPlayingUnpaused;
    };

    NowPlayingService(Config config, std::weak_ptr<NowPlayingTransport> transport);
    ~NowPlayingService();  // teardownRemoteCommands()
    NowPlayingService(const NowPlayingService&) = delete;
    NowPlayingService& operator=(const NowPlayingService&) = delete;

    void setupRemoteCommands();
    void teardownRemoteCommands();

    void updateTrack(const std::string& title, const std::string& artist, const std::string& album,
                     uint32_t durationMs, uint32_t positionMs, bool isPlaying, bool isPaused,
                     const std::optional<std::string>& artURL);
    void updatePlayState(bool isPlaying, bool isPaused, uint32_t positionMs, uint32_t durationMs);
    void notifySeek(uint32_t positionMs);
    // The player's position as its poll reads it: when it is not where the published entry
    // has run to (a restart, a seek from elsewhere), the entry takes it and Seeked goes out.
    // A position that still lags behind a seek the media controls asked for is waited out.
    void syncPosition(uint32_t positionMs);
    // Whether something is queued: without it next, previous, play, pause, stop and seeking
    // are not offered; next is offered only where a track follows.
    void updateQueueState(bool queued, bool seekable, bool hasNext = true);

    // The file an art download was copied to (for the art's address); empty when none.
    static std::string artFileFor(const std::string& folder, const std::string& url);

private:
    CommandStatus handle(const RemoteCommandEvent& event);
    void log(const std::string& text) const;
    void storeArt(const std::string& url, const std::string& bytes);
    // Whether a seek asked for through the media controls has still to show in the position
    // the player reports; one that showed, or ran out of time, is forgotten.
    bool seekPending(uint32_t positionMs, std::chrono::steady_clock::time_point now);
    // The seconds to publish for a position the player reports: while a seek is pending,
    // where the published entry has run to since the seek, so that a state change the
    // player reports before the seek shows (a seek may cause one) does not take it back.
    double shownSeconds(const std::optional<NowPlayingInfo>& shown, uint32_t positionMs,
                        std::chrono::steady_clock::time_point now);

    const Config config_;
    const std::weak_ptr<NowPlayingTransport> transport_;
    // A seek asked for through the media controls, until the player's position shows it.
    struct PendingSeek {
        uint32_t targetMs = 0;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<PendingSeek> pendingSeek_;
    struct QueueState {
        bool queued, seekable, hasNext;
        bool operator==(const QueueState&) const = default;
    };
    std::optional<QueueState> queueState_;
    bool registered_ = false;
};

}  // namespace vorlind
