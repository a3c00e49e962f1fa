/*
 * Runs the lyrics of the current track as a state machine: a track change lists candidates and may
 * start a fetch, and a fetch result either shows the parsed lyrics or moves on to the next
 * candidate. The candidates, the state and the generation sit under mutex_, which is not
 * recursive. Methods ending in Locked need the caller to hold it, while publish and beginFetch
 * take it themselves, so callers release it first.
 */
#include "engine/lyrics/lyrics_controller.h"

#include <nlohmann/json.hpp>

namespace player {

LyricsController::LyricsController(FetchFn fetch, RunAsyncFn runAsync, StateFn onState)
    : fetch_(std::move(fetch)), runAsync_(std::move(runAsync)), onState_(std::move(onState)) {
    // Inline jobs finish inside beginFetch, so a failing stream makes applyResult call beginFetch
    // again, nested. The nesting ends because each round adds an id to triedIds_.
    if (!runAsync_) runAsync_ = [](std::function<void()> job) { job(); };
}

LyricsController::~LyricsController() {
    // Set before the wait, so jobs still queued skip fetch_. A fetch already running is waited
    // for, since its job uses members of this object.
    shuttingDown_.store(true);
    std::unique_lock<std::mutex> lock(inFlightMutex_);
    inFlightCondition_.wait(lock, [this] { return inFlight_ == 0; });
}

const LyricStreamRef* LyricsController::bestLocked() const {
    const LyricStreamRef* best = nullptr;
    for (const auto& c : candidates_)
        if (!best || lyricStreamScore(c) > lyricStreamScore(*best)) best = &c;
    return best;
}

LyricsState LyricsController::buildStateLocked() const {
    LyricsState s;
    s.state = static_cast<std::uint8_t>(state_);
    const LyricStreamRef* best = bestLocked();
    if (lyrics_) {
        s.providerKind = lyrics_->providerKind;
        s.timed = lyrics_->timed;
        // Author "A" and by "B" give "A · B"; when one of them is empty the other stands alone.
        if (!lyrics_->author.empty() && !lyrics_->by.empty()) {
            s.attribution = lyrics_->author + " \xc2\xb7 " + lyrics_->by;
        } else {
            s.attribution = lyrics_->author.empty() ? lyrics_->by : lyrics_->author;
        }
        s.lineCount = static_cast<std::int32_t>(lyrics_->lines.size());
    } else if (best) {
        // Until lyrics are loaded, the record describes the best candidate, tried or not, which
        // may differ from the stream being fetched.
        s.providerKind = best->providerKind;
        s.timed = best->timed;
    }
    s.remote = s.providerKind == kLyricsProviderRemote;
    if (!shown_) s.lineCount = 0;
    s.revision = revision_.load();
    return s;
}

LyricsState LyricsController::currentState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buildStateLocked();
}

std::shared_ptr<const Lyrics> LyricsController::shownLyrics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_ ? lyrics_ : nullptr;
}

std::vector<std::string> LyricsController::triedIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return triedIds_;
}

void LyricsController::publish() {
    // Raised before the snapshot and even without a listener, so currentState also shows that
    // something changed.
    revision_.fetch_add(1);
    if (!onState_) return;
    LyricsState s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = buildStateLocked();
    }
    onState_(s);
}

void LyricsController::onTrackChanged(const nlohmann::json& item) {
    bool fetch = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes running fetches stale: a job started in generation 4 that ends after this step to
        // 5 is dropped by applyResult.
        ++generation_;
        candidates_ = findLyricStreams(item);
        triedIds_.clear();
        lyrics_.reset();
        lastActiveLine_.store(-1);
        allowRemote_ = false;
        fetching_ = false;
        if (candidates_.empty()) {
            state_ = State::None;
            shown_ = false;
        } else {
            state_ = State::Available;
            if (bestLocked()->providerKind == kLyricsProviderRemote) {
                // Remote lyrics are never fetched unless the host asks for them.
                shown_ = false;
            } else {
                // enabled_ outlives the track: it holds the last show or hide made while the best
                // stream was not remote, and starts false.
                shown_ = enabled_.load();
                fetch = shown_;
            }
        }
    }
    if (fetch) {
        beginFetch();
    } else {
        publish();
    }
}

void LyricsController::onTrackCleared() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        candidates_.clear();
        triedIds_.clear();
        lyrics_.reset();
        lastActiveLine_.store(-1);
        state_ = State::None;
        shown_ = false;
        fetching_ = false;
    }
    publish();
}

void LyricsController::beginFetch() {
    LyricStreamRef stream;
    bool taken = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const LyricStreamRef* next = nextLyricStream(candidates_, triedIds_, allowRemote_);
        if (next && fetch_) {
            // Copied because next points into candidates_, which a track change may replace once
            // the lock is released. Marking the id as tried under the same lock keeps two callers
            // from taking the same stream.
            stream = *next;
            triedIds_.push_back(stream.id);
            state_ = State::Loading;
            fetching_ = true;
            taken = true;
        } else {
            state_ = triedIds_.empty() ? State::Available : State::Failed;
            shown_ = false;
            fetching_ = false;
        }
        generation = generation_;
    }
    // Published before the job is handed over, so an inline job cannot report its result ahead of
    // Loading.
    publish();
    if (!taken) return;
    {
        std::lock_guard<std::mutex> lock(inFlightMutex_);
        // Counted before the handover, so the destructor also waits for a job that is queued but
        // not started.
        ++inFlight_;
    }
    // Lowers the count when the job is done, or when it is dropped without running.
    struct Done {
        explicit Done(LyricsController* o) : owner(o) {}
        Done(const Done&) = delete;
        Done& operator=(const Done&) = delete;
        LyricsController* owner;
        ~Done() {
            std::lock_guard<std::mutex> lock(owner->inFlightMutex_);
            --owner->inFlight_;
            // Notified with the mutex held, so the destructor cannot leave its wait and destroy
            // the condition variable during this call.
            owner->inFlightCondition_.notify_all();
        }
    };
    // Shared because std::function needs a copyable callable and Done is not copyable. The count
    // drops when the last copy goes.
    auto done = std::make_shared<Done>(this);
    runAsync_([this, done, generation, stream]() mutable {
        if (!shuttingDown_.load()) {
            std::string body;
            const LyricFetchResult result = fetch_(stream.key, body);
            applyResult(generation, stream, result, body);
        }
        // Must stay the last step: once this share is released the controller may be destroyed.
        done.reset();
    });
}

void LyricsController::applyResult(std::uint64_t generation, const LyricStreamRef& stream,
                                   LyricFetchResult result, const std::string& body) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    if (result == LyricFetchResult::Ok) {
        auto parsed = std::make_shared<Lyrics>();
        if (parseLyricsAuto(body, *parsed) && !parsed->lines.empty()) {
            // The kind from the stream list replaces the parser's own, which LRC text never sets.
            parsed->providerKind = stream.providerKind;
            lyrics_ = std::move(parsed);
            lastActiveLine_.store(-1);
            state_ = State::Showing;
            shown_ = true;
            fetching_ = false;
            lock.unlock();
            publish();
            return;
        }
    }
    // Only asks whether a candidate is left; beginFetch chooses again under its own lock.
    if (nextLyricStream(candidates_, triedIds_, allowRemote_)) {
        lock.unlock();
        beginFetch();
        return;
    }
    state_ = State::Failed;
    shown_ = false;
    fetching_ = false;
    lock.unlock();
    publish();
}

void LyricsController::applyIntent(Intent intent) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ == State::None) return;
        const bool want = intent == Intent::Toggle ? !shown_ : intent == Intent::Show;
        shown_ = want;
        const LyricStreamRef* best = bestLocked();
        const bool bestRemote = best && best->providerKind == kLyricsProviderRemote;
        if (want) {
            // Showing remote lyrics leaves enabled_ alone, so it does not switch on automatic
            // lyrics for later tracks.
            if (!bestRemote) enabled_.store(true);
            allowRemote_ = bestRemote;
            if (lyrics_) {
                state_ = State::Showing;
            } else if (state_ == State::Failed) {
                shown_ = false;  // nothing left to try
            } else if (fetching_) {
                state_ = State::Loading;
            } else {
                lock.unlock();
                beginFetch();
                return;
            }
        } else {
            if (!bestRemote) enabled_.store(false);
            // lyrics_ is kept, so a later Show returns to Showing without another fetch.
            if (state_ == State::Showing) state_ = State::Available;
        }
    }
    publish();
}

std::int32_t LyricsController::activeLine(std::int32_t positionMs) {
    std::shared_ptr<const Lyrics> lyrics;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!shown_) return -1;
        // The shared pointer keeps these lyrics alive if the track changes during the lookup.
        lyrics = lyrics_;
    }
    if (!lyrics) return -1;
    // A positive offset delays the lines: position 10000 with offset 500 looks up 9500. The last
    // index is passed as a hint.
    const std::int32_t index =
        lyrics->lineAtTime(positionMs - offsetMs_.load(), lastActiveLine_.load());
    lastActiveLine_.store(index);
    return index;
}

}  // namespace player
