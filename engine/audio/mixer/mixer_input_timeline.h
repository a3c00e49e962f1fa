#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/sparse_timeline.h"

namespace player {

// The result of every media position query of the mixer.
struct MediaPositionLookup {
    enum Status : uint32_t { kFound = 0, kNotAvailable = 1, kEvicted = 2, kOtherEpoch = 3 };
    uint32_t status = kNotAvailable;
    uint64_t mediaFrame = 0;
    uint64_t tag = 0;
};

// One mixer input's production timeline (mixer position → the input's media frame) and
// its one-shot production trigger. Shared by the input record, the mixer's retained list
// and any caller that asked for it, so positions stay answerable after the input left.
//
// Threads: the mixer's fill thread is the only writer of `spans` and calls
// noteProducedSpan; any thread looks positions up. The trigger is armed and cleared by
// control threads under triggerMutex, which is never held while the callback runs.
class MixerInputTimeline {
public:
    enum class SkippedTargetPolicy : uint32_t { KeepWaiting = 0, FireIfSkipped = 1 };

    SparseTimeline<uint64_t, 64> spans;

    MediaPositionLookup lookup(FrameCursor at) const {
        auto r = spans.positionAt(at);
        if (r.status != 0) return {r.status, 0, 0};
        return {MediaPositionLookup::kFound, r.value, r.tag};
    }

    // Replaces any previous trigger; an empty callback leaves it disarmed.
    void arm(uint64_t target, std::function<void()> callback, SkippedTargetPolicy policy) {
        std::function<void()> old;
        std::lock_guard<std::mutex> lock(triggerMutex_);
        old = std::move(triggerCallback_);
        triggerTarget_ = target;
        triggerPolicy_ = policy;
        triggerArmed_ = static_cast<bool>(callback);
        triggerCallback_ = std::move(callback);
    }

    // Disarms and destroys the callback without calling it.
    void disarm() {
        std::function<void()> old;
        std::lock_guard<std::mutex> lock(triggerMutex_);
        triggerArmed_ = false;
        old = std::move(triggerCallback_);
    }

    bool armed() const {
        std::lock_guard<std::mutex> lock(triggerMutex_);
        return triggerArmed_;
    }

    // Fires a FireIfSkipped trigger whose target the input has already produced.
    void catchUpProductionTrigger(uint64_t produced) {
        std::function<void()> fire;
        {
            std::lock_guard<std::mutex> lock(triggerMutex_);
            if (!triggerArmed_ || triggerPolicy_ != SkippedTargetPolicy::FireIfSkipped ||
                !(triggerTarget_ < produced)) {
                return;
            }
            triggerArmed_ = false;
            fire = std::move(triggerCallback_);
            triggerCallback_ = nullptr;
        }
        if (fire) fire();
    }

    // Fill thread: the input produced media frames [start, start + frames).
    void noteProducedSpan(uint64_t start, uint64_t frames) {
        if (frames == 0) return;
        std::function<void()> fire;
        {
            std::lock_guard<std::mutex> lock(triggerMutex_);
            if (!triggerArmed_) return;
            uint64_t end = start > UINT64_MAX - frames ? UINT64_MAX : start + frames;
            bool skipped =
                triggerTarget_ < start && triggerPolicy_ == SkippedTargetPolicy::FireIfSkipped;
            bool covered = start <= triggerTarget_ && triggerTarget_ < end;
            if (!skipped && !covered) return;
            triggerArmed_ = false;
            fire = std::move(triggerCallback_);
            triggerCallback_ = nullptr;
        }
        if (fire) fire();
    }

private:
    mutable std::mutex triggerMutex_;
    uint64_t triggerTarget_ = 0;
    SkippedTargetPolicy triggerPolicy_ = SkippedTargetPolicy::KeepWaiting;
    bool triggerArmed_ = false;
    std::function<void()> triggerCallback_;
};

}  // namespace player
