#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/precache_manager.h"
#include "engine/audio/core/audio_stage.h"
#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/foundation/async_queue.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/thread_reaper.h"
#include "engine/playback/controller/join_scheduler.h"
#include "engine/playback/controller/mixer_reconfigure.h"
#include "engine/playback/controller/precache_coordinator.h"
#include "engine/playback/controller/queue_analyzer.h"
#include "engine/playback/controller/reconcile_rules.h"
#include "engine/playback/controller/reconciler.h"
#include "engine/playback/controller/reconfigure_rules.h"
#include "engine/playback/controller/seek_state.h"
#include "engine/playback/controller/stream_factory.h"
#include "engine/playback/controller/stream_opener.h"
#include "engine/playback/controller/stream_slots.h"
#include "engine/playback/controller/transport_buffering.h"
#include "engine/playback/controller/transport_event.h"
#include "engine/playback/controller/transport_front.h"
#include "engine/playback/controller/transport_observers.h"
#include "engine/playback/controller/transport_settings.h"
#include "engine/playback/controller/transport_state.h"
#include "engine/playback/queue/play_queue.h"
#include "engine/playback/transitions/overlap_calculator.h"

namespace network {
class CacheManager;
}

namespace player {

class CurlUvMulti;
class StreamingCacheSource;

// The transport of one player: turns one play queue into decoder streams on one mixer
// stream. Public commands may be called from any thread; every event, handler and timer
// runs on one loop thread (the engine loop the owner supplies, or "pbc-loop").
//
// Threads:
// - commands (play, prepare, stop, pause, resume, next, previous, seek, skipTo,
//   setRepeatMode, ...) check and set atomics on the caller's thread; whatever writes the
//   queue pointer, the track indexes or their item ids runs on the loop thread (a command
//   from another thread hands that part to the loop in call order);
// - queries may run on any thread; getPositionMs never waits for a lock;
// - the mixer's threads only push events; its underrun callback updates the buffering
//   state (so onTransportBufferingChanged may reach observers on a mixer thread);
// - "stream-open" threads open one stream each and report through the event queue;
// - retired streams are released on the reaper's thread.
// The controller is owned through a shared pointer (its open threads hold weak ones).
//
// Its parts, each with its own thread rule: the published state (TransportState) and the
// fade settings (TransportSettings), atomics for any thread; the observers
// (TransportObservers) and the buffering flag (TransportBuffering); the pending seek with
// the open generation (SeekState, its own lock); stream opening (StreamOpener, loop thread
// and one "stream-open" thread per open); the disk cache and pre-caching
// (PrecacheCoordinator, loop thread plus any-thread cache queries); the stream records
// (StreamSlots, its own lock: the loop writes them, any thread reads). Reconcile and the
// track indexes' bookkeeping are the Reconciler's (loop thread), its decisions
// reconcile_rules'.
class PlaybackController : public std::enable_shared_from_this<PlaybackController> {
public:
    using Mixer = MixerStream<double>;

    struct Config {
        OverlapCalculator::Config overlap;
        // Streamed tracks download into this disk cache; every streaming source shares
        // diskCache (one is made per source from the folder and limit when it is null).
        std::string cacheDirectory;
        uint64_t cacheMaxBytes = 0;
        std::shared_ptr<network::CacheManager> diskCache;
        uint64_t precacheCount = 2;
        uint32_t decoderBufferKb = 256;
        std::function<int64_t()> precacheSpeedLimit;
        uint8_t sampleRateMode = 0;
        uint32_t sampleRate = 44100;
        uint8_t channelMode = 1;
        uint8_t channels = 2;
        uint8_t resamplerQuality = 1;
        uint8_t dsdFilter = 2;
        std::function<std::shared_ptr<Mixer>(uint32_t, uint8_t)> rebuildAudio;
        std::function<uint8_t()> deviceMaxChannels;
        std::function<uint32_t(uint32_t)> negotiateRate;
        std::function<void(uint32_t, uint8_t)> ensureAudio;
        bool waitForCacheBeforeNext = false;
        // How long the end of the queue may take to be heard before it is reported anyway:
        // while the device takes no frame (a device that stopped), and in all (a device
        // whose heard position is never known). A host whose device runs on another clock
        // than the wall's (one it drives itself) gives it longer.
        uint32_t playOutStallMs = 500;
        uint32_t playOutLimitMs = 10000;
        EventLoop* eventLoop = nullptr;
        // The transfer engine of the streaming sources' disk downloads; it must outlive
        // every stream the controller made. Without it only fully cached tracks stream.
        CurlUvMulti* curlMulti = nullptr;
    };

    using Observer = TransportObserver;

    using EventType = TransportEventType;
    using Event = TransportEvent;

    using StreamMode = StreamFactory::Mode;

    using CacheStats = TransportFront::CacheStats;
    using DiskCacheStats = PrecacheCoordinator::DiskCacheStats;

    static constexpr size_t kNoIndex = static_cast<size_t>(-1);
    static constexpr uint32_t kSkipFadeMs = 250;

    PlaybackController(std::shared_ptr<Mixer> mixer, const Config& config);
    ~PlaybackController();
    PlaybackController(const PlaybackController&) = delete;
    PlaybackController& operator=(const PlaybackController&) = delete;

    void addObserver(Observer* observer) { observers_.add(observer); }
    void setTrackAnalyzer(QueueAnalyzer* analyzer) { trackAnalyzer.store(analyzer); }

    // The commands and most queries are the front's: transport().pause(fadeMs) and so on.
    unsigned char getRepeatMode() const { return state_.repeatMode(); }
    // The disk cache and the pre-caching of later tracks (its limit, protection, clearing
    // and statistics from any thread).
    PrecacheCoordinator& precache() const { return *precache_; }
    // Sets the looping flags of the current and next streams from the repeat mode (the
    // session calls it after changing the mode and at start-up); any thread.
    void applyLoopingState();
    // Output format settings (any thread): stored in call order on the loop, which then
    // brings a playing pipeline to the format they ask for (a faded rebuild).
    void setOutputFormat(uint8_t sampleRateMode, uint32_t sampleRate, uint8_t channelMode,
                         uint8_t channels);
    // Rebuilds the output at the format for the current track, keeping its position (loop
    // thread); also for the session when exclusive mode or the output back end changes.
    bool reconfigurePipeline(uint32_t rate, uint8_t channels, bool silentStart);
    // Changes settings of the running controller (resampler, DSD filter, overlap rule)
    // from any thread: the edit runs on the loop, in call order with the commands.
    void editSettings(std::function<void(Config&)> edit);
    // Replaces the mixer stream the controller plays into (loop thread).
    void setMixer(std::shared_ptr<Mixer> next) {
        publishMixer(std::move(next));
        rewireMixerEventHandler();
    }

    // Queries.
    unsigned int getPositionMs() const { return front_->getPositionMs(); }
    uint64_t getBufferingInfo() const { return buffering_.info(); }
    bool getPendingSeek(unsigned int* outMs) const { return seeks_.pending(outMs); }
    unsigned int getPendingSeekMs() const {
        unsigned int ms = 0;
        return seeks_.pending(&ms) ? ms : 0;
    }
    uint64_t currentSeekSeq() const { return seeks_.seq(); }
    void clearPendingSeekIfSeq(unsigned long long seq) { seeks_.dropIfSeq(seq); }
    bool isPlaying() const { return state_.playing(); }
    bool isPaused() const { return state_.paused(); }
    // Where in the current track the next one is scheduled to come in; 0 when none is.
    uint32_t getNextTrackStartMs() const { return state_.nextTrackStartMs(); }
    size_t getUiTrackIndex() const { return state_.uiTrackIndex(); }
    size_t getMixerTrackIndex() const { return state_.mixerTrackIndex(); }
    uint64_t getMixerGeneration() const { return state_.mixerGeneration(); }
    std::shared_ptr<PlayQueue> getQueue() const;

    // Cache queries for the session (any thread).
    std::vector<PrecacheManager::CacheInfo> getUpcomingCacheInfo() const;
    std::vector<std::string> getActiveCacheFileHashes() const;
    bool isActivePipelineFullyCached() const;

    // A current track whose open keeps failing stops playback after this many tries in a
    // row, instead of walking the whole queue.
    static constexpr uint32_t kMaxConsecutiveOpenFailures = 5;

    // Events and mixer wiring.
    void postEvent(EventType type, std::shared_ptr<Stream> stream);
    void sendEvent(Event event);
    std::shared_ptr<Mixer> mixerSnapshot() const { return std::atomic_load(&mixer); }
    void publishMixer(std::shared_ptr<Mixer> next) { std::atomic_store(&mixer, std::move(next)); }
    void rewireMixerEventHandler();
    void onMixerUnderrun(bool underrun);

    // The fade lengths and the skip rule the session writes (any thread).
    TransportSettings& transportSettings() { return settings_; }
    const TransportSettings& transportSettings() const { return settings_; }

    // The commands, their loop-side bodies and the position and track queries.
    TransportFront& transport() const { return *front_; }

private:
    // Tests put the controller into states that only later features reach by themselves.
    friend struct PlaybackControllerProbe;

    class QueueObserverAdapter : public PlayQueueObserver {
    public:
        explicit QueueObserverAdapter(PlaybackController* c) : controller_(c) {}
        void onCurrentItemChanged(size_t index, const PlayQueueItem* item) override;
        void onWindowRefreshed(size_t windowStart, size_t entryCount) override;
        void onQueueModified() override;
        void onWrapSliceReady() override;

    private:
        PlaybackController* controller_;
    };

    // Runs the task on the loop thread: at once when called there, else in call order
    // behind every command handed over before it.
    void onLoopInOrder(std::function<void()> task);
    // Wraps a callback that other threads or timers run later: it runs only while the
    // controller lives, and the destructor waits for a run in progress. Nothing here ever
    // holds a strong reference, so the controller is never destroyed on its own loop.
    struct Life {
        std::recursive_mutex mutex;  // a guarded callback may run another one inline
        bool alive = true;
    };
    std::function<void()> guarded(std::function<void()> fn) const;
    EventLoop& loop() const { return *loop_; }

    // Event queue.
    void handleQueueEvent(Event& event);
    void processEvent(Event& event);
    void finishShutdownOnLoop();

    // Handlers (loop thread).
    void doStop(bool silent, bool naturalEnd = false) { front_->doStop(silent, naturalEnd); }
    void handleStreamCreated(Event& event);
    void handleStreamCreatedFailure(Event& event);
    void joinOpenedStream(const std::shared_ptr<DataSourceDecoderStream>& opened, size_t position,
                          bool isInput);
    void handleTrackCacheComplete(Event& event);

    // ---- Reconcile (loop thread): the reconciler's, see reconciler_ ----
    using MixerStreams = Reconciler::MixerStreams;
    void reconcile() { reconciler_->reconcile(); }
    std::unique_ptr<Reconciler> makeReconciler();

    // ---- Cache and pre-cache coordination ----
    void syncPrecacheGate();
    void chainPrecaching();
    void notifyTrackCacheReady(size_t index);
    void refreshQueueProtection() { precache_->protectQueue(getQueue(), state_.uiTrackIndex()); }
    void updateCachedStreams();
    // Drops references on the reaper without stopping the streams.
    void releaseOnReaper(std::vector<std::shared_ptr<Stream>> streams);

    // Seeking (loop thread).
    uint32_t applyPendingSeek(const std::shared_ptr<DataSourceDecoderStream>& stream,
                              size_t index) {
        return front_->seeking().applyPendingSeek(stream, stream, index);
    }

    // Shared by the handlers.
    void setTrackIndex(size_t index) { front_->setTrackIndex(index); }
    void resetCrossoverState();
    size_t computeAdvanceIndex(size_t index, bool forward, bool manualSkip) const {
        return front_->computeAdvanceIndex(index, forward, manualSkip);
    }
    void setBufferingActive(bool active, float progress) {
        front_->setBufferingActive(active, progress);
    }
    void endBuffering() { front_->endBuffering(); }
    void notifyTrackChanged(size_t index, unsigned int anchorMs) {
        front_->notifyTrackChanged(index, anchorMs);
    }
    void discardMixerAudio(Mixer& mixer);
    void deferStreamDestruction(std::vector<std::shared_ptr<Stream>> streams);
    void retirePipeline();
    std::string itemIdAt(size_t index) const { return front_->itemIdAt(index); }

    // Stream creation: StreamFactory's.
    void makeStreamParts();
    std::shared_ptr<Stream> startTrack(size_t index);

    std::shared_ptr<Mixer> mixer;  // atomic load and store only
    Config config;
    // The small records other threads read or write: the queue pointer, the two item ids,
    // and the last error. Held only to copy, compare or assign them: no
    // call out and no other lock is taken under it, so one lock serves them all.
    mutable std::mutex stateMutex;
    std::shared_ptr<PlayQueue> queue;  // written on the loop thread only
    std::string mixerItemId;           // loop thread writes, under stateMutex
    std::string uiItemId;              // loop thread writes, under stateMutex

    mutable std::atomic<uint32_t> lastPositionMs{0};
    mutable std::atomic<uint32_t> lastPositionStreamId{0};
    std::atomic<bool> shuttingDown{false};
    // Opens streams on threads of their own; the teardown waits for them.
    std::unique_ptr<StreamOpener> opener_;
    std::mutex shutdownMutex;
    std::condition_variable shutdownCondition;
    bool shutdownDone = false;

    std::unique_ptr<EventLoop> ownLoop;
    EventLoop* loop_ = nullptr;
    std::thread loopThread;
    std::unique_ptr<ThreadReaper> reaper;
    std::unique_ptr<AsyncQueue<Event>> eventQueue;

    StreamSlots streams_;       // the stream records, under their own lock
    std::string displayItemId;  // loop thread

    TransportSettings settings_;
    TransportState state_;
    SeekState seeks_;  // the pending seek and the open generation
    TransportBuffering buffering_;
    TransportObservers observers_;
    std::atomic<QueueAnalyzer*> trackAnalyzer{nullptr};
    QueueObserverAdapter queueAdapter{this};
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    // The transport front, and what it asks of the pipeline (playback_controller_front.cpp).
    class FrontPipeline;
    std::unique_ptr<FrontPipeline> frontPipeline_;
    std::unique_ptr<TransportFront> front_;

    // Reconcile and failures (loop thread).
    uint32_t consecutiveOpenFailures = 0;

    // The disk cache and pre-caching: made after the reaper and gone before it.
    std::unique_ptr<PrecacheCoordinator> precache_;
    // Reconcile and the track indexes' bookkeeping (loop thread).
    std::unique_ptr<Reconciler> reconciler_;

    // The output's format and the next track's join (loop thread), made with the loop.
    void makeOutputParts();
    std::unique_ptr<MixerReconfigure> reconfigure_;
    std::unique_ptr<JoinScheduler> joins_;
    // The streams of the queue's tracks, made with the pre-caching it draws on.
    std::unique_ptr<StreamFactory> factory_;
};

}  // namespace player
