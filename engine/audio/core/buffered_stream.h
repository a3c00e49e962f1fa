#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/core/audio_format.h"
#include "engine/audio/core/audio_processor.h"
#include "engine/audio/core/fill_task.h"
#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/lock_free_ring_buffer.h"
#include "engine/audio/core/sparse_timeline.h"
#include "engine/audio/core/stream.h"
#include "engine/foundation/zeroed_buffer.h"

namespace player {

// A stream that decouples a producer that may block (fillBuffer, on a fill thread of its
// own) from a reader that must not: the fill thread runs the producer's audio through
// an optional processor chain into a lock-free byte ring, and readers copy frames out
// of the ring and learn from a timeline which media frames they got.
//
// Threads:
// - the fill thread ("stream_fill") calls fillBuffer, performSeek, onDecodingFinished,
//   applyProcessors, flushProcessors and publishMediaDiscontinuity;
// - one reader at a time calls readFrames / readFramesPositioned; it never blocks and
//   never allocates (it only takes the event lock to wake a fill thread waiting for
//   space, and only tries the sync-point lock);
// - controlling threads (engine loop, stream-open thread, workers) call the rest.
// A subclass must call stop() in its own destructor, so that the fill thread has ended
// before the subclass's part of the object goes away.
class BufferedStream : public Stream {
public:
    struct Config {
        uint64_t capacityBytes = 0;
        bool largeMemory = false;
        int32_t threadPriority = 0;
        int32_t threadStackSize = 0;
        int32_t threadCore = -1;
        // Free bytes at which a reader wakes a fill thread that waits for space; 0 keeps
        // refillWakeMinFreeSpace(). A large ring with a mark of half its size is topped up
        // in one burst per half ring instead of one wake-up per chunk.
        uint64_t refillMarkBytes = 0;
    };

    static constexpr size_t kMinFillChunk = 16384;
    static constexpr size_t kMinPingPongBytes = 262144;
    // Where a chain would need more for one fill pass (a resampler's ratio of thousands), the
    // pass takes fewer input frames, at least one.
    static constexpr size_t kMaxPingPongBytes = size_t{8} << 20;
    static constexpr size_t kMaxSpansPerRead = 64;

    explicit BufferedStream(const Config& config);
    ~BufferedStream() override;

    // Stream
    size_t readFrames(uint8_t* buffer, size_t frames) override;
    PositionedReadResult readFramesPositioned(uint8_t* buffer, size_t frames, ConsumedSpan* spans,
                                              size_t maxSpans) override;
    bool isFinished() const override;
    bool isPrimed() const override;
    void setSyncCallback(SyncType type, std::function<void(Stream*)> callback,
                         uint32_t positionMs) override;
    bool start() override;
    void stop() override;
    void requestStop() override;
    void stopWithFade(uint32_t ms) override;
    bool isStopping() const override;

    // For subclasses.
    virtual size_t fillBuffer(uint8_t* buffer, size_t maxBytes) = 0;
    virtual size_t preferredFillChunkSize() const { return kMinFillChunk; }
    virtual AudioFormat preProcessorFormat() const { return getFormat(); }
    virtual void interruptFillTask() {}
    virtual void performSeek(uint32_t ms) { (void)ms; }
    virtual void onDecodingFinished() {}

    // Empties the buffer and positions it at ms, leaving the fill thread paused; the
    // caller repositions the producer and then calls resumeFillTask().
    void flush(uint32_t ms);
    // Hand a seek to the fill thread and return at once; the last request wins.
    void seekAsync(uint32_t ms, uint64_t sequence);
    void seekAsyncWithFade(uint32_t ms, uint32_t fadeMs, uint64_t sequence);
    void resumeFillTask();
    // A seek request waits for the fill thread (any thread; a snapshot).
    bool hasPendingSeek();
    void signalRefillIfWaiting(bool force);
    // Drops what the ring holds (the read position jumps to the write position) and what
    // the fill thread made before this call and has yet to write, counts it as discarded
    // and wakes a fill thread waiting for space; returns the frames dropped from the ring.
    uint64_t discardBuffered();
    uint64_t discardedFrames() const { return discardedFrames_.load(); }

    // Installs a chain (taking ownership); the fill thread is paused around the swap.
    void setProcessors(std::vector<std::unique_ptr<AudioProcessor>> chain);
    void resetProcessors();
    // Input frames the chain wants before a seek target (its last link's filter reach);
    // 0 without a chain. The fill thread, or a control thread while it is paused.
    uint64_t chainSeekPreroll(uint64_t targetFrame);
    // Fill thread, after resetProcessors: the producer goes on from its frame `inputFrame`
    // towards the seek target `targetFrame` (the chain drops what comes before it);
    // `outputFrame` gets the frame of the stream's output the chain's next output carries.
    // False when a processor cannot say exactly.
    bool restartProcessorsAt(uint64_t inputFrame, uint64_t targetFrame, uint64_t& outputFrame);
    // Runs `f` on each installed processor in chain order, under the chain's list lock
    // (control threads; f must not call back into the stream).
    template <typename F>
    void forEachProcessor(F&& f) const {
        std::lock_guard<std::mutex> lock(processorListMutex_);
        for (const auto& p : processors_) f(*p);
    }
    // Keeps the audio the chain gives past the stream's end (a resampler's ringing, which a
    // stream continuing this one overlaps) for the reader; without this the reader stops at
    // the end and the ringing is dropped. False once the reader has dropped it. Any thread.
    bool keepTail();
    // The frames of lead-in, before the stream's first frame, that the installed chain
    // begins with (0 without one, and after a reset). Any thread.
    uint64_t chainLeadFrames() const;
    bool tailKept() const { return tailUse_.load() == kTailKept; }
    // Fill thread: runs the chain over one chunk; returns the output and its size.
    const uint8_t* applyProcessors(const uint8_t* in, size_t bytes, size_t& outBytes);
    // Fill thread, chain lock held: the next piece of the chain's held-back audio at the end
    // of the stream, passed through the processors after the one it came from; null once all
    // of it is out. flushStage_ says which processor gives next (0 at the end's start).
    const uint8_t* flushProcessors(size_t& outBytes);
    bool hasProcessors() const;
    // The frames the installed chain hands out, flush included, for `inputFrames` frames of
    // the producer fed from a reset; false when a processor cannot say exactly.
    bool chainOutputFrames(uint64_t inputFrames, uint64_t& outputFrames) const;
    // Each installed processor appends (or amends) its stage, in chain order, under the
    // chain lock, so that no stage is read while the fill thread runs the chain.
    void appendProcessorStages(std::vector<AudioStage>& stages) const;
    // Bytes of each of the two chain buffers (0 until a chain is installed).
    uint64_t processorBufferBytes() const;

    void logLowWater();
    void publishMediaDiscontinuity(uint64_t mediaFrame);
    uint64_t msToBytes(uint32_t ms) const;
    uint64_t refillWakeMinFreeSpace() const;
    // The free space that wakes a waiting fill thread: the configured mark (at most the
    // capacity), never less than refillWakeMinFreeSpace().
    uint64_t refillMark() const;
    // What the ring holds once primed: one refill's worth, as much as the fill thread writes
    // before it waits at most.
    uint64_t primingBytes() const;

    // Called with (sequence, media generation) on the fill thread when a seek is done.
    void setOnSeekComplete(std::function<void(uint64_t, uint64_t)> callback);

    uint64_t consumedBytes() const { return consumedBytes_.load(std::memory_order_acquire); }
    uint64_t mediaGeneration() const { return mediaGeneration_.load(std::memory_order_acquire); }
    uint64_t bufferedBytes() const { return ring_->available(); }
    uint64_t capacityBytes() const { return ring_->capacity(); }
    bool hasValidBuffer() const { return ring_->data() != nullptr; }
    bool isEnded() const { return ended_.load(); }
    // The fill thread waits for free space (any thread; a snapshot).
    bool isFillWaiting() const { return fillWaiting_.load(); }
    const std::string& logTag() const { return tag_; }
    const SparseTimeline<uint64_t, 64>& mediaTimeline() const { return mediaTimeline_; }

protected:
    void setLogTag(std::string tag) { tag_ = std::move(tag); }
    // Set by a subclass (the mixer) that reports underflows itself.
    void setQuietUnderflow(bool quiet) { quietUnderflow_ = quiet; }
    void setUnderflowLabel(const char* label) { underflowLabel_ = label; }
    // The subclass's own flags, set from fillBuffer.
    void setEnded(bool ended) { ended_.store(ended); }
    void setRetryLater(bool retry) { retryLater_.store(retry); }
    bool retryLater() const { return retryLater_.load(); }
    bool stopRequested() const { return stopRequested_.load(); }
    // Fill thread: writes whole frames to the ring and records their media positions.
    size_t writeBufferedBytes(const uint8_t* src, size_t bytes);
    void checkSyncPoints(bool decodeDone, bool bufferFull, const ConsumedSpan* spans = nullptr,
                         size_t count = 0);

    FillTask fillTask_;

private:
    struct SyncEntry {
        SyncType type = SYNC_FINISHED;
        std::shared_ptr<std::function<void(Stream*)>> callback;
        uint32_t positionMs = 0;
        bool fired = false;
    };

    // While held, the reader stays out of the ring and the seek fade state: a seek's
    // capture, the emptying of the ring and the new position are handed over as one,
    // and the reader's own fields may be rewritten. The reader is never made to wait:
    // it returns no frames for the moment the hand-over takes.
    class ReaderExclusion {
    public:
        explicit ReaderExclusion(BufferedStream& s);
        ~ReaderExclusion();

    private:
        BufferedStream& s_;
    };

    bool startFillThread();
    void fillLoop();
    bool waitForSpace(const char* what);
    bool pauseFillThread(int polls);
    void runSeek(uint32_t ms, uint64_t sequence);
    void positionAt(uint32_t ms);
    void rearmTimePoints(uint32_t ms);
    void captureSeekFadeSnapshot();
    size_t overlaySnapshot(uint8_t* buffer, size_t ringBytes, size_t wantedBytes,
                           const AudioFormat& fmt);
    void applyStopFade(uint8_t* buffer, size_t bytes);
    void recordFillSample(uint64_t buffered);
    void checkSyncPointsImpl(bool decodeDone, bool bufferFull, const ConsumedSpan* spans,
                             size_t count, bool fromReader);
    bool seekPending();
    // Fill thread, at the end of the data: true when it may end (no seek is waiting).
    bool exitUnlessSeekPending();
    // Fill thread, chain lock held (it is let go while waiting for room): writes all of the
    // block; false when a stop, a seek, a new chain or a dropped tail came first.
    bool writeEndBlock(const uint8_t* data, size_t bytes, std::unique_lock<std::mutex>& chainLock);
    // Fill thread: the chain's end, whole, then the tail past it; false when cut short.
    bool drainChainAtEnd();
    // Under a ReaderExclusion (or before the fill thread runs): forgets the tail and the
    // lead-in of what the ring held.
    void forgetEndMarks();
    // The reader has reached a tail it dropped: the stream has nothing more for it.
    bool readerPastDroppedTail() const;

    const Config config_;
    std::string tag_;
    const char* underflowLabel_ = "decoded stream";
    std::unique_ptr<LockFreeRingBuffer<unsigned char>> ring_;

    // Held by the fill thread while it runs the chain and writes a processed block to the
    // ring, but not while it waits for room there (which lasts as long as a pause), so that
    // other threads read the chain's stages without waiting for the device. The chain's list
    // is also guarded by processorListMutex_ (taken inside it when the list changes).
    mutable std::mutex processorMutex_;
    mutable std::mutex processorListMutex_;
    std::vector<std::unique_ptr<AudioProcessor>> processors_;
    // Counts chain replacements, under processorMutex_: a block whose chain was replaced
    // while the fill thread waited is not written on (its buffers may be gone).
    uint64_t chainVersion_ = 0;
    // The producer bytes a fill pass asks for with a chain installed (0: the chunk size).
    std::atomic<size_t> chainInputBytes_{0};
    size_t flushStage_ = 0;  // under processorMutex_
    // Lead-in frames still to be written without media positions (set with a chain or a
    // reset, taken by the fill thread).
    std::atomic<uint64_t> unmappedLead_{0};
    bool writingTail_ = false;  // fill thread
    // Ring bytes of lead-in the reader has not yet passed: not counted as consumed.
    std::atomic<uint64_t> leadBytesUnread_{0};
    // The ring index where the chain's audio past the end begins (kNoTail: none written).
    static constexpr uint64_t kNoTail = ~uint64_t{0};
    std::atomic<uint64_t> tailStart_{kNoTail};
    static constexpr int kTailOpen = 0;
    static constexpr int kTailKept = 1;
    static constexpr int kTailDropped = 2;
    std::atomic<int> tailUse_{kTailOpen};
    // Sized for the largest block the chain can make; a block uses only its front.
    platform::ZeroedBuffer<uint8_t> pingBuffer_;
    platform::ZeroedBuffer<uint8_t> pongBuffer_;
    uint64_t pingPongSize_ = 0;

    // Seek request, under fillTask_.requestMutex.
    bool seekPending_ = false;
    uint32_t seekMs_ = 0;
    uint64_t seekSequence_ = 0;
    bool fillExitedAtEnd_ = false;  // the fill thread ended at the end of the data

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> fillRunning_{false};
    std::atomic<bool> fillWaiting_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> retryLater_{false};
    std::atomic<bool> firstDataLogged_{false};
    // The first refill since a start, flush or seek is in the ring (fill thread sets it).
    std::atomic<bool> primed_{false};

    std::atomic<uint64_t> lowWaterBytes_{~uint64_t{0}};
    std::atomic<int32_t> lowWaterMark_{100};

    // Reader only.
    uint32_t sampleRate_ = 0;
    uint32_t underflowChunks_ = 0;
    uint64_t underflowFrames_ = 0;
    bool quietUnderflow_ = false;
    // Spans of reads whose sync-point check found the lock busy, checked with the next.
    ConsumedSpan deferredSpans_[kMaxSpansPerRead];
    size_t deferredSpanCount_ = 0;
    bool syncCheckDeferred_ = false;

    std::mutex syncMutex_;
    std::vector<SyncEntry> syncPoints_;

    std::atomic<uint64_t> consumedBytes_{0};
    std::atomic<uint64_t> discardedFrames_{0};
    // A discard drops what the fill thread made before it and writes after it, too: the
    // thread writes a block only under discardMutex_ and while discardGeneration_ is what
    // it was when the block began.
    std::mutex discardMutex_;
    std::atomic<uint64_t> discardGeneration_{0};

    SparseTimeline<uint64_t, 64> mediaTimeline_;
    std::atomic<uint64_t> mediaFrameBase_{0};
    std::atomic<uint64_t> mediaGeneration_{1};
    uint64_t nextMediaFrame_ = 0;    // fill thread
    uint64_t writerGeneration_ = 0;  // fill thread

    // Stop fade: written by the controlling thread, advanced by the reader; a value one
    // block stale is harmless.
    std::atomic<bool> fadeStopping_{false};
    std::atomic<float> fadeGain_{1.0f};
    std::atomic<float> fadeFactor_{1.0f};
    std::atomic<uint32_t> fadeSampleBytes_{0};

    std::mutex seekCallbackMutex_;
    std::function<void(uint64_t, uint64_t)> onSeekComplete_;

    // Seek cross-fade. pendingSeekFadeMs_ is handed from the controlling thread to the
    // fill thread; the rest belongs to the reader and is rewritten only under a
    // ReaderExclusion.
    std::atomic<uint32_t> pendingSeekFadeMs_{0};
    // A seek without a fade holds the reader from the request until the fill thread has
    // emptied the ring: what it holds before that is audio from the old position.
    std::atomic<bool> holdReadsForSeek_{false};
    bool seekFadeActive_ = false;
    std::vector<uint8_t> snapshot_;
    uint64_t snapshotPos_ = 0;
    uint64_t fadeInPos_ = 0;
    uint64_t fadeInLen_ = 0;

    std::mutex exclusionMutex_;  // one exclusion holder at a time
    std::atomic<bool> exclusion_{false};
    std::atomic<bool> readerInside_{false};
};

// Multiplies frames [pos, pos + frames) of an equal-power ramp over len frames into the
// interleaved audio: sin for a fade-in, cos for a fade-out, 1 / 0 past len. 16-bit samples
// are truncated and saturated; widths other than 16, 32 and 64 are left alone. Returns
// pos + frames.
uint64_t applyEqualPowerRamp(uint8_t* data, size_t frames, const AudioFormat& format, uint64_t pos,
                             uint64_t len, bool fadeIn);

}  // namespace player
