#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/foundation/event_loop.h"
#include "engine/plex/plex_play_queue_item.h"
#include "engine/session/brisken_session.h"

namespace player {

void BriskenSession::wireLyricsController() {
    // Lyrics come from the server that serves the playing item (a queue may be of another
    // server than the session's own); the session's client is the fall-back.
    auto fetch = [this](const std::string& key, std::string& body) {
        std::shared_ptr<PlexMediaBrowser> browser;
        {
            std::lock_guard<std::mutex> lock(lyricsMutex_);
            browser = lyricsBrowser_.lock();
        }
        if (!browser) browser = currentClient();
        return browser ? browser->fetchLyricStreamBody(key, body) : LyricFetchResult::Error;
    };
    LyricsController::RunAsyncFn runAsync;
    if (EventLoop* loop = config_.loop)
        runAsync = [loop](std::function<void()> job) {
            loop->queueWork(std::move(job), {}, "lyrics-fetch");
        };
    auto onState = [this](const LyricsState& state) {
        LyricsCallback cb;
        {
            std::lock_guard<std::mutex> lock(lyricsMutex_);
            cb = lyricsCallback_;
        }
        if (cb) postToMain([cb, state] { cb(state); });
    };
    lyrics_ = std::make_unique<LyricsController>(std::move(fetch), std::move(runAsync),
                                                 std::move(onState));
}

void BriskenSession::lyricsTrackChanged(const PlayQueueItem* item) {
    std::lock_guard<std::mutex> owner(lyricsOwnerMutex_);
    if (!lyrics_) return;
    const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item);
    {
        std::lock_guard<std::mutex> lock(lyricsMutex_);
        lyricsBrowser_ = p ? p->browser : std::weak_ptr<PlexMediaBrowser>();
    }
    if (p && p->metadata)
        lyrics_->onTrackChanged(*p->metadata);
    else
        lyrics_->onTrackCleared();
}

void BriskenSession::toggleLyrics() {
    if (lyrics_) lyrics_->applyIntent(LyricsController::Intent::Toggle);
}

void BriskenSession::setLyricsEnabled(bool on) {
    if (lyrics_)
        lyrics_->applyIntent(on ? LyricsController::Intent::Show : LyricsController::Intent::Hide);
}

bool BriskenSession::getLyricsEnabled() const { return lyrics_ && lyrics_->enabled(); }

LyricsState BriskenSession::getLyricsState() const {
    return lyrics_ ? lyrics_->currentState() : LyricsState{};
}

int BriskenSession::getLyricLines(LyricLineInfo* out, int capacity) const {
    if (!out || capacity <= 0 || !lyrics_) return 0;
    const auto shown = lyrics_->shownLyrics();
    if (!shown) return 0;
    const int n = std::min(capacity, static_cast<int>(shown->lines.size()));
    for (int i = 0; i < n; ++i) {
        const LyricLine& line = shown->lines[static_cast<size_t>(i)];
        out[i] = {line.text, line.startMs, line.endMs};
    }
    return n;
}

int BriskenSession::getActiveLyricLine() const {
    auto c = controller();
    if (!c || !lyrics_) return -1;
    return lyrics_->activeLine(static_cast<int32_t>(c->getPositionMs()));
}

void BriskenSession::setLyricsOffsetMs(int ms) {
    if (lyrics_) lyrics_->setOffsetMs(ms);
}

int BriskenSession::getLyricsOffsetMs() const { return lyrics_ ? lyrics_->offsetMs() : 0; }

void BriskenSession::setLyricsCallback(LyricsCallback callback) {
    std::lock_guard<std::mutex> lock(lyricsMutex_);
    lyricsCallback_ = std::move(callback);
}

}  // namespace player
