// The built-in waveform: eight figures of the analysed audio, drawn after the custom waves.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

namespace {

bool envNumber(const char* name, float& out) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return false;
    out = std::strtof(value, nullptr);
    return true;
}

float pick(const double* slot, float fallback) {
    return slot != nullptr ? static_cast<float>(*slot) : fallback;
}

struct P2 {
    float x, y;
};

// Moves p onto the edge it lies beyond, along the line through q.
void clipAgainst(P2& p, const P2& q) {
    auto onX = [&](float edge) {
        const float t = (edge - q.x) / (p.x - q.x);
        p = {edge, q.y + t * (p.y - q.y)};
    };
    auto onY = [&](float edge) {
        const float t = (edge - q.y) / (p.y - q.y);
        p = {q.x + t * (p.x - q.x), edge};
    };
    if (p.x > 1.1f) onX(1.1f);
    if (p.x < -1.1f) onX(-1.1f);
    if (p.y > 1.1f) onY(1.1f);
    if (p.y < -1.1f) onY(-1.1f);
}

}  // namespace

void MilkDropEngine::drawWaveLine(const Vertex* points, int n, bool additive, bool dots, bool thick,
                                  bool twoLine, float halfWidth, float feather) {
    Renderer& r = *renderer();
    const float w = static_cast<float>(renderWidth);
    const float h = static_cast<float>(renderHeight);
    waveDrawn.resize(static_cast<std::size_t>(n > 1 ? 2 * n - 1 : n));
    const int count = smoothWaveLine(points, n, waveDrawn.data());
    for (int i = 0; i < count; ++i) {
        Vertex& v = waveDrawn[static_cast<std::size_t>(i)];
        v.x = (v.x + 1.0f) * 0.5f;
        v.y = (1.0f - v.y) * 0.5f;
    }
    if (!twoLine) {
        r.bindShader(r.getSolidColorShader());
        r.setBlendMode(additive ? BlendMode::Additive : BlendMode::Alpha);
    }
    if (count == 0) return;
    if (twoLine) {
        drawThickWave(&r, waveDrawn.data(), count, halfWidth, w, h, feather);
        return;
    }
    if (dots) {
        float size = renderWidth >= 512 ? 2.0f : 1.0f;
        float offset = renderWidth >= 512 ? 1.0f : 0.5f;
        envNumber("MILKDROP_BUILTIN_WAVE_POINT_SIZE_PIXELS", size);
        envNumber("MILKDROP_BUILTIN_WAVE_POINT_CENTER_OFFSET_PIXELS", offset);
        appendPointQuads(waveDrawn.data(), count, (size * 0.5f) / w, (size * 0.5f) / h, offset / w,
                         offset / h);
        r.drawMesh(waveQuads.data(), static_cast<uint32_t>(waveQuads.size()),
                   waveQuadIndices.data(), static_cast<uint32_t>(waveQuadIndices.size()));
    } else if (thick && renderWidth >= 512) {
        drawLineStripPasses(waveDrawn.data(), count, 1.0f / w, 1.0f / h);
    } else {
        for (int i = 0; i < count; ++i) {
            waveDrawn[static_cast<std::size_t>(i)].x += 1.0f / w;
            waveDrawn[static_cast<std::size_t>(i)].y += 1.0f / h;
        }
        drawThickWave(&r, waveDrawn.data(), count, 0.5f, w, h, 0.0f);
    }
}

void MilkDropEngine::appendPointQuads(const Vertex* points, int count, float hx, float hy, float ox,
                                      float oy) {
    waveQuads.resize(static_cast<std::size_t>(count) * 4);
    waveQuadIndices.resize(static_cast<std::size_t>(count) * 6);
    for (int i = 0; i < count; ++i) {
        const Vertex& p = points[i];
        const float x = p.x + ox;
        const float y = p.y + oy;
        const float corners[4][2] = {
            {x - hx, y - hy}, {x + hx, y - hy}, {x + hx, y + hy}, {x - hx, y + hy}};
        for (int c = 0; c < 4; ++c) {
            Vertex v = p;
            v.x = corners[c][0];
            v.y = corners[c][1];
            v.u = v.v = 0.0f;
            waveQuads[static_cast<std::size_t>(i * 4 + c)] = v;
        }
        // Many points in one draw: 16-bit indices wrap past 16,383 quads, which no wave has.
        const uint16_t k = static_cast<uint16_t>(i * 4);
        const uint16_t order[6] = {0, 1, 2, 0, 2, 3};
        for (int j = 0; j < 6; ++j) {
            waveQuadIndices[static_cast<std::size_t>(i * 6 + j)] =
                static_cast<uint16_t>(k + order[j]);
        }
    }
}

void MilkDropEngine::drawLineStripPasses(const Vertex* points, int count, float dx, float dy) {
    Renderer& r = *renderer();
    const float offsets[4][2] = {{0.0f, 0.0f}, {dx, 0.0f}, {dx, dy}, {0.0f, dy}};
    waveQuads.assign(points, points + count);
    for (const auto& o : offsets) {
        for (int i = 0; i < count; ++i) {
            waveQuads[static_cast<std::size_t>(i)].x = points[i].x + o[0];
            waveQuads[static_cast<std::size_t>(i)].y = points[i].y + o[1];
        }
        r.drawLineStrip(waveQuads.data(), static_cast<uint32_t>(count));
    }
}

void MilkDropEngine::renderWaveforms() {
    const PresetParams& p = current.preset.params;
    const FrameVars& f = current.frameVars;
    float cr = std::clamp(pick(f.wave_r, p.wave_r), 0.0f, 1.0f);
    float cg = std::clamp(pick(f.wave_g, p.wave_g), 0.0f, 1.0f);
    float cb = std::clamp(pick(f.wave_b, p.wave_b), 0.0f, 1.0f);
    if (p.bmaximizewavecolor != 0) {
        const float top = std::max(cr, std::max(cg, cb));
        if (top > 0.01f) {
            cr /= top;
            cg /= top;
            cb /= top;
        }
    }
    const float a = pick(f.wave_a, p.fwavealpha);
    const float m = std::clamp(pick(f.wave_mystery, p.fwaveparam), -1.0f, 1.0f);
    const int32_t resolvedMode = resolvedWaveMode(p.nwavemode, f.wave_mode);
    const int32_t mode = resolvedMode % 8;
    const float waveX = pick(f.wave_x, p.wave_x);
    const float waveY = pick(f.wave_y, p.wave_y);
    const float scale = p.fwavescale;
    const float s = p.fwavesmoothing;

    std::array<float, kWaveformSamples>& L = waveSmoothed[0];
    std::array<float, kWaveformSamples>& R = waveSmoothed[1];
    for (int c = 0; c < 2; ++c) {
        const auto& in = feed_.frame().waveform[static_cast<std::size_t>(c)];
        auto& out = waveSmoothed[static_cast<std::size_t>(c)];
        out[0] = in[0] * scale;
        for (std::size_t i = 1; i < static_cast<std::size_t>(kWaveformSamples); ++i) {
            out[i] = in[i] * scale * (1.0f - s) + out[i - 1] * s;
        }
    }
    if (milkdropTraceEnabled()) {
        char extra[768];
        std::snprintf(extra, sizeof extra,
                      "wave_mode=%d wave_scale=%.9g wave_smoothing=%.9g wave_a=%.9g wave_r=%.9g "
                      "wave_g=%.9g wave_b=%.9g wave_x=%.9g wave_y=%.9g wave_mystery=%.9g "
                      "additive=%d brighten=%d bass=%.9g mid=%.9g treb=%.9g",
                      static_cast<int>(resolvedMode), double(scale), double(s), double(a),
                      double(cr), double(cg), double(cb), double(waveX), double(waveY), double(m),
                      p.badditivewaves != 0 ? 1 : 0, p.bmaximizewavecolor != 0 ? 1 : 0,
                      double(feed_.frame().bass), double(feed_.frame().mid),
                      double(feed_.frame().treb));
        traceWaveStats("portable", "wave", clock_.frameCount(), inputs.engineTime, clock_.fps(),
                       L.data(), R.data(), kWaveformSamples, extra);
    }
    if (mode < 0) return;  // no geometry for a negative mode

    const float cx = 2.0f * waveX - 1.0f;
    const float cy = 2.0f * waveY - 1.0f;
    const float w = static_cast<float>(renderWidth);
    const float h = static_cast<float>(renderHeight);
    const float ax = renderWidth < renderHeight ? w / h : 1.0f;
    const float ay = renderHeight < renderWidth ? h / w : 1.0f;
    float modFactor = 1.0f;
    if (p.bmodwavealphabyvolume > 0.001f) {
        modFactor = (feed_.frame().vol - p.fmodwavealphastart) /
                    (p.fmodwavealphaend - p.fmodwavealphastart);
        if (std::isnan(modFactor)) modFactor = 0.0f;
    }
    float k2 = 0.13f, k3 = 0.429f;
    if (renderWidth < 257) {
        k2 = 0.07f;
        k3 = 0.0975f;
    } else if (renderWidth <= 512) {
        k2 = 0.09f;
        k3 = 0.195f;
    } else if (renderWidth <= 1024) {
        k2 = 0.11f;
        k3 = 0.286f;
    }
    const double time = inputs.engineTime;
    wavePoints.resize(kMaxBuiltinWavePoints + 1);
    Vertex* pts = wavePoints.data();
    int n = 0;
    float alpha = a * modFactor;
    auto put = [&](int i, float x, float y) { pts[i] = Vertex{x, y, 0, 0, cr, cg, cb, 0}; };
    const int lineN = renderWidth < 720 ? static_cast<int>(renderWidth / 3) : 240;
    switch (mode) {
        case 0: {
            n = 240;
            const double spin = static_cast<double>(0.2f) * time;
            for (int i = 0; i < n; ++i) {
                float rad = 0.5f + 0.4f * R[static_cast<std::size_t>(120 + i)] + m;
                if (i < 24) {
                    const float mix =
                        0.5f - 0.5f * std::cos(static_cast<float>(i) / 24.0f * 3.1416f);
                    rad = rad * mix +
                          (0.5f + 0.4f * R[static_cast<std::size_t>(360 + i)] + m) * (1.0f - mix);
                }
                const float ang = static_cast<float>(
                    static_cast<double>(static_cast<float>(i) * 0.0041841003f * 6.28f) + spin);
                put(i, cx + rad * std::cos(ang) * ay, cy + rad * std::sin(ang) * ax);
            }
            pts[n] = pts[0];
            n += 1;
            break;
        }
        case 1: {
            n = 240;
            alpha = 1.25f * a * modFactor;
            const double spin = static_cast<double>(2.3f) * time;
            for (int i = 0; i < n; ++i) {
                const float rad = 0.53f + 0.43f * R[static_cast<std::size_t>(i)] + m;
                const float ang = static_cast<float>(
                    static_cast<double>(1.57f * L[static_cast<std::size_t>(i + 32)]) + spin);
                put(i, cx + rad * std::cos(ang) * ay, cy + rad * std::sin(ang) * ax);
            }
            break;
        }
        case 2:
        case 3: {
            n = 480;
            alpha = mode == 2 ? k2 * a * modFactor
                              : k3 * feed_.frame().treb * feed_.frame().treb * modFactor;
            for (int i = 0; i < n; ++i) {
                put(i, cx + R[static_cast<std::size_t>(i)] * ay,
                    cy + L[static_cast<std::size_t>(i + 32)] * ax);
            }
            break;
        }
        case 4: {
            n = renderWidth < 1440 ? static_cast<int>(renderWidth / 3) : 480;
            const int off = (480 - n) / 2;
            const float w1 = 0.45f + 0.5f * (0.5f * m + 0.5f);
            const float inv = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
            for (int i = 0; i < n; ++i) {
                const float rx = -1.0f + 2.0f * (static_cast<float>(i) * inv) + cx +
                                 0.44f * R[static_cast<std::size_t>(off + i + 25)];
                const float ry = cy + 0.47f * L[static_cast<std::size_t>(off + i)];
                if (i < 2) {
                    put(i, rx, ry);
                } else {
                    put(i, (1.0f - w1) * rx + w1 * (2.0f * pts[i - 1].x - pts[i - 2].x),
                        (1.0f - w1) * ry + w1 * (2.0f * pts[i - 1].y - pts[i - 2].y));
                }
            }
            break;
        }
        case 5: {
            n = 480;
            alpha = k2 * a * modFactor;
            const float ang = static_cast<float>(static_cast<double>(0.3f) * time);
            const float sn = std::sin(ang), cs = std::cos(ang);
            for (int i = 0; i < n; ++i) {
                const float ri = R[static_cast<std::size_t>(i)];
                const float li = L[static_cast<std::size_t>(i)];
                const float l32 = L[static_cast<std::size_t>(i + 32)];
                const float r32 = R[static_cast<std::size_t>(i + 32)];
                const float x0 = ri * l32 + li * r32;
                const float y0 = ri * ri - l32 * l32;
                put(i, cx + (x0 * cs - y0 * sn) * ay, cy + (x0 * sn + y0 * cs) * ax);
            }
            break;
        }
        default: {  // 6 and 7: along a line across the target
            n = lineN;
            const float ang = 1.57f * m;
            const float pcx = cx * std::cos(ang + 1.57f), pcy = cx * std::sin(ang + 1.57f);
            P2 p0{pcx - 3.0f * std::cos(ang), pcy - 3.0f * std::sin(ang)};
            P2 p1{pcx + 3.0f * std::cos(ang), pcy + 3.0f * std::sin(ang)};
            clipAgainst(p0, p1);
            clipAgainst(p1, p0);
            const float fn = static_cast<float>(n > 0 ? n : 1);
            const P2 d{(p1.x - p0.x) / fn, (p1.y - p0.y) / fn};
            const float ang2 = std::atan2(d.y, d.x);
            const P2 perp{std::cos(ang2 + 1.57f), std::sin(ang2 + 1.57f)};
            const int off = (480 - n) / 2;
            const float sep = mode == 7 ? (0.5f * cy + 0.5f) * (0.5f * cy + 0.5f) : 0.0f;
            for (int i = 0; i < n; ++i) {
                const float along = static_cast<float>(i);
                const float o = 0.25f * L[static_cast<std::size_t>(off + i)] + sep;
                put(i, p0.x + along * d.x + o * perp.x, p0.y + along * d.y + o * perp.y);
            }
            if (mode == 7) {
                // The second line follows the first in the same array.
                wavePoints.resize(static_cast<std::size_t>(kMaxBuiltinWavePoints + 1 + n));
                pts = wavePoints.data();
                Vertex* second = pts + kMaxBuiltinWavePoints + 1;
                for (int i = 0; i < n; ++i) {
                    const float along = static_cast<float>(i);
                    const float o = 0.25f * R[static_cast<std::size_t>(off + i)] - sep;
                    second[i] = Vertex{p0.x + along * d.x + o * perp.x,
                                       p0.y + along * d.y + o * perp.y,
                                       0,
                                       0,
                                       cr,
                                       cg,
                                       cb,
                                       0};
                }
            }
            break;
        }
    }
    alpha = std::clamp(alpha, 0.0f, 1.0f);
    if (std::isnan(alpha)) alpha = 0.0f;
    for (int i = 0; i < n; ++i) pts[i].a = alpha;
    const bool additive = p.badditivewaves != 0;
    const bool dots = p.bwavedots != 0;
    const bool thick = p.bwavethick != 0;
    Renderer& r = *renderer();
    if (mode == 7) {
        Vertex* second = pts + kMaxBuiltinWavePoints + 1;
        for (int i = 0; i < n; ++i) second[i].a = alpha;
        const bool wide = renderWidth >= 512 && (thick || dots);
        const float half =
            wide ? std::max(1.0f, std::round(static_cast<float>(renderWidth) / 2048.0f)) : 0.5f;
        const float feather = wide ? 0.75f : 0.5f;
        r.bindShader(r.getSolidColorShader());
        r.setBlendMode(additive ? BlendMode::Additive : BlendMode::Alpha);
        drawWaveLine(pts, n, additive, false, false, true, half, feather);
        drawWaveLine(second, n, additive, false, false, true, half, feather);
        r.setBlendMode(BlendMode::None);
        return;
    }
    if (alpha < 0.004f || n == 0) return;
    drawWaveLine(pts, n, additive, dots, thick, false, 0.5f, 0.0f);
    r.setBlendMode(BlendMode::None);
}

}  // namespace visualizer
