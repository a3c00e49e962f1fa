#include "engine/plex/plex_queue_window_rules.h"

namespace player {

bool windowRefreshDue(uint64_t index, uint64_t start, uint64_t end, uint64_t total) {
    if (index < start || index >= end) return true;
    if (index + 2 >= end && index + 1 < total) return true;
    return index >= 1 && index <= start + 2;
}

WrapFetchPlan planWrapFetch(uint64_t index, uint64_t total, uint64_t window, bool headLoaded,
                            bool tailLoaded, uint64_t cap) {
    WrapFetchPlan plan;
    if (total <= window) return plan;
    const uint64_t half = window / 2;
    if (index + half + 1 >= total && !headLoaded) {
        plan.fetch = true;
        plan.first = 0;
        plan.count = window;
        return plan;
    }
    if (index <= half && !tailLoaded) {
        if (total > cap) {
            plan.tailOverCap = true;
            return plan;
        }
        plan.fetch = true;
        plan.first = total - window;
        plan.count = window;
    }
    return plan;
}

std::optional<size_t> moveLandsAfter(size_t from, size_t to) {
    if (to == 0) return std::nullopt;
    // In the shortened list position to - 1 holds the entry that stood at to - 1 before
    // the move when it lay ahead of the old place, else the one that stood at to.
    return to <= from ? to - 1 : to;
}

}  // namespace player
