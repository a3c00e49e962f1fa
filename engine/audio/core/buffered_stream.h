#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/core/audio_format.h"
#include "engine/audio/core/audio_processor.h"
#include "engine/audio/core/buffered/discard.h"
#include "engine/audio/core/buffered/end_marks.h"
#include "engine/audio/core/buffered/fill_loop.h"
#include "engine/audio/core/buffered/media_positions.h"
#include "engine/audio/core/buffered/processor_chain.h"
#include "engine/audio/core/buffered/reader.h"
#include "engine/audio/core/buffered/reader_gate.h"
#include "engine/audio/core/buffered/ring.h"
#include "engine/audio/core/buffered/seek_fade.h"
#include "engine/audio/core/buffered/seek_handoff.h"
#include "engine/audio/core/buffered/sync_points.h"
#include "engine/audio/core/fill_task.h"
#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/lock_free_ring_buffer.h"
#include "engine/audio/core/sparse_timeline.h"
#include "engine/audio/core/stream.h"

namespace player {

// A stream that decouples a producer that may block (fillBuffer, on a fill thread of its
// own) from a reader that must not: the fill thread runs the producer's audio through
// an optional processor chain into a lock-free byte ring, and readers copy frames out
// of the ring and learn from a timeline which media frames they got.
//
// It owns smaller classes (engine/audio/core/buffered/), each with its own thread rule: the
// reader (the real-time side, with the stop fade, the seek cross-fade and the underflow and
// low-water diagnostics it applies), the processor chain, the seek hand-off and the reader
// gate it shuts around a hand-over, the sync points, the lead-in and tail marks, the ring
// with the flags its fill thread and reader share, the fill loop (the fill thread's body),
// the discards and the media positions of what is written. The stream starts, stops and
// pauses the fill thread, is the loop's producer, and forwards what its callers need.
//
// Threads:
// - the fill thread ("stream_fill") calls fillBuffer, performSeek, onDecodingFinished,
//   noteInputsTaken and publishMediaDiscontinuity, and runs the chain;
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

    static constexpr size_t kMinFillChunk = BufferedRing::kMinFillChunk;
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
    uint64_t discardedFrames() const { return discard_.frames(); }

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
        chain_.forEach(std::forward<F>(f));
    }
    // Keeps the audio the chain gives past the stream's end (a resampler's ringing, which a
    // stream continuing this one overlaps) for the reader; without this the reader stops at
    // the end and the ringing is dropped. False once the reader has dropped it. Any thread.
    bool keepTail();
    // The frames of lead-in, before the stream's first frame, that the installed chain
    // begins with (0 without one, and after a reset). Any thread.
    uint64_t chainLeadFrames() const;
    bool tailKept() const { return marks_.kept(); }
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

    // Called with (sequence, media generation) on the fill thread when a seek is done.
    void setOnSeekComplete(std::function<void(uint64_t, uint64_t)> callback);

    uint64_t consumedBytes() const { return consumedBytes_.load(std::memory_order_acquire); }
    uint64_t mediaGeneration() const { return positions_.generation(); }
    uint64_t bufferedBytes() const { return ring_.bytes().available(); }
    uint64_t capacityBytes() const { return ring_.bytes().capacity(); }
    bool isEnded() const { return ring_.ended(); }
    // The fill thread waits for free space (any thread; a snapshot).
    bool isFillWaiting() const { return ring_.fillWaiting(); }
    const std::string& logTag() const { return tag_; }
    const SparseTimeline<uint64_t, 64>& mediaTimeline() const { return positions_.timeline(); }

protected:
    void setLogTag(std::string tag) {
        tag_ = std::move(tag);
        chain_.setLogTag(tag_);
    }
    // Set by a subclass (the mixer) that reports underflows itself.
    void setQuietUnderflow(bool quiet) { reader_.diagnostics().setQuiet(quiet); }
    void setUnderflowLabel(const char* label) { reader_.diagnostics().setLabel(label); }
    // The subclass's own flags, set from fillBuffer.
    void setEnded(bool ended) { ring_.setEnded(ended); }
    void setRetryLater(bool retry) { ring_.setRetryLater(retry); }
    bool retryLater() const { return ring_.retryLater(); }
    bool stopRequested() const { return stopRequested_.load(); }
    // From fillBuffer: what this pass makes from here on comes from inputs taken after every
    // discard so far, so that only a later discard drops it. A producer whose inputs are
    // added with a discard (the mixer's first input after silence) calls it where it takes
    // them; without the call the pass counts from its start, and a discard that came while
    // the pass waited for its inputs dropped the first audio of the input it was made for.
    void noteInputsTaken() { discard_.noteInputsTaken(); }
    void checkSyncPoints(bool decodeDone, bool bufferFull, const ConsumedSpan* spans = nullptr,
                         size_t count = 0);

    FillTask fillTask_;

private:
    // The stream as the fill loop's producer.
    class FillProducer final : public BufferedFillLoop::Producer {
    public:
        explicit FillProducer(BufferedStream& stream) : s_(stream) {}
        size_t produce(uint8_t* buffer, size_t maxBytes) override;
        size_t chunkBytes() const override;
        AudioFormat format() const override;
        std::string producerName() const override;
        void seekTo(uint32_t ms) override;
        void finished() override;
        void bufferReady() override;
        void positionAt(uint32_t ms) override;
        void checkSyncPoints(bool decodeDone, bool bufferFull) override;

    private:
        BufferedStream& s_;
    };

    bool startFillThread();
    bool pauseFillThread(int polls);
    void positionAt(uint32_t ms);

    const Config config_;
    std::string tag_;
    BufferedRing ring_;

    BufferedProcessorChain chain_;
    BufferedSeekHandoff seek_;
    ReaderGate gate_;
    BufferedSyncPoints syncPoints_;

    BufferedEndMarks marks_;

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> fillRunning_{false};

    std::atomic<uint64_t> consumedBytes_{0};
    BufferedDiscard discard_;
    BufferedMediaPositions positions_;

    const BufferedSyncPoints::Context syncContext_{*this, tag_, consumedBytes_};
    // The real-time side and the fill thread's body, linked to the members above (declared
    // last: they are built from them).
    BufferedReader reader_;
    FillProducer producer_{*this};
    BufferedFillLoop fill_;
};

}  // namespace player
