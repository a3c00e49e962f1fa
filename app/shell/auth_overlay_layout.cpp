/*
 * Measures the sign-in parts in both arrangements, finds the scale at which each fits the window
 * less its margins, and picks the larger scale. It works on sizes alone and keeps no state.
 */
#include "app/shell/auth_overlay_layout.h"

#include <algorithm>
#include <initializer_list>

namespace vorlind::auth_overlay_layout {

namespace {

bool shown(const Extent& e) { return e.width > 0.0 && e.height > 0.0; }

// A run of parts one above the other, with the spacing between those shown.
Extent stacked(std::initializer_list<Extent> parts) {
    Extent out;
    int count = 0;
    for (const Extent& e : parts) {
        if (!shown(e)) continue;
        out.width = std::max(out.width, e.width);
        out.height += e.height;
        ++count;
    }
    // Gaps count only between shown parts: heights 30, 50 and 40 take 120 + 2 × 20 = 160.
    if (count > 1) out.height += kSpacing * (count - 1);
    return out;
}

// The tighter side decides: 400 × 500 in a room of 616 × 336 gives 336 / 500 = 0.672. A room with
// no area left gives 0.01, which keeps the scale above 0.
double fit(const Extent& needed, const Extent& room) {
    if (!shown(needed)) return 1.0;
    if (room.width <= 0.0 || room.height <= 0.0) return 0.01;
    return std::min({1.0, room.width / needed.width, room.height / needed.height});
}

}  // namespace

Extent columnExtent(const Parts& p) {
    return stacked({p.title, p.qr, p.instruction, p.pin, p.retry});
}

Extent besideExtent(const Parts& p) {
    const Extent column = stacked({p.title, p.instruction, p.pin, p.retry});
    if (!shown(p.qr)) return column;
    if (!shown(column)) return p.qr;
    return Extent{p.qr.width + kGap + column.width, std::max(p.qr.height, column.height)};
}

// Without a QR code both extents are equal, so the result is Beside.
Layout choose(const Parts& parts, Extent window) {
    const Extent room{window.width - 2 * kMargin, window.height - 2 * kMargin};
    const double column = fit(columnExtent(parts), room);
    const double beside = fit(besideExtent(parts), room);
    // Beside at equal scale: it keeps the code and the PIN in one glance.
    if (beside >= column) return Layout{Arrangement::Beside, std::max(beside, 0.01)};
    return Layout{Arrangement::Column, std::max(column, 0.01)};
}

}  // namespace vorlind::auth_overlay_layout
