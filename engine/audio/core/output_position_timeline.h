#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/sparse_timeline.h"

namespace player {

// The result of an output position lookup.
struct CursorLookup {
    enum Status : uint32_t { kFound = 0, kNotAvailable = 1, kEvicted = 2, kOtherEpoch = 3 };
    uint32_t status = kNotAvailable;
    FrameCursor cursor;
    uint64_t value = 0;  // block frames for a render record, the span's tag for a timeline lookup
};

// The highest position published within one epoch: it never moves backwards.
// Any thread; the one-byte spin flag is held only for a few stores.
class EpochMonotonicCursor {
public:
    void reset(uint64_t epoch) {
        lock();
        epoch_ = epoch;
        maxFrame_ = 0;
        valid_ = true;
        unlock();
    }

    CursorLookup publish(FrameCursor c) {
        CursorLookup result;
        lock();
        if (!valid_) {
            result.status = CursorLookup::kNotAvailable;
        } else if (c.epoch == epoch_) {
            if (c.frame > maxFrame_) maxFrame_ = c.frame;
            result = {CursorLookup::kFound, {epoch_, maxFrame_}, 0};
        } else {
            result = {CursorLookup::kOtherEpoch, {epoch_, maxFrame_}, 0};
        }
        unlock();
        return result;
    }

private:
    void lock() {
        while (flag_.exchange(true, std::memory_order_acquire)) {
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

    std::atomic<bool> flag_{false};
    uint64_t epoch_ = 0;
    uint64_t maxFrame_ = 0;
    bool valid_ = false;
};

// Pairs every block the renderer produced with its place among the frames handed to the
// device, and estimates which rendered frame is being heard.
//
// Threads: beginPipeline on the engine loop while the device is stopped or not yet
// producing; recordFinalRender, clearPendingRender and recordSubmittedFrames on the
// device thread; finalRenderAtSubmitted, submittedFrameCursor, heardCursor and the
// mappings' lookups on any thread.
class OutputSubmissionTimeline {
public:
    using Mappings = SparseTimeline<FrameCursor, 64>;

    struct SubmittedRenderBlock {
        uint32_t status = 1;  // 0 a pair was recorded; 1 nothing to record
        FrameCursor submitted;
        FrameCursor rendered;
        uint64_t frames = 0;
    };

    // Binds the pipeline to a renderer. Rebinding the renderer already bound keeps
    // everything; another renderer starts a fresh submitted epoch at frame 0.
    FrameCursor beginPipeline(uint64_t renderEpoch, uint64_t startFrame) {
        uint64_t bound = renderEpoch_.load(std::memory_order_acquire);
        if (renderEpoch != 0 && renderEpoch == bound) {
            return {submittedEpoch_.load(std::memory_order_acquire),
                    submittedFrames_.load(std::memory_order_acquire)};
        }
        clearPendingRender();
        nextRenderFrame_.store(startFrame, std::memory_order_relaxed);
        submittedFrames_.store(0, std::memory_order_relaxed);
        uint64_t e = nextFrameCursorEpoch();
        heard_.reset(e);
        submittedEpoch_.store(e, std::memory_order_release);
        renderEpoch_.store(renderEpoch, std::memory_order_release);
        return {e, 0};
    }

    // Device thread: the renderer positioned `frames` frames in this callback.
    CursorLookup recordFinalRender(uint64_t renderEpoch, uint64_t frames) {
        uint64_t bound = renderEpoch_.load(std::memory_order_acquire);
        if (bound == 0) return {};
        if (bound != renderEpoch) return {CursorLookup::kOtherEpoch, {bound, 0}, 0};
        uint64_t s = nextRenderFrame_.fetch_add(frames, std::memory_order_relaxed);
        pendingCursor_ = {renderEpoch, s};
        pendingFrames_ = frames;
        pendingValid_ = true;
        return {CursorLookup::kFound, {renderEpoch, s}, frames};
    }

    // Device thread, at the start of every render callback.
    void clearPendingRender() {
        pendingValid_ = false;
        pendingFrames_ = 0;
        pendingCursor_ = {};
    }

    // Device thread, after the device buffer was filled with `frames` frames. The
    // observer (called as observer(const SubmittedRenderBlock&)) sees every recorded pair.
    template <typename Observer>
    SubmittedRenderBlock recordSubmittedFrames(uint64_t frames, Observer&& observer) {
        SubmittedRenderBlock block;
        uint64_t epoch = submittedEpoch_.load(std::memory_order_acquire);
        if (epoch == 0) {
            clearPendingRender();
            return block;
        }
        uint64_t s = submittedFrames_.load(std::memory_order_relaxed);
        if (frames > 0 && pendingValid_ && pendingFrames_ > 0) {
            uint64_t m = pendingFrames_ < frames ? pendingFrames_ : frames;
            block = {0, {epoch, s}, pendingCursor_, m};
            mappings_.noteMapped({epoch, s}, pendingCursor_, m, pendingCursor_.epoch);
            clearPendingRender();
            observer(static_cast<const SubmittedRenderBlock&>(block));
        } else {
            clearPendingRender();
        }
        uint64_t next = s > std::numeric_limits<uint64_t>::max() - frames
                            ? std::numeric_limits<uint64_t>::max()
                            : s + frames;
        submittedFrames_.store(next, std::memory_order_release);
        return block;
    }
    SubmittedRenderBlock recordSubmittedFrames(uint64_t frames) {
        return recordSubmittedFrames(frames, [](const SubmittedRenderBlock&) {});
    }

    // The rendered position now at the device's input.
    CursorLookup finalRenderAtSubmitted() const {
        uint64_t epoch = submittedEpoch_.load(std::memory_order_acquire);
        if (epoch == 0) return {};
        auto p = mappings_.positionAt({epoch, submittedFrames_.load(std::memory_order_acquire)});
        return {p.status, p.value, p.tag};
    }

    FrameCursor submittedFrameCursor() const {
        return {submittedEpoch_.load(std::memory_order_acquire),
                submittedFrames_.load(std::memory_order_acquire)};
    }

    // The submitted position being heard, given how many frames the device path still
    // holds; never moves backwards within a pipeline. queueSourceKnown is false when the
    // back end could not tell its queue depth.
    CursorLookup heardCursor(uint64_t queuedFrames, bool queueSourceKnown) {
        uint64_t epoch = submittedEpoch_.load(std::memory_order_acquire);
        if (!queueSourceKnown || epoch == 0) return {};
        uint64_t submitted = submittedFrames_.load(std::memory_order_acquire);
        return heard_.publish({epoch, submitted > queuedFrames ? submitted - queuedFrames : 0});
    }

    uint64_t renderEpoch() const { return renderEpoch_.load(std::memory_order_acquire); }
    uint64_t submittedEpoch() const { return submittedEpoch_.load(std::memory_order_acquire); }
    uint64_t nextRenderFrame() const { return nextRenderFrame_.load(std::memory_order_relaxed); }
    const Mappings& mappings() const { return mappings_; }

private:
    Mappings mappings_;
    std::atomic<uint64_t> renderEpoch_{0};
    std::atomic<uint64_t> submittedEpoch_{0};
    std::atomic<uint64_t> nextRenderFrame_{0};
    std::atomic<uint64_t> submittedFrames_{0};
    EpochMonotonicCursor heard_;
    // Device thread only.
    FrameCursor pendingCursor_;
    uint64_t pendingFrames_ = 0;
    bool pendingValid_ = false;
};

}  // namespace player
