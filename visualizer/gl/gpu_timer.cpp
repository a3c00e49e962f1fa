#include "visualizer/gl/gpu_timer.h"

namespace visualizer::gl {

void GpuTimer::create() {
    glCreateQueries(GL_TIME_ELAPSED, StreamRing::kSlots, frameQueries_.data());
    GLint timestampBits = 0;
    glGetQueryiv(GL_TIMESTAMP, GL_QUERY_COUNTER_BITS, &timestampBits);
    timestamps_ = timestampBits > 0;
    for (TimedFrame& frame : timed_) {
        glCreateQueries(GL_TIMESTAMP, static_cast<GLsizei>(frame.queries.size()),
                        frame.queries.data());
    }
}

void GpuTimer::release() {
    glDeleteQueries(StreamRing::kSlots, frameQueries_.data());
    frameQueries_ = {};
    framePending_ = {};
    for (TimedFrame& frame : timed_) {
        glDeleteQueries(static_cast<GLsizei>(frame.queries.size()), frame.queries.data());
        frame = TimedFrame{};
    }
    results_.clear();
}

void GpuTimer::readSlot(int slot) {
    const auto index = static_cast<std::size_t>(slot);
    if (!framePending_[index]) return;
    GLint available = 0;
    glGetQueryObjectiv(frameQueries_[index], GL_QUERY_RESULT_AVAILABLE, &available);
    if (available == 0) return;
    GLuint64 ns = 0;
    glGetQueryObjectui64v(frameQueries_[index], GL_QUERY_RESULT, &ns);
    framePending_[index] = false;
    if (ns > 0) lastFrameMs_.store(static_cast<float>(ns) / 1.0e6f, std::memory_order_relaxed);
}

void GpuTimer::beginFrame(int slot, uint64_t frame) {
    const auto index = static_cast<std::size_t>(slot);
    // The slot's fence has signalled, so its query from four frames ago is ready too.
    readSlot(slot);
    TimedFrame& timed = timed_[index];
    if (timed.ended) {
        // The oldest frame in flight, which the caller has not taken yet: kept for it, as
        // the slot's queries are about to be used again.
        Result result;
        if (read(timed, result)) results_.push_back(result);
        if (results_.size() > StreamRing::kSlots) results_.erase(results_.begin());
    }
    timed.frame = frame;
    timed.tag = 0;
    timed.spans = 0;
    timed.open = false;
    timed.ended = false;
    glBeginQuery(GL_TIME_ELAPSED, frameQueries_[index]);
    framePending_[index] = true;
}

void GpuTimer::endFrame(int slot) {
    TimedFrame& timed = timed_[static_cast<std::size_t>(slot)];
    if (timed.open) closeSpan(timed);
    timed.ended = timed.spans > 0;
    glEndQuery(GL_TIME_ELAPSED);
}

void GpuTimer::beginSpan(int slot, uint32_t tag) {
    if (!timestamps_) return;
    TimedFrame& frame = timed_[static_cast<std::size_t>(slot)];
    if (frame.open || frame.spans == kSpans) return;
    if (frame.spans == 0) frame.tag = tag;
    // A software rasteriser runs a pass tile by tile, so a timestamp among a pass's draws is
    // taken once per tile and says little. Flushed on both sides it is a pass of its own,
    // run after every pass before it has finished and before any pass after it starts.
    glFlush();
    glQueryCounter(frame.queries[static_cast<std::size_t>(2 * frame.spans)], GL_TIMESTAMP);
    glFlush();
    frame.open = true;
}

void GpuTimer::endSpan(int slot) {
    TimedFrame& frame = timed_[static_cast<std::size_t>(slot)];
    if (frame.open) closeSpan(frame);
}

void GpuTimer::closeSpan(TimedFrame& frame) {
    glFlush();
    glQueryCounter(frame.queries[static_cast<std::size_t>(2 * frame.spans + 1)], GL_TIMESTAMP);
    glFlush();
    frame.open = false;
    ++frame.spans;
}

bool GpuTimer::read(const TimedFrame& frame, Result& result) {
    const auto count = static_cast<std::size_t>(2 * frame.spans);
    for (std::size_t i = 0; i < count; ++i) {
        GLint available = 0;
        glGetQueryObjectiv(frame.queries[i], GL_QUERY_RESULT_AVAILABLE, &available);
        if (available == 0) return false;
    }
    GLuint64 total = 0;
    for (std::size_t i = 0; i < count; i += 2) {
        GLuint64 begin = 0;
        GLuint64 end = 0;
        glGetQueryObjectui64v(frame.queries[i], GL_QUERY_RESULT, &begin);
        glGetQueryObjectui64v(frame.queries[i + 1], GL_QUERY_RESULT, &end);
        if (end > begin) total += end - begin;
    }
    result = {frame.tag, static_cast<float>(static_cast<double>(total) / 1.0e6)};
    return true;
}

bool GpuTimer::take(uint32_t& tag, float& ms) {
    if (results_.empty()) {
        // The oldest ended frame only: the GPU finishes frames in order, so when that one
        // is still running, so are the younger ones.
        TimedFrame* oldest = nullptr;
        for (TimedFrame& frame : timed_) {
            if (frame.ended && (oldest == nullptr || frame.frame < oldest->frame)) {
                oldest = &frame;
            }
        }
        Result result;
        if (oldest == nullptr || !read(*oldest, result)) return false;
        oldest->ended = false;
        results_.push_back(result);
    }
    tag = results_.front().tag;
    ms = results_.front().ms;
    results_.erase(results_.begin());
    return true;
}

}  // namespace visualizer::gl
