#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/playback/controller/reconcile_rules.h"
#include "engine/playback/queue/play_queue.h"

namespace player {

class SeekState;
class StreamSlots;
class TransportBuffering;
class TransportState;

// Reconcile: the transport keeps no plan of what the mixer ought to hold. After almost
// every event it compares the mixer's inputs (a playing front input and a scheduled
// second one) with the current item and the one after it, and repairs the difference; it
// also notices that the mixer moved on by itself (gapless or crossfaded handover) and the
// natural end of the queue. The decisions are reconcile_rules'; this part gathers their
// facts and carries them out, one step a function. It also keeps the track indexes in step
// with their item ids and resolves items of the queue.
//
// Threads: engine loop only (the transport's loop thread), every method and every hook;
// its state is the loop's. The parts it is given keep their own thread rules.
class Reconciler {
public:
    using Mixer = MixerStream<double>;
    static constexpr size_t kNoIndex = reconcile_rules::kNone;

    struct Config {
        // How long the end of the queue may take to be heard before it is reported anyway:
        // while the device takes no frame, and in all.
        uint32_t playOutStallMs = 500;
        uint32_t playOutLimitMs = 10000;
        // The fade of an input a skip or a rebuild takes off the mixer.
        uint32_t skipFadeMs = 250;
    };

    // The item ids the two track indexes stand for.
    struct ItemIds {
        std::string mixer;
        std::string ui;
    };

    // What stays with the transport (loop thread, except where said).
    struct Hooks {
        std::function<std::shared_ptr<PlayQueue>()> queue;
        std::function<std::shared_ptr<Mixer>()> mixer;
        std::function<ItemIds()> itemIds;
        // The shown item becomes this one (its last reported position is forgotten on a change).
        std::function<void(const std::string& itemId)> setUiItemId;
        // A stop is fading out.
        std::function<bool()> stopPending;
        // The output pipeline is being rebuilt.
        std::function<bool()> reconfiguring;
        // Where the queue goes forward from the index by itself (kNoIndex: nowhere).
        std::function<size_t(size_t index)> advanceIndex;
        // The natural end of the queue: playback stops.
        std::function<void()> stopAtEnd;
        // Both track indexes, their item ids and the queue's current item move to the index.
        std::function<void(size_t index)> setTrackIndex;
        // The crossover state is dropped; the last announced item stays announced.
        std::function<void()> resetCrossoverKeepingAnnounced;
        std::function<void(size_t index)> announceTrack;
        std::function<void(bool active, float progress)> setBuffering;
        // Streams that left the mixer: their last references go on the reaper.
        std::function<void(std::vector<std::shared_ptr<Stream>>)> release;
        std::function<void()> updateCachedStreams;
        std::function<void()> chainPrecaching;
        std::function<void(size_t index, const std::shared_ptr<Stream>& current)> scheduleNext;
        // Starts the prepared stream of the track; null when it could not.
        std::function<std::shared_ptr<Stream>(size_t index)> startTrack;
        // A stream for the track that waits for its open (null when none could be made).
        std::function<std::shared_ptr<DataSourceDecoderStream>(size_t index)> createStream;
        std::function<void(std::shared_ptr<DataSourceDecoderStream>, uint32_t generation)>
            openAsync;
        // No stream could be made for the item: its failure goes through the event queue.
        std::function<void(uint32_t generation, const std::string& itemId)> reportCreateFailed;
        // A timer on the loop that runs only while the transport lives; and its cancel.
        std::function<uint64_t(std::function<void()>, uint32_t ms)> setTimeout;
        std::function<void(uint64_t timer)> clearTimer;
    };

    struct MixerStreams {
        std::shared_ptr<DataSourceDecoderStream> currentDecoder;
        std::shared_ptr<DataSourceDecoderStream> nextDecoder;
        std::shared_ptr<Stream> current;
        std::shared_ptr<Stream> next;
    };

    Reconciler(const Config& config, Hooks hooks, TransportState& state, StreamSlots& streams,
               SeekState& seeks, TransportBuffering& buffering);
    Reconciler(const Reconciler&) = delete;
    Reconciler& operator=(const Reconciler&) = delete;

    // Brings the mixer's inputs to the queue's current track and the one after it.
    void reconcile();
    // The same while a backward move onto the queue's start must not read as the mixer
    // wrapping round by itself.
    void reconcileSuppressingWrapAdvance(bool suppress);
    // The next reconcile clears the mixer and starts the current track again.
    void requestRebuild() { rebuildRequested_ = true; }
    // Whether the current track was heard since the last reset (its end is then an end).
    void setStreamStarted(bool started) { streamStarted_ = started; }
    // The failure event of an item whose stream could not be made has arrived.
    void createFailureArrived(const std::string& itemId);
    // Drops the wait for the end of the queue to be heard.
    void cancelPlayOut();
    // Aborts the open on its way and empties the mixer; the open generation moves on.
    void resetForReconcile();
    // A removed stream of the mixer's track left the mixer empty while playing, and no
    // scheduled next took over: the playhead moves on by one.
    void advancePlayheadOnEmptyMixerAfterRemoval(const std::shared_ptr<Stream>& stream);
    // The mixer's front and second inputs (finished and excess inputs are taken off first).
    MixerStreams findCurrentAndNextStreams();

    // The index of the item in the queue's loaded window and the item; kNoIndex and null
    // (logged under `context` when one is given) when it is not there.
    std::pair<size_t, std::shared_ptr<PlayQueueItem>> resolveItemIndex(const std::string& itemId,
                                                                       const char* context);
    // The track indexes follow their item ids after the queue changed.
    void syncIndexFromItemId();
    void setUiTrackIndex(size_t index);
    bool itemOpenFailed(size_t index);
    // The position the mixer moves on to after `index` by itself.
    size_t expectedNextIndex(size_t index);

private:
    using Slots = std::vector<std::shared_ptr<Stream>>;
    static constexpr uint32_t kPlayOutLookMs = 5;

    Slots getMixerStreams();
    bool stopAtNaturalEnd(PlayQueue& q, const Slots& slots);
    void followMixerAdvance(PlayQueue& q, const Slots& slots);
    void promoteScheduledNow(Mixer& m, Slots& slots, size_t index);
    void replaceScheduledNext(Mixer* m, const Slots& slots, size_t index);
    bool rebuildMixerInputs(PlayQueue& q, Mixer* m, const reconcile_rules::Wanted& wanted,
                            const std::string& wantCur, bool nextWanted);
    void openWantedTrack(size_t index, const std::string& itemId);
    void finishReconcile(Mixer* m, Slots& slots, Slots& initial);
    void notifyPlayheadMoved(size_t index);

    const Config config_;
    const Hooks hooks_;
    TransportState& state_;
    StreamSlots& streams_;
    SeekState& seeks_;
    TransportBuffering& buffering_;

    bool suppressWrapAdvance_ = false;
    // The current track was heard; written by the transport's handlers too.
    bool streamStarted_ = false;
    bool rebuildRequested_ = false;
    // The item whose stream could not even be created: its failure event is on its way,
    // and a reconcile before it arrives waits for it instead of trying again.
    std::string failedCreateItemId_;
    // The end of the queue waits until the device has played out what the mixer's ring and
    // its own queue still hold: the next look, the device's count of frames taken at the
    // last look, and how many looks in a row it took none and in all.
    uint64_t playOutTimer_ = 0;
    uint64_t playOutReadFrames_ = 0;
    uint32_t playOutStalledLooks_ = 0;
    uint32_t playOutLooks_ = 0;
};

}  // namespace player
