#pragma once

#include <atomic>
#include <cstdint>

namespace player {

// A position in the frame numbering of one producer. The frame only means something
// together with its epoch: a producer that restarts its numbering takes a new epoch.
struct FrameCursor {
    uint64_t epoch = 0;
    uint64_t frame = 0;

    friend constexpr bool operator==(const FrameCursor&, const FrameCursor&) = default;
};

// The epoch in which a buffered stream numbers the frames of its ring.
inline constexpr uint64_t kBufferedStreamEpoch = 1;

// Process-wide epoch counter: the first call returns 1, every further call one more.
// Safe from any thread.
inline uint64_t nextFrameCursorEpoch() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

// One run of output frames of a positioned read that came from consecutive media frames.
struct ConsumedSpan {
    uint32_t offset = 0;      // first frame of the run, counted from the read's first frame
    uint32_t frames = 0;      // length of the run
    uint64_t mediaFrame = 0;  // media frame (output sample rate) of the run's first frame
    uint64_t tag = 0;         // media generation: changes at every seek, flush or loop
};

// The same run one stage further down the pipeline, carrying the producer's epoch.
struct PipelineConsumedSpan {
    uint32_t offset = 0;
    uint32_t frames = 0;
    FrameCursor media;
    uint64_t tag = 0;
};

// Status codes of a positioned read.
enum PositionStatus : uint32_t {
    kPositionsValid = 0,
    kPositionsNone = 1,     // nothing mapped, or the stream does not report positions
    kPositionsPartial = 2,  // history overwritten, or a run too long for 32 bits
    kPositionsMiss = 3,     // no history for the cursor's epoch
};

struct PositionedReadResult {
    uint64_t frames = 0;     // frames written to the caller's buffer
    uint64_t spanCount = 0;  // spans written to the caller's array
    uint32_t status = kPositionsNone;
    bool complete = false;  // every frame returned is covered by the spans returned
};

}  // namespace player
