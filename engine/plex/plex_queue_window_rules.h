#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace player {

// The arithmetic of a server-backed queue's paging, apart from the queue so that it can be
// checked case by case. Indexes are queue indexes; a loaded run is [start, end).

// Whether moving the current index to `index` calls for a fresh run from the server: the
// item is not loaded, it is one of the last two loaded while the queue goes on, or it is
// within the first three loaded (index 0 itself never).
bool windowRefreshDue(uint64_t index, uint64_t start, uint64_t end, uint64_t total);

// A wrap slice to fetch while looping: the head [0, window) near the end when the head is
// not loaded, else the tail [total - window, total) near the start when the tail is not
// loaded and the queue is not above the cap. `tailOverCap` tells that the tail was wanted
// but skipped for the cap.
struct WrapFetchPlan {
    bool fetch = false;
    uint64_t first = 0;
    uint64_t count = 0;
    bool tailOverCap = false;
};
WrapFetchPlan planWrapFetch(uint64_t index, uint64_t total, uint64_t window, bool headLoaded,
                            bool tailLoaded, uint64_t cap);

// For a move of the entry at `from` to `to` (positions of one list): the position, in the
// list before the move, of the entry the moved one lands right after; none when it lands
// first. Counted after taking the entry out of its old place, so a move toward the end
// lands after the entry that stood at `to`.
std::optional<size_t> moveLandsAfter(size_t from, size_t to);

}  // namespace player
