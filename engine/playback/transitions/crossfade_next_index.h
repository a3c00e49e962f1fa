#pragma once

#include <cstddef>
#include <cstdint>

namespace player {

// Which queue index is placed on the mixer after `index`. Pure; any thread.
struct CrossfadeNextIndex {
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // Repeat one schedules nothing (the current stream loops); repeat all wraps unless
    // the queue is infinite; a one-track queue never schedules itself.
    static size_t choose(size_t index, size_t total, uint8_t repeatMode, bool infinite) {
        if (total == 0 || repeatMode == 1) return kNone;
        size_t next;
        if (repeatMode == 2 && !infinite)
            next = (index + 1) % total;
        else
            next = index + 1 < total ? index + 1 : kNone;
        return next == index ? kNone : next;
    }
};

}  // namespace player
