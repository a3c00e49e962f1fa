/*
 * Carries out play, stop, pause and resume, and follows up on streams the mixer starts, removes or
 * loops. Play picks a track and raises announceStart_; the next StreamStarted event lowers it and
 * tells the observers. A plain stop ends in doStop, at once or when the timer in pendingStopTimer_
 * fires after a fade, and releases the queue. Play, pause and resume first carry out a stop still
 * waiting on that timer, so it cannot fire into what they begin.
 */
#include <chrono>

#include "engine/foundation/logger.h"
#include "engine/playback/controller/reconfigure_rules.h"
#include "engine/playback/controller/transport_front.h"

// The handlers of the transport events and of what the mixer reports back. Each changes
// the transport's state and, as a rule, lets reconcile repair the mixer. Loop thread.

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
}  // namespace

void TransportFront::setLastError(std::string text) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_ = std::move(text);
}

// Returns a copy made under the lock, so a later setLastError does not touch the caller's string.
std::string TransportFront::getLastError() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return lastError_;
}

// Carries out a waiting stop now instead of at its timer. Zero in pendingStopTimer_ means that
// none waits.
bool TransportFront::flushPendingStopIfAny() {
    if (!pendingStopTimer_) return false;
    loop_.clearTimer(pendingStopTimer_);
    pendingStopTimer_ = 0;
    doStop(false, false);
    return true;
}

// Drops a waiting stop without carrying it out, unlike flushPendingStopIfAny.
void TransportFront::clearTimers() {
    if (pendingStopTimer_) loop_.clearTimer(pendingStopTimer_);
    pendingStopTimer_ = 0;
    stopProgressReporting();
}

void TransportFront::handlePlay(Event& event) {
    flushPendingStopIfAny();
    auto q = pipeline_.queue();
    // Without a queue, play ends before it sets any state; a waiting stop has been carried out by
    // then.
    if (!q) return;
    state_.setPlaying(true);
    state_.setPaused(false);
    pipeline_.resetOpenFailures();
    setLastError(std::string());
    size_t index = event.itemId.empty() ? PlayQueue::kNotFound : q->indexOfItem(event.itemId);
    if (index == PlayQueue::kNotFound) index = q->getCurrentIndex();
    // If track 120 is not loaded and the clamp gives 99, play starts at 99. If 99 is not loaded
    // either, the index stays 120.
    if (!q->getItem(index)) {
        const size_t snapped = q->clampToLoadedWindow(index);
        if (snapped != index && q->getItem(snapped)) {
            logWarn(kTag, "PLAY: track %d not loaded, snapping to %d", static_cast<int>(index),
                    static_cast<int>(snapped));
            index = snapped;
        }
    }
    setTrackIndex(index);
    q->setCurrentIndex(state_.uiTrackIndex());
    auto m = pipeline_.mixer();
    if (m && m->isPaused()) m->resume(0);
    state_.setResumeOnNavigate(false);
    pipeline_.resetForReconcile();
    // Raised before reconcile, so that a start which follows from it finds the flag set.
    announceStart_ = true;
    pipeline_.reconcile(false);
}

void TransportFront::handleStopEvent(Event& event) {
    stopsOnTheirWay_.fetch_sub(1);
    if (event.fade && settings_.stopFadeMs() != 0 && state_.playing()) {
        beginStopWithFade(event.silent);
        return;
    }
    flushPendingStopIfAny();
    doStop(event.silent, false);
}

void TransportFront::beginStopWithFade(bool silent) {
    // A fade is already running: its timer and its silent flag stand, and this request is ignored.
    if (pendingStopTimer_) return;
    const uint32_t ms = settings_.stopFadeMs();
    logInfo(kTag, "Stop fade: %u ms", ms);
    // The mixer's inputs fade out; the stop itself follows once they are silent.
    if (auto m = pipeline_.mixer()) m->stopWithFade(ms);
    // The stop comes 10 ms after the fade's length, so a 500 ms fade stops at 510 ms.
    pendingStopTimer_ = loop_.setTimeout(pipeline_.guarded([this, silent] {
        pendingStopTimer_ = 0;
        if (!pipeline_.shuttingDown()) doStop(silent, false);
    }),
                                         ms + 10);
}

// Does not go through doStop: the queue and the track index stay and no observer is told, which
// lets handleResume play the queue again.
void TransportFront::handleStopWithFade(Event& event) {
    stopsOnTheirWay_.fetch_sub(1);
    state_.setPlaying(false);
    if (auto m = pipeline_.mixer()) m->stopWithFade(event.fadeMs);
    pipeline_.precache().stopAll();
}

// With naturalEnd, the audio still held by the mixer and the device is not discarded. With silent,
// neither the item's completion nor the stop is reported.
void TransportFront::doStop(bool silent, bool naturalEnd) {
    if (pendingStopTimer_) {
        loop_.clearTimer(pendingStopTimer_);
        pendingStopTimer_ = 0;
    }
    pipeline_.cancelPlayOut();
    auto q = pipeline_.queue();
    if (q) q->removeObserver(pipeline_.queueObserver());
    state_.setPlaying(false);
    state_.setPaused(false);
    state_.setResumeOnNavigate(false);
    pipeline_.forgetPendingReconfigure();
    pipeline_.resetForReconcile();
    auto m = pipeline_.mixer();
    if (m && !naturalEnd) {
        pipeline_.discardMixerAudio(*m);
        if (auto* backend = m->outputBackend.load()) backend->flush();
    }
    endBuffering();
    pipeline_.resetCrossoverState();
    // Must come before the queue is released and the index returns to 0, since both are needed to
    // find the item.
    if (!silent && q)
        if (auto item = q->getItem(state_.uiTrackIndex())) item->reportCompleted();
    pipeline_.setQueue(nullptr);
    setTrackIndex(0);
    if (m) {
        m->taps().setVisualizerGain(1.0f);
        m->taps().noteLevelingGain(0.0f);
    }
    pipeline_.precache().stopAll();
    pipeline_.precache().forgetQueue();
    pipeline_.deferStreamDestruction(streams_.takeForRelease());
    {
        auto rec = streams_.lock();
        rec->currentInput.reset();
        rec->nextInput.reset();
        rec->crossoverStream.reset();
    }
    stopProgressReporting();
    pipeline_.setStreamStarted(false);
    announceStart_ = false;
    // Told once the queue and streams are released, so an observer that calls back finds the
    // transport already stopped.
    if (!silent) observers_.stopped();
    logInfo(kTag, "Playback stopped");
}

void TransportFront::handlePause(const Event& event) {
    flushPendingStopIfAny();
    // The paused flag is read here, not set: if it is clear by the time the event is handled, the
    // pause is dropped.
    if (!state_.paused()) return;
    pipeline_.cancelPendingReconfigure();
    if (auto m = pipeline_.mixer()) m->pause(event.fadeMs);
    if (auto item = getCurrentItem()) item->reportPaused(getPositionMs());
    state_.setResumeOnNavigate(true);
    observers_.paused();
}

void TransportFront::handleResume(const Event& event) {
    flushPendingStopIfAny();
    if (state_.paused()) return;
    if (!state_.playing()) {
        // A queue stopped with a fade is still installed but has nothing on the mixer:
        // resuming it plays it again rather than reporting a resume nobody hears.
        state_.setResumeOnNavigate(false);
        if (auto m = pipeline_.mixer()) m->resume(0);
        auto q = pipeline_.queue();
        if (q && q->isLoaded()) {
            logInfo(kTag, "Resume after a fading stop: playing the queue again from track %d",
                    static_cast<int>(q->getCurrentIndex()));
            playOnLoop(q);
        }
        return;
    }
    if (pipeline_.rebuildsOutput()) {
        // The format setting may have changed while paused; a zero target keeps the mixer's.
        if (auto m = pipeline_.mixer()) {
            const AudioFormat now = m->getFormat();
            const auto target = reconfigure_rules::resolved(pipeline_.targetFormat(),
                                                            {now.sampleRate, now.channels});
            // With the mixer at 48000 Hz stereo, a 44100 Hz stereo target rebuilds the output,
            // while an equal one leaves it alone. This is done before the mixer resumes.
            if (target.rate != now.sampleRate || target.channels != now.channels)
                pipeline_.reconfigurePipeline(target.rate, target.channels, false);
        }
    }
    if (auto m = pipeline_.mixer()) m->resume(event.fadeMs);
    pipeline_.reconcile(false);
    // The flag was raised by handlePause, and exchanging it reports one resume for each pause,
    // even if resume events repeat.
    if (state_.exchangeResumeOnNavigate(false)) observers_.resumed();
    if (auto item = getCurrentItem()) item->reportStarted(getPositionMs());
}

void TransportFront::handleStreamStarted(Event& event) {
    if (event.type == EventType::ScheduledStreamStarted) {
        unsigned int dur = 0;
        {
            auto rec = streams_.lock();
            if (rec->crossoverStream)
                dur = rec->crossoverStream->getDurationMs();
            else if (rec->currentStream)
                dur = rec->currentStream->getDurationMs();
        }
        // At 175000 of 180000 ms the log says 5000 ms before the end. The signed casts let a
        // position past the end show as negative instead of wrapping.
        const unsigned int pos = getPositionMs();
        logInfo(kTag, "Overlap audio started at %d/%d ms (%d ms before end)", static_cast<int>(pos),
                static_cast<int>(dur), static_cast<int>(dur) - static_cast<int>(pos));
    }
    pipeline_.setStreamStarted(true);
    // A scheduled start leaves the flag raised for the next plain one.
    if (announceStart_ && event.type == EventType::StreamStarted) {
        announceStart_ = false;
        observers_.started();
    }
    if (state_.paused() || buffering_.active()) return;
    pipeline_.reconcile(false);
}

void TransportFront::handleStreamRemoved(Event& event) {
    if (auto* d = dynamic_cast<DataSourceDecoderStream*>(event.stream.get())) d->logLowWater();
    // Done even while paused, and before reconcile, which then works from the advanced playhead.
    pipeline_.advancePlayheadOnEmptyMixerAfterRemoval(event.stream);
    if (!state_.paused()) pipeline_.reconcile(false);
}

// The same stream plays on, so nothing is reconciled; the item is only reported as started again
// from 0.
void TransportFront::handleStreamLooped() {
    if (!state_.playing() || state_.paused()) return;
    auto q = pipeline_.queue();
    auto item = q ? q->getItem(state_.uiTrackIndex()) : nullptr;
    if (!item) return;
    logInfo(kTag, "Repeat-one: stream looped (track %d)", static_cast<int>(state_.uiTrackIndex()));
    item->reportStarted(0);
}

}  // namespace player
