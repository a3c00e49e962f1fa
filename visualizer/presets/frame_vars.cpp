/*
 * Fills the two slot blocks by asking a context for each name and keeping the pointer it returns.
 * No values are stored here; the pointers are null until these functions have run, so binding must
 * come before the first load or store through a block. Both functions rely on bindVariable
 * returning the existing slot when a name is bound again in the same context.
 */
#include "visualizer/presets/frame_vars.h"

#include <string>

#include "visualizer/presets/expression_context.h"

namespace visualizer {

// Makes 107 bindings, matching FrameVars::kCount: 61 up to meshy, 32 for the q block and 14 after
// it. They cover 106 distinct names, because vol is bound twice. A field added to the block needs
// a line here, or its pointer stays null.
void registerFrameVars(ExpressionContext& c, FrameVars& v) {
    v.time = c.bindVariable("time");
    v.fps = c.bindVariable("fps");
    v.frame = c.bindVariable("frame");
    v.progress = c.bindVariable("progress");
    v.bass = c.bindVariable("bass");
    v.mid = c.bindVariable("mid");
    v.treb = c.bindVariable("treb");
    v.bass_att = c.bindVariable("bass_att");
    v.mid_att = c.bindVariable("mid_att");
    v.treb_att = c.bindVariable("treb_att");
    v.vol = c.bindVariable("vol");
    v.vol_att = c.bindVariable("vol_att");
    v.zoom = c.bindVariable("zoom");
    v.zoomexp = c.bindVariable("zoomexp");
    v.rot = c.bindVariable("rot");
    v.warp = c.bindVariable("warp");
    v.cx = c.bindVariable("cx");
    v.cy = c.bindVariable("cy");
    v.dx = c.bindVariable("dx");
    v.dy = c.bindVariable("dy");
    v.sx = c.bindVariable("sx");
    v.sy = c.bindVariable("sy");
    // Equation names are not always the keys of the preset file: the parameter table reads fdecay
    // and fgammaadj, while the names bound here are decay and gammaadj. The strings must therefore
    // be kept apart from that table.
    v.decay = c.bindVariable("decay");
    v.gammaadj = c.bindVariable("gammaadj");
    v.wrap = c.bindVariable("wrap");
    v.wave_r = c.bindVariable("wave_r");
    v.wave_g = c.bindVariable("wave_g");
    v.wave_b = c.bindVariable("wave_b");
    v.wave_a = c.bindVariable("wave_a");
    v.wave_x = c.bindVariable("wave_x");
    v.wave_y = c.bindVariable("wave_y");
    v.wave_mode = c.bindVariable("wave_mode");
    v.wave_mystery = c.bindVariable("wave_mystery");
    v.mv_x = c.bindVariable("mv_x");
    v.mv_y = c.bindVariable("mv_y");
    v.mv_dx = c.bindVariable("mv_dx");
    v.mv_dy = c.bindVariable("mv_dy");
    v.mv_l = c.bindVariable("mv_l");
    v.mv_r = c.bindVariable("mv_r");
    v.mv_g = c.bindVariable("mv_g");
    v.mv_b = c.bindVariable("mv_b");
    v.mv_a = c.bindVariable("mv_a");
    v.fvideoechoalpha = c.bindVariable("fvideoechoalpha");
    v.fvideoechozoom = c.bindVariable("fvideoechozoom");
    v.nvideoechoorientation = c.bindVariable("nvideoechoorientation");
    v.ob_size = c.bindVariable("ob_size");
    v.ob_r = c.bindVariable("ob_r");
    v.ob_g = c.bindVariable("ob_g");
    v.ob_b = c.bindVariable("ob_b");
    v.ob_a = c.bindVariable("ob_a");
    v.ib_size = c.bindVariable("ib_size");
    v.ib_r = c.bindVariable("ib_r");
    v.ib_g = c.bindVariable("ib_g");
    v.ib_b = c.bindVariable("ib_b");
    v.ib_a = c.bindVariable("ib_a");
    v.aspectx = c.bindVariable("aspectx");
    v.aspecty = c.bindVariable("aspecty");
    v.pixelsx = c.bindVariable("pixelsx");
    v.pixelsy = c.bindVariable("pixelsy");
    v.meshx = c.bindVariable("meshx");
    v.meshy = c.bindVariable("meshy");
    // The array counts from 0 and the names from 1, so q[0] holds the slot of q1 and q[31] that of
    // q32.
    for (int i = 0; i < 32; ++i)
        v.q[static_cast<std::size_t>(i)] = c.bindVariable("q" + std::to_string(i + 1));
    v.beat = c.bindVariable("beat");
    v.avg = c.bindVariable("avg");
    v.peak = c.bindVariable("peak");
    v.t0 = c.bindVariable("t0");
    v.t1 = c.bindVariable("t1");
    v.index = c.bindVariable("index");
    v.index2 = c.bindVariable("index2");
    v.index3 = c.bindVariable("index3");
    v.dec_med = c.bindVariable("dec_med");
    v.dec_slow = c.bindVariable("dec_slow");
    v.is_beat = c.bindVariable("is_beat");
    v.is_beat2 = c.bindVariable("is_beat2");
    // The name is vol, not vol2, so this returns the slot already bound above and a store through
    // either pointer is seen through both. An equation variable called vol2 is not connected to
    // this field.
    v.vol2 = c.bindVariable("vol");
    v.p2 = c.bindVariable("p2");
}

// Makes 62 bindings, matching VertexVars::kCount: 14 up to sy, 16 from time to meshy and 32 for
// the q block. Many names, such as zoom and time, are in the frame block too; binding both blocks
// through one context would make them share slots.
void registerVertexVars(ExpressionContext& c, VertexVars& v) {
    v.x = c.bindVariable("x");
    v.y = c.bindVariable("y");
    v.rad = c.bindVariable("rad");
    v.ang = c.bindVariable("ang");
    v.zoom = c.bindVariable("zoom");
    v.zoomexp = c.bindVariable("zoomexp");
    v.rot = c.bindVariable("rot");
    v.warp = c.bindVariable("warp");
    v.cx = c.bindVariable("cx");
    v.cy = c.bindVariable("cy");
    v.dx = c.bindVariable("dx");
    v.dy = c.bindVariable("dy");
    v.sx = c.bindVariable("sx");
    v.sy = c.bindVariable("sy");
    v.time = c.bindVariable("time");
    v.fps = c.bindVariable("fps");
    v.frame = c.bindVariable("frame");
    v.progress = c.bindVariable("progress");
    v.bass = c.bindVariable("bass");
    v.mid = c.bindVariable("mid");
    v.treb = c.bindVariable("treb");
    v.bass_att = c.bindVariable("bass_att");
    v.mid_att = c.bindVariable("mid_att");
    v.treb_att = c.bindVariable("treb_att");
    v.aspectx = c.bindVariable("aspectx");
    v.aspecty = c.bindVariable("aspecty");
    v.pixelsx = c.bindVariable("pixelsx");
    v.pixelsy = c.bindVariable("pixelsy");
    v.meshx = c.bindVariable("meshx");
    v.meshy = c.bindVariable("meshy");
    // These come last in binding order although the array sits in the middle of the struct. The
    // numbering is that of the frame block, so equal indices in the two arrays mean the same q
    // name.
    for (int i = 0; i < 32; ++i)
        v.q[static_cast<std::size_t>(i)] = c.bindVariable("q" + std::to_string(i + 1));
}

}  // namespace visualizer
