#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/lyrics/lyrics.h"
#include "engine/plex/plex_media_browser.h"

namespace player {

// The record published to the host each time the lyrics state changes.
struct LyricsState {
    std::uint8_t state = 0;  // LyricsController::State
    std::uint8_t providerKind = kLyricsProviderNone;
    bool timed = false;
    bool remote = false;
    std::string attribution;
    std::int32_t lineCount = 0;  // 0 while lyrics are not shown
    std::int32_t revision = 0;
};

// The lyrics of the current track: lists its lyric streams, fetches the best one when
// lyrics are wanted (falling back to the next candidate when a fetch or parse fails),
// answers which line is active at a playback position, and publishes a LyricsState on
// every change. Remote lyrics are fetched only when the host asks to show them. Results of
// an earlier track are recognised by their generation and dropped.
//
// Threads: onTrackChanged and onTrackCleared come from the engine loop; applyIntent,
// activeLine and the getters from the host's threads; fetch jobs run through runAsync
// (pool threads in the session, inline by default), and their result is applied there. The
// state lock is never held while fetching, publishing, handing a job to runAsync or looking
// a line up; parsed lyrics are shared immutable. Destruction waits for every job handed to
// runAsync; a job that starts after destruction began skips its fetch.
class LyricsController {
public:
    enum class Intent : std::uint8_t { Show = 0, Hide = 1, Toggle = 2 };
    enum class State : std::uint8_t {
        None = 0,
        Available = 1,
        Loading = 2,
        Showing = 3,
        Failed = 4
    };

    using FetchFn = std::function<LyricFetchResult(const std::string& key, std::string& body)>;
    using RunAsyncFn = std::function<void(std::function<void()>)>;
    using StateFn = std::function<void(const LyricsState&)>;

    LyricsController(FetchFn fetch, RunAsyncFn runAsync, StateFn onState);
    ~LyricsController();
    LyricsController(const LyricsController&) = delete;
    LyricsController& operator=(const LyricsController&) = delete;

    void onTrackChanged(const nlohmann::json& item);
    void onTrackCleared();
    void applyIntent(Intent intent);
    std::int32_t activeLine(std::int32_t positionMs);

    // A copy of the state as it stands, without publishing.
    LyricsState currentState() const;
    // The loaded lyrics while they are shown; null otherwise.
    std::shared_ptr<const Lyrics> shownLyrics() const;
    bool enabled() const { return enabled_.load(); }
    void setOffsetMs(std::int32_t ms) { offsetMs_.store(ms); }
    std::int32_t offsetMs() const { return offsetMs_.load(); }
    // Ids of the streams fetched for the current track, in order.
    std::vector<std::string> triedIds() const;

private:
    LyricsState buildStateLocked() const;
    const LyricStreamRef* bestLocked() const;
    void publish();
    void beginFetch();
    void applyResult(std::uint64_t generation, const LyricStreamRef& stream,
                     LyricFetchResult result, const std::string& body);

    FetchFn fetch_;
    RunAsyncFn runAsync_;
    StateFn onState_;
    mutable std::mutex mutex_;
    std::vector<LyricStreamRef> candidates_;
    std::vector<std::string> triedIds_;
    std::shared_ptr<const Lyrics> lyrics_;
    State state_ = State::None;
    bool shown_ = false;
    std::uint64_t generation_ = 0;
    bool allowRemote_ = false;
    bool fetching_ = false;
    std::atomic<bool> enabled_{false};
    std::atomic<std::int32_t> offsetMs_{0};
    std::atomic<std::int32_t> revision_{0};
    std::atomic<std::int32_t> lastActiveLine_{-1};
    std::mutex inFlightMutex_;
    std::condition_variable inFlightCondition_;
    std::int32_t inFlight_ = 0;
    std::atomic<bool> shuttingDown_{false};
};

}  // namespace player
