#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/lyrics/lyrics_controller.h"

namespace player {

class PlayQueueItem;
class PlexMediaBrowser;
class SessionContext;

// One line of the shown lyrics, as the host reads it.
struct LyricLineInfo {
    std::string text;
    int32_t startMs = -1;
    int32_t endMs = -1;
};

// The lyrics of the playing track: a lyrics controller fed on every track change, fetching
// from the server of the playing item (the session's own client when the item names none),
// whose states reach the host's callback on the main thread.
//
// Threads: trackChanged on the engine loop; the commands and queries from host threads
// (the controller has its own lock); fetches on the loop's worker pool. `mutex_` guards the
// callback and the playing item's server, each only copied under it. `ownerMutex_` is held
// across a track change, so that shutDown can take the controller away while the loop
// still reports one.
class SessionLyrics {
public:
    using Callback = std::function<void(const LyricsState&)>;
    using ClientFn = std::function<std::shared_ptr<PlexMediaBrowser>()>;

    // `ownClient` gives the session's client without resolving one.
    SessionLyrics(SessionContext& context, ClientFn ownClient);
    SessionLyrics(const SessionLyrics&) = delete;
    SessionLyrics& operator=(const SessionLyrics&) = delete;

    // Waits for a running fetch; a track change reported later finds no lyrics.
    void shutDown();
    void trackChanged(const PlayQueueItem* item);

    void toggle();
    void setEnabled(bool on);
    bool enabled() const;
    LyricsState state() const;
    int lines(LyricLineInfo* out, int capacity) const;
    int activeLine(uint32_t positionMs) const;
    void setOffsetMs(int ms);
    int offsetMs() const;
    void setCallback(Callback callback);

private:
    SessionContext& context_;
    ClientFn ownClient_;
    mutable std::mutex mutex_;
    Callback callback_;                        // mutex_
    std::weak_ptr<PlexMediaBrowser> browser_;  // mutex_: the playing item's server
    std::mutex ownerMutex_;
    std::unique_ptr<LyricsController> controller_;
};

}  // namespace player
