/*
 * Carries playback commands to the controller and turns its events into state for the host and the
 * observers. Commands such as next and seek go straight to the transport and return false without
 * a controller. The on... methods are the way back: they adjust the idle timer and audio output,
 * post the state, and publish a state name that is kept under publishedMutex_. The saved position
 * and duration stand in for live values while a restored session has not yet begun to play.
 */
#include "engine/companion/plex_companion.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/plex/plex_play_queue_item.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_rules.h"
#include "engine/state/app_state_cache.h"

namespace player {

// Off the loop the whole call is posted there, so the state is tested and acted on within one loop
// task.
void BriskenSession::playPause() {
    if (!onLoopThread()) {
        runOnLoop([this] { playPause(); });
        return;
    }
    auto c = controller();
    if (!c) return;
    if (c->isPaused()) {
        // The output may have been released while paused, so it is brought back before the
        // transport resumes.
        reactivateAudio();
        c->transport().resume(c->transportSettings().resumeFadeMs());
        postState(true, false);
        return;
    }
    if (!c->isPlaying()) {
        auto queue = currentQueue();
        if (!queue) return;
        // Nothing is playing, so the current queue item is replayed from the position remembered
        // for it.
        queue_.replay(persistence_.rememberedFor(queue->getItemIdAt(queue->getCurrentIndex())));
        return;
    }
    c->transport().pause(c->transportSettings().pauseFadeMs());
    // Both flags are true for a paused track; a stopped one is posted as false, false.
    postState(true, true);
}

void BriskenSession::pause() {
    auto c = controller();
    // A repeated pause ends here, so it neither starts another fade nor posts the state again.
    if (!c || !c->isPlaying() || c->isPaused()) return;
    c->transport().pause(c->transportSettings().pauseFadeMs());
    postState(true, true);
}

bool BriskenSession::next() {
    auto c = controller();
    return c && c->transport().next();
}

bool BriskenSession::previous() {
    auto c = controller();
    return c && c->transport().previous();
}

void BriskenSession::stop() {
    if (auto c = controller()) c->transport().stop();
}

void BriskenSession::stopForSignOut() {
    // Waits for the loop, so the session's queue is already gone when stop is called.
    onLoopSync([this] { queue_.set(nullptr); });
    stop();
}

bool BriskenSession::seek(uint32_t positionMs) {
    auto c = controller();
    return c && c->transport().seek(positionMs);
}

bool BriskenSession::insertNext(const std::string& key) {
    auto c = controller();
    return c && c->transport().insertNext(key);
}

bool BriskenSession::insertLast(const std::string& key) {
    auto c = controller();
    return c && c->transport().insertLast(key);
}

// Returns false for an index outside the queue or an item that cannot be had.
bool BriskenSession::skipToQueueIndex(int index) {
    auto queue = currentQueue();
    auto c = controller();
    if (!queue || !c || index < 0 || static_cast<size_t>(index) >= queue->getTotalCount())
        return false;
    auto item = queue->getItem(static_cast<size_t>(index));
    if (!item) return false;
    // The transport skips by key, not by index, so an item with ratingKey 123 is asked for as
    // /library/metadata/123.
    return c->transport().skipTo("", "/library/metadata/" + item->ratingKey);
}

void BriskenSession::setMasterVolume(uint8_t volume) {
    // The volume is applied as gain at the output. The controller's own volume is held at 1.0 so
    // the sound is not turned down twice.
    output_.setMasterGain(session_rules::volumeGain(volume));
    if (auto c = controller()) c->transport().setVolume(1.0f);
    if (Preferences* p = engine_ ? engine_->preferences() : nullptr)
        p->set("audio.masterVolume", static_cast<unsigned char>(volume));
    notifyObservers([volume](Observer& o) { o.onSessionVolumeChanged(volume); });
    if (companion_) companion_->setReportedVolume(volume);
}

// The preference is the only source read here, and 100 is the answer without a store.
uint8_t BriskenSession::getMasterVolume() const {
    Preferences* p = engine_ ? engine_->preferences() : nullptr;
    return p ? p->masterVolume() : 100;
}

// More than a getter: a normal call also saves the session position.
uint32_t BriskenSession::getPositionMs() {
    auto c = controller();
    if (!c) return 0;
    const uint32_t position = c->getPositionMs();
    uint32_t remembered = 0;
    if (auto queue = currentQueue()) {
        if (auto item = queue->getCurrentItem()) remembered = persistence_.rememberedFor(item->id);
    }
    // Before a restored track plays, the controller reports 0. Returning here gives the remembered
    // position and skips the save below, which would otherwise run with the controller still at 0.
    if (position == 0 && remembered != 0 && !c->isPlaying()) return remembered;
    saveSessionPosition();
    return position;
}

uint32_t BriskenSession::getDurationMs() const {
    auto c = controller();
    if (!c) return 0;
    // A nonzero live duration wins; the restored one is used only while nothing is playing.
    if (const uint32_t d = c->transport().getDurationMs()) return d;
    const uint32_t restored = persistence_.restoredDurationMs();
    return restored > 0 && !c->isPlaying() ? restored : 0;
}

bool BriskenSession::isPlaying() const {
    auto c = controller();
    return c && c->isPlaying();
}

bool BriskenSession::isPaused() const {
    auto c = controller();
    return c && c->isPaused();
}

// Knows only buffering and playing, so callers must deal with paused and stopped themselves.
std::string BriskenSession::currentEffectiveState() const {
    auto c = controller();
    return c && (c->getBufferingInfo() & 1) ? "buffering" : "playing";
}

void BriskenSession::publishPlaybackState(const std::string& state) {
    // Because it calls getPositionMs, publishing this way can also save the position.
    publishPlaybackState(state, getPositionMs(), getDurationMs());
}

void BriskenSession::publishPlaybackState(const std::string& state, uint32_t positionMs,
                                          uint32_t durationMs) {
    {
        std::lock_guard<std::mutex> lock(publishedMutex_);
        publishedState_ = state;
    }
    // The lock is released before observers are called, since one that asks for publishedState
    // would otherwise block on the same mutex.
    notifyObservers(
        [&](Observer& o) { o.onSessionPlaybackStateChanged(state, positionMs, durationMs); });
}

std::string BriskenSession::publishedState() const {
    std::lock_guard<std::mutex> lock(publishedMutex_);
    return publishedState_;
}

// ---- Controller observer (engine loop) ----

void BriskenSession::onTrackChanged(const PlayQueueItem* item) {
    if (!item || !context_.isAlive()) return;
    // Done before the queue is read below, so that index, total and hasNext refer to the queue the
    // controller is playing.
    queue_.adoptFromController();
    auto queue = currentQueue();
    size_t queueIndex = 0;
    if (queue) {
        const size_t i = queue->indexOfItem(item->id);
        // An item not found in the queue is treated as index 0.
        if (i != PlayQueue::kNotFound) queueIndex = i;
    }
    seekprints_.updateWindow(queue, queueIndex);
    lyrics_.trackChanged(item);
    persistence_.saveFromTrack(queueIndex, item);
    const int total = queue ? static_cast<int>(queue->getTotalCount()) : 0;
    const TrackInfo info = makeTrackInfo(item, static_cast<int>(queueIndex), total, "");
    context_.postTrack(info);
    // In a queue of 5, index 4 is the last: 4 + 1 is not below 5, so hasNext is false.
    const bool hasNext = queue && queueIndex + 1 < queue->getTotalCount();
    notifyObservers([&](Observer& o) { o.onSessionTrackChanged(info, hasNext); });
}

void BriskenSession::onPlaybackStarted() {
    if (!context_.isAlive()) return;
    cancelIdleTimer();
    // Acquiring is skipped when there is no output backend and the rate mode is 1, the mode
    // applyPrefLive stores for a rate of 0.
    if (hasOutputBackend() || output_.format().sampleRateMode != 1) ensureAudioAcquired();
    postState(true, false);
    publishPlaybackState(currentEffectiveState() == "buffering" ? "buffering" : "playing");
}

void BriskenSession::onPlaybackResumed() {
    if (!context_.isAlive()) return;
    cancelIdleTimer();
    ensureAudioAcquired();
    postState(true, false);
    publishPlaybackState(currentEffectiveState());
}

void BriskenSession::onPlaybackPaused() {
    if (!context_.isAlive()) return;
    // Drops a pending attempt to open the output, which is not needed while paused.
    cancelAudioOpenRetry();
    postState(true, true);
    publishPlaybackState("paused");
    // Starting or resuming playback cancels this timer again.
    armIdleTimer();
}

void BriskenSession::onPlaybackStopped() {
    cancelAudioOpenRetry();
    // A rebuild can stop playback on its way. Going on would clear the queue and the saved session
    // though the user stopped nothing.
    if (output_.rebuildInProgress()) {
        logInfo("Session", "Suppressing onPlaybackStopped during audio backend rebuild");
        return;
    }
    // At shut-down the saved session stays for the next start, and nothing reaches the
    // host any more.
    if (shuttingDown_.load() || !context_.isAlive()) return;
    persistence_.saveNow();
    persistence_.clearSaved();
    postState(false, false);
    queue_.set(nullptr);
    persistence_.forgetPlayback();
    // An empty track and, below, hasNext false tell the host and the observers that nothing is
    // loaded.
    context_.postTrack(TrackInfo{});
    notifyObservers([](Observer& o) { o.onSessionTrackChanged(TrackInfo{}, false); });
    {
        std::lock_guard<std::mutex> lock(publishedMutex_);
        publishedState_ = "stopped";
    }
    notifyObservers([](Observer& o) { o.onSessionPlaybackStateChanged("stopped", 0, 0); });
    armIdleTimer();
}

void BriskenSession::onSeeked(unsigned int positionMs) {
    if (context_.isAlive()) context_.postSeeked(positionMs);
}

void BriskenSession::onBufferingStateChanged(bool) {
    if (!context_.isAlive()) return;
    Alive alive = context_.alive();
    // The event's own flag is unused: the state is read afresh when this task runs, and by then
    // playback may have paused or ended.
    postToMain([this, alive] {
        if (!alive->load()) return;
        auto c = controller();
        if (!c || !c->isPlaying() || c->isPaused()) return;
        const std::string state = currentEffectiveState();
        // Publishes only a change, so several buffering events that end in the same state are
        // reported once.
        if (state != publishedState()) publishPlaybackState(state);
    });
}

}  // namespace player
