#include "engine/audio/core/buffered/fill_loop.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

#include "engine/audio/core/buffered/discard.h"
#include "engine/audio/core/buffered/end_marks.h"
#include "engine/audio/core/buffered/media_positions.h"
#include "engine/audio/core/buffered/processor_chain.h"
#include "engine/audio/core/buffered/reader.h"
#include "engine/audio/core/buffered/reader_gate.h"
#include "engine/audio/core/buffered/ring.h"
#include "engine/audio/core/buffered/seek_handoff.h"
#include "engine/audio/core/buffered/sync_points.h"
#include "engine/audio/core/fill_task.h"
#include "engine/audio/core/scoped_loop_guard.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {

constexpr uint32_t kGuardThresholdMs = 500;

}  // namespace

void BufferedFillLoop::run() {
    const char* tag = l_.tag.c_str();
    logInfo(tag, "Fill task started on core %d", -1);
    if (!l_.ring.bytes().data()) {
        logError(tag, "Buffer is invalid in fill task!");
        l_.ring.setEnded(true);
        return;
    }
    const size_t workSize = std::max(producer_.chunkBytes(), BufferedRing::kMinFillChunk);
    uint8_t* work = static_cast<uint8_t*>(std::malloc(workSize));
    if (!work) {
        work = static_cast<uint8_t*>(std::malloc(workSize));
        if (work) {
            logWarn(tag, "Large memory allocation failed, using default memory for temp buffer");
        } else {
            logError(tag, "Failed to allocate temp buffer of %d bytes", static_cast<int>(workSize));
            l_.ring.setEnded(true);
            return;
        }
    }
    const auto startTime = std::chrono::steady_clock::now();
    uint64_t reads = 0;
    FillTask& task = l_.fillTask;

    while (!task.stopRequested.load()) {
        if (task.pauseRequested.load()) {
            task.paused.store(true);
            task.waitWhilePaused();
            task.paused.store(false);
            continue;
        }
        uint32_t seekMs = 0;
        uint64_t sequence = 0;
        if (l_.seek.take(seekMs, sequence)) {
            runSeek(seekMs, sequence);
            continue;
        }
        // A seek that arrives after the end of the data still finds this thread.
        if (l_.ring.ended()) {
            if (l_.seek.exitUnlessPending()) break;
            continue;
        }
        ++reads;
        const Pass step = pass(work, workSize);
        if (step == Pass::kStop) break;
        if (step == Pass::kAtEnd && finishAtEnd(reads, startTime)) break;
    }
    // A stop with a fade gets no more audio: once the ring has played out (however little
    // it held, perhaps nothing while a download stalled) the stream is finished.
    if (task.stopRequested.load() && l_.reader.stopFade().stopping()) l_.ring.setEnded(true);
    l_.ring.setFillWaiting(false);
    std::free(work);
}

BufferedFillLoop::Pass BufferedFillLoop::pass(uint8_t* work, size_t workSize) {
    auto& bytes = l_.ring.bytes();
    const uint64_t capacity = bytes.capacity();
    const uint64_t buffered = bytes.available();
    const uint64_t fill = buffered * 100 / capacity;
    if (fill >= 80) producer_.bufferReady();
    if (fill >= 100) {
        producer_.checkSyncPoints(false, true);
        return waitForSpace("fill: buffer full") ? Pass::kNext : Pass::kStop;
    }
    const uint64_t freeBytes = capacity - buffered;
    if (freeBytes < l_.ring.refillWakeMinFreeSpace()) {
        return waitForSpace("fill: low free space") ? Pass::kNext : Pass::kStop;
    }
    const bool chain = l_.chain.hasProcessors();
    const size_t chunk = std::min(workSize, producer_.chunkBytes());
    const size_t chainInput = l_.chain.inputBytes();
    const size_t request = !chain ? static_cast<size_t>(std::min<uint64_t>(freeBytes, chunk))
                           : chainInput != 0 ? std::min(chunk, chainInput)
                                             : chunk;
    // What this pass makes is dropped if a discard comes before it is written: it may hold
    // audio its inputs gave before the discard. A producer that says when it took its
    // inputs moves that mark up to then.
    l_.discard.beginPass();
    const size_t n = producer_.produce(work, request);
    if (n > 0) return writeBlock(work, n, l_.discard.passSeen()) ? Pass::kNext : Pass::kStop;
    if (l_.seek.pending()) return Pass::kNext;
    if (l_.ring.retryLater()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Pass::kNext;
    }
    return Pass::kAtEnd;
}

size_t BufferedFillLoop::writeBufferedBytes(const uint8_t* src, size_t bytes) {
    return l_.positions.write(l_.ring, l_.chain, l_.marks, src, bytes,
                              producer_.format().bytesPerFrame());
}

bool BufferedFillLoop::writeBlock(const uint8_t* work, size_t n, uint64_t discardSeen) {
    std::unique_lock<std::mutex> chainLock = l_.chain.lockRun();
    const uint8_t* out = work;
    size_t outBytes = n;
    const bool processed = !l_.chain.emptyLocked();
    if (processed) out = l_.chain.apply(work, n, outBytes);
    if (!processed) chainLock.unlock();
    if (!firstDataLogged_.load() && l_.ring.bytes().available() == 0 && outBytes > 0) {
        logDebug(l_.tag.c_str(), "(%s) First data added to buffer: %d bytes%s",
                 producer_.producerName().c_str(), static_cast<int>(outBytes),
                 processed ? " (processed)" : "");
        firstDataLogged_.store(true);
    }
    FillTask& task = l_.fillTask;
    size_t off = 0;
    bool go = true;
    while (off < outBytes && !task.stopRequested.load() && !task.pauseRequested.load()) {
        size_t w = 0;
        const bool current = l_.discard.writeIfCurrent(
            discardSeen, [&] { w = writeBufferedBytes(out + off, outBytes - off); });
        if (!current) {
            const uint64_t frameBytes = producer_.format().bytesPerFrame();
            if (frameBytes) l_.discard.count((outBytes - off) / frameBytes);
            break;
        }
        if (w == 0) {
            // The wait may last as long as the device is paused: other threads read the
            // chain (the signal path) meanwhile. A chain replaced during the wait took the
            // buffers the rest of this block was in.
            const uint64_t version = processed ? l_.chain.versionLocked() : 0;
            if (processed) chainLock.unlock();
            go = waitForSpace("fill: write blocked");
            if (processed) chainLock.lock();
            if (!go) break;
            if (l_.seek.pending() || (processed && l_.chain.versionLocked() != version)) break;
            continue;
        }
        off += w;
    }
    if (!l_.ring.primed() && l_.ring.bytes().available() >= l_.ring.primingBytes())
        l_.ring.setPrimed(true);
    return go;
}

bool BufferedFillLoop::waitForSpace(const char* what) {
    BufferedRing& ring = l_.ring;
    // A fill thread that waits for space has filled all it would before a reader's wake-up.
    ring.setPrimed(true);
    ring.setFillWaiting(true);
    // A reader that dropped the tail being written reads no more: it wakes a waiter it sees,
    // and one it did not see finds the drop here.
    if (l_.marks.writingTail() && l_.marks.dropped()) {
        ring.setFillWaiting(false);
        return true;
    }
    // The reader only wakes a waiter it sees; one that drained the ring just before
    // fillWaiting was set would leave this wait without a wake-up. The reader wakes at the
    // refill mark, so this test uses the same mark.
    if (ring.bytes().freeSpace() >= ring.refillMark() &&
        ring.bytes().available() * 100 / ring.bytes().capacity() < 100) {
        ring.setFillWaiting(false);
        return !l_.fillTask.stopRequested.load();
    }
    // Waiting for a mark above the minimum takes as long as the reader needs to play the
    // difference; only a wait beyond that says the reader is stuck.
    uint32_t guardMs = kGuardThresholdMs;
    const AudioFormat f = producer_.format();
    const uint64_t perSecond = static_cast<uint64_t>(f.sampleRate) * f.bytesPerFrame();
    if (perSecond != 0) {
        guardMs += static_cast<uint32_t>(std::min<uint64_t>(
            (ring.refillMark() - ring.refillWakeMinFreeSpace()) * 1000 / perSecond,
            std::numeric_limits<uint32_t>::max() - kGuardThresholdMs));
    }
    bool ok;
    {
        // Waiting for space is this thread's back-pressure: a reader that pauses, or an output
        // let go of while idle, holds it here for as long as that lasts.
        ScopedLoopGuard guard(l_.tag.c_str(), what, guardMs, true);
        ok = l_.fillTask.waitForRefill();
    }
    ring.setFillWaiting(false);
    return ok;
}

bool BufferedFillLoop::finishAtEnd(uint64_t reads,
                                   std::chrono::steady_clock::time_point startTime) {
    // End of the stream: the chain's held-back audio, whole, goes in before the end is
    // marked. Cut short by a seek, a stop, a pause or a new chain, the loop takes that first.
    if (!drainChainAtEnd()) return false;
    l_.ring.setEnded(true);
    producer_.checkSyncPoints(true, false);
    producer_.finished();
    const uint64_t capacity = l_.ring.bytes().capacity();
    const uint64_t left = l_.ring.bytes().available();
    auto totalMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - startTime)
                       .count();
    logInfo(l_.tag.c_str(),
            "Decoding finished after %d reads, %d sleeps, %dms total, buffer: %d bytes (%d%%, %s)",
            static_cast<int>(reads), 0, static_cast<int>(totalMs), static_cast<int>(left),
            static_cast<int>(left * 100 / capacity),
            left % 2048 == 0 ? "2048-aligned" : "NOT aligned");
    return l_.seek.exitUnlessPending();
}

bool BufferedFillLoop::writeEndBlock(const uint8_t* data, size_t bytes,
                                     std::unique_lock<std::mutex>& chainLock) {
    FillTask& task = l_.fillTask;
    size_t off = 0;
    while (off < bytes) {
        if (task.stopRequested.load() || task.pauseRequested.load() || l_.seek.pending())
            return false;
        if (l_.marks.writingTail() && l_.marks.dropped()) return false;
        const size_t w = writeBufferedBytes(data + off, bytes - off);
        if (w == 0) {
            // As for a block of the stream: the chain may be read or replaced meanwhile.
            const uint64_t version = l_.chain.versionLocked();
            chainLock.unlock();
            const bool go = waitForSpace("fill: processor flush");
            chainLock.lock();
            if (!go || l_.chain.versionLocked() != version) return false;
            continue;
        }
        off += w;
    }
    return true;
}

bool BufferedFillLoop::drainChainAtEnd() {
    std::unique_lock<std::mutex> chainLock = l_.chain.lockRun();
    if (l_.chain.emptyLocked()) return true;
    for (;;) {
        size_t bytes = 0;
        const uint8_t* piece = l_.chain.flush(bytes);
        if (!piece) break;
        if (!writeEndBlock(piece, bytes, chainLock)) return false;
    }
    // Past the end: the last processor's ringing, for a stream that continues this one. The
    // reader drops it unless it is kept, and this thread stops making it once it is dropped.
    for (;;) {
        if (l_.marks.dropped()) break;
        const uint8_t* target = nullptr;
        const size_t n = l_.chain.flushTail(target);
        if (n == 0) break;
        l_.marks.markTailAt(l_.ring.bytes().writeIndex());
        l_.marks.setWritingTail(true);
        const bool whole = writeEndBlock(target, n, chainLock);
        l_.marks.setWritingTail(false);
        if (!whole) {
            if (l_.marks.dropped()) break;
            return false;
        }
    }
    return true;
}

void BufferedFillLoop::runSeek(uint32_t ms, uint64_t sequence) {
    {
        // The capture, the emptying and the new position reach the reader as one step.
        ReaderGate::Exclusion exclusion(l_.gate);
        l_.reader.seekFade().capture(l_.ring.bytes(), producer_.format(), l_.seek.takeFadeMs(),
                                     l_.tag.c_str());
        l_.ring.bytes().clear();
        l_.marks.forget();
        l_.ring.setPrimed(false);
        producer_.positionAt(ms);
        l_.seek.releaseReads();
    }
    l_.syncPoints.rearm(ms);
    l_.ring.setEnded(false);
    l_.ring.setRetryLater(false);
    firstDataLogged_.store(false);
    producer_.seekTo(ms);
    l_.seek.complete(sequence, l_.positions.generation());
}

}  // namespace player
