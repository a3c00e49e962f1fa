#pragma once

#include <cstdint>

namespace ovra {

// How often one owner's render-thread lines go out: kLines a minute, the rest held back and
// counted in the next line admitted. A link that keeps the clock recovery re-locking would
// otherwise write a line every few callbacks. One thread (its owner's render thread).
class RenderLogThrottle {
public:
    static constexpr int kLines = 10;
    static constexpr int64_t kWindowNs = 60'000'000'000;

    // Whether a line may go at nowNs; heldBack: the lines held back before it.
    constexpr bool admit(int64_t nowNs, uint32_t& heldBack) {
        if (!started_ || nowNs - windowStart_ >= kWindowNs || nowNs < windowStart_) {
            started_ = true;
            windowStart_ = nowNs;
            inWindow_ = 0;
        }
        if (inWindow_ >= kLines) {
            ++held_;
            return false;
        }
        ++inWindow_;
        heldBack = held_;
        held_ = 0;
        return true;
    }

private:
    bool started_ = false;
    int64_t windowStart_ = 0;
    int inWindow_ = 0;
    uint32_t held_ = 0;
};

// A line from a render thread: formatted into a slot of a fixed queue without a lock or an
// allocation, and written to the log (ovra::log) later by drain_render_log, off the
// real-time path. A full queue drops the line.
void render_log(RenderLogThrottle& throttle, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Writes the queued lines, oldest first (any thread but a real-time one; the receive thread
// does it as it goes). Returns when every line queued before the call is written.
void drain_render_log();

}  // namespace ovra
