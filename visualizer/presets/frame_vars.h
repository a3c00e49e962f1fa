#pragma once

// The slot blocks through which the engine exchanges values with a preset's per-frame and
// per-pixel equations: every name is bound once at set-up, so a frame only stores and
// loads through these pointers. They point into the contexts and live as long as those.

#include <array>

namespace visualizer {

class ExpressionContext;

struct FrameVars {
    static constexpr int kCount = 107;
    double* time = nullptr;
    double* fps = nullptr;
    double* frame = nullptr;
    double* progress = nullptr;
    double* bass = nullptr;
    double* mid = nullptr;
    double* treb = nullptr;
    double* bass_att = nullptr;
    double* mid_att = nullptr;
    double* treb_att = nullptr;
    double* vol = nullptr;
    double* vol_att = nullptr;
    double* zoom = nullptr;
    double* zoomexp = nullptr;
    double* rot = nullptr;
    double* warp = nullptr;
    double* cx = nullptr;
    double* cy = nullptr;
    double* dx = nullptr;
    double* dy = nullptr;
    double* sx = nullptr;
    double* sy = nullptr;
    double* decay = nullptr;
    double* gammaadj = nullptr;
    double* wrap = nullptr;
    double* wave_r = nullptr;
    double* wave_g = nullptr;
    double* wave_b = nullptr;
    double* wave_a = nullptr;
    double* wave_x = nullptr;
    double* wave_y = nullptr;
    double* wave_mode = nullptr;
    double* wave_mystery = nullptr;
    double* mv_x = nullptr;
    double* mv_y = nullptr;
    double* mv_dx = nullptr;
    double* mv_dy = nullptr;
    double* mv_l = nullptr;
    double* mv_r = nullptr;
    double* mv_g = nullptr;
    double* mv_b = nullptr;
    double* mv_a = nullptr;
    double* fvideoechoalpha = nullptr;
    double* fvideoechozoom = nullptr;
    double* nvideoechoorientation = nullptr;
    double* ob_size = nullptr;
    double* ob_r = nullptr;
    double* ob_g = nullptr;
    double* ob_b = nullptr;
    double* ob_a = nullptr;
    double* ib_size = nullptr;
    double* ib_r = nullptr;
    double* ib_g = nullptr;
    double* ib_b = nullptr;
    double* ib_a = nullptr;
    double* aspectx = nullptr;
    double* aspecty = nullptr;
    double* pixelsx = nullptr;
    double* pixelsy = nullptr;
    double* meshx = nullptr;
    double* meshy = nullptr;
    std::array<double*, 32> q{};
    double* beat = nullptr;
    double* avg = nullptr;
    double* peak = nullptr;
    double* t0 = nullptr;
    double* t1 = nullptr;
    double* index = nullptr;
    double* index2 = nullptr;
    double* index3 = nullptr;
    double* dec_med = nullptr;
    double* dec_slow = nullptr;
    double* is_beat = nullptr;
    double* is_beat2 = nullptr;
    double* vol2 = nullptr;  // a second pointer to the slot of `vol`
    double* p2 = nullptr;
};

struct VertexVars {
    static constexpr int kCount = 62;
    double* x = nullptr;
    double* y = nullptr;
    double* rad = nullptr;
    double* ang = nullptr;
    double* zoom = nullptr;
    double* zoomexp = nullptr;
    double* rot = nullptr;
    double* warp = nullptr;
    double* cx = nullptr;
    double* cy = nullptr;
    double* dx = nullptr;
    double* dy = nullptr;
    double* sx = nullptr;
    double* sy = nullptr;
    std::array<double*, 32> q{};
    double* time = nullptr;
    double* fps = nullptr;
    double* frame = nullptr;
    double* progress = nullptr;
    double* bass = nullptr;
    double* mid = nullptr;
    double* treb = nullptr;
    double* bass_att = nullptr;
    double* mid_att = nullptr;
    double* treb_att = nullptr;
    double* aspectx = nullptr;
    double* aspecty = nullptr;
    double* pixelsx = nullptr;
    double* pixelsy = nullptr;
    double* meshx = nullptr;
    double* meshy = nullptr;
};

// Bind every name of the block in its binding order (the frame block in field order; the
// vertex block x to sy, then time to meshy, then q1 to q32).
void registerFrameVars(ExpressionContext& context, FrameVars& vars);
void registerVertexVars(ExpressionContext& context, VertexVars& vars);

}  // namespace visualizer
