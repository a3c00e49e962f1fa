// The main thread's half of the engine poll: a snapshot from the poll thread is published
// value by value, each only when it changed.

#include <utility>

#include "app/models/audio_engine.h"
#include "app/models/engine_poll_rules.h"
#include "app/models/engine_poller.h"

namespace vorlind {

// Takes one snapshot of the engine into the model on the main thread. The mesh comes first, then
// the play state, and the playback values last, since that step moves the larger parts out of the
// snapshot. While isLoadingQueue is set, play state and playback values are held back, but the
// mesh is not. Finally the poll's inputs and pace are brought in line with the state just applied.
void AudioEngine::applyPolled(PolledState state) {
    if (followPasses_ > 0) --followPasses_;
    // An absent address or token means the snapshot has nothing new to say about it, and the model
    // keeps its own.
    if (state.resolvedURL) serverURL = *state.resolvedURL;
    if (state.resolvedToken) authToken = *state.resolvedToken;
    applyMeshState(state.mesh);
    applyPolledPlayState(state);
    applyToPlaybackState(state);
    syncPollInputs();
    updatePollPace();
    tap_->collect();
}

void AudioEngine::applyPolledPlayState(const PolledState& s) {
    using engine_poll_rules::PlayState;
    const PlayState polled{s.isPlaying, s.isPaused};
    // Exchanged before the early return, so a pass during a queue load still counts as the
    // previous reading for the next one.
    const std::optional<PlayState> previous = std::exchange(lastPolledPlay_, polled);
    if (isLoadingQueue) return;
    // The rule gets the model's state now and as it was when the poll read the engine. That lets
    // it tell a reading overtaken by a callback from a lasting disagreement.
    const std::optional<PlayState> adopted = engine_poll_rules::adoptedPlayState(
        {isPlaying, isPaused}, {s.modelWasPlaying, s.modelWasPaused}, previous, polled);
    if (!adopted) return;
    log(1, std::string("play state taken from the engine: ") +
               (adopted->paused ? "paused" : "playing"));
    // Goes through the callback's own handler, so a change noticed by the poll flushes the
    // visualizer and tells the delegate in the same way.
    onState(adopted->playing, adopted->paused);
}

void AudioEngine::applyToPlaybackState(PolledState& s) {
    namespace rules = engine_poll_rules;
    if (isLoadingQueue) return;
    PlaybackState& p = playbackState;
    if (p.positionMs.get() != s.positionMs) p.positionMs = s.positionMs;
    if (p.mixerFillPct.get() != s.mixerFillPct) p.mixerFillPct = s.mixerFillPct;
    if (p.isBuffering.get() != s.isBuffering) p.isBuffering = s.isBuffering;
    if (rules::progressDiffers(p.bufferingProgress.get(), s.bufferingProgress))
        p.bufferingProgress = s.bufferingProgress;
    if (!(p.cacheStats.get() == s.cacheStats)) p.cacheStats = std::move(s.cacheStats);
    if (rules::upcomingDiffer(p.upcomingTracks.get(), s.upcomingTracks))
        p.upcomingTracks = std::move(s.upcomingTracks);
    if (s.seekprintData) {
        // Must precede the move below, which takes the data out of the snapshot. It tells the
        // poller which seekprint the model now shows.
        poller_->setPublishedSeekprint(*s.seekprintData);
        p.seekprintData = std::move(*s.seekprintData);
    }
    if (p.ovraRunning.get() != s.ovraRunning) {
        p.ovraRunning = s.ovraRunning;
        ovraRunning = s.ovraRunning;
    }
    if (p.ovraState.get() != s.ovraState) {
        p.ovraState = s.ovraState;
        p.ovraStats = s.ovraStats;
        ovraState = s.ovraState;
        ovraStats = s.ovraStats;
    }
}

}  // namespace vorlind
