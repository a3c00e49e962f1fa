#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "engine/audio/cache/stream_buffer.h"
#include "engine/audio/core/fill_task.h"
#include "engine/audio/source/data_source.h"
#include "engine/audio/source/random_access_source.h"

namespace player {

class CacheStats;

enum class BufferingState : int32_t { Buffering = 1, Ready = 2 };

// The upper half of a streaming source: a DataSource that keeps a window of the track in
// memory, filled ahead of the reader by its own "mem_fill" thread from a positioned
// source, and a smaller window behind the reader for the decoder's short backward seeks.
// When the reader outruns the fill it rebuffers to a target set from the detected bit
// rate and the number of underflows, and tells its owner when that starts and ends. The end
// is told when the bytes are there, by whichever of the reader and the fill thread sees it
// first: a decoder holding audio from its probe may not read again for seconds.
//
// Threads: read and seek from one reader thread; the mem_fill thread fills; tell, size,
// triggerRebuffer, wakeReader, abortReads, setBufferingCallback, stopFillTask, close and the
// figures from owners on any thread. Lock order: taskMutex_, the source lock, the ring's
// mutex, then the fill flags or the collector. The reader waits for data with the source
// lock released; the callback (on the reader, the mem_fill thread or triggerRebuffer's
// caller) and statistics run without it.
class ActiveMemoryCacheSource : public DataSource {
public:
    using BufferingCallback =
        std::function<void(BufferingState, uint64_t buffered, uint64_t target)>;

    // Wake-up bits of the fill task's flag word used here.
    static constexpr uint32_t kBitFinished = 0x01;
    static constexpr uint32_t kBitPause = 0x02;
    static constexpr uint32_t kBitResume = 0x04;
    static constexpr uint32_t kBitData = 0x08;
    static constexpr uint32_t kBitPositionReset = 0x20;
    // The reader moved (a read or a seek inside the ring): there may be room ahead, or the
    // end may have to be found again.
    static constexpr uint32_t kBitReaderMoved = 0x40;
    // How long the fill thread sleeps at most at an end its source told without a known size,
    // when nothing wakes it.
    static constexpr uint32_t kIdleWaitMs = 1000;

    static constexpr uint64_t kMinRebufferBytes = 131072;
    static constexpr uint32_t kStopTimeoutMs = 2000;
    static constexpr int kMaxConsecutiveReadErrors = 10;

    struct Config {
        std::string tag = "MemCache";
        uint64_t aheadBytes = 2097152;
        uint64_t backBytes = 262144;
        uint64_t readChunkBytes = 65536;
        int32_t threadPriority = 1;
        int32_t threadStackSize = 0;
        int32_t threadCore = -1;
    };

    ActiveMemoryCacheSource(std::shared_ptr<RandomAccessSource> inner, const Config& config);
    ~ActiveMemoryCacheSource() override;
    ActiveMemoryCacheSource(const ActiveMemoryCacheSource&) = delete;
    ActiveMemoryCacheSource& operator=(const ActiveMemoryCacheSource&) = delete;

    void setStreamTag(const std::string& tag);
    bool open();
    void startFilling();
    void stopFillTask(uint32_t timeoutMs = kStopTimeoutMs);
    void close();
    void triggerRebuffer(bool fullyCached, double networkKbps);
    // Lets a read that waits for data return (with -1, "Read interrupted"): the decoder
    // stream's interrupt on a seek or stop. Reads fail the same way until clearWake().
    void wakeReader();
    // Ends every wait of the reader for good: a read in progress or to come returns what it
    // has, else -1 ("Aborted"). For an owner that is giving the track up (stop, shutdown).
    void abortReads();
    // Reads wait again (the interrupt that woke them has been cleared).
    void clearWake();
    // For good: wakes the reader, stops the fill thread and keeps it from restarting.
    void cancel(uint32_t timeoutMs = kStopTimeoutMs);

    int64_t read(uint8_t* buffer, size_t length) override;
    bool seek(int64_t offset, int whence) override;
    int64_t tell() const override;
    int64_t size() const override;
    bool isEof() const override;
    bool isSeekable() const override { return true; }
    const char* getLastError() const override;
    std::string getContentType() const override;

    void setBufferingCallback(BufferingCallback callback);
    void setStats(CacheStats* stats);
    void setReadStatus(std::shared_ptr<SourceReadStatus> status);

    // Figures for the owner's statistics.
    uint64_t bufferedBytes() const;
    uint64_t aheadCapacity() const { return aheadBytes_; }
    std::string logTag() const;
    // The rebuffer target an underflow would set now.
    uint64_t computeTargetBuffer(bool fullyCached) const;

    std::atomic<int32_t> detectedBitrate{0};  // bits per second, set by the decoder stream
    std::atomic<int32_t> underflowCount{0};
    std::atomic<uint64_t> rebufferTarget{0};
    std::atomic<uint64_t> lowWaterBytes{std::numeric_limits<uint64_t>::max()};
    std::atomic<int32_t> fillLogLevel{100};

private:
    struct Noted {
        int32_t event;
        int64_t offset;
        uint64_t bytes;
    };

    // What the owner is to be told, gathered under the source lock and told without it.
    struct Report {
        BufferingCallback callback;
        BufferingState state = BufferingState::Ready;
        uint64_t buffered = 0;
        uint64_t target = 0;
        void tell() const {
            if (callback) callback(state, buffered, target);
        }
    };

    void fillTaskLoop();
    // Fill thread: sleeps until the reader moves, a pause is asked for or the window moves.
    // bounded: with kIdleWaitMs as the limit, for a wait that nothing may end.
    void idleUntilWoken(bool bounded);
    bool taskStoppedLocked() const;
    // Clears a target that the window (or the end of the track) now meets, returning the
    // Ready to tell if buffering was reported. Only once the bit rate is known: the probe's
    // wait before is the reader's alone and reports no end, the pre-buffer after it does.
    Report settleTargetLocked();
    void waitForRebufferTarget(std::unique_lock<std::mutex>& lock, uint64_t serial);
    bool readerWoken(uint64_t serial) const;
    void pauseFillingUnlocked(std::unique_lock<std::mutex>& lock);
    void recordFillSample(uint64_t available);
    void recordStat(int32_t event, int64_t offset, uint64_t bytes);

    std::shared_ptr<RandomAccessSource> inner_;
    std::string logTag_;
    const uint64_t aheadBytes_;
    const uint64_t backBytes_;
    const uint64_t readChunkBytes_;
    const int32_t threadPriority_;
    const int32_t threadStackSize_;
    const int32_t threadCore_;

    std::unique_ptr<network::StreamBuffer> buffer_;
    int64_t position_ = 0;
    int64_t fillPosition_ = 0;
    mutable std::atomic<int64_t> totalSize_{-1};
    FillTask fillTask_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> readsAborted_{false};
    std::atomic<bool> failed_{false};     // the fill gave up; reads fail until a seek
    std::atomic<bool> cancelled_{false};  // cancel(): no further filling
    std::atomic<uint64_t> wakeSerial_{0};
    std::atomic<bool> wakeHeld_{false};
    bool opened_ = false;
    mutable std::string lastError_;
    CacheStats* stats_ = nullptr;
    std::shared_ptr<SourceReadStatus> readStatus_;
    BufferingCallback bufferingCallback_;
    bool bufferingActive_ = false;
    bool hasBuffered_ = false;
    // A reader waiting for a target ends it itself, telling the end before it returns data.
    bool readerWaiting_ = false;

    mutable std::mutex mutex_;
    std::mutex taskMutex_;
};

}  // namespace player
