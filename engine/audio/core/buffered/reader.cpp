#include "engine/audio/core/buffered/reader.h"

#include <algorithm>
#include <limits>

namespace player {

bool BufferedReader::finished() const {
    return (l_.ring.ended() && l_.ring.bytes().available() == 0) ||
           l_.marks.pastDroppedTail(l_.ring.bytes().readIndex());
}

PositionedReadResult BufferedReader::read(uint8_t* buffer, size_t frames, const AudioFormat& fmt,
                                          ConsumedSpan* spans, size_t maxSpans) {
    if (!l_.ring.bytes().data()) return {0, 0, kPositionsNone, false};

    ReaderGate::Visit visit(l_.gate);
    // A seek or flush is handing over the ring; there is nothing to play for the moment that
    // takes.
    if (!visit.open()) return {0, 0, kPositionsValid, true};
    if (l_.seek.holdingReads()) return {0, 0, kPositionsValid, true};

    if (finished()) {
        if (l_.syncPoints.deferred()) l_.syncPoints.checkFromReader(l_.syncContext, nullptr, 0);
        return {0, 0, kPositionsValid, true};
    }
    if (stopFade_.silent()) {
        l_.ring.setEnded(true);
        uint64_t discarded = l_.ring.bytes().available();
        l_.ring.bytes().clear();
        l_.consumedBytes.fetch_add(discarded);
        return {0, 0, kPositionsValid, true};
    }
    const size_t frameBytes = fmt.bytesPerFrame();
    if (frameBytes == 0) return {0, 0, kPositionsNone, false};
    const size_t wanted = frames * frameBytes;

    RingRead r;
    if (!readRing(buffer, wanted, r)) return {0, 0, kPositionsValid, true};
    account(buffer, r, frames, frameBytes, fmt.sampleRate);
    const size_t outBytes = seekFade_.active() ? seekFade_.mix(buffer, r.got, wanted, fmt) : r.got;
    return mapRead(r, outBytes / frameBytes, frameBytes, spans, maxSpans);
}

void BufferedReader::wakeFillIfWaiting() noexcept {
    // The wake-up ends the wait, so the flag goes down with it rather than when the woken
    // thread first runs.
    if (l_.ring.fillWaiting() && l_.ring.takeFillWaiting())
        l_.fillTask.signal(FillTask::kBitRefill);
}

bool BufferedReader::readRing(uint8_t* buffer, size_t wanted, RingRead& r) noexcept {
    r.readIndexBefore = l_.ring.bytes().readIndex();
    // The tail's mark goes in before its first byte: with the write index read first, every
    // byte up to it is known to be media or tail. Only those bytes are read.
    const uint64_t writeSeen = l_.ring.bytes().writeIndex();
    const uint64_t tailAt = l_.marks.tailStart();
    size_t take = static_cast<size_t>(std::min<uint64_t>(
        wanted, writeSeen > r.readIndexBefore ? writeSeen - r.readIndexBefore : 0));
    if (tailAt != BufferedEndMarks::kNoTail && !l_.marks.kept()) {
        if (r.readIndexBefore >= tailAt) {
            // The media has played out; the ringing past it is not wanted.
            if (l_.marks.dropUnlessKept()) {
                wakeFillIfWaiting();
                return false;
            }
        } else if (tailAt - r.readIndexBefore < take) {
            take = static_cast<size_t>(tailAt - r.readIndexBefore);
            r.cutAtTail = true;
        }
    }
    r.got = l_.ring.bytes().read(buffer, take);
    if (r.cutAtTail && r.got == take) {
        // The media is read to its end: the stream is finished with this read, not the next.
        if (l_.marks.dropNow()) wakeFillIfWaiting();
    }
    // Of what was read, the lead-in at its front and the tail at its back are no media.
    r.leadBytes = l_.marks.takeLead(r.got);
    if (tailAt != BufferedEndMarks::kNoTail && r.readIndexBefore + r.got > tailAt)
        r.tailBytes = std::min<uint64_t>(r.got, r.readIndexBefore + r.got - tailAt);
    r.tailSeen = tailAt != BufferedEndMarks::kNoTail;
    return true;
}

void BufferedReader::account(uint8_t* buffer, const RingRead& r, size_t frames, size_t frameBytes,
                             uint32_t rate) {
    const char* tag = l_.syncContext.tag.c_str();
    if (!diagnostics_.quiet() && !l_.ring.ended() && !r.cutAtTail && !r.tailSeen)
        diagnostics_.noteRead(r.got / frameBytes, frames, rate, tag);
    if (r.got == 0) return;
    l_.consumedBytes.fetch_add(r.got - std::min<uint64_t>(r.got, r.leadBytes + r.tailBytes));
    // Until the woken thread runs the ring drains while the flag still says the thread is idle
    // with it full.
    if (l_.ring.fillWaiting() && l_.ring.bytes().freeSpace() >= refillMark_) wakeFillIfWaiting();
    stopFade_.apply(buffer, r.got);
    if (!l_.ring.ended())
        diagnostics_.recordFill(l_.ring.bytes().available(), l_.ring.bytes().capacity(),
                                refillMark_, tag);
}

PositionedReadResult BufferedReader::mapRead(const RingRead& r, uint64_t framesOut,
                                             size_t frameBytes, ConsumedSpan* spans,
                                             size_t maxSpans) {
    const uint64_t ringFrames = r.got / frameBytes;
    if (ringFrames == 0) return {framesOut, 0, kPositionsValid, framesOut == 0};
    const uint64_t leadFrames = r.leadBytes / frameBytes;
    const uint64_t tailFrames = r.tailBytes / frameBytes;
    const uint64_t mediaFrames =
        ringFrames > leadFrames + tailFrames ? ringFrames - leadFrames - tailFrames : 0;
    if (mediaFrames == 0) return {framesOut, 0, kPositionsValid, false};

    SparseTimeline<uint64_t, 64>::MappedSpan found[kMaxSpans];
    auto lookup = l_.timeline.collectMappedSpans(
        {kBufferedStreamEpoch, r.readIndexBefore / frameBytes + leadFrames}, mediaFrames, found,
        kMaxSpans);
    const uint64_t count = lookup.count;
    for (uint64_t i = 0; i < count; ++i) found[i].offset += leadFrames;
    ConsumedSpan consumed[kMaxSpans];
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
    l_.syncPoints.checkFromReader(l_.syncContext, consumed, static_cast<size_t>(count));
    uint64_t copied = spans ? std::min<uint64_t>(count, maxSpans) : 0;
    for (uint64_t i = 0; i < copied; ++i) spans[i] = consumed[i];
    bool complete = lookup.complete && maxSpans >= count && framesOut == ringFrames &&
                    mediaFrames == ringFrames;
    return {framesOut, copied, lookup.status, complete};
}

}  // namespace player
