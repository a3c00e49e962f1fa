/*
 * Draws the preset's built-in waveform in one of eight figures. render settles the style from
 * frame variables and preset parameters, smooths both channels, builds the vertices for the mode
 * and passes them to the stroke drawer. The figure functions write positions and colour into a
 * shared point buffer and return a count; buildPoints fills in the alpha afterwards. Smoothed
 * samples and points live in members that each call overwrites, so the steps must keep this order.
 */
#include "visualizer/engine/builtin_waveform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/draw_rules.h"

namespace visualizer {

namespace {

// A frame variable wins over the preset's parameter; a null slot means that there is no such
// variable.
float pick(const double* slot, float fallback) {
    return slot != nullptr ? static_cast<float>(*slot) : fallback;
}

struct P2 {
    float x, y;
};

// Moves p onto the edge it lies beyond, along the line through q.
void clipAgainst(P2& p, const P2& q) {
    auto onX = [&](float edge) {
        // The fraction of the way from q to p at which the line meets the edge. For p = (3, 1), q
        // = (-1, 0) and edge 1.1, t is 2.1 / 4 = 0.525 and p becomes (1.1, 0.525).
        const float t = (edge - q.x) / (p.x - q.x);
        p = {edge, q.y + t * (p.y - q.y)};
    };
    auto onY = [&](float edge) {
        const float t = (edge - q.y) / (p.y - q.y);
        p = {q.x + t * (p.x - q.x), edge};
    };
    // Each test sees the point as the previous one left it. The limit of 1.1 lies a little outside
    // the visible range of -1 to 1, which keeps the line's ends out of sight.
    if (p.x > 1.1f) onX(1.1f);
    if (p.x < -1.1f) onX(-1.1f);
    if (p.y > 1.1f) onY(1.1f);
    if (p.y < -1.1f) onY(-1.1f);
}

// One frame's figure: the smoothed channels, its centre and aspect in centred space, and
// where its points go.
struct Figure {
    // The sample and point pointers are borrowed from the waveform's own buffers, so a figure must
    // not outlive the buildPoints call that fills it.
    const float* L;
    const float* R;
    float cx, cy, ax, ay, m;
    double time;
    uint32_t width;
    float cr, cg, cb;
    Vertex* pts;
    void put(int i, float x, float y) const { pts[i] = Vertex{x, y, 0, 0, cr, cg, cb, 0}; }
};

// The radius follows 240 samples of the right channel from index 120, and the result is a closed
// loop.
int circle(const Figure& f) {
    const int n = 240;
    const double spin = static_cast<double>(0.2f) * f.time;
    for (int i = 0; i < n; ++i) {
        float rad = 0.5f + 0.4f * f.R[120 + i] + f.m;
        if (i < 24) {
            // The first 24 points fade in from samples 360 to 383, which directly follow the last
            // point's sample 359, so the loop has no jump at its seam. At i = 0 mix is 0 and the
            // radius comes wholly from R[360]; at i = 12 both count half.
            const float mix = 0.5f - 0.5f * std::cos(static_cast<float>(i) / 24.0f * 3.1416f);
            rad = rad * mix + (0.5f + 0.4f * f.R[360 + i] + f.m) * (1.0f - mix);
        }
        const float ang = static_cast<float>(
            static_cast<double>(static_cast<float>(i) * 0.0041841003f * 6.28f) + spin);
        // The aspect factors are crossed deliberately: at 1920x1080 ay is 0.5625 and ax is 1, so x
        // shrinks and the circle stays round.
        f.put(i, f.cx + rad * std::cos(ang) * f.ay, f.cy + rad * std::sin(ang) * f.ax);
    }
    // Repeating the first point closes the outline, hence a count of 241.
    f.pts[n] = f.pts[0];
    return n + 1;
}

// The right channel sets the radius and the left one, 32 samples later, the angle, so the points
// swing back and forth instead of going round in order. The figure is left open.
int spiral(const Figure& f) {
    const int n = 240;
    const double spin = static_cast<double>(2.3f) * f.time;
    for (int i = 0; i < n; ++i) {
        const float rad = 0.53f + 0.43f * f.R[i] + f.m;
        const float ang = static_cast<float>(static_cast<double>(1.57f * f.L[i + 32]) + spin);
        f.put(i, f.cx + rad * std::cos(ang) * f.ay, f.cy + rad * std::sin(ang) * f.ax);
    }
    return n;
}

int scatter(const Figure& f) {
    const int n = 480;
    // Plots one channel against the other. The highest index read is 479 + 32 = 511, within the
    // 576 samples of a channel.
    for (int i = 0; i < n; ++i) f.put(i, f.cx + f.R[i] * f.ay, f.cy + f.L[i + 32] * f.ax);
    return n;
}

int derivativeLine(const Figure& f) {
    // Narrow targets get one point per three pixels: 720 wide gives 240 points, and off = 120 then
    // centres them in the 480-sample span.
    const int n = f.width < 1440 ? static_cast<int>(f.width / 3) : 480;
    const int off = (480 - n) / 2;
    // The weight of the prediction below: 0.45 for a mystery value of -1, 0.7 for 0 and 0.95 for
    // 1. It stays below 1, so the samples keep some influence.
    const float w1 = 0.45f + 0.5f * (0.5f * f.m + 0.5f);
    const float inv = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
    for (int i = 0; i < n; ++i) {
        const float rx =
            -1.0f + 2.0f * (static_cast<float>(i) * inv) + f.cx + 0.44f * f.R[off + i + 25];
        const float ry = f.cy + 0.47f * f.L[off + i];
        if (i < 2) {
            f.put(i, rx, ry);
        } else {
            // From the third point on, the raw position is mixed with the straight continuation of
            // the two points before it. These are read back from the output, so the loop must run
            // in ascending order.
            const Vertex* pts = f.pts;
            f.put(i, (1.0f - w1) * rx + w1 * (2.0f * pts[i - 1].x - pts[i - 2].x),
                  (1.0f - w1) * ry + w1 * (2.0f * pts[i - 1].y - pts[i - 2].y));
        }
    }
    return n;
}

int rotated(const Figure& f) {
    const int n = 480;
    const float ang = static_cast<float>(static_cast<double>(0.3f) * f.time);
    const float sn = std::sin(ang), cs = std::cos(ang);
    for (int i = 0; i < n; ++i) {
        const float ri = f.R[i];
        const float li = f.L[i];
        const float l32 = f.L[i + 32];
        const float r32 = f.R[i + 32];
        // Both coordinates are products of samples, so silence collapses the figure to its centre.
        // The point is then turned by an angle that grows with time.
        const float x0 = ri * l32 + li * r32;
        const float y0 = ri * ri - l32 * l32;
        f.put(i, f.cx + (x0 * cs - y0 * sn) * f.ay, f.cy + (x0 * sn + y0 * cs) * f.ax);
    }
    return n;
}

// Modes 6 and 7: along a line across the target; mode 7 puts a second line of the right
// channel after kMaxBuiltinWavePoints + 1.
int acrossLines(const Figure& f, int mode) {
    const int n = f.width < 720 ? static_cast<int>(f.width / 3) : 240;
    // The mystery value tilts the line and cx moves it sideways from the centre. At m = 0 it is
    // nearly level at height cx; at m = 1 it is nearly upright at x = -cx.
    const float ang = 1.57f * f.m;
    const float pcx = f.cx * std::cos(ang + 1.57f), pcy = f.cx * std::sin(ang + 1.57f);
    // Reaching 3 units each way puts both ends well outside the target, and clipping then pulls
    // them back along the same line. The points are therefore spread over the visible stretch
    // only.
    P2 p0{pcx - 3.0f * std::cos(ang), pcy - 3.0f * std::sin(ang)};
    P2 p1{pcx + 3.0f * std::cos(ang), pcy + 3.0f * std::sin(ang)};
    clipAgainst(p0, p1);
    clipAgainst(p1, p0);
    // Keeps the step finite when the target is under 3 pixels wide and n is 0.
    const float fn = static_cast<float>(n > 0 ? n : 1);
    const P2 d{(p1.x - p0.x) / fn, (p1.y - p0.y) / fn};
    const float ang2 = std::atan2(d.y, d.x);
    const P2 perp{std::cos(ang2 + 1.57f), std::sin(ang2 + 1.57f)};
    const int off = (480 - n) / 2;
    // Half the gap between the two lines of mode 7, which is wave_y squared: 0.5 puts them 0.25 to
    // either side. Mode 6 has no gap.
    const float sep = mode == 7 ? (0.5f * f.cy + 0.5f) * (0.5f * f.cy + 0.5f) : 0.0f;
    for (int i = 0; i < n; ++i) {
        const float along = static_cast<float>(i);
        const float o = 0.25f * f.L[off + i] + sep;
        f.put(i, p0.x + along * d.x + o * perp.x, p0.y + along * d.y + o * perp.y);
    }
    if (mode == 7) {
        // The offset is fixed whatever n is, and buildPoints and draw use the same one; all three
        // must change together.
        Vertex* second = f.pts + kMaxBuiltinWavePoints + 1;
        for (int i = 0; i < n; ++i) {
            const float along = static_cast<float>(i);
            const float o = 0.25f * f.R[off + i] - sep;
            second[i] = Vertex{p0.x + along * d.x + o * perp.x,
                               p0.y + along * d.y + o * perp.y,
                               0,
                               0,
                               f.cr,
                               f.cg,
                               f.cb,
                               0};
        }
    }
    return n;
}

}  // namespace

BuiltinWaveform::Style BuiltinWaveform::styleOf(const PresetParams& p, const FrameVars& f) {
    Style s;
    s.r = std::clamp(pick(f.wave_r, p.wave_r), 0.0f, 1.0f);
    s.g = std::clamp(pick(f.wave_g, p.wave_g), 0.0f, 1.0f);
    s.b = std::clamp(pick(f.wave_b, p.wave_b), 0.0f, 1.0f);
    if (p.bmaximizewavecolor != 0) {
        // Brightens the colour until its largest channel is 1 and keeps the proportions: (0.2,
        // 0.4, 0.1) becomes (0.5, 1, 0.25). Near-black is left as it is, which also avoids
        // dividing by zero.
        const float top = std::max(s.r, std::max(s.g, s.b));
        if (top > 0.01f) {
            s.r /= top;
            s.g /= top;
            s.b /= top;
        }
    }
    // Not clamped here, because buildPoints still multiplies it and clamps the product.
    s.a = pick(f.wave_a, p.fwavealpha);
    s.mystery = std::clamp(pick(f.wave_mystery, p.fwaveparam), -1.0f, 1.0f);
    s.resolvedMode = resolvedWaveMode(p.nwavemode, f.wave_mode);
    // Modes from 8 up wrap round, so 9 draws as 1. The remainder keeps its sign in C++, so -3
    // stays negative and render stops before building points.
    s.mode = s.resolvedMode % 8;
    s.x = pick(f.wave_x, p.wave_x);
    s.y = pick(f.wave_y, p.wave_y);
    s.scale = p.fwavescale;
    s.smoothing = p.fwavesmoothing;
    return s;
}

void BuiltinWaveform::render(Renderer& r, WaveStrokes& strokes, const LayerFrame& frame) {
    const PresetParams& p = frame.state->preset.params;
    const Style style = styleOf(p, frame.state->frameVars);
    smoothChannels(*frame.audio, style.scale, style.smoothing);
    // Tracing comes after the smoothing, whose output it writes, and before the early return, so a
    // negative mode is traced too.
    if (milkdropTraceEnabled()) trace(style, p, frame);
    if (style.mode < 0) return;  // no geometry for a negative mode
    float alpha = 0.0f;
    const int n = buildPoints(style, p, frame, alpha);
    draw(r, strokes, style, p, frame, n, alpha);
}

void BuiltinWaveform::smoothChannels(const AudioFrame& audio, float scale, float s) {
    for (int c = 0; c < 2; ++c) {
        const auto& in = audio.waveform[static_cast<std::size_t>(c)];
        auto& out = smoothed_[static_cast<std::size_t>(c)];
        // The first sample has no predecessor and is only scaled.
        out[0] = in[0] * scale;
        for (std::size_t i = 1; i < static_cast<std::size_t>(kWaveformSamples); ++i) {
            // The smoothing runs along the samples of one frame and carries nothing over to the
            // next. With scale 1 and s = 0.75, inputs 0, 1, 1 give 0, 0.25, 0.4375.
            out[i] = in[i] * scale * (1.0f - s) + out[i - 1] * s;
        }
    }
}

void BuiltinWaveform::trace(const Style& style, const PresetParams& p,
                            const LayerFrame& frame) const {
    char extra[768];
    std::snprintf(extra, sizeof extra,
                  "wave_mode=%d wave_scale=%.9g wave_smoothing=%.9g wave_a=%.9g wave_r=%.9g "
                  "wave_g=%.9g wave_b=%.9g wave_x=%.9g wave_y=%.9g wave_mystery=%.9g "
                  "additive=%d brighten=%d bass=%.9g mid=%.9g treb=%.9g",
                  static_cast<int>(style.resolvedMode), double(style.scale),
                  double(style.smoothing), double(style.a), double(style.r), double(style.g),
                  double(style.b), double(style.x), double(style.y), double(style.mystery),
                  p.badditivewaves != 0 ? 1 : 0, p.bmaximizewavecolor != 0 ? 1 : 0,
                  double(frame.audio->bass), double(frame.audio->mid), double(frame.audio->treb));
    traceWaveStats("portable", "wave", frame.frameCount, frame.inputs->engineTime, frame.fps,
                   smoothed_[0].data(), smoothed_[1].data(), kWaveformSamples, extra);
}

int BuiltinWaveform::buildPoints(const Style& style, const PresetParams& p, const LayerFrame& frame,
                                 float& alpha) {
    const uint32_t width = frame.width;
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(frame.height);
    float modFactor = 1.0f;
    if (p.bmodwavealphabyvolume > 0.001f) {
        // Maps the volume linearly to 0 at the start value and 1 at the end value: a volume of
        // 0.85 between 0.75 and 0.95 gives 0.5. Equal limits can give 0 / 0, which counts as 0.
        modFactor =
            (frame.audio->vol - p.fmodwavealphastart) / (p.fmodwavealphaend - p.fmodwavealphastart);
        if (std::isnan(modFactor)) modFactor = 0.0f;
    }
    float k2 = 0.13f, k3 = 0.429f;
    // The factors grow with the target's width. Modes 2 and 5 use k2, mode 3 uses k3.
    if (width < 257) {
        k2 = 0.07f;
        k3 = 0.0975f;
    } else if (width <= 512) {
        k2 = 0.09f;
        k3 = 0.195f;
    } else if (width <= 1024) {
        k2 = 0.11f;
        k3 = 0.286f;
    }
    const int mode = style.mode;
    // Has to match the point count in acrossLines, since it sizes the room for the second line.
    const int lineN = width < 720 ? static_cast<int>(width / 3) : 240;
    // Resizing may move the buffer, so the figure takes its data pointer only afterwards.
    points_.resize(static_cast<std::size_t>(kMaxBuiltinWavePoints + 1 + (mode == 7 ? lineN : 0)));
    const Figure f{smoothed_[0].data(),
                   smoothed_[1].data(),
                   2.0f * style.x - 1.0f,
                   2.0f * style.y - 1.0f,
                   width < frame.height ? w / h : 1.0f,
                   frame.height < width ? h / w : 1.0f,
                   style.mystery,
                   frame.inputs->engineTime,
                   width,
                   style.r,
                   style.g,
                   style.b,
                   points_.data()};
    const float a = style.a;
    const float treb = frame.audio->treb;
    // The default for modes that do not set their own alpha below.
    alpha = a * modFactor;
    int n = 0;
    switch (mode) {
        case 0:
            n = circle(f);
            break;
        case 1:
            n = spiral(f);
            alpha = 1.25f * a * modFactor;
            break;
        case 2:
        case 3:
            n = scatter(f);
            // Mode 3 takes its opacity from the treble and ignores wave_a: at 1920 wide, a treble
            // of 1.5 gives 0.429 x 2.25 = 0.965 before modulation.
            alpha = mode == 2 ? k2 * a * modFactor : k3 * treb * treb * modFactor;
            break;
        case 4:
            n = derivativeLine(f);
            break;
        case 5:
            n = rotated(f);
            alpha = k2 * a * modFactor;
            break;
        default:
            n = acrossLines(f, mode);
            break;
    }
    alpha = std::clamp(alpha, 0.0f, 1.0f);
    // The clamp lets NaN through, and an infinite modulation factor times a zero alpha produces
    // one, so it is caught here.
    if (std::isnan(alpha)) alpha = 0.0f;
    Vertex* pts = points_.data();
    for (int i = 0; i < n; ++i) pts[i].a = alpha;
    if (mode == 7) {
        Vertex* second = pts + kMaxBuiltinWavePoints + 1;
        for (int i = 0; i < n; ++i) second[i].a = alpha;
    }
    return n;
}

void BuiltinWaveform::draw(Renderer& r, WaveStrokes& strokes, const Style& style,
                           const PresetParams& p, const LayerFrame& frame, int n, float alpha) {
    const uint32_t width = frame.width;
    const uint32_t height = frame.height;
    const bool additive = p.badditivewaves != 0;
    const bool dots = p.bwavedots != 0;
    const bool thick = p.bwavethick != 0;
    const Vertex* pts = points_.data();
    if (style.mode == 7) {
        const bool wide = width >= 512 && (thick || dots);
        WaveStrokes::LineStyle band;
        band.additive = additive;
        band.twoLine = true;
        // Wide lines grow with the target but never fall below 1: a width of 1920 gives 1, 3840
        // gives 2.
        band.halfWidth =
            wide ? std::max(1.0f, std::round(static_cast<float>(width) / 2048.0f)) : 0.5f;
        band.feather = wide ? 0.75f : 0.5f;
        r.bindShader(r.getSolidColorShader());
        r.setBlendMode(additive ? BlendMode::Additive : BlendMode::Alpha);
        strokes.drawWaveLine(r, width, height, pts, n, band);
        strokes.drawWaveLine(r, width, height, pts + kMaxBuiltinWavePoints + 1, n, band);
        r.setBlendMode(BlendMode::None);
        return;
    }
    // A nearly transparent or empty figure is dropped before any drawing state is touched.
    if (alpha < 0.004f || n == 0) return;
    WaveStrokes::LineStyle line;
    line.additive = additive;
    line.dots = dots;
    line.thick = thick;
    strokes.drawWaveLine(r, width, height, pts, n, line);
    // Ends with blending off, as the mode 7 branch does, so the stroke's blend mode does not carry
    // over into later draws.
    r.setBlendMode(BlendMode::None);
}

}  // namespace visualizer
