/*
 * Runs the life of the fill thread and ties the buffer's parts together. Audio goes from the
 * subclass's fillBuffer through the processor chain into the ring, and the reader takes it out;
 * control calls steer this through flags in the fill task and the ring, followed by a signal to
 * wake the thread. Whatever empties the ring for a new start or position first shuts the reader
 * out through the gate. A flush leaves the fill thread paused until resumeFillTask(), while a seek
 * is handed over and carried out by that thread.
 */
#include "engine/audio/core/buffered_stream.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/foundation/logger.h"

namespace player {

BufferedStream::BufferedStream(const Config& config)
    : config_(config),
      tag_(streamTag("Buffer")),
      ring_(config.capacityBytes, config.largeMemory, config.refillMarkBytes),
      chain_(tag_),
      reader_({ring_, positions_.timeline(), marks_, gate_, seek_, syncPoints_, syncContext_,
               consumedBytes_, fillTask_},
              refillMark()),
      fill_({ring_, chain_, seek_, gate_, syncPoints_, marks_, reader_, fillTask_, discard_,
             positions_, tag_},
            producer_) {
    // The object stays usable without memory: start() then returns false, flush() does nothing and
    // discardBuffered() returns 0.
    if (!ring_.bytes().data()) {
        logError(tag_.c_str(), "Failed to allocate buffer (%d bytes)",
                 static_cast<int>(config.capacityBytes));
    }
}

BufferedStream::~BufferedStream() {
    // The subclass part is already gone here, so the interruptFillTask() that stop() calls is the
    // empty one of this class.
    stop();
    // stop() returns early when fillRunning_ is down, so the task is stopped here in that case
    // too.
    fillTask_.stop(2000);
}

uint64_t BufferedStream::refillWakeMinFreeSpace() const { return ring_.refillWakeMinFreeSpace(); }

uint64_t BufferedStream::refillMark() const { return ring_.refillMark(); }

uint64_t BufferedStream::msToBytes(uint32_t ms) const {
    AudioFormat f = getFormat();
    uint64_t frameBytes = f.bytesPerFrame();
    if (frameBytes == 0) return 0;
    // Rounded down to whole frames before the frame size is applied, so that the result never
    // splits a frame: 15 ms at 44100 Hz and 4 bytes per frame is 661 frames, 2644 bytes.
    uint64_t frames = static_cast<uint64_t>(ms) * f.sampleRate / 1000;
    return frames * frameBytes;
}

void BufferedStream::publishMediaDiscontinuity(uint64_t mediaFrame) {
    positions_.restartAt(mediaFrame);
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
    // fillRunning_ means started and not yet stopped, not that the thread is alive: it stays set
    // when the fill loop ends by itself, and resumeFillTask() relies on that.
    if (fillRunning_.load()) {
        logDebug(tag_.c_str(), "Fill thread already running");
        return true;
    }
    stopRequested_.store(false);
    ring_.setEnded(false);
    ring_.setRetryLater(false);
    ring_.setFillWaiting(false);
    {
        // The block bounds the exclusion: the reader is let in again only when ring, marks and
        // primed flag all describe an empty buffer.
        ReaderGate::Exclusion exclusion(gate_);
        ring_.bytes().clear();
        marks_.forget();
        ring_.setPrimed(false);
    }
    // Done before the thread starts, since a fade left from an earlier stop would silence the new
    // audio.
    reader_.stopFade().reset();
    if (!startFillThread()) return false;
    logDebug(tag_.c_str(), "Started buffered stream (buffer: %d KB)",
             static_cast<int>(config_.capacityBytes / 1024));
    return true;
}

bool BufferedStream::startFillThread() {
    // Raised before the thread exists and taken back if it cannot be created, so that a later
    // start() tries again.
    fillRunning_.store(true);
    seek_.clearExitedAtEnd();
    platform::ThreadConfig tc;
    tc.name = "stream_fill";
    tc.stackSize = config_.threadStackSize;
    tc.priority = config_.threadPriority;
    tc.core = config_.threadCore;
    tc.periodUs = 0;
    if (!fillTask_.start([this] { fill_.run(); }, tc)) {
        logError(tag_.c_str(), "Failed to create fill thread");
        fillRunning_.store(false);
        return false;
    }
    return true;
}

// Asks the fill thread to end without waiting for it. fillRunning_ stays set, so that a later
// stop() still does the waiting and the end-of-stream handling.
void BufferedStream::requestStop() {
    if (!fillRunning_.load()) return;
    interruptFillTask();
    stopRequested_.store(true);
    // The signal is sent once: a repeated request finds the task's stop flag already up.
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
    // Without a fade the ring is marked ended, so that the reader can play out what is left. With
    // one, the fade decides when the stream falls silent, and the mark is left alone.
    if (reader_.stopFade().stopping()) {
        logInfo(tag_.c_str(), "Decoding is finished - will fade out (buffer has %d bytes)",
                static_cast<int>(ring_.bytes().available()));
    } else {
        ring_.setEnded(true);
        logInfo(tag_.c_str(), "Decoding is finished - will play out rest of buffer");
    }
}

void BufferedStream::stopWithFade(uint32_t ms) {
    // The fade starts before the stop is requested, so that a stop() from then on sees it and
    // takes the fading branch.
    reader_.stopFade().start(ms, getFormat());
    requestStop();
}

bool BufferedStream::isStopping() const { return reader_.stopFade().stopping(); }

bool BufferedStream::isFinished() const { return reader_.finished(); }

bool BufferedStream::isPrimed() const {
    // An ended stream counts as primed however little it holds, as no more data will come to fill
    // it; this also goes before a seek that holds reads.
    if (ring_.ended()) return true;
    return ring_.primed() && !seek_.holdingReads();
}

// Asks the fill thread to pause and polls until it has paused or ended, sleeping at least 1 ms per
// poll. False means there was no thread to pause; true means that the pause was requested, not
// that it was reached.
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

// Sets the consumed byte count and the media position together, so that both name the same frame:
// 2000 ms at 48000 Hz and 4 bytes per frame is byte 384000 and frame 96000.
void BufferedStream::positionAt(uint32_t ms) {
    consumedBytes_.store(msToBytes(ms));
    positions_.restartAt(static_cast<uint64_t>(ms) * getFormat().sampleRate / 1000);
}

void BufferedStream::flush(uint32_t ms) {
    if (!ring_.bytes().data()) return;
    // The subclass's interrupt comes before the pause, because a producer blocked in fillBuffer
    // could not take the pause request.
    interruptFillTask();
    pauseFillThread(5000);
    {
        // Emptying and repositioning share one exclusion, so that no read sees the cleared ring
        // with the old position.
        ReaderGate::Exclusion exclusion(gate_);
        ring_.bytes().clear();
        marks_.forget();
        ring_.setPrimed(false);
        ring_.setFillWaiting(false);
        positionAt(ms);
    }
    syncPoints_.rearm(ms);
    // Clears an end reached before the flush; otherwise the stream would still report itself ended
    // at the new position.
    ring_.setEnded(false);
    ring_.setRetryLater(false);
    fill_.forgetFirstData();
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
        // The ended task is stopped before a new thread is started on the same fillTask_; the new
        // thread then finds the waiting request.
        fillTask_.stop(2000);
        startFillThread();
    }
}

void BufferedStream::seekAsyncWithFade(uint32_t ms, uint32_t fadeMs, uint64_t sequence) {
    // The fade is set before the request, because the request uses it to decide whether readers
    // may go on with the old audio.
    seek_.setFade(fadeMs);
    seekAsync(ms, sequence);
}

void BufferedStream::resumeFillTask() {
    // A pause asked of a thread that ended before it could take it leaves nobody to
    // wake: that thread is restarted below instead.
    if (fillTask_.running.load() && fillTask_.pauseRequested.load() && !fillTask_.finished.load()) {
        // Lowered before the signal, so that the woken thread does not find the pause still
        // requested.
        fillTask_.pauseRequested.store(false);
        fillTask_.signal(FillTask::kResumeBits);
        return;
    }
    // The stream was started and never stopped, but its thread is gone or going. Unlike start(),
    // this restart keeps the ring's contents and the position set by a flush. If neither case
    // applies, the call does nothing.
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
    // An unforced call uses the minimum free space here, not the configured refill mark that was
    // given to the reader.
    if (!force && ring_.bytes().freeSpace() < refillWakeMinFreeSpace()) return;
    // As for the reader's wake-up: the wait ends with the signal.
    if (ring_.takeFillWaiting()) fillTask_.signal(FillTask::kBitRefill);
}

uint64_t BufferedStream::discardBuffered() {
    if (!ring_.bytes().data()) return 0;
    // The amount held is taken inside the drop and before the clear, which would leave nothing to
    // count.
    const uint64_t bytes = discard_.drop([this] {
        const uint64_t held = ring_.bytes().available();
        ring_.bytes().clear();
        return held;
    });
    marks_.clearLead();
    const uint64_t frameBytes = getFormat().bytesPerFrame();
    // 38400 bytes at 4 bytes per frame count as 9600 frames; a format without a frame size counts
    // as 0.
    const uint64_t frames = frameBytes ? bytes / frameBytes : 0;
    discard_.count(frames);
    // Forced, because the ring has just been emptied and the free-space threshold has no say.
    signalRefillIfWaiting(true);
    return frames;
}

bool BufferedStream::hasPendingSeek() { return seek_.pending(); }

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
    // The chain is set up for the producer's format, before any processing, and for chunks of at
    // least kMinFillChunk even if the subclass prefers smaller ones.
    chain_.install(std::move(chain), preProcessorFormat(),
                   std::max<size_t>(preferredFillChunkSize(), kMinFillChunk));
    // Only a pause made by this call is undone; resuming a flush's pause would let the thread fill
    // before the producer is repositioned.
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

// ---- the fill loop's producer ----

size_t BufferedStream::FillProducer::produce(uint8_t* buffer, size_t maxBytes) {
    // This and the calls below reach the subclass's overrides through the stream's virtual
    // methods.
    return s_.fillBuffer(buffer, maxBytes);
}

size_t BufferedStream::FillProducer::chunkBytes() const { return s_.preferredFillChunkSize(); }

AudioFormat BufferedStream::FillProducer::format() const { return s_.getFormat(); }

std::string BufferedStream::FillProducer::producerName() const { return s_.name(); }

void BufferedStream::FillProducer::seekTo(uint32_t ms) { s_.performSeek(ms); }

void BufferedStream::FillProducer::finished() { s_.onDecodingFinished(); }

void BufferedStream::FillProducer::bufferReady() { s_.notifyBufferReady(); }

void BufferedStream::FillProducer::positionAt(uint32_t ms) { s_.positionAt(ms); }

void BufferedStream::FillProducer::checkSyncPoints(bool decodeDone, bool bufferFull) {
    // No spans are passed, so that a check from the fill loop can fire the end, decode-done and
    // buffer-full points but no time point.
    s_.checkSyncPoints(decodeDone, bufferFull);
}

// ---- reader ----

size_t BufferedStream::readFrames(uint8_t* buffer, size_t frames) {
    // Without a span array the caller gets only the frame count and not which media frames were
    // read.
    return static_cast<size_t>(readFramesPositioned(buffer, frames, nullptr, 0).frames);
}

PositionedReadResult BufferedStream::readFramesPositioned(uint8_t* buffer, size_t frames,
                                                          ConsumedSpan* spans, size_t maxSpans) {
    return reader_.read(buffer, frames, getFormat(), spans, maxSpans);
}

void BufferedStream::logLowWater() {
    // A ring without memory is reported with capacity 0.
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
    // Takes the lock, waiting if it is busy, and runs the due callbacks on the calling thread
    // before returning. Time points can fire here only if the caller passes spans.
    syncPoints_.check(syncContext_, decodeDone, bufferFull, spans, count);
}

}  // namespace player
