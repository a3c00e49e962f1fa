/*
 * Multiplies the lengths in a draw list by one factor, in place: positions, sizes, corner radii,
 * backdrop softness and shadow size. Nothing marks a list as scaled, so a second call scales it
 * again.
 */
#include "visualizer/osd/osd_draw_list.h"

namespace visualizer::osd {

void scaleDrawList(OsdDrawList& list, float scale) {
    // Multiplying by exactly 1 would change nothing, so the walk is skipped.
    if (scale == 1.0f) {
        return;
    }
    for (OsdBackdrop& b : list.backdrops) {
        b.x *= scale;
        b.y *= scale;
        b.w *= scale;
        b.h *= scale;
        b.softness *= scale;
    }
    for (OsdRect& r : list.rects) {
        r.x *= scale;
        r.y *= scale;
        r.w *= scale;
        r.h *= scale;
        r.radius *= scale;
    }
    for (OsdImage& i : list.images) {
        i.x *= scale;
        i.y *= scale;
        i.w *= scale;
        i.h *= scale;
        i.radius *= scale;
        i.shadowSize *= scale;
    }
    for (OsdText& t : list.texts) {
        t.x *= scale;
        t.y *= scale;
        t.size *= scale;
    }
    for (OsdSeekprint& s : list.seekprints) {
        s.x *= scale;
        s.y *= scale;
        s.w *= scale;
        s.h *= scale;
    }
}

}  // namespace visualizer::osd
