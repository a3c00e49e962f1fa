#include "engine/playback/controller/reconciler.h"

#include "engine/audio/core/buffered_stream.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/seek_state.h"
#include "engine/playback/controller/stream_slots.h"
#include "engine/playback/controller/transport_buffering.h"
#include "engine/playback/controller/transport_state.h"

namespace player {

namespace rules = reconcile_rules;

namespace {
constexpr const char* kTag = "PlaybackController";

int asIndex(size_t i) { return i == Reconciler::kNoIndex ? -1 : static_cast<int>(i); }

const std::string& getStreamItemId(const std::vector<std::shared_ptr<Stream>>& streams,
                                   size_t index) {
    static const std::string kEmpty;
    if (index >= streams.size() || !streams[index]) return kEmpty;
    return streams[index]->itemId;
}

rules::Opening openingFacts(const DataSourceDecoderStream* opening, const std::string& wantedId) {
    rules::Opening o;
    o.inFlight = opening != nullptr;
    o.forWanted = opening && opening->itemId == wantedId;
    o.aborted = opening && opening->aborted.load();
    return o;
}

const char* removalReason(const Stream& s) {
    if (s.isStopping()) return "stopping";
    if (s.isFinished()) return "finished";
    return "excess";
}
}  // namespace

Reconciler::Reconciler(const Config& config, Hooks hooks, TransportState& state,
                       StreamSlots& streams, SeekState& seeks, TransportBuffering& buffering)
    : config_(config),
      hooks_(std::move(hooks)),
      state_(state),
      streams_(streams),
      seeks_(seeks),
      buffering_(buffering) {}

void Reconciler::createFailureArrived(const std::string& itemId) {
    if (itemId == failedCreateItemId_) failedCreateItemId_.clear();
}

void Reconciler::cancelPlayOut() {
    if (!playOutTimer_) return;
    hooks_.clearTimer(playOutTimer_);
    playOutTimer_ = 0;
}

Reconciler::Slots Reconciler::getMixerStreams() {
    std::vector<std::shared_ptr<Stream>> kept;
    auto m = hooks_.mixer();
    if (m) {
        std::vector<std::shared_ptr<Stream>> removal;
        for (const auto& input : m->getInputs()) {
            const auto& s = input.stream;
            if (!s || s->itemId.empty()) continue;
            if (s->isStopping()) {
                // Still playing out its fade: it leaves by itself.
                auto* buffered = dynamic_cast<BufferedStream*>(s.get());
                if (buffered && buffered->bufferedBytes() > 0) continue;
                removal.push_back(s);
            } else if (s->isFinished()) {
                removal.push_back(s);
            } else if (kept.size() < 2) {
                kept.push_back(s);
            } else {
                removal.push_back(s);
            }
        }
        for (const auto& s : removal) {
            logWarn(kTag, "getMixerStreams: removing %s stream item=%s", removalReason(*s),
                    s->itemId.c_str());
            m->removeInput(s);
        }
        hooks_.release(std::move(removal));
    }
    kept.resize(2);
    return kept;
}

Reconciler::MixerStreams Reconciler::findCurrentAndNextStreams() {
    auto s = getMixerStreams();
    MixerStreams out;
    out.current = s[0];
    out.next = s[1];
    out.currentDecoder = std::dynamic_pointer_cast<DataSourceDecoderStream>(s[0]);
    out.nextDecoder = std::dynamic_pointer_cast<DataSourceDecoderStream>(s[1]);
    return out;
}

std::pair<size_t, std::shared_ptr<PlayQueueItem>> Reconciler::resolveItemIndex(
    const std::string& itemId, const char* context) {
    auto q = hooks_.queue();
    if (q && !itemId.empty()) {
        const size_t i = q->indexOfItem(itemId);
        if (i != PlayQueue::kNotFound)
            if (auto item = q->getItem(i)) return {i, item};
    }
    if (context)
        logWarn(kTag, "%s: item %s not in loaded window; deferring", context, itemId.c_str());
    return {kNoIndex, nullptr};
}

void Reconciler::syncIndexFromItemId() {
    auto q = hooks_.queue();
    if (!q) return;
    const ItemIds ids = hooks_.itemIds();
    const std::string& mixerId = ids.mixer;
    const std::string& uiId = ids.ui;
    if (!mixerId.empty()) {
        const size_t i = q->indexOfItem(mixerId);
        if (i != PlayQueue::kNotFound) state_.setMixerTrackIndex(i);
    }
    if (!uiId.empty()) {
        const size_t i = q->indexOfItem(uiId);
        if (i != PlayQueue::kNotFound) state_.setUiTrackIndex(i);
    }
}

void Reconciler::setUiTrackIndex(size_t index) {
    auto q = hooks_.queue();
    hooks_.setUiItemId(q ? q->getItemIdAt(index) : std::string());
    state_.setUiTrackIndex(index);
}

bool Reconciler::itemOpenFailed(size_t index) {
    auto q = hooks_.queue();
    auto item = q ? q->getItem(index) : nullptr;
    return item && item->cacheState == CacheState::CACHE_ERROR;
}

void Reconciler::resetForReconcile() {
    std::shared_ptr<DataSourceDecoderStream> opening;
    {
        auto rec = streams_.lock();
        opening = std::move(rec->openingStream);
        rec->openingStream.reset();
    }
    std::vector<std::shared_ptr<Stream>> retired;
    if (opening) {
        opening->abort();
        retired.push_back(std::move(opening));
    }
    seeks_.bumpGeneration();
    streamStarted_ = false;
    if (auto m = hooks_.mixer())
        for (auto& s : m->clearInputs(false)) retired.push_back(std::move(s));
    hooks_.release(std::move(retired));
}

void Reconciler::advancePlayheadOnEmptyMixerAfterRemoval(const std::shared_ptr<Stream>& stream) {
    if (!state_.playing() || state_.paused()) return;
    auto m = hooks_.mixer();
    if (!m || m->inputCount() != 0) return;
    auto* decoder = dynamic_cast<DataSourceDecoderStream*>(stream.get());
    if (!decoder) return;
    const std::string mixerId = hooks_.itemIds().mixer;
    if (decoder->itemId != mixerId) return;
    {
        // The old stream of a restarted track fading out while its replacement opens: the
        // track did not end.
        auto rec = streams_.lock();
        if (rec->openingStream && rec->openingStream->itemId == mixerId &&
            !rec->openingStream->aborted.load())
            return;
    }
    auto q = hooks_.queue();
    const size_t i = state_.mixerTrackIndex();
    if (!q || i + 1 >= q->getTotalCount()) return;
    logInfo(kTag,
            "STREAM_REMOVED: current track %d ended with empty mixer (no scheduled next promoted) "
            "\xE2\x80\x94 advancing to %d",
            static_cast<int>(i), static_cast<int>(i + 1));
    hooks_.setTrackIndex(i + 1);
    q->setCurrentIndex(state_.uiTrackIndex());
}

void Reconciler::reconcileSuppressingWrapAdvance(bool suppress) {
    suppressWrapAdvance_ = suppress;
    reconcile();
    suppressWrapAdvance_ = false;
}

size_t Reconciler::expectedNextIndex(size_t index) {
    auto q = hooks_.queue();
    if (!q) return kNoIndex;
    return rules::expectedNextIndex(index, q->getTotalCount(), state_.repeatMode(),
                                    q->isInfinite());
}

// Moves both positions and the queue to `index` and tells the observers, keeping the
// last announced item: a crossfade already announced the incoming track at its crossover.
void Reconciler::notifyPlayheadMoved(size_t index) {
    hooks_.setTrackIndex(index);
    if (auto q = hooks_.queue()) q->setCurrentIndex(state_.uiTrackIndex());
    hooks_.resetCrossoverKeepingAnnounced();
    hooks_.announceTrack(state_.uiTrackIndex());
}

void Reconciler::reconcile() {
    // A stop is fading out: what the mixer holds is going, and an open that lands meanwhile
    // must not start the queue again under the stop (which would then report the wrong track).
    if (hooks_.stopPending()) return;
    const bool rebuild = rebuildRequested_;
    rebuildRequested_ = false;
    auto q = hooks_.queue();
    if (!q) return;
    std::vector<std::shared_ptr<Stream>> initial = getMixerStreams();
    std::vector<std::shared_ptr<Stream>> slots = initial;
    auto m = hooks_.mixer();

    if (stopAtNaturalEnd(*q, slots)) {
        // Still playing out the end: a rebuild asked for meanwhile waits for the next look.
        if (state_.playing()) rebuildRequested_ = rebuildRequested_ || rebuild;
        return;
    }
    followMixerAdvance(*q, slots);

    // What should be there.
    const size_t curPos = state_.mixerTrackIndex();
    const size_t count = q->getTotalCount();
    const bool isPlaying = state_.playing();
    const size_t expected = expectedNextIndex(curPos);
    const bool nextFailed = isPlaying && curPos < count && expected != kNoIndex &&
                            expected != curPos && itemOpenFailed(expected);
    const rules::Wanted wanted =
        rules::wantedPositions(isPlaying, curPos, count, expected, nextFailed);
    const std::string wantCur = wanted.current == kNoIndex ? "" : q->getItemIdAt(wanted.current);
    const std::string wantNext = wanted.next == kNoIndex ? "" : q->getItemIdAt(wanted.next);

    bool curMatch = getStreamItemId(slots, 0) == wantCur;
    bool nextMatch = getStreamItemId(slots, 1) == wantNext;
    if (rules::chooseRepair(curMatch, nextMatch, rebuild) == rules::Repair::None) return;
    logInfo(kTag, "Reconciling: mixer [%s, %s] desired [%s(%d), %s(%d)]",
            getStreamItemId(slots, 0).c_str(), getStreamItemId(slots, 1).c_str(), wantCur.c_str(),
            asIndex(wanted.current), wantNext.c_str(), asIndex(wanted.next));

    bool allowed = false;
    {
        auto rec = streams_.lock();
        allowed = rules::promotionAllowed(rec->deferredNextStream != nullptr,
                                          openingFacts(rec->openingStream.get(), wantCur));
    }
    if (m && rules::promoteNow(!wantCur.empty(), wantCur == getStreamItemId(slots, 1),
                               slots[0] != nullptr, allowed)) {
        promoteScheduledNow(*m, slots, wanted.current);
        curMatch = true;
        nextMatch = false;
    }

    if (rules::chooseRepair(curMatch, nextMatch, rebuild) == rules::Repair::ReplaceNext) {
        replaceScheduledNext(m.get(), slots, curPos);
    } else if (!rebuildMixerInputs(*q, m.get(), wanted, wantCur, !wantNext.empty())) {
        return;  // the window miss reconciled again, and finished there
    }
    finishReconcile(m.get(), slots, initial);
}

// ---- The steps of reconcile ----

// The natural end of the queue: stops, and answers true.
bool Reconciler::stopAtNaturalEnd(PlayQueue& q, const Slots& slots) {
    const auto facts = [&] {
        return rules::EndFacts{!slots[0] && !slots[1], state_.playing(), hooks_.reconfiguring(),
                               q.getTotalCount(), state_.mixerTrackIndex()};
    };
    const auto notEnded = [this] {
        playOutLooks_ = 0;
        playOutStalledLooks_ = 0;
        return false;
    };
    if (!rules::mayHaveEnded(facts())) return notEnded();
    rules::EndCheck check;
    check.opening = !failedCreateItemId_.empty();
    {
        auto rec = streams_.lock();
        check.endOfStream = rec->currentStream && rec->currentStream->isFinished();
        // A track whose open is still on its way has not ended, whatever the buffering
        // flag says (a stale open's result clears it).
        check.opening =
            check.opening || (rec->openingStream && !rec->openingStream->aborted.load());
    }
    check.advance = hooks_.advanceIndex(state_.mixerTrackIndex());
    check.buffering = buffering_.active();
    check.streamStarted = streamStarted_;
    if (!rules::hasEnded(facts(), check)) return notEnded();
    // The end of the last track is still in the mixer's ring and the device's queue: the
    // queue has ended once the listener heard it, so that a host that quits at the report
    // loses nothing. A paused output is looked at again when it resumes.
    if (auto m = hooks_.mixer(); m && !m->heardThrough(m->audibleEndFrame())) {
        const uint64_t read = m->deviceReadFrames();
        if (read != playOutReadFrames_) {
            playOutReadFrames_ = read;
            playOutStalledLooks_ = 0;
        }
        if (state_.paused()) return true;
        // Looks in a row at which the device took no frame, and looks in all.
        if (++playOutStalledLooks_ <= config_.playOutStallMs / kPlayOutLookMs &&
            ++playOutLooks_ <= config_.playOutLimitMs / kPlayOutLookMs) {
            if (!playOutTimer_)
                playOutTimer_ = hooks_.setTimeout(
                    [this] {
                        playOutTimer_ = 0;
                        reconcile();
                    },
                    kPlayOutLookMs);
            return true;
        }
        logWarn(kTag, "The device did not play out the end of the queue; ending it anyway");
    }
    notEnded();
    logInfo(kTag, "Playback finished naturally at track %d",
            static_cast<int>(state_.mixerTrackIndex()));
    hooks_.stopAtEnd();
    return true;
}

// The mixer moved on to the next track by itself: the playhead follows it.
void Reconciler::followMixerAdvance(PlayQueue& q, const Slots& slots) {
    const std::string frontId = getStreamItemId(slots, 0);
    const size_t frontPos = frontId.empty() ? kNoIndex : q.indexOfItem(frontId);
    const size_t mixerIndex = state_.mixerTrackIndex();
    if (!rules::mixerAdvanced(suppressWrapAdvance_, frontPos, mixerIndex,
                              expectedNextIndex(mixerIndex)))
        return;
    logInfo(kTag, "Mixer advanced from %d to %d (item=%s)", static_cast<int>(mixerIndex),
            static_cast<int>(frontPos), frontId.c_str());
    bool promote = false;
    {
        auto rec = streams_.lock();
        promote = rec->deferredNextStream && rec->deferredNextStream == slots[0];
    }
    if (promote)
        if (auto deferred = streams_.takeDeferred()) {
            logInfo(kTag, "Activating deferred stream item=%s promoted by mixer advance",
                    deferred->itemId.c_str());
            hooks_.openAsync(deferred, seeks_.generation());
        }
    seeks_.drop();
    notifyPlayheadMoved(frontPos);
    hooks_.updateCachedStreams();
}

// A skip onto the track that is already scheduled: it starts now, the old one fades.
void Reconciler::promoteScheduledNow(Mixer& m, Slots& slots, size_t index) {
    logInfo(kTag, "Next track ready, starting immediately with crossfade");
    m.startScheduledStreamNow(slots[1]);
    if (state_.paused())
        m.removeInput(slots[0]);
    else
        slots[0]->stopWithFade(config_.skipFadeMs);
    slots[0] = slots[1];
    slots[1].reset();
    notifyPlayheadMoved(index);
    hooks_.updateCachedStreams();
}

// The front is right: the second input is replaced.
void Reconciler::replaceScheduledNext(Mixer* m, const Slots& slots, size_t index) {
    // The second input has not started. A stream still waiting to be opened, or being
    // opened, goes with it.
    if (slots[1] && m) {
        m->removeInput(slots[1]);
        std::shared_ptr<DataSourceDecoderStream> opening;
        {
            auto rec = streams_.lock();
            if (rec->deferredNextStream == slots[1]) rec->deferredNextStream.reset();
            if (rec->openingStream == slots[1]) {
                opening = std::move(rec->openingStream);
                rec->openingStream.reset();
            }
        }
        if (opening) opening->abort();
    }
    if (slots[0]) hooks_.scheduleNext(index, slots[0]);
}

// Everything is cleared and the current track started again; false when a window miss
// moved on and reconciled again (which finished there).
bool Reconciler::rebuildMixerInputs(PlayQueue& q, Mixer* m, const rules::Wanted& wanted,
                                    const std::string& wantCur, bool nextWanted) {
    logInfo(kTag, "Going nuclear - clearing streams and adding current");
    {
        auto rec = streams_.lock();
        rec->deferredNextStream.reset();
    }
    if (m) {
        const bool fadeOut = state_.playing() && !state_.paused();
        if (fadeOut) m->stopWithFade(config_.skipFadeMs);
        hooks_.release(m->clearInputs(fadeOut));
    }
    // The facts are read in the order the start is chosen, each only when it counts.
    const size_t pos = wanted.current;
    rules::StartFacts facts;
    facts.anythingWanted = !wantCur.empty() || nextWanted;
    facts.current = pos;
    facts.count = q.getTotalCount();
    std::shared_ptr<DataSourceDecoderStream> reuse;
    if (facts.anythingWanted) {
        auto rec = streams_.lock();
        if (rec->currentStream && rec->currentStream->itemId == wantCur &&
            !rec->currentStream->isFinished() && rec->currentStream->isOpened())
            reuse = rec->currentStream;
    }
    facts.reusable = reuse != nullptr;
    facts.currentLoaded = facts.anythingWanted && !facts.reusable && q.getItem(pos) != nullptr;
    facts.followingLoaded = facts.anythingWanted && !facts.reusable && !facts.currentLoaded &&
                            pos != kNoIndex && pos + 1 < facts.count && q.getItem(pos + 1);
    switch (rules::chooseStart(facts)) {
        case rules::Start::Nothing:
            break;
        case rules::Start::Reuse:
            if (auto started = hooks_.startTrack(pos)) hooks_.scheduleNext(pos, started);
            break;
        case rules::Start::Open:
            openWantedTrack(pos, wantCur);
            break;
        case rules::Start::SkipUnloaded:
            logWarn(kTag, "Track %d not loaded (window miss), advancing to %d",
                    static_cast<int>(pos), static_cast<int>(pos + 1));
            hooks_.setTrackIndex(pos + 1);
            q.setCurrentIndex(state_.uiTrackIndex());
            reconcile();
            return false;
        case rules::Start::WaitForWindow:
            logWarn(kTag, "Track %d not loaded (window miss), waiting for queue refresh",
                    asIndex(pos));
            hooks_.announceTrack(pos);
            break;
    }
    return true;
}

// Opens the current track, unless its open is already on its way.
void Reconciler::openWantedTrack(size_t index, const std::string& itemId) {
    hooks_.setBuffering(true, 0.0f);
    hooks_.announceTrack(index);
    rules::Opening opening;
    std::shared_ptr<DataSourceDecoderStream> stale;
    {
        auto rec = streams_.lock();
        opening = openingFacts(rec->openingStream.get(), itemId);
        // Only a live open of this very track is kept.
        if (!rules::waitForOpen(opening, false)) stale = std::move(rec->openingStream);
    }
    if (stale) {
        stale->abort();
        hooks_.release({std::move(stale)});
    }
    if (rules::waitForOpen(opening,
                           !failedCreateItemId_.empty() && failedCreateItemId_ == itemId)) {
        logInfo(kTag, "Async open for track %d already in flight, waiting",
                static_cast<int>(index));
        return;
    }
    const uint32_t g = seeks_.bumpGeneration();
    auto stream = hooks_.createStream(index);
    if (stream) {
        hooks_.openAsync(stream, g);
        return;
    }
    failedCreateItemId_ = itemId;
    hooks_.reportCreateFailed(g, itemId);
}

// Refreshes the cached streams and pre-caching, and hands whatever left the mixer to
// deferred destruction.
void Reconciler::finishReconcile(Mixer* m, Slots& slots, Slots& initial) {
    hooks_.updateCachedStreams();
    hooks_.chainPrecaching();
    if (!m) return;
    const size_t n = m->inputCount();
    // Between one queue and the next the mixer is empty for a moment.
    if (n == 0 && state_.playing())
        logInfo(kTag, "Reconciled: mixer empty while playing");
    else
        logInfo(kTag, "Reconciled: mixer now has %d inputs", static_cast<int>(n));
    // Whatever left the mixer here has its last reference dropped on the reaper.
    slots.clear();
    std::vector<std::shared_ptr<Stream>> gone;
    {
        const auto inputs = m->getInputs();
        for (auto& s : initial) {
            if (!s) continue;
            bool still = false;
            for (const auto& in : inputs) still = still || in.stream == s;
            if (!still) gone.push_back(std::move(s));
        }
    }
    hooks_.release(std::move(gone));
}

}  // namespace player
