#include "engine/audio/core/buffered_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "engine/audio/core/scoped_loop_guard.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {

constexpr uint32_t kGuardThresholdMs = 500;
constexpr float kHalfPi = 1.5707964f;
constexpr size_t kMaxSyncCallbacksPerCheck = 16;

// The progress value last logged for a time sync point, shared by every stream so that
// several streams approaching their points do not repeat each other's lines.
std::atomic<int> gLastSyncProgressLogged{-1};

int16_t saturate16(double v) {
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(v);  // truncates towards zero
}

}  // namespace

uint64_t applyEqualPowerRamp(uint8_t* data, size_t frames, const AudioFormat& format, uint64_t pos,
                             uint64_t len, bool fadeIn) {
    const size_t ch = format.channels;
    for (size_t f = 0; f < frames; ++f) {
        uint64_t t = pos + f;
        float gain;
        if (t < len) {
            float x = static_cast<float>(t) * kHalfPi / static_cast<float>(len);
            gain = fadeIn ? std::sin(x) : std::cos(x);
        } else {
            gain = fadeIn ? 1.0f : 0.0f;
        }
        switch (format.bitsPerSample) {
            case 16: {
                int16_t* s = reinterpret_cast<int16_t*>(data) + f * ch;
                for (size_t c = 0; c < ch; ++c) s[c] = saturate16(static_cast<double>(s[c]) * gain);
                break;
            }
            case 32: {
                float* s = reinterpret_cast<float*>(data) + f * ch;
                for (size_t c = 0; c < ch; ++c) s[c] *= gain;
                break;
            }
            case 64: {
                double* s = reinterpret_cast<double*>(data) + f * ch;
                for (size_t c = 0; c < ch; ++c) s[c] *= gain;
                break;
            }
            default:
                break;
        }
    }
    return pos + frames;
}

BufferedStream::ReaderExclusion::ReaderExclusion(BufferedStream& s) : s_(s) {
    s_.exclusionMutex_.lock();
    s_.exclusion_.exchange(true, std::memory_order_seq_cst);
    // Only the holder waits, and only for the rest of one read.
    while (s_.readerInside_.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

BufferedStream::ReaderExclusion::~ReaderExclusion() {
    s_.exclusion_.store(false, std::memory_order_seq_cst);
    s_.exclusionMutex_.unlock();
}

BufferedStream::BufferedStream(const Config& config)
    : config_(config),
      tag_(streamTag("Buffer")),
      ring_(std::make_unique<LockFreeRingBuffer<unsigned char>>(config.capacityBytes,
                                                                config.largeMemory)) {
    if (!ring_->data()) {
        logError(tag_.c_str(), "Failed to allocate buffer (%d bytes)",
                 static_cast<int>(config.capacityBytes));
    }
}

BufferedStream::~BufferedStream() {
    stop();
    fillTask_.stop(2000);
}

uint64_t BufferedStream::refillWakeMinFreeSpace() const {
    uint64_t quarter = std::max<uint64_t>(1, ring_->capacity() / 4);
    return std::min<uint64_t>(quarter, kMinFillChunk);
}

uint64_t BufferedStream::refillMark() const {
    const uint64_t mark = std::min<uint64_t>(config_.refillMarkBytes, ring_->capacity());
    return std::max(mark, refillWakeMinFreeSpace());
}

uint64_t BufferedStream::primingBytes() const {
    const uint64_t capacity = ring_->capacity();
    const uint64_t belowWait =
        capacity > refillWakeMinFreeSpace() ? capacity - refillWakeMinFreeSpace() : capacity;
    return std::max<uint64_t>(1, std::min(refillMark(), belowWait));
}

uint64_t BufferedStream::msToBytes(uint32_t ms) const {
    AudioFormat f = getFormat();
    uint64_t frameBytes = f.bytesPerFrame();
    if (frameBytes == 0) return 0;
    uint64_t frames = static_cast<uint64_t>(ms) * f.sampleRate / 1000;
    return frames * frameBytes;
}

void BufferedStream::publishMediaDiscontinuity(uint64_t mediaFrame) {
    mediaFrameBase_.store(mediaFrame, std::memory_order_relaxed);
    mediaGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

void BufferedStream::setOnSeekComplete(std::function<void(uint64_t, uint64_t)> callback) {
    std::lock_guard<std::mutex> lock(seekCallbackMutex_);
    onSeekComplete_ = std::move(callback);
}

// ---- control ----

bool BufferedStream::start() {
    if (!ring_->data()) {
        logError(tag_.c_str(), "Cannot start with invalid buffer");
        return false;
    }
    if (fillRunning_.load()) {
        logDebug(tag_.c_str(), "Fill thread already running");
        return true;
    }
    stopRequested_.store(false);
    ended_.store(false);
    retryLater_.store(false);
    fillWaiting_.store(false);
    {
        ReaderExclusion exclusion(*this);
        ring_->clear();
        forgetEndMarks();
        primed_.store(false);
    }
    fadeStopping_.store(false);
    fadeGain_.store(1.0f);
    fadeFactor_.store(1.0f);
    if (!startFillThread()) return false;
    logDebug(tag_.c_str(), "Started buffered stream (buffer: %d KB)",
             static_cast<int>(config_.capacityBytes / 1024));
    return true;
}

bool BufferedStream::startFillThread() {
    fillRunning_.store(true);
    {
        std::lock_guard<std::mutex> lock(fillTask_.requestMutex);
        fillExitedAtEnd_ = false;
    }
    platform::ThreadConfig tc;
    tc.name = "stream_fill";
    tc.stackSize = config_.threadStackSize;
    tc.priority = config_.threadPriority;
    tc.core = config_.threadCore;
    tc.periodUs = 0;
    if (!fillTask_.start([this] { fillLoop(); }, tc)) {
        logError(tag_.c_str(), "Failed to create fill thread");
        fillRunning_.store(false);
        return false;
    }
    return true;
}

void BufferedStream::requestStop() {
    if (!fillRunning_.load()) return;
    interruptFillTask();
    stopRequested_.store(true);
    if (fillTask_.running.load() && !fillTask_.stopRequested.load()) {
        fillTask_.stopRequested.store(true);
        fillTask_.signal(FillTask::kStopBits);
    }
}

void BufferedStream::stop() {
    if (!fillRunning_.load()) return;
    interruptFillTask();
    stopRequested_.store(true);
    auto t0 = std::chrono::steady_clock::now();
    fillTask_.stop(2000);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    logInfo(tag_.c_str(), "Fill thread stopped in %d ms.", static_cast<int>(ms));
    fillRunning_.store(false);
    if (fadeStopping_.load()) {
        logInfo(tag_.c_str(), "Decoding is finished - will fade out (buffer has %d bytes)",
                static_cast<int>(ring_->available()));
    } else {
        ended_.store(true);
        logInfo(tag_.c_str(), "Decoding is finished - will play out rest of buffer");
    }
}

void BufferedStream::stopWithFade(uint32_t ms) {
    if (ms == 0) {
        fadeGain_.store(0.0f);
        fadeFactor_.store(1.0f);
    } else {
        float gain = std::max(fadeGain_.load(), 0.001f);
        AudioFormat f = getFormat();
        uint64_t channels = f.channels ? f.channels : 2;
        uint64_t rate = f.sampleRate ? f.sampleRate : 44100;
        uint64_t n = std::max<uint64_t>(1, channels * rate * ms / 1000);
        fadeSampleBytes_.store(f.bitsPerSample / 8u);
        fadeGain_.store(gain);
        fadeFactor_.store(std::pow(0.001f / gain, 1.0f / static_cast<float>(n)));
    }
    fadeStopping_.store(true);
    requestStop();
}

bool BufferedStream::isStopping() const { return fadeStopping_.load(); }

bool BufferedStream::isFinished() const {
    return (ended_.load() && ring_->available() == 0) || readerPastDroppedTail();
}

bool BufferedStream::readerPastDroppedTail() const {
    const uint64_t tail = tailStart_.load(std::memory_order_acquire);
    return tail != kNoTail && tailUse_.load() == kTailDropped && ring_->readIndex() >= tail;
}

bool BufferedStream::isPrimed() const {
    if (ended_.load()) return true;
    return primed_.load() && !holdReadsForSeek_.load(std::memory_order_acquire);
}

bool BufferedStream::pauseFillThread(int polls) {
    if (!(fillRunning_.load() && !stopRequested_.load() && fillTask_.running.load() &&
          !fillTask_.stopRequested.load() && !fillTask_.finished.load())) {
        return false;
    }
    fillTask_.pauseRequested.store(true);
    fillTask_.signal(FillTask::kBitPause);
    for (int i = 0; i < polls; ++i) {
        if (!fillTask_.running.load() || fillTask_.paused.load() || fillTask_.finished.load())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void BufferedStream::positionAt(uint32_t ms) {
    consumedBytes_.store(msToBytes(ms));
    mediaFrameBase_.store(static_cast<uint64_t>(ms) * getFormat().sampleRate / 1000,
                          std::memory_order_relaxed);
    mediaGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

void BufferedStream::rearmTimePoints(uint32_t ms) {
    std::lock_guard<std::mutex> lock(syncMutex_);
    for (auto& p : syncPoints_) {
        if (p.type == SYNC_TIME && p.positionMs > ms) p.fired = false;
    }
}

void BufferedStream::flush(uint32_t ms) {
    if (!ring_->data()) return;
    interruptFillTask();
    pauseFillThread(5000);
    {
        ReaderExclusion exclusion(*this);
        ring_->clear();
        forgetEndMarks();
        primed_.store(false);
        fillWaiting_.store(false);
        positionAt(ms);
    }
    rearmTimePoints(ms);
    ended_.store(false);
    retryLater_.store(false);
    firstDataLogged_.store(false);
    logDebug(tag_.c_str(),
             "Buffer flushed at %u ms (fill task paused, call resumeFillTask() to continue)", ms);
}

void BufferedStream::seekAsync(uint32_t ms, uint64_t sequence) {
    // The interrupt goes first: a fill thread that took the request before the interrupt
    // was raised would carry the seek out (clearing the interrupt) and then find every
    // later read interrupted, with no seek left to clear it.
    interruptFillTask();
    bool restart = false;
    {
        std::lock_guard<std::mutex> lock(fillTask_.requestMutex);
        if (pendingSeekFadeMs_.load() == 0) {
            // From here on a reader gets nothing of the old position, a read in progress
            // included: the exclusion waits for it to finish.
            ReaderExclusion exclusion(*this);
            holdReadsForSeek_.store(true, std::memory_order_release);
        } else {
            holdReadsForSeek_.store(false, std::memory_order_release);
        }
        seekMs_ = ms;
        seekSequence_ = sequence;
        seekPending_ = true;
        restart = fillExitedAtEnd_ && fillRunning_.load() && !stopRequested_.load();
    }
    fillTask_.signal(FillTask::kSeekBits);
    // A fill thread that ended at the end of the data is not there to take the request.
    if (restart) {
        logInfo(tag_.c_str(), "Fill task had finished, restarting for a seek to %u ms", ms);
        fillTask_.stop(2000);
        startFillThread();
    }
}

void BufferedStream::seekAsyncWithFade(uint32_t ms, uint32_t fadeMs, uint64_t sequence) {
    if (fadeMs > 0) pendingSeekFadeMs_.store(fadeMs);
    seekAsync(ms, sequence);
}

void BufferedStream::resumeFillTask() {
    // A pause asked of a thread that ended before it could take it leaves nobody to
    // wake: that thread is restarted below instead.
    if (fillTask_.running.load() && fillTask_.pauseRequested.load() && !fillTask_.finished.load()) {
        fillTask_.pauseRequested.store(false);
        fillTask_.signal(FillTask::kResumeBits);
        return;
    }
    if (fillRunning_.load() && (!fillTask_.running.load() || fillTask_.stopRequested.load() ||
                                fillTask_.finished.load())) {
        logInfo(tag_.c_str(), "Fill task had exited, restarting");
        fillTask_.stop(2000);
        stopRequested_.store(false);
        startFillThread();
    }
}

void BufferedStream::signalRefillIfWaiting(bool force) {
    if (!fillWaiting_.load()) return;
    if (!force && ring_->freeSpace() < refillWakeMinFreeSpace()) return;
    // As for the reader's wake-up: the wait ends with the signal.
    if (fillWaiting_.exchange(false)) fillTask_.signal(FillTask::kBitRefill);
}

uint64_t BufferedStream::discardBuffered() {
    if (!ring_->data()) return 0;
    std::unique_lock<std::mutex> discardLock(discardMutex_);
    discardGeneration_.fetch_add(1);
    const uint64_t bytes = ring_->available();
    ring_->clear();
    discardLock.unlock();
    leadBytesUnread_.store(0);
    const uint64_t frameBytes = getFormat().bytesPerFrame();
    const uint64_t frames = frameBytes ? bytes / frameBytes : 0;
    discardedFrames_.fetch_add(frames);
    signalRefillIfWaiting(true);
    return frames;
}

bool BufferedStream::seekPending() {
    std::lock_guard<std::mutex> lock(fillTask_.requestMutex);
    return seekPending_;
}

bool BufferedStream::hasPendingSeek() { return seekPending(); }

bool BufferedStream::exitUnlessSeekPending() {
    std::lock_guard<std::mutex> lock(fillTask_.requestMutex);
    if (seekPending_) return false;
    fillExitedAtEnd_ = true;
    return true;
}

// ---- processor chain ----

bool BufferedStream::hasProcessors() const {
    std::lock_guard<std::mutex> lock(processorMutex_);
    return !processors_.empty();
}

bool BufferedStream::chainOutputFrames(uint64_t inputFrames, uint64_t& outputFrames) const {
    // Control threads ask this while the fill thread may wait for ring space under
    // processorMutex_: the list's own lock keeps them from waiting on the device. A
    // processor's count reads only what it was built with.
    std::lock_guard<std::mutex> lock(processorListMutex_);
    uint64_t frames = inputFrames;
    for (const auto& p : processors_) {
        if (!p->outputFramesFor(frames, frames)) return false;
    }
    outputFrames = frames;
    return true;
}

void BufferedStream::appendProcessorStages(std::vector<AudioStage>& stages) const {
    std::lock_guard<std::mutex> lock(processorMutex_);
    for (const auto& p : processors_) p->appendAudioStage(stages);
}

uint64_t BufferedStream::processorBufferBytes() const {
    std::lock_guard<std::mutex> lock(processorMutex_);
    return pingPongSize_;
}

void BufferedStream::setProcessors(std::vector<std::unique_ptr<AudioProcessor>> chain) {
    // A fill thread that a flush already paused stays paused for the flush's owner.
    bool alreadyPaused = fillTask_.pauseRequested.load();
    bool pausedHere = !alreadyPaused && pauseFillThread(50);
    std::vector<std::unique_ptr<AudioProcessor>> old;
    {
        std::lock_guard<std::mutex> lock(processorMutex_);
        if (!chain.empty()) {
            const AudioFormat inFormat = preProcessorFormat();
            const uint64_t inFrameBytes = inFormat.bytesPerFrame();
            // The largest block any stage makes for `frames` input frames.
            auto largestBlock = [&](uint64_t frames) {
                uint64_t size = frames * inFrameBytes;
                uint64_t largest = size;
                AudioFormat format = inFormat;
                for (auto& p : chain) {
                    AudioFormat out = p->getOutputFormat(format);
                    const uint64_t frameBytes = format.bytesPerFrame();
                    if (frameBytes != 0) {
                        const double ratio =
                            (out.sampleRate == format.sampleRate || format.sampleRate == 0)
                                ? 1.0
                                : static_cast<double>(out.sampleRate) / format.sampleRate;
                        size = static_cast<uint64_t>(
                            out.bytesPerFrame() *
                            (static_cast<double>(size / frameBytes) * ratio * 1.05 + 64));
                        largest = std::max(largest, size);
                    }
                    format = out;
                }
                return largest;
            };
            const uint64_t chunk = std::max<size_t>(preferredFillChunkSize(), kMinFillChunk);
            uint64_t frames = inFrameBytes ? std::max<uint64_t>(1, chunk / inFrameBytes) : 0;
            uint64_t maxSize = inFrameBytes ? largestBlock(frames) : chunk;
            if (inFrameBytes && maxSize > kMaxPingPongBytes) {
                // A chain that multiplies its input thousands of times takes fewer frames a
                // pass, so that a pass's output stays within bounds.
                frames = std::max<uint64_t>(1, frames * kMaxPingPongBytes / maxSize);
                maxSize = largestBlock(frames);
            }
            chainInputBytes_.store(inFrameBytes ? static_cast<size_t>(frames * inFrameBytes) : 0);
            uint64_t bytes = std::max<uint64_t>(maxSize, kMinPingPongBytes);
            if (bytes > pingPongSize_) {
                if (pingBuffer_.assign(bytes) && pongBuffer_.assign(bytes)) {
                    pingPongSize_ = bytes;
                    logInfo(tag_.c_str(), "Allocated processor ping-pong buffers: 2 x %d KB",
                            static_cast<int>(bytes / 1024));
                } else {
                    pingBuffer_.assign(0);
                    pongBuffer_.assign(0);
                    pingPongSize_ = 0;
                    logError(tag_.c_str(), "Failed to allocate processor buffers (2 x %d KB)",
                             static_cast<int>(bytes / 1024));
                }
            }
        } else {
            chainInputBytes_.store(0);
        }
        flushStage_ = 0;
        // The new chain's lead-in (a resampler continuing another stream's run) comes first.
        unmappedLead_.store(chain.empty() ? 0 : chain.back()->leadFrames());
        std::lock_guard<std::mutex> listLock(processorListMutex_);
        old.swap(processors_);
        processors_ = std::move(chain);
        ++chainVersion_;
        if (pausedHere) {
            fillTask_.pauseRequested.store(false);
            fillTask_.signal(FillTask::kResumeBits);
        }
    }
}

void BufferedStream::resetProcessors() {
    std::lock_guard<std::mutex> lock(processorMutex_);
    for (auto& p : processors_) p->reset();
    flushStage_ = 0;
    unmappedLead_.store(0);
}

uint64_t BufferedStream::chainSeekPreroll(uint64_t targetFrame) {
    std::lock_guard<std::mutex> lock(processorListMutex_);
    // The links before the last keep the rate and hold no history worth a pre-roll: the
    // last one's (the resampler's) counts in the stream's own frames.
    return processors_.empty() ? 0 : processors_.back()->seekPrerollFrames(targetFrame);
}

bool BufferedStream::restartProcessorsAt(uint64_t inputFrame, uint64_t targetFrame,
                                         uint64_t& outputFrame) {
    std::lock_guard<std::mutex> lock(processorListMutex_);
    if (processors_.empty()) {
        outputFrame = inputFrame;
        return inputFrame == targetFrame;
    }
    // The pre-roll passes through the links before the last as it is.
    uint64_t frame = inputFrame;
    for (size_t i = 0; i + 1 < processors_.size(); ++i) {
        if (!processors_[i]->restartAt(frame, frame, frame)) return false;
    }
    const uint64_t target = frame + (targetFrame - inputFrame);
    return processors_.back()->restartAt(frame, target, outputFrame);
}

bool BufferedStream::keepTail() {
    int open = kTailOpen;
    return tailUse_.compare_exchange_strong(open, kTailKept) || open == kTailKept;
}

uint64_t BufferedStream::chainLeadFrames() const {
    std::lock_guard<std::mutex> lock(processorListMutex_);
    return processors_.empty() ? 0 : processors_.back()->leadFrames();
}

void BufferedStream::forgetEndMarks() {
    tailStart_.store(kNoTail);
    int dropped = kTailDropped;
    tailUse_.compare_exchange_strong(dropped, kTailOpen);
    leadBytesUnread_.store(0);
}

const uint8_t* BufferedStream::applyProcessors(const uint8_t* in, size_t bytes, size_t& outBytes) {
    const uint8_t* input = in;
    size_t size = bytes;
    bool toPing = true;
    for (auto& p : processors_) {
        uint8_t* target = toPing ? pingBuffer_.data() : pongBuffer_.data();
        size = p->process(input, size, target, pingPongSize_);
        if (size == 0) {
            outBytes = 0;
            return nullptr;
        }
        input = target;
        toPing = !toPing;
    }
    outBytes = size;
    return input;
}

const uint8_t* BufferedStream::flushProcessors(size_t& outBytes) {
    outBytes = 0;
    // One piece at a time from the first processor that still holds some, on through the
    // ones after it: a piece that a later processor swallows whole gives nothing yet, and
    // the next call asks again.
    while (flushStage_ < processors_.size()) {
        const size_t first = flushStage_;
        bool toPing = true;
        uint8_t* target = pingBuffer_.data();
        size_t n = processors_[first]->flush(target, pingPongSize_);
        if (n == 0) {
            ++flushStage_;
            continue;
        }
        const uint8_t* pending = target;
        toPing = false;
        for (size_t i = first + 1; i < processors_.size() && n > 0; ++i) {
            target = toPing ? pingBuffer_.data() : pongBuffer_.data();
            n = processors_[i]->process(pending, n, target, pingPongSize_);
            pending = target;
            toPing = !toPing;
        }
        if (n > 0) {
            outBytes = n;
            return pending;
        }
    }
    return nullptr;
}

// ---- fill thread ----

size_t BufferedStream::writeBufferedBytes(const uint8_t* src, size_t bytes) {
    const size_t frameBytes = getFormat().bytesPerFrame();
    if (frameBytes == 0) return 0;
    if (bytes < frameBytes) return bytes;  // a fragment is dropped
    uint64_t freeWhole = ring_->freeSpace() / frameBytes * frameBytes;
    size_t n = static_cast<size_t>(std::min<uint64_t>(freeWhole, bytes / frameBytes * frameBytes));
    if (n == 0) return 0;
    const uint64_t writeIndex = ring_->writeIndex();
    uint64_t generation = mediaGeneration_.load(std::memory_order_acquire);
    if (generation != writerGeneration_) {
        writerGeneration_ = generation;
        nextMediaFrame_ = mediaFrameBase_.load(std::memory_order_relaxed);
    }
    // The mapping goes in before the bytes are published, so that a reader who sees the
    // bytes also finds their positions. A lead-in and a tail past the end are no media:
    // they get none, and the media count goes on past them.
    const uint64_t frames = n / frameBytes;
    uint64_t lead = 0;
    if (const uint64_t owed = unmappedLead_.load(); owed > 0) {
        lead = std::min(owed, frames);
        unmappedLead_.store(owed - lead);
        leadBytesUnread_.fetch_add(lead * frameBytes);
    }
    if (!writingTail_) {
        mediaTimeline_.noteMapped({kBufferedStreamEpoch, writeIndex / frameBytes + lead},
                                  nextMediaFrame_, frames - lead, writerGeneration_);
        nextMediaFrame_ += frames - lead;
    }
    ring_->write(src, n);
    size_t whole = bytes / frameBytes * frameBytes;
    return n == whole ? bytes : n;
}

bool BufferedStream::waitForSpace(const char* what) {
    // A fill thread that waits for space has filled all it would before a reader's wake-up.
    primed_.store(true);
    fillWaiting_.store(true, std::memory_order_seq_cst);
    // A reader that dropped the tail being written reads no more: it wakes a waiter it sees,
    // and one it did not see finds the drop here.
    if (writingTail_ && tailUse_.load(std::memory_order_seq_cst) == kTailDropped) {
        fillWaiting_.store(false);
        return true;
    }
    // The reader only wakes a waiter it sees; one that drained the ring just before
    // fillWaiting was set would leave this wait without a wake-up. The reader wakes at the
    // refill mark, so this test uses the same mark.
    if (ring_->freeSpace() >= refillMark() && ring_->available() * 100 / ring_->capacity() < 100) {
        fillWaiting_.store(false);
        return !fillTask_.stopRequested.load();
    }
    // Waiting for a mark above the minimum takes as long as the reader needs to play the
    // difference; only a wait beyond that says the reader is stuck.
    uint32_t guardMs = kGuardThresholdMs;
    const uint64_t perSecond = msToBytes(1000);
    if (perSecond != 0) {
        guardMs += static_cast<uint32_t>(
            std::min<uint64_t>((refillMark() - refillWakeMinFreeSpace()) * 1000 / perSecond,
                               std::numeric_limits<uint32_t>::max() - kGuardThresholdMs));
    }
    bool ok;
    {
        // Waiting for space is this thread's back-pressure: a reader that pauses, or an output
        // let go of while idle, holds it here for as long as that lasts.
        ScopedLoopGuard guard(tag_.c_str(), what, guardMs, true);
        ok = fillTask_.waitForRefill();
    }
    fillWaiting_.store(false);
    return ok;
}

void BufferedStream::fillLoop() {
    logInfo(tag_.c_str(), "Fill task started on core %d", -1);
    if (!ring_->data()) {
        logError(tag_.c_str(), "Buffer is invalid in fill task!");
        ended_.store(true);
        return;
    }
    const size_t workSize = std::max(preferredFillChunkSize(), kMinFillChunk);
    uint8_t* work = static_cast<uint8_t*>(std::malloc(workSize));
    if (!work) {
        work = static_cast<uint8_t*>(std::malloc(workSize));
        if (work) {
            logWarn(tag_.c_str(),
                    "Large memory allocation failed, using default memory for temp buffer");
        } else {
            logError(tag_.c_str(), "Failed to allocate temp buffer of %d bytes",
                     static_cast<int>(workSize));
            ended_.store(true);
            return;
        }
    }
    const auto startTime = std::chrono::steady_clock::now();
    const uint64_t threshold = refillWakeMinFreeSpace();
    const uint64_t capacity = ring_->capacity();
    uint64_t reads = 0;

    while (!fillTask_.stopRequested.load()) {
        if (fillTask_.pauseRequested.load()) {
            fillTask_.paused.store(true);
            fillTask_.waitWhilePaused();
            fillTask_.paused.store(false);
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(fillTask_.requestMutex);
            if (seekPending_) {
                uint32_t ms = seekMs_;
                uint64_t sequence = seekSequence_;
                seekPending_ = false;
                lock.unlock();
                runSeek(ms, sequence);
                continue;
            }
        }
        // A seek that arrives after the end of the data still finds this thread.
        if (ended_.load()) {
            if (exitUnlessSeekPending()) break;
            continue;
        }
        ++reads;
        uint64_t buffered = ring_->available();
        uint64_t fill = buffered * 100 / capacity;
        if (fill >= 80) notifyBufferReady();
        if (fill >= 100) {
            checkSyncPoints(false, true);
            if (!waitForSpace("fill: buffer full")) break;
            continue;
        }
        uint64_t freeBytes = capacity - buffered;
        if (freeBytes < threshold) {
            if (!waitForSpace("fill: low free space")) break;
            continue;
        }
        bool chain = hasProcessors();
        size_t chunk = std::min(workSize, preferredFillChunkSize());
        const size_t chainInput = chainInputBytes_.load();
        size_t request = !chain ? static_cast<size_t>(std::min<uint64_t>(freeBytes, chunk))
                         : chainInput != 0 ? std::min(chunk, chainInput)
                                           : chunk;
        // What this pass makes is dropped if a discard comes before it is written: it may
        // hold audio its inputs gave before the discard.
        const uint64_t discardSeen = discardGeneration_.load();
        size_t n = fillBuffer(work, request);

        if (n > 0) {
            std::unique_lock<std::mutex> chainLock(processorMutex_);
            const uint8_t* out = work;
            size_t outBytes = n;
            bool processed = !processors_.empty();
            if (processed) out = applyProcessors(work, n, outBytes);
            if (!processed) chainLock.unlock();
            if (!firstDataLogged_.load() && ring_->available() == 0 && outBytes > 0) {
                logDebug(tag_.c_str(), "(%s) First data added to buffer: %d bytes%s",
                         name().c_str(), static_cast<int>(outBytes),
                         processed ? " (processed)" : "");
                firstDataLogged_.store(true);
            }
            size_t off = 0;
            bool stopNow = false;
            while (off < outBytes && !fillTask_.stopRequested.load() &&
                   !fillTask_.pauseRequested.load()) {
                size_t w = 0;
                {
                    std::lock_guard<std::mutex> discardLock(discardMutex_);
                    if (discardGeneration_.load() != discardSeen) {
                        const uint64_t frameBytes = getFormat().bytesPerFrame();
                        if (frameBytes) discardedFrames_.fetch_add((outBytes - off) / frameBytes);
                        break;
                    }
                    w = writeBufferedBytes(out + off, outBytes - off);
                }
                if (w == 0) {
                    // The wait may last as long as the device is paused: other threads
                    // read the chain (the signal path) meanwhile. A chain replaced during
                    // the wait took the buffers the rest of this block was in.
                    const uint64_t version = processed ? chainVersion_ : 0;
                    if (processed) chainLock.unlock();
                    const bool go = waitForSpace("fill: write blocked");
                    if (processed) chainLock.lock();
                    if (!go) {
                        stopNow = true;
                        break;
                    }
                    if (seekPending() || (processed && chainVersion_ != version)) break;
                    continue;
                }
                off += w;
            }
            if (!primed_.load() && ring_->available() >= primingBytes()) primed_.store(true);
            if (stopNow) break;
            continue;
        }

        if (seekPending()) continue;
        if (retryLater_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // End of the stream: the chain's held-back audio, whole, goes in before the end is
        // marked. Cut short by a seek, a stop, a pause or a new chain, the loop takes that first.
        if (!drainChainAtEnd()) continue;
        ended_.store(true);
        checkSyncPoints(true, false);
        onDecodingFinished();
        uint64_t left = ring_->available();
        auto totalMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - startTime)
                           .count();
        logInfo(
            tag_.c_str(),
            "Decoding finished after %d reads, %d sleeps, %dms total, buffer: %d bytes (%d%%, %s)",
            static_cast<int>(reads), 0, static_cast<int>(totalMs), static_cast<int>(left),
            static_cast<int>(left * 100 / capacity),
            left % 2048 == 0 ? "2048-aligned" : "NOT aligned");
        if (exitUnlessSeekPending()) break;
    }
    // A stop with a fade gets no more audio: once the ring has played out (however little
    // it held, perhaps nothing while a download stalled) the stream is finished.
    if (fillTask_.stopRequested.load() && fadeStopping_.load()) ended_.store(true);
    fillWaiting_.store(false);
    std::free(work);
}

bool BufferedStream::writeEndBlock(const uint8_t* data, size_t bytes,
                                   std::unique_lock<std::mutex>& chainLock) {
    size_t off = 0;
    while (off < bytes) {
        if (fillTask_.stopRequested.load() || fillTask_.pauseRequested.load() || seekPending())
            return false;
        if (writingTail_ && tailUse_.load() == kTailDropped) return false;
        const size_t w = writeBufferedBytes(data + off, bytes - off);
        if (w == 0) {
            // As for a block of the stream: the chain may be read or replaced meanwhile.
            const uint64_t version = chainVersion_;
            chainLock.unlock();
            const bool go = waitForSpace("fill: processor flush");
            chainLock.lock();
            if (!go || chainVersion_ != version) return false;
            continue;
        }
        off += w;
    }
    return true;
}

bool BufferedStream::drainChainAtEnd() {
    std::unique_lock<std::mutex> chainLock(processorMutex_);
    if (processors_.empty()) return true;
    for (;;) {
        size_t bytes = 0;
        const uint8_t* piece = flushProcessors(bytes);
        if (!piece) break;
        if (!writeEndBlock(piece, bytes, chainLock)) return false;
    }
    // Past the end: the last processor's ringing, for a stream that continues this one. The
    // reader drops it unless it is kept, and this thread stops making it once it is dropped.
    for (;;) {
        if (tailUse_.load() == kTailDropped) break;
        uint8_t* target = pingBuffer_.data();
        const size_t n = processors_.back()->flushTail(target, pingPongSize_);
        if (n == 0) break;
        if (tailStart_.load() == kNoTail) tailStart_.store(ring_->writeIndex());
        writingTail_ = true;
        const bool whole = writeEndBlock(target, n, chainLock);
        writingTail_ = false;
        if (!whole) {
            if (tailUse_.load() == kTailDropped) break;
            return false;
        }
    }
    return true;
}

void BufferedStream::runSeek(uint32_t ms, uint64_t sequence) {
    {
        // The capture, the emptying and the new position reach the reader as one step.
        ReaderExclusion exclusion(*this);
        captureSeekFadeSnapshot();
        ring_->clear();
        forgetEndMarks();
        primed_.store(false);
        positionAt(ms);
        holdReadsForSeek_.store(false, std::memory_order_release);
    }
    rearmTimePoints(ms);
    ended_.store(false);
    retryLater_.store(false);
    firstDataLogged_.store(false);
    performSeek(ms);
    uint64_t generation = mediaGeneration_.load();
    std::function<void(uint64_t, uint64_t)> callback;
    {
        std::lock_guard<std::mutex> lock(seekCallbackMutex_);
        callback = onSeekComplete_;
    }
    if (callback) callback(sequence, generation);
}

void BufferedStream::captureSeekFadeSnapshot() {
    uint32_t fadeMs = pendingSeekFadeMs_.exchange(0);
    if (fadeMs == 0) return;
    AudioFormat f = getFormat();
    if (f.channels == 0 || f.bitsPerSample == 0 || f.sampleRate == 0) {
        logWarn(tag_.c_str(), "seekFade capture: format invalid, skipping");
        return;
    }
    const size_t frameBytes = f.bytesPerFrame();
    uint64_t want = msToBytes(fadeMs);
    uint64_t got = std::min<uint64_t>(want, ring_->available()) / frameBytes * frameBytes;
    if (got == 0) {
        logWarn(tag_.c_str(), "seekFade capture: ring empty, got=0 (wanted %d B)",
                static_cast<int>(want));
        return;
    }
    snapshot_.resize(static_cast<size_t>(got));
    // The reader is shut out here, so this thread may read the ring in its place.
    size_t n = ring_->readExclusive(snapshot_.data(), static_cast<size_t>(got));
    snapshot_.resize(n / frameBytes * frameBytes);
    if (snapshot_.empty()) {
        logWarn(tag_.c_str(), "seekFade capture: ring empty, got=0 (wanted %d B)",
                static_cast<int>(want));
        seekFadeActive_ = false;
        return;
    }
    uint64_t frames = snapshot_.size() / frameBytes;
    applyEqualPowerRamp(snapshot_.data(), static_cast<size_t>(frames), f, 0, frames, false);
    snapshotPos_ = 0;
    fadeInPos_ = 0;
    fadeInLen_ = frames;
    seekFadeActive_ = true;
}

// ---- reader ----

size_t BufferedStream::readFrames(uint8_t* buffer, size_t frames) {
    return static_cast<size_t>(readFramesPositioned(buffer, frames, nullptr, 0).frames);
}

PositionedReadResult BufferedStream::readFramesPositioned(uint8_t* buffer, size_t frames,
                                                          ConsumedSpan* spans, size_t maxSpans) {
    if (!ring_->data()) return {0, 0, kPositionsNone, false};

    readerInside_.exchange(true, std::memory_order_seq_cst);
    struct Leave {
        std::atomic<bool>& inside;
        ~Leave() { inside.store(false, std::memory_order_release); }
    } leave{readerInside_};
    if (exclusion_.load(std::memory_order_seq_cst)) {
        // A seek or flush is handing over the ring; there is nothing to play for the
        // moment that takes.
        return {0, 0, kPositionsValid, true};
    }
    if (holdReadsForSeek_.load(std::memory_order_acquire)) return {0, 0, kPositionsValid, true};

    if ((ended_.load() && ring_->available() == 0) || readerPastDroppedTail()) {
        if (syncCheckDeferred_) checkSyncPointsImpl(false, false, nullptr, 0, true);
        return {0, 0, kPositionsValid, true};
    }
    if (fadeStopping_.load() && fadeFactor_.load() == 1.0f && fadeGain_.load() < 0.001f) {
        ended_.store(true);
        uint64_t discarded = ring_->available();
        ring_->clear();
        consumedBytes_.fetch_add(discarded);
        return {0, 0, kPositionsValid, true};
    }
    const AudioFormat fmt = getFormat();
    const size_t frameBytes = fmt.bytesPerFrame();
    if (frameBytes == 0) return {0, 0, kPositionsNone, false};
    const size_t wanted = frames * frameBytes;

    const uint64_t readIndexBefore = ring_->readIndex();
    // The tail's mark goes in before its first byte: with the write index read first, every
    // byte up to it is known to be media or tail. Only those bytes are read.
    const uint64_t writeSeen = ring_->writeIndex();
    const uint64_t tailAt = tailStart_.load(std::memory_order_acquire);
    size_t take = static_cast<size_t>(
        std::min<uint64_t>(wanted, writeSeen > readIndexBefore ? writeSeen - readIndexBefore : 0));
    bool cutAtTail = false;
    if (tailAt != kNoTail && tailUse_.load() != kTailKept) {
        if (readIndexBefore >= tailAt) {
            // The media has played out; the ringing past it is not wanted.
            int open = kTailOpen;
            if (tailUse_.compare_exchange_strong(open, kTailDropped, std::memory_order_seq_cst) ||
                open == kTailDropped) {
                if (fillWaiting_.load(std::memory_order_seq_cst) &&
                    fillWaiting_.exchange(false, std::memory_order_seq_cst))
                    fillTask_.signal(FillTask::kBitRefill);
                return {0, 0, kPositionsValid, true};
            }
        } else if (tailAt - readIndexBefore < take) {
            take = static_cast<size_t>(tailAt - readIndexBefore);
            cutAtTail = true;
        }
    }
    const size_t got = ring_->read(buffer, take);
    sampleRate_ = fmt.sampleRate;
    if (cutAtTail && got == take) {
        // The media is read to its end: the stream is finished with this read, not the next.
        int open = kTailOpen;
        if (tailUse_.compare_exchange_strong(open, kTailDropped, std::memory_order_seq_cst) &&
            fillWaiting_.load(std::memory_order_seq_cst) &&
            fillWaiting_.exchange(false, std::memory_order_seq_cst))
            fillTask_.signal(FillTask::kBitRefill);
    }
    // Of what was read, the lead-in at its front and the tail at its back are no media.
    uint64_t leadBytes = 0;
    if (got > 0) {
        if (const uint64_t unread = leadBytesUnread_.load(); unread > 0) {
            leadBytes = std::min<uint64_t>(unread, got);
            leadBytesUnread_.fetch_sub(leadBytes);
        }
    }
    uint64_t tailBytes = 0;
    if (tailAt != kNoTail && readIndexBefore + got > tailAt)
        tailBytes = std::min<uint64_t>(got, readIndexBefore + got - tailAt);

    if (!quietUnderflow_ && !ended_.load() && !cutAtTail && tailAt == kNoTail) {
        if (got < wanted) {
            uint64_t framesGot = got / frameBytes;
            uint64_t lost = frames - framesGot;
            underflowFrames_ += lost;
            if (++underflowChunks_ == 1) {
                logWarn(tag_.c_str(), "underflow: %s gave %zu/%zu frames (%d ms lost)%s%s",
                        underflowLabel_, static_cast<size_t>(framesGot), frames,
                        sampleRate_ ? static_cast<int>(lost * 1000 / sampleRate_) : 0, "", "");
            }
        } else if (underflowChunks_ > 0) {
            if (underflowChunks_ >= 2) {
                logWarn(tag_.c_str(), "underflow ended: %s, %d chunks, %d ms lost", underflowLabel_,
                        static_cast<int>(underflowChunks_),
                        sampleRate_ ? static_cast<int>(underflowFrames_ * 1000 / sampleRate_) : 0);
            }
            underflowChunks_ = 0;
            underflowFrames_ = 0;
        }
    }

    if (got > 0) {
        consumedBytes_.fetch_add(got - std::min<uint64_t>(got, leadBytes + tailBytes));
        // The wake-up ends the wait, so the flag goes down with it rather than when the
        // woken thread first runs: until then the ring drains while the flag still says
        // the thread is idle with it full.
        if (fillWaiting_.load(std::memory_order_seq_cst) && ring_->freeSpace() >= refillMark() &&
            fillWaiting_.exchange(false, std::memory_order_seq_cst)) {
            fillTask_.signal(FillTask::kBitRefill);
        }
        if (fadeFactor_.load() != 1.0f) applyStopFade(buffer, got);
        if (!ended_.load()) recordFillSample(ring_->available());
    }

    size_t outBytes = got;
    if (seekFadeActive_) {
        if (got > 0 && fadeInPos_ < fadeInLen_) {
            fadeInPos_ =
                applyEqualPowerRamp(buffer, got / frameBytes, fmt, fadeInPos_, fadeInLen_, true);
        }
        outBytes = overlaySnapshot(buffer, got, wanted, fmt);
    }

    const uint64_t framesOut = outBytes / frameBytes;
    const uint64_t ringFrames = got / frameBytes;
    if (ringFrames == 0) return {framesOut, 0, kPositionsValid, framesOut == 0};
    const uint64_t leadFrames = leadBytes / frameBytes;
    const uint64_t tailFrames = tailBytes / frameBytes;
    const uint64_t mediaFrames =
        ringFrames > leadFrames + tailFrames ? ringFrames - leadFrames - tailFrames : 0;
    if (mediaFrames == 0) return {framesOut, 0, kPositionsValid, false};

    SparseTimeline<uint64_t, 64>::MappedSpan found[kMaxSpansPerRead];
    auto lookup = mediaTimeline_.collectMappedSpans(
        {kBufferedStreamEpoch, readIndexBefore / frameBytes + leadFrames}, mediaFrames, found,
        kMaxSpansPerRead);
    const uint64_t count = lookup.count;
    for (uint64_t i = 0; i < count; ++i) found[i].offset += leadFrames;
    ConsumedSpan consumed[kMaxSpansPerRead];
    for (uint64_t i = 0; i < count; ++i) {
        if (found[i].offset > std::numeric_limits<uint32_t>::max() ||
            found[i].frames > std::numeric_limits<uint32_t>::max()) {
            // The spans before the one that does not fit are still good.
            uint64_t copied = spans ? std::min<uint64_t>(i, maxSpans) : 0;
            for (uint64_t k = 0; k < copied; ++k) spans[k] = consumed[k];
            return {framesOut, copied, kPositionsPartial, false};
        }
        consumed[i] =
            ConsumedSpan{static_cast<uint32_t>(found[i].offset),
                         static_cast<uint32_t>(found[i].frames), found[i].value, found[i].tag};
    }
    checkSyncPointsImpl(false, false, consumed, static_cast<size_t>(count), true);
    uint64_t copied = spans ? std::min<uint64_t>(count, maxSpans) : 0;
    for (uint64_t i = 0; i < copied; ++i) spans[i] = consumed[i];
    bool complete = lookup.complete && maxSpans >= count && framesOut == ringFrames &&
                    mediaFrames == ringFrames;
    return {framesOut, copied, lookup.status, complete};
}

size_t BufferedStream::overlaySnapshot(uint8_t* buffer, size_t ringBytes, size_t wantedBytes,
                                       const AudioFormat& fmt) {
    size_t remaining = static_cast<size_t>(snapshot_.size() - snapshotPos_);
    size_t m = std::min(remaining, wantedBytes);
    // Whatever the ring did not fill is silence under the snapshot, not the caller's
    // stale buffer contents.
    if (m > ringBytes) std::memset(buffer + ringBytes, 0, m - ringBytes);
    const uint8_t* src = snapshot_.data() + snapshotPos_;
    switch (fmt.bitsPerSample) {
        case 16: {
            auto* d = reinterpret_cast<int16_t*>(buffer);
            auto* s = reinterpret_cast<const int16_t*>(src);
            for (size_t i = 0; i < m / 2; ++i) d[i] = saturate16(static_cast<double>(d[i]) + s[i]);
            break;
        }
        case 32: {
            auto* d = reinterpret_cast<float*>(buffer);
            auto* s = reinterpret_cast<const float*>(src);
            for (size_t i = 0; i < m / 4; ++i) d[i] += s[i];
            break;
        }
        case 64: {
            auto* d = reinterpret_cast<double*>(buffer);
            auto* s = reinterpret_cast<const double*>(src);
            for (size_t i = 0; i < m / 8; ++i) d[i] += s[i];
            break;
        }
        default:
            break;
    }
    snapshotPos_ += m;
    if (snapshotPos_ >= snapshot_.size()) {
        snapshot_.clear();  // keeps its storage: the reader never frees or allocates
        snapshotPos_ = 0;
        seekFadeActive_ = false;
    }
    return std::max(m, ringBytes);
}

void BufferedStream::applyStopFade(uint8_t* buffer, size_t bytes) {
    float gain = fadeGain_.load();
    const float factor = fadeFactor_.load();
    const uint32_t sampleBytes = fadeSampleBytes_.load();
    switch (sampleBytes) {
        case 2: {
            auto* s = reinterpret_cast<int16_t*>(buffer);
            for (size_t i = 0; i < bytes / 2; ++i) {
                s[i] = static_cast<int16_t>(static_cast<float>(s[i]) * gain);
                gain *= factor;
            }
            break;
        }
        case 4: {
            auto* s = reinterpret_cast<float*>(buffer);
            for (size_t i = 0; i < bytes / 4; ++i) {
                s[i] *= gain;
                gain *= factor;
            }
            break;
        }
        case 8: {
            auto* s = reinterpret_cast<double*>(buffer);
            for (size_t i = 0; i < bytes / 8; ++i) {
                s[i] *= gain;
                gain *= factor;
            }
            break;
        }
        default:
            break;
    }
    if (factor < 1.0f && gain <= 0.001f) {
        fadeFactor_.store(1.0f);
        fadeGain_.store(0.0f);
    } else {
        fadeGain_.store(gain);
    }
}

void BufferedStream::recordFillSample(uint64_t buffered) {
    uint64_t low = lowWaterBytes_.load();
    while (buffered < low && !lowWaterBytes_.compare_exchange_weak(low, buffered)) {
    }
    const uint64_t capacity = ring_->capacity();
    if (capacity == 0) return;
    int32_t fill = static_cast<int32_t>(buffered * 100 / capacity);
    // Each mark is told of once until the next low-water report: a ring that dips to the
    // same fill in every refill of steady play (the mixer's, read by the device in large
    // periods) wrote the same line several times a second.
    if (fill >= 75) return;
    int32_t current = lowWaterMark_.load();
    if (fill == 0) {
        lowWaterMark_.store(0);
        return;
    }
    int32_t mark = current;
    if (fill <= 50) mark = std::min(mark, 50);
    if (fill <= 25) mark = std::min(mark, 25);
    if (fill <= 10) mark = std::min(mark, 10);
    if (mark >= current || !lowWaterMark_.compare_exchange_strong(current, mark)) return;
    // Steady play dips to the fill the fill thread is woken at in every refill: only a dip
    // below that is worth a line, a debugging aid written from the reader's thread.
    const auto woken = static_cast<int32_t>(100 - refillMark() * 100 / capacity);
    if (mark < woken) {
        logDebug(tag_.c_str(), "fill %d%% (%d/%d KB) <= %d%%", fill,
                 static_cast<int>(buffered / 1024), static_cast<int>(capacity / 1024), mark);
    }
}

void BufferedStream::logLowWater() {
    uint64_t low = lowWaterBytes_.load();
    uint64_t capacity = ring_->capacity();
    if (ring_->data() && low != ~uint64_t{0} && capacity != 0) {
        logInfo(tag_.c_str(), "low-water: %d%% (%d/%d KB)", static_cast<int>(low * 100 / capacity),
                static_cast<int>(low / 1024), static_cast<int>(capacity / 1024));
    }
    lowWaterBytes_.store(~uint64_t{0});
    lowWaterMark_.store(100);
}

// ---- sync points ----

void BufferedStream::setSyncCallback(SyncType type, std::function<void(Stream*)> callback,
                                     uint32_t positionMs) {
    auto shared = std::make_shared<std::function<void(Stream*)>>(std::move(callback));
    std::lock_guard<std::mutex> lock(syncMutex_);
    if (type == SYNC_TIME) {
        for (auto& p : syncPoints_) {
            if (p.type == SYNC_TIME && !p.fired) {
                p.callback = std::move(shared);
                p.positionMs = positionMs;
                return;
            }
        }
    }
    syncPoints_.push_back(SyncEntry{type, std::move(shared), positionMs, false});
}

void BufferedStream::checkSyncPoints(bool decodeDone, bool bufferFull, const ConsumedSpan* spans,
                                     size_t count) {
    checkSyncPointsImpl(decodeDone, bufferFull, spans, count, false);
}

void BufferedStream::checkSyncPointsImpl(bool decodeDone, bool bufferFull,
                                         const ConsumedSpan* spans, size_t count, bool fromReader) {
    // The reader only tries the lock; a busy lock puts the check off to its next read,
    // which also looks at the spans of this one.
    std::unique_lock<std::mutex> lock(syncMutex_, std::defer_lock);
    if (fromReader) {
        if (!lock.try_lock()) {
            for (size_t i = 0; i < count && deferredSpanCount_ < kMaxSpansPerRead; ++i)
                deferredSpans_[deferredSpanCount_++] = spans[i];
            syncCheckDeferred_ = true;
            return;
        }
    } else {
        lock.lock();
    }
    auto spanHits = [&](uint64_t target) {
        auto hit = [target](const ConsumedSpan& sp) {
            uint64_t begin = sp.mediaFrame;
            uint64_t end = begin > ~uint64_t{0} - sp.frames ? ~uint64_t{0} : begin + sp.frames;
            return begin <= target && target < end;
        };
        for (size_t i = 0; i < count; ++i)
            if (hit(spans[i])) return true;
        if (fromReader)
            for (size_t i = 0; i < deferredSpanCount_; ++i)
                if (hit(deferredSpans_[i])) return true;
        return false;
    };
    // shared_ptr copies, so that collecting the callbacks never allocates.
    std::shared_ptr<std::function<void(Stream*)>> due[kMaxSyncCallbacksPerCheck];
    size_t dueCount = 0;
    const bool finished = isFinished();
    const uint32_t rate = getFormat().sampleRate;
    for (auto& p : syncPoints_) {
        if (p.fired || dueCount == kMaxSyncCallbacksPerCheck) continue;
        bool fire = false;
        switch (p.type) {
            case SYNC_FINISHED:
                fire = finished;
                break;
            case SYNC_DECODE_DONE:
                fire = decodeDone;
                break;
            case SYNC_BUFFER_FULL:
                fire = bufferFull;
                break;
            case SYNC_TIME: {
                fire = spanHits(static_cast<uint64_t>(rate) * p.positionMs / 1000);
                if (!fire) {
                    uint64_t targetBytes = msToBytes(p.positionMs);
                    if (targetBytes != 0) {
                        uint64_t consumed = consumedBytes_.load();
                        int progress = static_cast<int>(consumed * 100 / targetBytes);
                        switch (progress) {
                            case 24:
                            case 25:
                            case 26:
                            case 49:
                            case 50:
                            case 51:
                            case 74:
                            case 75:
                            case 76:
                                if (gLastSyncProgressLogged.exchange(progress) != progress) {
                                    logDebug(tag_.c_str(),
                                             "SYNC_TIME progress: %d%% (%zu / %zu bytes, target %u "
                                             "ms, stream=%s)",
                                             progress, static_cast<size_t>(consumed),
                                             static_cast<size_t>(targetBytes), p.positionMs,
                                             name().c_str());
                                }
                                break;
                            default:
                                break;
                        }
                    }
                }
                break;
            }
        }
        if (fire) {
            p.fired = true;
            due[dueCount++] = p.callback;
        }
    }
    lock.unlock();
    if (fromReader) {
        deferredSpanCount_ = 0;
        syncCheckDeferred_ = false;
    }
    for (size_t i = 0; i < dueCount; ++i) {
        if (due[i] && *due[i]) (*due[i])(this);
    }
}

}  // namespace player
