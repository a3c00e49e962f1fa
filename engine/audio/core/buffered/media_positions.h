#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/audio/core/sparse_timeline.h"

namespace player {

class BufferedEndMarks;
class BufferedProcessorChain;
class BufferedRing;

// Which media frames the bytes in a buffered stream's ring carry: the fill thread writes
// whole frames and maps them on the timeline before it publishes them, so that a reader who
// sees the bytes finds their positions; a seek or a producer's jump starts a new generation
// at a given media frame.
//
// Threads: restartAt from control threads and the fill thread (the producer); write from the
// fill thread only; generation and the timeline's readers from any thread.
class BufferedMediaPositions {
public:
    using Timeline = SparseTimeline<uint64_t, 64>;

    // The next frame written is media frame `frame`, in a generation of its own.
    void restartAt(uint64_t frame) {
        base_.store(frame, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    const Timeline& timeline() const { return timeline_; }

    // Writes the whole frames of `src` that fit and maps them; a lead-in the chain begins
    // with and a tail past the end get no media position. Returns the bytes taken: all of
    // them when every whole frame fitted (a trailing fragment is dropped), else those written.
    size_t write(BufferedRing& ring, BufferedProcessorChain& chain, BufferedEndMarks& marks,
                 const uint8_t* src, size_t bytes, size_t frameBytes);

private:
    Timeline timeline_;
    std::atomic<uint64_t> base_{0};
    std::atomic<uint64_t> generation_{1};
    uint64_t next_ = 0;              // fill thread
    uint64_t writerGeneration_ = 0;  // fill thread
};

}  // namespace player
