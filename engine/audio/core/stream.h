#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/audio/core/audio_format.h"
#include "engine/audio/core/frame_cursor.h"

namespace player {

// The polymorphic producer of audio: decoders, the mixer stream, the delay stream, the
// chirp stream and received live audio all implement it.
//
// Threads: the read operations (readFrames and the two positioned reads) are called by
// one reader at a time (the output device's render thread, or the mixer stream's fill
// thread); they never block beyond short spins and never allocate. Control operations
// (start, stop, seek, pause, resume, volume) come from the engine loop or a worker and
// may race with a read. The volume is written by the controlling thread and read by the
// audio thread; a value one chunk stale is fine. onBufferReady is only touched under
// the callback mutex.
class Stream {
public:
    enum SyncType : uint32_t {
        SYNC_FINISHED = 0,     // isFinished() is true
        SYNC_TIME = 1,         // a read consumes the media frame at positionMs
        SYNC_DECODE_DONE = 2,  // the producer delivered its last frame into the buffer
        SYNC_BUFFER_FULL = 3,  // a fill pass finds the buffer full
    };

    struct SyncPoint {
        SyncType type = SYNC_FINISHED;
        std::function<void(Stream*)> callback;
        uint32_t positionMs = 0;
        bool fired = false;
    };

    Stream() : id(nextStreamId()) {}
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    virtual size_t readFrames(uint8_t* buffer, size_t frames) = 0;

    // Streams that do not report positions answer "no positions" for every non-empty read.
    virtual PositionedReadResult readFramesPositioned(uint8_t* buffer, size_t frames,
                                                      ConsumedSpan* spans, size_t maxSpans) {
        (void)spans;
        (void)maxSpans;
        return plainRead(buffer, frames);
    }
    virtual PositionedReadResult readFramesPipelinePositioned(uint8_t* buffer, size_t frames,
                                                              PipelineConsumedSpan* spans,
                                                              size_t maxSpans) {
        (void)spans;
        (void)maxSpans;
        return plainRead(buffer, frames);
    }
    virtual void notePipelineFramesRendered(FrameCursor renderCursor,
                                            const PipelineConsumedSpan* spans, size_t count,
                                            bool valid) {
        (void)renderCursor;
        (void)spans;
        (void)count;
        (void)valid;
    }
    virtual void notePipelineFramesSubmitted(FrameCursor submitted, FrameCursor rendered,
                                             uint64_t frames) {
        (void)submitted;
        (void)rendered;
        (void)frames;
    }

    virtual AudioFormat getFormat() const = 0;
    virtual bool isFinished() const { return false; }
    // Whether a reader finds enough audio waiting to read on without running dry: a buffered
    // stream is primed once its first refill is in (and again after each seek), or once it
    // has ended. A reader that must not insert silence waits for it (any thread).
    virtual bool isPrimed() const { return true; }
    virtual std::string name() const { return "Stream"; }
    virtual void setSyncCallback(SyncType type, std::function<void(Stream*)> callback,
                                 uint32_t positionMs) {
        (void)type;
        (void)callback;
        (void)positionMs;
    }
    virtual uint32_t getDurationMs() const { return 0; }
    virtual uint64_t getDurationSamples() const {
        uint32_t ms = getDurationMs();
        if (ms == 0) return 0;
        return static_cast<uint64_t>(ms) * getFormat().sampleRate / 1000;
    }
    virtual bool start() { return true; }
    virtual void stop() = 0;
    virtual void requestStop() { stop(); }
    virtual void stopWithFade(uint32_t ms) {
        (void)ms;
        stop();
    }
    virtual bool pause(uint32_t fadeMs) {
        (void)fadeMs;
        paused.store(true, std::memory_order_relaxed);
        return true;
    }
    virtual bool resume(uint32_t fadeMs) {
        (void)fadeMs;
        paused.store(false, std::memory_order_relaxed);
        return true;
    }
    virtual bool isPaused() const { return paused.load(std::memory_order_relaxed); }
    virtual bool isStopping() const { return false; }
    virtual void setVolumeDb(float dB) {
        volumeDb.store(dB, std::memory_order_relaxed);
        volume.store(dB <= -60.0f ? 0.0f : std::pow(10.0f, dB / 20.0f), std::memory_order_relaxed);
    }
    virtual float getVolumeDb() const { return volumeDb.load(std::memory_order_relaxed); }
    virtual void setVolume(float linear) {
        float v = linear < 0.0f ? 0.0f : (linear > 1.0f ? 1.0f : linear);
        if (std::isnan(linear)) v = 0.0f;
        volume.store(v, std::memory_order_relaxed);
        volumeDb.store(v <= 0.0f ? -60.0f : 20.0f * std::log10(v), std::memory_order_relaxed);
    }
    virtual float getVolume() const { return volume.load(std::memory_order_relaxed); }
    virtual bool seek(uint32_t ms, uint32_t fadeMs, uint32_t sequence) {
        (void)ms;
        (void)fadeMs;
        (void)sequence;
        return false;
    }
    virtual bool isSeekable() const { return false; }
    virtual void onSourceReady(std::function<void()> ready) {
        if (ready) ready();
    }
    virtual uint32_t getPositionMs() const { return 0; }
    virtual uint64_t getPositionSamples() const {
        uint32_t ms = getPositionMs();
        if (ms == 0) return 0;
        return static_cast<uint64_t>(ms) * getFormat().sampleRate / 1000;
    }

    // "S<id>/<suffix>": the log tag of this stream's parts.
    std::string streamTag(const char* suffix) const {
        return "S" + std::to_string(id) + "/" + (suffix ? suffix : "");
    }

    // Calls onBufferReady, outside the callback mutex, on the caller's thread.
    void notifyBufferReady() {
        std::function<void(Stream*)> callback;
        {
            std::lock_guard<std::mutex> lock(callbackMutex);
            callback = onBufferReady;
        }
        if (callback) callback(this);
    }

    void setOnBufferReady(std::function<void(Stream*)> callback) {
        std::lock_guard<std::mutex> lock(callbackMutex);
        onBufferReady = std::move(callback);
    }

    // Process-wide stream counter; the first value is 1.
    static uint32_t nextStreamId() {
        static std::atomic<uint32_t> counter{1};
        return counter.fetch_add(1, std::memory_order_relaxed);
    }

    // The volume is atomic so that the audio thread may read what the control thread
    // writes; relaxed order, since a stale value for one chunk is harmless.
    std::atomic<float> volumeDb{0.0f};
    std::atomic<float> volume{1.0f};
    std::atomic<bool> paused{false};
    std::string itemId;  // the play-queue item; written and read by the controller
    const uint32_t id;
    std::string displayName;  // only logged

protected:
    std::function<void(Stream*)> onBufferReady;  // guarded by callbackMutex
    std::mutex callbackMutex;

private:
    PositionedReadResult plainRead(uint8_t* buffer, size_t frames) {
        PositionedReadResult r;
        r.frames = readFrames(buffer, frames);
        r.spanCount = 0;
        r.status = r.frames > 0 ? kPositionsNone : kPositionsValid;
        r.complete = r.frames == 0;
        return r;
    }
};

}  // namespace player
