/*
 * Formats render-thread lines into a ring of fixed slots, which a later drain writes to the log.
 * The slot state passes ownership: a writer claims an index by advancing write, fills the slot and
 * publishes it as kReady, and the drain prints it and hands it back as kFree. A slot that is not
 * kFree stops a writer.
 */
#include "engine/ovra/render_log.h"

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "engine/ovra/ovra_log.h"

namespace ovra {
namespace {

// A power of two, so that the slot sequence has no jump when the 32-bit index wraps: 4294967295 %
// 32 is 31, and the next index, 0, takes slot 0.
constexpr uint32_t kSlots = 32;
enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    char text[256] = {};
};

struct Queue {
    Slot slots[kSlots];
    std::atomic<uint32_t> write{0};
    uint32_t read = 0;  // under drainMutex
    std::mutex drainMutex;
};

Queue& queue() {
    static Queue q;
    return q;
}

int64_t monotonicNs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void render_log(RenderLogThrottle& throttle, const char* format, ...) noexcept {
    uint32_t held = 0;
    if (!throttle.admit(monotonicNs(), held)) return;
    Queue& q = queue();
    uint32_t at = q.write.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (;;) {
        slot = &q.slots[at % kSlots];
        // Not yet written out since it was last used: the queue is full.
        if (slot->state.load(std::memory_order_acquire) != kFree) return;
        if (q.write.compare_exchange_weak(at, at + 1, std::memory_order_acq_rel)) break;
    }
    slot->state.store(kWriting, std::memory_order_relaxed);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(slot->text, sizeof slot->text, format, args);
    va_end(args);
    // A line that was itself cut gets no suffix. With n = 250, 6 bytes are left, so the suffix is
    // cut to 5 characters and the terminator.
    if (held > 0 && n >= 0 && static_cast<size_t>(n) < sizeof slot->text)
        std::snprintf(slot->text + n, sizeof slot->text - static_cast<size_t>(n),
                      " (%u similar lines held back)", held);
    slot->state.store(kReady, std::memory_order_release);
}

void drain_render_log() {
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.drainMutex);
    const uint32_t until = q.write.load(std::memory_order_acquire);
    while (q.read != until) {
        Slot& slot = q.slots[q.read % kSlots];
        // A line still being formatted: it is written at the next drain.
        if (slot.state.load(std::memory_order_acquire) != kReady) break;
        // Passed as an argument, so a percent sign in the text is not read as a format.
        log("%s", slot.text);
        slot.state.store(kFree, std::memory_order_release);
        ++q.read;
    }
}

}  // namespace ovra
