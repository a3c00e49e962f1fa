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

}  // namespace

BufferedStream::BufferedStream(const Config& config)
    : config_(config),
      tag_(streamTag("Buffer")),
      ring_(config.capacityBytes, config.largeMemory, config.refillMarkBytes),
      chain_(tag_),
      reader_({ring_, mediaTimeline_, marks_, gate_, seek_, syncPoints_, syncContext_,
               consumedBytes_, fillTask_},
              refillMark()) {
    if (!ring_.bytes().data()) {
        logError(tag_.c_str(), "Failed to allocate buffer (%d bytes)",
                 static_cast<int>(config.capacityBytes));
    }
}

BufferedStream::~BufferedStream() {
    stop();
    fillTask_.stop(2000);
}

uint64_t BufferedStream::refillWakeMinFreeSpace() const { return ring_.refillWakeMinFreeSpace(); }

uint64_t BufferedStream::refillMark() const { return ring_.refillMark(); }

uint64_t BufferedStream::primingBytes() const { return ring_.primingBytes(); }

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
    seek_.setOnComplete(std::move(callback));
}

// ---- control ----

bool BufferedStream::start() {
    if (!ring_.bytes().data()) {
        logError(tag_.c_str(), "Cannot start with invalid buffer");
        return false;
    }
    if (fillRunning_.load()) {
        logDebug(tag_.c_str(), "Fill thread already running");
        return true;
    }
    stopRequested_.store(false);
    ring_.setEnded(false);
    ring_.setRetryLater(false);
    ring_.setFillWaiting(false);
    {
        ReaderGate::Exclusion exclusion(gate_);
        ring_.bytes().clear();
        marks_.forget();
        ring_.setPrimed(false);
    }
    reader_.stopFade().reset();
    if (!startFillThread()) return false;
    logDebug(tag_.c_str(), "Started buffered stream (buffer: %d KB)",
             static_cast<int>(config_.capacityBytes / 1024));
    return true;
}

bool BufferedStream::startFillThread() {
    fillRunning_.store(true);
    seek_.clearExitedAtEnd();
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
    if (reader_.stopFade().stopping()) {
        logInfo(tag_.c_str(), "Decoding is finished - will fade out (buffer has %d bytes)",
                static_cast<int>(ring_.bytes().available()));
    } else {
        ring_.setEnded(true);
        logInfo(tag_.c_str(), "Decoding is finished - will play out rest of buffer");
    }
}

void BufferedStream::stopWithFade(uint32_t ms) {
    reader_.stopFade().start(ms, getFormat());
    requestStop();
}

bool BufferedStream::isStopping() const { return reader_.stopFade().stopping(); }

bool BufferedStream::isFinished() const { return reader_.finished(); }

bool BufferedStream::isPrimed() const {
    if (ring_.ended()) return true;
    return ring_.primed() && !seek_.holdingReads();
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

void BufferedStream::flush(uint32_t ms) {
    if (!ring_.bytes().data()) return;
    interruptFillTask();
    pauseFillThread(5000);
    {
        ReaderGate::Exclusion exclusion(gate_);
        ring_.bytes().clear();
        marks_.forget();
        ring_.setPrimed(false);
        ring_.setFillWaiting(false);
        positionAt(ms);
    }
    syncPoints_.rearm(ms);
    ring_.setEnded(false);
    ring_.setRetryLater(false);
    firstDataLogged_.store(false);
    logDebug(tag_.c_str(),
             "Buffer flushed at %u ms (fill task paused, call resumeFillTask() to continue)", ms);
}

void BufferedStream::seekAsync(uint32_t ms, uint64_t sequence) {
    // The interrupt goes first: a fill thread that took the request before the interrupt
    // was raised would carry the seek out (clearing the interrupt) and then find every
    // later read interrupted, with no seek left to clear it.
    interruptFillTask();
    // From here on a reader gets nothing of the old position unless the seek fades, a read
    // in progress included: the gate waits for it to finish.
    const bool restart = seek_.request(
        ms, sequence, gate_, [this] { return fillRunning_.load() && !stopRequested_.load(); });
    fillTask_.signal(FillTask::kSeekBits);
    // A fill thread that ended at the end of the data is not there to take the request.
    if (restart) {
        logInfo(tag_.c_str(), "Fill task had finished, restarting for a seek to %u ms", ms);
        fillTask_.stop(2000);
        startFillThread();
    }
}

void BufferedStream::seekAsyncWithFade(uint32_t ms, uint32_t fadeMs, uint64_t sequence) {
    seek_.setFade(fadeMs);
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
    if (!ring_.fillWaiting()) return;
    if (!force && ring_.bytes().freeSpace() < refillWakeMinFreeSpace()) return;
    // As for the reader's wake-up: the wait ends with the signal.
    if (ring_.takeFillWaiting()) fillTask_.signal(FillTask::kBitRefill);
}

uint64_t BufferedStream::discardBuffered() {
    if (!ring_.bytes().data()) return 0;
    std::unique_lock<std::mutex> discardLock(discardMutex_);
    discardGeneration_.fetch_add(1);
    const uint64_t bytes = ring_.bytes().available();
    ring_.bytes().clear();
    discardLock.unlock();
    marks_.clearLead();
    const uint64_t frameBytes = getFormat().bytesPerFrame();
    const uint64_t frames = frameBytes ? bytes / frameBytes : 0;
    discardedFrames_.fetch_add(frames);
    signalRefillIfWaiting(true);
    return frames;
}

bool BufferedStream::hasPendingSeek() { return seek_.pending(); }

void BufferedStream::noteInputsTaken() { passDiscardSeen_.store(discardGeneration_.load()); }

// ---- processor chain ----

bool BufferedStream::hasProcessors() const { return chain_.hasProcessors(); }

bool BufferedStream::chainOutputFrames(uint64_t inputFrames, uint64_t& outputFrames) const {
    return chain_.outputFrames(inputFrames, outputFrames);
}

void BufferedStream::appendProcessorStages(std::vector<AudioStage>& stages) const {
    chain_.appendStages(stages);
}

uint64_t BufferedStream::processorBufferBytes() const { return chain_.bufferBytes(); }

void BufferedStream::setProcessors(std::vector<std::unique_ptr<AudioProcessor>> chain) {
    // A fill thread that a flush already paused stays paused for the flush's owner.
    bool alreadyPaused = fillTask_.pauseRequested.load();
    bool pausedHere = !alreadyPaused && pauseFillThread(50);
    chain_.install(std::move(chain), preProcessorFormat(),
                   std::max<size_t>(preferredFillChunkSize(), kMinFillChunk));
    if (pausedHere) {
        fillTask_.pauseRequested.store(false);
        fillTask_.signal(FillTask::kResumeBits);
    }
}

void BufferedStream::resetProcessors() { chain_.reset(); }

uint64_t BufferedStream::chainSeekPreroll(uint64_t targetFrame) {
    return chain_.seekPreroll(targetFrame);
}

bool BufferedStream::restartProcessorsAt(uint64_t inputFrame, uint64_t targetFrame,
                                         uint64_t& outputFrame) {
    return chain_.restartAt(inputFrame, targetFrame, outputFrame);
}

bool BufferedStream::keepTail() { return marks_.keep(); }

uint64_t BufferedStream::chainLeadFrames() const { return chain_.leadFrames(); }

// ---- fill thread ----

size_t BufferedStream::writeBufferedBytes(const uint8_t* src, size_t bytes) {
    const size_t frameBytes = getFormat().bytesPerFrame();
    if (frameBytes == 0) return 0;
    if (bytes < frameBytes) return bytes;  // a fragment is dropped
    uint64_t freeWhole = ring_.bytes().freeSpace() / frameBytes * frameBytes;
    size_t n = static_cast<size_t>(std::min<uint64_t>(freeWhole, bytes / frameBytes * frameBytes));
    if (n == 0) return 0;
    const uint64_t writeIndex = ring_.bytes().writeIndex();
    uint64_t generation = mediaGeneration_.load(std::memory_order_acquire);
    if (generation != writerGeneration_) {
        writerGeneration_ = generation;
        nextMediaFrame_ = mediaFrameBase_.load(std::memory_order_relaxed);
    }
    // The mapping goes in before the bytes are published, so that a reader who sees the
    // bytes also finds their positions. A lead-in and a tail past the end are no media:
    // they get none, and the media count goes on past them.
    const uint64_t frames = n / frameBytes;
    const uint64_t lead = chain_.takeLead(frames);
    if (lead > 0) marks_.addLead(lead * frameBytes);
    if (!marks_.writingTail()) {
        mediaTimeline_.noteMapped({kBufferedStreamEpoch, writeIndex / frameBytes + lead},
                                  nextMediaFrame_, frames - lead, writerGeneration_);
        nextMediaFrame_ += frames - lead;
    }
    ring_.bytes().write(src, n);
    size_t whole = bytes / frameBytes * frameBytes;
    return n == whole ? bytes : n;
}

bool BufferedStream::waitForSpace(const char* what) {
    // A fill thread that waits for space has filled all it would before a reader's wake-up.
    ring_.setPrimed(true);
    ring_.setFillWaiting(true);
    // A reader that dropped the tail being written reads no more: it wakes a waiter it sees,
    // and one it did not see finds the drop here.
    if (marks_.writingTail() && marks_.dropped()) {
        ring_.setFillWaiting(false);
        return true;
    }
    // The reader only wakes a waiter it sees; one that drained the ring just before
    // fillWaiting was set would leave this wait without a wake-up. The reader wakes at the
    // refill mark, so this test uses the same mark.
    if (ring_.bytes().freeSpace() >= refillMark() &&
        ring_.bytes().available() * 100 / ring_.bytes().capacity() < 100) {
        ring_.setFillWaiting(false);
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
    ring_.setFillWaiting(false);
    return ok;
}

void BufferedStream::fillLoop() {
    logInfo(tag_.c_str(), "Fill task started on core %d", -1);
    if (!ring_.bytes().data()) {
        logError(tag_.c_str(), "Buffer is invalid in fill task!");
        ring_.setEnded(true);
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
            ring_.setEnded(true);
            return;
        }
    }
    const auto startTime = std::chrono::steady_clock::now();
    uint64_t reads = 0;

    while (!fillTask_.stopRequested.load()) {
        if (fillTask_.pauseRequested.load()) {
            fillTask_.paused.store(true);
            fillTask_.waitWhilePaused();
            fillTask_.paused.store(false);
            continue;
        }
        uint32_t seekMs = 0;
        uint64_t sequence = 0;
        if (seek_.take(seekMs, sequence)) {
            runSeek(seekMs, sequence);
            continue;
        }
        // A seek that arrives after the end of the data still finds this thread.
        if (ring_.ended()) {
            if (seek_.exitUnlessPending()) break;
            continue;
        }
        ++reads;
        const FillPass pass = fillPass(work, workSize);
        if (pass == FillPass::kStop) break;
        if (pass == FillPass::kAtEnd && finishAtEnd(reads, startTime)) break;
    }
    // A stop with a fade gets no more audio: once the ring has played out (however little
    // it held, perhaps nothing while a download stalled) the stream is finished.
    if (fillTask_.stopRequested.load() && reader_.stopFade().stopping()) ring_.setEnded(true);
    ring_.setFillWaiting(false);
    std::free(work);
}

BufferedStream::FillPass BufferedStream::fillPass(uint8_t* work, size_t workSize) {
    const uint64_t capacity = ring_.bytes().capacity();
    const uint64_t buffered = ring_.bytes().available();
    const uint64_t fill = buffered * 100 / capacity;
    if (fill >= 80) notifyBufferReady();
    if (fill >= 100) {
        checkSyncPoints(false, true);
        return waitForSpace("fill: buffer full") ? FillPass::kNext : FillPass::kStop;
    }
    const uint64_t freeBytes = capacity - buffered;
    if (freeBytes < refillWakeMinFreeSpace()) {
        return waitForSpace("fill: low free space") ? FillPass::kNext : FillPass::kStop;
    }
    const bool chain = hasProcessors();
    const size_t chunk = std::min(workSize, preferredFillChunkSize());
    const size_t chainInput = chain_.inputBytes();
    const size_t request = !chain ? static_cast<size_t>(std::min<uint64_t>(freeBytes, chunk))
                           : chainInput != 0 ? std::min(chunk, chainInput)
                                             : chunk;
    // What this pass makes is dropped if a discard comes before it is written: it may hold
    // audio its inputs gave before the discard. A producer that says when it took its
    // inputs moves that mark up to then.
    passDiscardSeen_.store(discardGeneration_.load());
    const size_t n = fillBuffer(work, request);
    if (n > 0)
        return writeBlock(work, n, passDiscardSeen_.load()) ? FillPass::kNext : FillPass::kStop;
    if (seek_.pending()) return FillPass::kNext;
    if (ring_.retryLater()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return FillPass::kNext;
    }
    return FillPass::kAtEnd;
}

bool BufferedStream::writeBlock(const uint8_t* work, size_t n, uint64_t discardSeen) {
    std::unique_lock<std::mutex> chainLock = chain_.lockRun();
    const uint8_t* out = work;
    size_t outBytes = n;
    const bool processed = !chain_.emptyLocked();
    if (processed) out = chain_.apply(work, n, outBytes);
    if (!processed) chainLock.unlock();
    if (!firstDataLogged_.load() && ring_.bytes().available() == 0 && outBytes > 0) {
        logDebug(tag_.c_str(), "(%s) First data added to buffer: %d bytes%s", name().c_str(),
                 static_cast<int>(outBytes), processed ? " (processed)" : "");
        firstDataLogged_.store(true);
    }
    size_t off = 0;
    bool go = true;
    while (off < outBytes && !fillTask_.stopRequested.load() && !fillTask_.pauseRequested.load()) {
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
            // The wait may last as long as the device is paused: other threads read the
            // chain (the signal path) meanwhile. A chain replaced during the wait took the
            // buffers the rest of this block was in.
            const uint64_t version = processed ? chain_.versionLocked() : 0;
            if (processed) chainLock.unlock();
            go = waitForSpace("fill: write blocked");
            if (processed) chainLock.lock();
            if (!go) break;
            if (seek_.pending() || (processed && chain_.versionLocked() != version)) break;
            continue;
        }
        off += w;
    }
    if (!ring_.primed() && ring_.bytes().available() >= primingBytes()) ring_.setPrimed(true);
    return go;
}

bool BufferedStream::finishAtEnd(uint64_t reads, std::chrono::steady_clock::time_point startTime) {
    // End of the stream: the chain's held-back audio, whole, goes in before the end is
    // marked. Cut short by a seek, a stop, a pause or a new chain, the loop takes that first.
    if (!drainChainAtEnd()) return false;
    ring_.setEnded(true);
    checkSyncPoints(true, false);
    onDecodingFinished();
    const uint64_t capacity = ring_.bytes().capacity();
    const uint64_t left = ring_.bytes().available();
    auto totalMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - startTime)
                       .count();
    logInfo(tag_.c_str(),
            "Decoding finished after %d reads, %d sleeps, %dms total, buffer: %d bytes (%d%%, %s)",
            static_cast<int>(reads), 0, static_cast<int>(totalMs), static_cast<int>(left),
            static_cast<int>(left * 100 / capacity),
            left % 2048 == 0 ? "2048-aligned" : "NOT aligned");
    return seek_.exitUnlessPending();
}

bool BufferedStream::writeEndBlock(const uint8_t* data, size_t bytes,
                                   std::unique_lock<std::mutex>& chainLock) {
    size_t off = 0;
    while (off < bytes) {
        if (fillTask_.stopRequested.load() || fillTask_.pauseRequested.load() || seek_.pending())
            return false;
        if (marks_.writingTail() && marks_.dropped()) return false;
        const size_t w = writeBufferedBytes(data + off, bytes - off);
        if (w == 0) {
            // As for a block of the stream: the chain may be read or replaced meanwhile.
            const uint64_t version = chain_.versionLocked();
            chainLock.unlock();
            const bool go = waitForSpace("fill: processor flush");
            chainLock.lock();
            if (!go || chain_.versionLocked() != version) return false;
            continue;
        }
        off += w;
    }
    return true;
}

bool BufferedStream::drainChainAtEnd() {
    std::unique_lock<std::mutex> chainLock = chain_.lockRun();
    if (chain_.emptyLocked()) return true;
    for (;;) {
        size_t bytes = 0;
        const uint8_t* piece = chain_.flush(bytes);
        if (!piece) break;
        if (!writeEndBlock(piece, bytes, chainLock)) return false;
    }
    // Past the end: the last processor's ringing, for a stream that continues this one. The
    // reader drops it unless it is kept, and this thread stops making it once it is dropped.
    for (;;) {
        if (marks_.dropped()) break;
        const uint8_t* target = nullptr;
        const size_t n = chain_.flushTail(target);
        if (n == 0) break;
        marks_.markTailAt(ring_.bytes().writeIndex());
        marks_.setWritingTail(true);
        const bool whole = writeEndBlock(target, n, chainLock);
        marks_.setWritingTail(false);
        if (!whole) {
            if (marks_.dropped()) break;
            return false;
        }
    }
    return true;
}

void BufferedStream::runSeek(uint32_t ms, uint64_t sequence) {
    {
        // The capture, the emptying and the new position reach the reader as one step.
        ReaderGate::Exclusion exclusion(gate_);
        reader_.seekFade().capture(ring_.bytes(), getFormat(), seek_.takeFadeMs(), tag_.c_str());
        ring_.bytes().clear();
        marks_.forget();
        ring_.setPrimed(false);
        positionAt(ms);
        seek_.releaseReads();
    }
    syncPoints_.rearm(ms);
    ring_.setEnded(false);
    ring_.setRetryLater(false);
    firstDataLogged_.store(false);
    performSeek(ms);
    seek_.complete(sequence, mediaGeneration_.load());
}

// ---- reader ----

size_t BufferedStream::readFrames(uint8_t* buffer, size_t frames) {
    return static_cast<size_t>(readFramesPositioned(buffer, frames, nullptr, 0).frames);
}

PositionedReadResult BufferedStream::readFramesPositioned(uint8_t* buffer, size_t frames,
                                                          ConsumedSpan* spans, size_t maxSpans) {
    return reader_.read(buffer, frames, getFormat(), spans, maxSpans);
}

void BufferedStream::logLowWater() {
    reader_.diagnostics().logLowWater(ring_.bytes().data() ? ring_.bytes().capacity() : 0,
                                      tag_.c_str());
}

// ---- sync points ----

void BufferedStream::setSyncCallback(SyncType type, std::function<void(Stream*)> callback,
                                     uint32_t positionMs) {
    syncPoints_.add(type, std::move(callback), positionMs);
}

void BufferedStream::checkSyncPoints(bool decodeDone, bool bufferFull, const ConsumedSpan* spans,
                                     size_t count) {
    syncPoints_.check(syncContext_, decodeDone, bufferFull, spans, count);
}

}  // namespace player
