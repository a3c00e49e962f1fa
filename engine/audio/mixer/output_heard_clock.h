#pragma once

#include <atomic>
#include <cstdint>

#include "engine/audio/core/render_timeline.h"

namespace player {

// When the listener hears a frame of the mix. At every read of the mix the device thread
// notes where in the device's output the read begins, which mix frame it begins with, and
// how much the device still holds before that frame sounds; the read is placed on the
// device's line through the earliest readings (how late the device thread ran does not move
// it), and the frames after it follow at the device's rate. The mix is made well ahead of
// the device, so a frame mixed now is heard some time from now, at the moment this says.
//
// Threads: note on the device thread; heardNs from any thread (a sequence lock: a reader
// never waits, and retries a moment the device thread was publishing); configure while no
// device thread notes.
class OutputHeardClock {
public:
    // A mark this old means the device stopped reading: nothing is known.
    static constexpr int64_t kStaleNs = 500'000'000;
    // Frames further than this from the mark are not believed heard on its line.
    static constexpr int64_t kReachSeconds = 20;

    void configure(int rate) {
        rate_ = rate > 0 ? rate : 48000;
        line_.configure(rate_);
        seq_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        known_.store(false, std::memory_order_relaxed);
        seq_.fetch_add(1, std::memory_order_release);
    }

    // The read that began at device output frame `outputFrame`, read from the steady clock
    // at `nowNs`, starts with mix frame `mixFrame` of `epoch`, heard once the device has
    // played the `latencyFrames` it holds before it, at its own pace (a deep queue on a card
    // 100 ppm off its rate lasts tens of µs more or less than at the nominal one).
    void note(int64_t nowNs, uint64_t outputFrame, uint64_t epoch, uint64_t mixFrame,
              int64_t latencyFrames) noexcept {
        const double placed =
            line_.place(static_cast<double>(nowNs) * 1e-9, static_cast<int64_t>(outputFrame));
        const double spf = (1.0 + line_.slope()) / rate_;
        const double heard = placed + static_cast<double>(latencyFrames) * spf;
        seq_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        epoch_.store(epoch, std::memory_order_relaxed);
        mixFrame_.store(mixFrame, std::memory_order_relaxed);
        heardNs_.store(static_cast<int64_t>(heard * 1e9), std::memory_order_relaxed);
        notedNs_.store(nowNs, std::memory_order_relaxed);
        nsPerFrame_.store(spf * 1e9, std::memory_order_relaxed);
        known_.store(true, std::memory_order_relaxed);
        seq_.fetch_add(1, std::memory_order_release);
    }

    // When mix frame `mixFrame` of `epoch` is heard, on the steady clock; 0 when that is not
    // known (no recent read, another epoch, too far from the last read).
    int64_t heardNs(uint64_t epoch, uint64_t mixFrame, int64_t nowNs) const noexcept {
        for (;;) {
            const uint32_t before = seq_.load(std::memory_order_acquire);
            if (before & 1u) continue;
            const bool known = known_.load(std::memory_order_relaxed);
            const uint64_t e = epoch_.load(std::memory_order_relaxed);
            const uint64_t m = mixFrame_.load(std::memory_order_relaxed);
            const int64_t h = heardNs_.load(std::memory_order_relaxed);
            const int64_t noted = notedNs_.load(std::memory_order_relaxed);
            const double nsPerFrame = nsPerFrame_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) != before) continue;
            if (!known || e != epoch || nowNs - noted > kStaleNs) return 0;
            const int64_t ahead = static_cast<int64_t>(mixFrame - m);
            if (ahead > kReachSeconds * rate_ || ahead < -kReachSeconds * rate_) return 0;
            return h + static_cast<int64_t>(static_cast<double>(ahead) * nsPerFrame);
        }
    }

private:
    int rate_ = 48000;
    RenderTimeline line_;  // device thread
    std::atomic<uint32_t> seq_{0};
    std::atomic<bool> known_{false};
    std::atomic<uint64_t> epoch_{0};
    std::atomic<uint64_t> mixFrame_{0};
    std::atomic<int64_t> heardNs_{0};
    std::atomic<int64_t> notedNs_{0};
    std::atomic<double> nsPerFrame_{0};
};

}  // namespace player
