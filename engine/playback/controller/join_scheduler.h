#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/playback/queue/play_queue.h"
#include "engine/playback/transitions/overlap_calculator.h"

namespace player {

class EventLoop;
class SeekState;
class StreamSlots;
class TransportObservers;
class TransportState;

// Joins the next track onto the current one: the track after the current one is placed on
// the mixer ahead of time, at the current track's end (gapless) or earlier by the loudness
// overlap (crossfade); a production trigger on the outgoing track later moves the reported
// track to the incoming one. Also the overlap's recomputation when the leveling or the
// fade settings change under a scheduled join.
//
// Threads: the engine loop calls everything; the crossover trigger fires on a mixer thread
// and only hands the crossover's item to Config::crossoverReached. No lock of its own: the
// pending crossover is the loop's (its length an atomic); the stream records are changed
// under their own lock.
class JoinScheduler {
public:
    using Mixer = MixerStream<double>;

    // The mixer's current input (with its decoder) and the scheduled one, as reconcile finds
    // them.
    struct MixerPair {
        std::shared_ptr<DataSourceDecoderStream> currentDecoder;
        std::shared_ptr<Stream> current;
        std::shared_ptr<Stream> next;
    };

    // What stays the owner's.
    struct Config {
        EventLoop* loop = nullptr;
        std::function<std::shared_ptr<PlayQueue>()> queue;
        std::function<std::shared_ptr<Mixer>()> mixer;
        std::function<OverlapCalculator::Config()> overlap;
        // Set: a next track opens only once the current one is on disk.
        std::function<bool()> waitForCacheBeforeNext;
        std::function<uint32_t()> positionMs;
        std::function<MixerPair()> mixerPair;
        // The item of the mixer's current track.
        std::function<std::string()> mixerItemId;
        std::function<bool(size_t)> openFailed;
        // The track that follows one under the queue's repeat and shuffle.
        std::function<size_t(size_t)> expectedNext;
        std::function<std::pair<size_t, std::shared_ptr<PlayQueueItem>>(const std::string&,
                                                                        const char*)>
            resolve;
        // A stream for a track that opens later, and its open (for an open generation).
        std::function<std::shared_ptr<DataSourceDecoderStream>(size_t)> createDeferred;
        std::function<void(std::shared_ptr<DataSourceDecoderStream>, uint32_t)> open;
        // Reports the stream's download complete for the track at the index.
        std::function<void(const std::shared_ptr<DataSourceDecoderStream>&, size_t)>
            watchCacheComplete;
        // Stops streams and lets go of them off the loop.
        std::function<void(std::vector<std::shared_ptr<Stream>>)> retire;
        // Drops a crossover in progress (through takeCrossover) with what goes with it.
        std::function<void()> resetCrossover;
        std::function<void()> reconcile;
        // The crossover's switch: the incoming track becomes the one shown.
        std::function<void(size_t, const std::string&)> showTrack;
        // On a mixer thread: the outgoing track reached the crossover of the item.
        std::function<void(const std::string&)> crossoverReached;
        // Wraps a timer's or trigger's callback so that it runs only while the owner lives.
        std::function<std::function<void()>(std::function<void()>)> guarded;
        std::function<bool()> shuttingDown;
    };

    JoinScheduler(Config config, StreamSlots& streams, TransportState& state,
                  TransportObservers& observers, SeekState& seeks);
    JoinScheduler(const JoinScheduler&) = delete;
    JoinScheduler& operator=(const JoinScheduler&) = delete;

    // Schedules the track after the one at index behind its stream, when there is one.
    void scheduleAfter(size_t index, const std::shared_ptr<Stream>& current);
    // The outgoing track's crossover was produced: the shown track moves to the incoming one
    // once the mixer has submitted the crossover's frame.
    void crossoverReached(const std::string& itemId) {
        switchAtCrossover(itemId, kCrossoverRetries);
    }
    // Moves the scheduled next track to the overlap the present settings give.
    void recomputeOverlap();
    // Forgets the pending crossover; returns its two ends for the owner to let go of.
    std::vector<std::shared_ptr<Stream>> takeCrossover();

private:
    static constexpr uint32_t kCrossoverRetries = 400;
    static constexpr uint32_t kCrossoverRetryMs = 5;

    int64_t streamOffset(size_t currentIndex, size_t nextIndex,
                         const std::shared_ptr<Stream>& current);
    bool schedule(size_t nextIndex, const std::shared_ptr<Stream>& current, int64_t offsetFrames);
    bool armTrigger(const std::shared_ptr<Stream>& outgoing,
                    const std::shared_ptr<Stream>& incoming);
    bool applyGain(const std::shared_ptr<Stream>& stream, const PlayQueueItem& item, bool ramp);
    void setCompensatingTapGain(float gainDb);
    void switchAtCrossover(const std::string& itemId, uint32_t retriesLeft);

    Config config_;
    StreamSlots& streams_;
    TransportState& state_;
    TransportObservers& observers_;
    SeekState& seeks_;
    // The crossover in progress: its point in the outgoing track, the incoming item, and the
    // two ends.
    std::atomic<uint32_t> pendingCrossoverMs_{0};
    std::string pendingCrossoverItemId_;
    std::shared_ptr<Stream> crossoverOutgoing_;
    std::shared_ptr<Stream> crossoverIncoming_;
};

}  // namespace player
