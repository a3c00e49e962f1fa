/*
 * Puts audio into the ring in whole frames and notes which media frames they carry, counting on
 * from the last write unless a restart came between.
 */
#include "engine/audio/core/buffered/media_positions.h"

#include <algorithm>

#include "engine/audio/core/buffered/end_marks.h"
#include "engine/audio/core/buffered/processor_chain.h"
#include "engine/audio/core/buffered/ring.h"
#include "engine/audio/core/frame_cursor.h"

namespace player {

size_t BufferedMediaPositions::write(BufferedRing& ring, BufferedProcessorChain& chain,
                                     BufferedEndMarks& marks, const uint8_t* src, size_t bytes,
                                     size_t frameBytes) {
    if (frameBytes == 0) return 0;
    if (bytes < frameBytes) return bytes;  // a fragment is dropped
    uint64_t freeWhole = ring.bytes().freeSpace() / frameBytes * frameBytes;
    size_t n = static_cast<size_t>(std::min<uint64_t>(freeWhole, bytes / frameBytes * frameBytes));
    if (n == 0) return 0;
    const uint64_t writeIndex = ring.bytes().writeIndex();
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    // restartAt stores base_ before it raises the generation, so the acquire load that sees a new
    // number sees its base too.
    if (generation != writerGeneration_) {
        writerGeneration_ = generation;
        next_ = base_.load(std::memory_order_relaxed);
    }
    // The media count goes on past a lead-in and a tail: they are no media.
    const uint64_t frames = n / frameBytes;
    const uint64_t lead = chain.takeLead(frames);
    if (lead > 0) marks.addLead(lead * frameBytes);
    if (!marks.writingTail()) {
        // With 4-byte frames, writeIndex 400 and 10 frames, 3 of them lead, ring frames 103 to 109
        // are mapped from next_ on.
        timeline_.noteMapped({kBufferedStreamEpoch, writeIndex / frameBytes + lead}, next_,
                             frames - lead, writerGeneration_);
        next_ += frames - lead;
    }
    ring.bytes().write(src, n);
    const size_t whole = bytes / frameBytes * frameBytes;
    // With 4-byte frames and 10 bytes given, writing 8 returns 10, but writing 4 returns 4.
    return n == whole ? bytes : n;
}

}  // namespace player
