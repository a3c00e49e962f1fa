#pragma once

// The GPU time of the renderer's frames and of the spans of draws a caller times within
// them, on the timeline of the GPU (or software rasteriser): a time-elapsed query a frame,
// and a pair of timestamps around each timed span. Queries are kept per stream slot (the
// stream ring's four slots in turn) and read once they are done: a frame's own a frame later,
// or at the latest when its slot comes round again, whose fence has signalled by then.
//
// Threads: the render thread, with the renderer's context current; lastFrameMs() from any
// thread.

#include <GL/glcorearb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "visualizer/gl/stream_ring.h"

namespace visualizer::gl {

class GpuTimer {
public:
    // Makes the queries on the current context.
    void create();
    void release();

    // The previous frame's time, read when it is done already, before the wait for a slot.
    void readSlot(int slot);
    // After the wait for `slot`: what it held from four frames ago is read or kept, and the
    // slot starts frame number `frame`.
    void beginFrame(int slot, uint64_t frame);
    void endFrame(int slot);

    // A span of timed draws within the frame on `slot` (spans past kSpans are not timed).
    void beginSpan(int slot, uint32_t tag);
    void endSpan(int slot);
    // The summed time of the oldest frame with spans that the caller has not taken, with the
    // tag of its first span; false when none is done yet.
    bool take(uint32_t& tag, float& ms);

    float lastFrameMs() const { return lastFrameMs_.load(std::memory_order_relaxed); }

private:
    static constexpr int kSpans = 4;
    struct TimedFrame {
        std::array<GLuint, 2 * kSpans> queries{};
        uint64_t frame = 0;
        uint32_t tag = 0;
        int spans = 0;
        bool open = false;
        bool ended = false;  // the frame has ended with spans whose results are unread
    };
    struct Result {
        uint32_t tag = 0;
        float ms = 0.0f;
    };
    // The summed time of the frame's spans, when the GPU has finished all of them.
    static bool read(const TimedFrame& frame, Result& result);
    static void closeSpan(TimedFrame& frame);

    std::array<GLuint, StreamRing::kSlots> frameQueries_{};
    std::array<bool, StreamRing::kSlots> framePending_{};
    bool timestamps_ = false;  // whether the context counts GPU timestamps at all
    std::array<TimedFrame, StreamRing::kSlots> timed_{};
    // Frames read when their slot came round again, oldest first; the caller takes them.
    std::vector<Result> results_;
    std::atomic<float> lastFrameMs_{0.0f};
};

}  // namespace visualizer::gl
