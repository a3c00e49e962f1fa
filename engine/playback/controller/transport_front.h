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
#include "engine/playback/controller/transport_settings.h"
#include "engine/playback/controller/transport_state.h"
#include "engine/playback/queue/play_queue.h"

namespace player {

// The transport's front: the commands a player is given (play, prepare, stop, pause,
// resume, next, previous, seek, skipTo, the repeat mode, the volume), their bodies on the
// loop, the handlers of the transport events, the seek's hand-off, the progress reports,
// the buffering notices and the position and track queries. It changes the published
// state (TransportState) and tells the observers; the pipeline behind it (the stream
// records, reconcile, the opens, the reconfiguration) is reached through Pipeline.
//
// Threads:
// - the commands and the queries: any thread. A command checks and sets the published
//   atomics on the caller's thread and hands the rest to the loop in call order;
//   getPositionMs never waits for a lock;
// - setBufferingActive: the loop, or a mixer thread on an underrun;
// - everything else (the loop bodies, the handlers, the seek, the progress timer): the
//   loop thread only.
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

    // What the front asks of the pipeline that owns the streams, the queue pointer and the
    // loop's event queue. Called on the loop thread, except queue, mixer, onLoopInOrder,
    // guarded, sendEvent, uiItemId, the position memory and shuttingDown (any thread).
    class Pipeline {
    public:
        virtual ~Pipeline() = default;
        // The loop and its events.
        virtual void onLoopInOrder(std::function<void()> task) = 0;
        virtual std::function<void()> guarded(std::function<void()> fn) const = 0;
        // Runs fn while the owner lives (for other threads' callbacks); false once it is gone.
        virtual std::function<bool(const std::function<void()>&)> whileAlive() const = 0;
        virtual void sendEvent(Event event) = 0;
        virtual bool shuttingDown() const = 0;
        // The queue, the mixer and the items they play.
        virtual std::shared_ptr<PlayQueue> queue() const = 0;
        virtual void setQueue(std::shared_ptr<PlayQueue> queue) = 0;
        virtual PlayQueueObserver* queueObserver() = 0;
        virtual std::shared_ptr<Mixer> mixer() const = 0;
        virtual QueueAnalyzer* analyzer() const = 0;
        virtual PrecacheCoordinator& precache() = 0;
        virtual std::string uiItemId() const = 0;
        // Both positions' item ids; the last position is forgotten when the shown one changes.
        virtual void setItemIds(const std::string& id) = 0;
        virtual void alignMixerItemId() = 0;
        // The last position reported, which stands in while the streams are held.
        virtual uint32_t lastPositionMs(uint32_t* streamId) const = 0;
        virtual void rememberPosition(uint32_t ms, uint32_t streamId) const = 0;
        // The display identity the observers were last told of.
        virtual const std::string& displayedItemId() const = 0;
        virtual void setDisplayedItemId(std::string id) = 0;
        // The pipeline's steps.
        virtual void reconcile(bool suppressWrapAdvance) = 0;
        virtual void resetForReconcile() = 0;
        virtual void resetCrossoverState() = 0;
        virtual void retirePipeline() = 0;
        virtual void markRebuild() = 0;
        virtual void cancelPlayOut() = 0;
        virtual void setStreamStarted(bool started) = 0;
        virtual void resetOpenFailures() = 0;
        virtual void releaseOnReaper(std::vector<std::shared_ptr<Stream>> streams) = 0;
        virtual void deferStreamDestruction(std::vector<std::shared_ptr<Stream>> streams) = 0;
        virtual void discardMixerAudio(Mixer& mixer) = 0;
        virtual std::shared_ptr<DataSourceDecoderStream> createDeferredStream(size_t index) = 0;
        virtual void openStreamAsync(std::shared_ptr<DataSourceDecoderStream> stream,
                                     uint32_t generation) = 0;
        virtual void advancePlayheadOnEmptyMixerAfterRemoval(
            const std::shared_ptr<Stream>& stream) = 0;
        // The output's format: whether it follows the settings at all, and their target.
        virtual bool rebuildsOutput() const = 0;
        virtual uint32_t targetRate() const = 0;
        virtual uint8_t targetChannels() const = 0;
        virtual bool reconfigurePipeline(uint32_t rate, uint8_t channels, bool silentStart) = 0;
        virtual void cancelPendingReconfigure() = 0;
        virtual void forgetPendingReconfigure() = 0;
    };

    // The parts the front reads and changes, all the owner's.
    struct Parts {
        TransportState& state;
        TransportSettings& settings;
        TransportObservers& observers;
        TransportBuffering& buffering;
        SeekState& seeks;
        StreamSlots& streams;
    };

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
    void handleSeek(Event& event);
    void handleSeekComplete(Event& event);

    // Shared with the pipeline (loop thread).
    void doStop(bool silent, bool naturalEnd = false);
    bool flushPendingStopIfAny();
    void setTrackIndex(size_t index);
    size_t computeAdvanceIndex(size_t index, bool forward, bool manualSkip) const;
    void notifyTrackChanged(size_t index, unsigned int anchorMs);
    // Seeks a stream that joins the mixer to the pending seek meant for it; the anchor in ms.
    uint32_t applyPendingSeek(const std::shared_ptr<DataSourceDecoderStream>& decoder,
                              const std::shared_ptr<Stream>& mixerStream, size_t index);
    void setLastError(std::string text);
    void setBufferingActive(bool active, float progress);  // also a mixer thread
    void endBuffering();
    void startProgressReporting();
    void stopProgressReporting();
    // The teardown: the stop and progress timers go (loop thread, or any once it stopped).
    void clearTimers();

private:
    static constexpr int kSeekMappingRetries = 40;       // 5 ms polls before the warning
    static constexpr int kSeekMappingSlowPolls = 56;     // then 50 ms polls: 3 s in all
    static constexpr uint32_t kCrossoverSeekCutMs = 50;  // the outgoing track of a crossover

    void installQueue(std::shared_ptr<PlayQueue> queue);
    void playOnLoop(std::shared_ptr<PlayQueue> queue);
    void prepareOnLoop(std::shared_ptr<PlayQueue> queue, unsigned int positionMs);
    bool skipToOnLoop(size_t target);
    void setRepeatModeOnLoop(unsigned char mode);
    void beginStopWithFade(bool silent);
    void autoResumeIfPaused();
    void setPendingSeek(unsigned int ms, const std::string& itemId);
    void progressTick();
    void finishCrossoverForSeek();
    void seekStreamAsync(const std::shared_ptr<Stream>& stream, uint32_t targetMs, uint32_t fadeMs);
    std::function<void(uint64_t, uint64_t)> seekCompletion(uint32_t streamId);
    void handleSeekComplete(uint64_t seq, uint64_t mediaFrame, uint32_t streamId, int retriesLeft);

    TransportState& state_;
    TransportSettings& settings_;
    TransportObservers& observers_;
    TransportBuffering& buffering_;
    SeekState& seeks_;
    StreamSlots& streams_;
    Pipeline& pipeline_;
    EventLoop& loop_;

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
