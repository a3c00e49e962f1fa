#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/core/audio_stage.h"
#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/foundation/event_loop.h"
#include "engine/playback/controller/precache_coordinator.h"
#include "engine/playback/controller/queue_analyzer.h"
#include "engine/playback/controller/seek_state.h"
#include "engine/playback/controller/stream_slots.h"
#include "engine/playback/controller/transport_buffering.h"
#include "engine/playback/controller/transport_event.h"
#include "engine/playback/controller/transport_observers.h"
#include "engine/playback/controller/transport_pipeline.h"
#include "engine/playback/controller/transport_seek.h"
#include "engine/playback/controller/transport_settings.h"
#include "engine/playback/controller/transport_state.h"
#include "engine/playback/queue/play_queue.h"

namespace player {

// The transport's front: the commands a player is given (play, prepare, stop, pause,
// resume, next, previous, seek, skipTo, the repeat mode, the volume), their bodies on the
// loop, the handlers of the transport events, the seek's hand-off, the progress reports,
// the buffering notices and the position and track queries. It changes the published
// state (TransportState) and tells the observers; the pipeline behind it (the stream
// records, reconcile, the opens, the reconfiguration) is reached through Pipeline. The
// seek's event handling is its part TransportSeek.
//
// Threads:
// - the commands and the queries: any thread. A command checks and sets the published
//   atomics on the caller's thread and hands the rest to the loop in call order;
//   getPositionMs never waits for a lock;
// - setBufferingActive: the loop, or a mixer thread on an underrun;
// - everything else (the loop bodies, the handlers, the progress timer): the loop thread
//   only.
// Two locks, neither held while calling out but for the repeat-mode one: the repeat lock
// orders repeat-mode changes of several threads with their hand-over to the loop
// (recursive: a change made on the loop runs its body at once), and one guards the last
// error text.
class TransportFront {
public:
    using Mixer = MixerStream<double>;
    using Event = TransportEvent;
    using EventType = TransportEventType;

    static constexpr size_t kNoIndex = static_cast<size_t>(-1);
    static constexpr uint32_t kProgressIntervalMs = 15000;
    static constexpr uint32_t kPreviousRestartMs = 15000;

    // Previous goes back a track only within the first 15 s; later it restarts the track.
    static constexpr bool previousRestartsTrack(uint32_t positionMs) {
        return positionMs >= kPreviousRestartMs;
    }

    struct CacheStats {
        uint64_t diskCachedBytes = 0;
        uint64_t fileSize = static_cast<uint64_t>(-1);
        uint64_t memWindowStart = 0;
        uint64_t memWindowEnd = 0;
        uint64_t readPosition = 0;
        double throughputKbps = 0.0;
        bool fullyCached = false;
        uint64_t ranges[4][2] = {};
        int32_t rangeCount = 0;
    };

    using Pipeline = TransportPipeline;
    using Parts = TransportParts;

    TransportFront(Parts parts, Pipeline& pipeline, EventLoop& loop);
    TransportFront(const TransportFront&) = delete;
    TransportFront& operator=(const TransportFront&) = delete;

    // Commands (any thread).
    void prepare(std::shared_ptr<PlayQueue> queue, unsigned int positionMs);
    bool play(std::shared_ptr<PlayQueue> queue);
    bool play(std::shared_ptr<PlayQueue> queue, unsigned int positionMs);
    void stop();
    void stopForRebuild();
    void stopWithFade(unsigned int fadeMs);
    // The output fades out or in over fadeMs (0: at once).
    void pause(unsigned int fadeMs);
    void resume(unsigned int fadeMs);
    bool next();
    bool previous();
    bool seek(unsigned int positionMs);
    bool skipTo(const std::string& itemId, const std::string& key);
    void setRepeatMode(unsigned char mode);
    void setVolume(float level);
    bool insertNext(const std::string& key);
    bool insertLast(const std::string& key);
    // The current track starts again from the stream up (a jump onto the track the mixer
    // plays); reconcile carries it out.
    void requestRebuild();
    // Readies the transport for a navigation the caller performs next: a pending
    // reconfiguration and seek are dropped, the crossover state reset, playing set.
    void prepareForNavigation();

    // Queries (any thread).
    unsigned int getPositionMs() const;
    unsigned int getDurationMs() const;
    std::shared_ptr<PlayQueueItem> getCurrentItem() const;
    float getVolume() const;
    CacheStats getCacheStats() const;
    void appendCurrentStreamStages(std::vector<AudioStage>& stages) const;
    // The reason of the last stop that was not asked for (empty when none).
    std::string getLastError() const;
    std::string itemIdAt(size_t index) const;
    // Whether a fading stop is under way.
    bool stopPending() const { return pendingStopTimer_ != 0; }
    // Whether a stop command is still on its way to the loop.
    bool stopOnItsWay() const { return stopsOnTheirWay_.load() > 0; }

    // The transport events (loop thread).
    void handlePrepare();
    void handlePlay(Event& event);
    void handleNext();
    void handlePrevious();
    void handlePause(const Event& event);
    void handleResume(const Event& event);
    void handleStopEvent(Event& event);
    void handleStopWithFade(Event& event);
    void handleStreamStarted(Event& event);
    void handleStreamRemoved(Event& event);
    void handleStreamLooped();

    // Shared with the pipeline (loop thread).
    void doStop(bool silent, bool naturalEnd = false);
    bool flushPendingStopIfAny();
    void setTrackIndex(size_t index);
    size_t computeAdvanceIndex(size_t index, bool forward, bool manualSkip) const;
    void notifyTrackChanged(size_t index, unsigned int anchorMs);
    void setLastError(std::string text);
    void setBufferingActive(bool active, float progress);  // also a mixer thread
    void endBuffering();
    void startProgressReporting();
    void stopProgressReporting();
    // The teardown: the stop and progress timers go (loop thread, or any once it stopped).
    void clearTimers();
    // The seek event and its hand-off (loop thread), and the seek a joining stream takes.
    TransportSeek& seeking() { return seek_; }

private:
    void installQueue(std::shared_ptr<PlayQueue> queue);
    void playOnLoop(std::shared_ptr<PlayQueue> queue);
    void prepareOnLoop(std::shared_ptr<PlayQueue> queue, unsigned int positionMs);
    bool skipToOnLoop(size_t target);
    void setRepeatModeOnLoop(unsigned char mode);
    void beginStopWithFade(bool silent);
    void autoResumeIfPaused();
    void progressTick();

    TransportState& state_;
    TransportSettings& settings_;
    TransportObservers& observers_;
    TransportBuffering& buffering_;
    SeekState& seeks_;
    StreamSlots& streams_;
    Pipeline& pipeline_;
    EventLoop& loop_;
    TransportSeek seek_;

    std::recursive_mutex repeatMutex_;
    mutable std::mutex errorMutex_;
    std::string lastError_;  // under errorMutex_
    mutable std::atomic<uint32_t> lastUnresolvedStreamId_{0};
    // Stop commands on their way to the loop: a command reaches the event queue only when
    // the loop runs it, so a stream whose open completes meanwhile may arrive first, and it
    // must not start under the stop.
    std::atomic<int> stopsOnTheirWay_{0};
    std::atomic<uint64_t> progressTimer_{0};
    uint64_t pendingStopTimer_ = 0;  // loop thread
    // A play is announced to the observers when its first track is heard (loop thread).
    bool announceStart_ = false;
};

}  // namespace player
