/*
 * Draws a preset's motion vectors: a grid of short lines showing where the warp mesh takes the
 * picture from. The grid's size, shift, length and colour are worked out first, and a grid that
 * would show nothing ends the work before the renderer is touched. Otherwise each grid point is
 * looked up in the mesh and becomes a pair of vertices in a buffer kept between frames. Tracing
 * and drawing then read that buffer up to the count the build returned, so they must follow it.
 */
#include "visualizer/engine/motion_vectors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/preset_numbers.h"
#include "visualizer/engine/wave_primitives.h"

namespace visualizer {

namespace {

// The atof value of a set, non-empty variable, else the fallback.
float motionEnvFloat(const char* name, float fallback) {
    // Set text that is not a number gives 0, not the fallback.
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<float>(std::atof(value)) : fallback;
}

// A variable the equations can change wins over the preset's stored parameter; a null slot selects
// the parameter.
float liveOr(const double* slot, float fallback) {
    return slot != nullptr ? static_cast<float>(*slot) : fallback;
}

constexpr std::size_t kTracedMotionVectors = 12;

// The one frame whose motion vectors the trace records (MILKDROP_TRACE_MOTION_FRAME).
bool motionTraceFrame(uint32_t frame) {
    if (!milkdropTraceEnabled()) return false;
    const char* wanted = std::getenv("MILKDROP_TRACE_MOTION_FRAME");
    return wanted != nullptr && *wanted != '\0' && std::atoi(wanted) == static_cast<int>(frame);
}

}  // namespace

// On false the grid may be partly filled and must not be used.
bool MotionVectors::gridOf(const PresetState& state, Grid& g) {
    const FrameVars& v = state.frameVars;
    const PresetParams& p = state.preset.params;
    const float mvX = liveOr(v.mv_x, p.nmotionvectorsx);
    const float mvY = liveOr(v.mv_y, p.nmotionvectorsy);
    g.dx = liveOr(v.mv_dx, p.mv_dx);
    g.dy = liveOr(v.mv_dy, p.mv_dy);
    g.length = liveOr(v.mv_l, p.mv_l) * motionEnvFloat("MILKDROP_MOTION_VECTOR_LENGTH_SCALE", 1.0f);
    float* colour = g.colour;
    colour[0] = liveOr(v.mv_r, p.mv_r);
    colour[1] = liveOr(v.mv_g, p.mv_g);
    colour[2] = liveOr(v.mv_b, p.mv_b);
    colour[3] = liveOr(v.mv_a, p.mv_a);
    const int32_t nX = clampedInt(mvX, -1, 1 << 20);
    const int32_t nY = clampedInt(mvY, -1, 1 << 20);
    // The negated comparison also turns away a NaN alpha. The limit lies just above one step of
    // 255: 0.004 * 255 is 1.02.
    if (nX <= 0 || nY <= 0 || !(colour[3] >= 0.004f)) return false;
    g.columns = std::min(nX, 64);
    g.rows = std::min(nY, 48);
    // The fraction of the requested count survives only below the cap, where it tightens the
    // spacing. A request for 100 columns gives 64 columns and a fraction of 0.
    g.fx = nX <= 64 ? std::max(0.0f, mvX - static_cast<float>(nX)) : 0.0f;
    g.fy = nY <= 48 ? std::max(0.0f, mvY - static_cast<float>(nY)) : 0.0f;
    for (int k = 0; k < 4; ++k) {
        // Colours wrap at eight bits instead of saturating: 1.0 gives 255 and stays 1.0, but 2.0
        // gives 510, whose low byte is 254, so about 0.996.
        colour[k] =
            static_cast<float>(clampedInt(colour[k] * 255.0f, INT32_MIN, INT32_MAX) & 0xFF) /
            255.0f;
    }
    return true;
}

// Alpha blending is switched on before the number of vectors is known, and draw() switches it off
// again even when there are none.
void MotionVectors::render(Renderer& r, const Frame& frame) {
    Grid grid;
    if (!gridOf(*frame.state, grid)) return;
    r.bindShader(r.getSolidColorShader());
    r.setBlendMode(BlendMode::Alpha);
    const std::size_t emitted = build(grid, frame);
    if (motionTraceFrame(frame.frameCount)) trace(grid, frame, emitted);
    draw(r, frame, emitted);
}

std::size_t MotionVectors::build(const Grid& g, const Frame& frame) {
    const uint32_t renderWidth = frame.width, renderHeight = frame.height;
    const PresetState& current = *frame.state;
    const int32_t columns = g.columns, rows = g.rows;
    const float mvDx = g.dx, mvDy = g.dy, mvL = g.length;
    const float* colour = g.colour;
    const float W = static_cast<float>(renderWidth);
    const float H = static_cast<float>(renderHeight);
    // One pixel's width in picture coordinates, the shortest line drawn: 0.001 at a width of 1000.
    const float minLen = renderWidth == 0 ? 0.001f : 1.0f / W;
    const bool flip = milkdropEnvEnabled("MILKDROP_MOTION_VECTOR_FLIP_Y");
    const float ox =
        renderWidth == 0
            ? 0.0f
            : (0.5f + motionEnvFloat("MILKDROP_MOTION_VECTOR_OFFSET_X_PIXELS", 0.0f)) / W;
    const float oy =
        renderHeight == 0
            ? 0.0f
            : (0.5f + motionEnvFloat("MILKDROP_MOTION_VECTOR_OFFSET_Y_PIXELS", 0.0f)) / H;
    // Room for two vertices per grid point, at most 2 * 64 * 48 = 6144. Skipped points leave the
    // tail unused, so the returned count, not the vector's size, says what is valid.
    vertices_.resize(static_cast<std::size_t>(2 * columns * rows));
    // With 48 rows and no fraction this is 47.25: row 0 lies at 0.25 / 47.25, about 0.005, and row
    // 47 at exactly 1, which the range test below drops unless a shift moves it inside. A fraction
    // of 0.5 makes it 47.75 and puts that row at about 0.99.
    const float yDen = static_cast<float>(rows) + g.fy + 0.25f - 1.0f;
    const float xDen = static_cast<float>(columns) + g.fx + 0.25f - 1.0f;
    // The previous mesh serves only while its vertex count matches; after a mesh change or a reset
    // the current one stands in.
    const std::vector<MeshVertex>& source =
        frame.previousMesh->size() == current.meshVertices.size() ? *frame.previousMesh
                                                                  : current.meshVertices;
    const int32_t meshW = static_cast<int32_t>(current.meshColumns);
    const int32_t meshH = static_cast<int32_t>(current.meshRows);
    std::size_t emitted = 0;
    // Interpolation needs a whole cell, and the clamps below need an upper bound that is not
    // negative.
    if (meshW < 2 || meshH < 2 || source.size() < static_cast<std::size_t>(meshW * meshH)) {
        return emitted;
    }
    auto at = [&](int32_t row, int32_t column) -> const MeshVertex& {
        return source[static_cast<std::size_t>(row * meshW + column)];
    };
    for (int32_t y = 0; y < rows; ++y) {
        const float py = (static_cast<float>(y) + 0.25f) / yDen - mvDy;
        if (!(py > 0.0001f && py < 0.9999f)) continue;
        const float ys = (flip ? 1.0f - py : py) + oy;
        for (int32_t x = 0; x < columns; ++x) {
            const float px = (static_cast<float>(x) + 0.25f) / xDen + mvDx;
            if (!(px > 0.0001f && px < 0.9999f)) continue;
            const float gx = static_cast<float>(meshW - 1) * px;
            // The last cell starts at meshW - 2, so the neighbour at ix + 1 stays inside the row.
            // With 33 columns and px = 0.51, gx is 16.32: cell 16, weight 0.32.
            const int32_t ix = std::clamp(static_cast<int32_t>(gx), 0, meshW - 2);
            const float tx = gx - static_cast<float>(ix);
            const float gy = static_cast<float>(meshH - 1) * py;
            const int32_t iy = std::clamp(static_cast<int32_t>(gy), 0, meshH - 2);
            const float ty = gy - static_cast<float>(iy);
            const MeshVertex& a = at(iy, ix);
            const MeshVertex& b = at(iy, ix + 1);
            const MeshVertex& c = at(iy + 1, ix);
            const MeshVertex& d = at(iy + 1, ix + 1);
            const float uI =
                (a.u * (1 - tx) + b.u * tx) * (1 - ty) + (c.u * (1 - tx) + d.u * tx) * ty;
            const float vI =
                (a.v * (1 - tx) + b.v * tx) * (1 - ty) + (c.v * (1 - tx) + d.v * tx) * ty;
            // The line runs from the grid point towards its interpolated texture coordinate. With
            // a length of 2, a point at 0.5 that reads from 0.6 gets 0.2. The v coordinate counts
            // the other way from py, hence the 1 - vI.
            float ex = mvL * (uI - px);
            float ey = mvL * ((1.0f - vI) - py);
            const float len = std::sqrt(ex * ex + ey * ey);
            // Short lines are stretched to the minimum in their own direction. Below 1e-8 there is
            // no usable direction to divide out, so a fixed diagonal is used.
            if (len <= minLen) {
                if (len > 1e-8f) {
                    ex = ex / len * minLen;
                    ey = ey / len * minLen;
                } else {
                    ex = ey = minLen;
                }
            }
            // The buffer is not resized inside the loop, so both references stay valid while the
            // pair is written.
            Vertex& start = vertices_[emitted++];
            Vertex& end = vertices_[emitted++];
            start = Vertex{px + ox, ys, 0, 0, colour[0], colour[1], colour[2], colour[3]};
            end = Vertex{px + ex + ox,
                         (flip ? 1.0f - (py + ey) : py + ey) + oy,
                         0,
                         0,
                         colour[0],
                         colour[1],
                         colour[2],
                         colour[3]};
        }
    }
    return emitted;
}

void MotionVectors::trace(const Grid& g, const Frame& frame, std::size_t emitted) const {
    milkdropTracePrintf(
        "portable\tmotion_vectors\t%u\t%.9g\t%.9g\tnX=%d nY=%d mv_dx=%.9g mv_dy=%.9g "
        "mv_l=%.9g mv_r=%.9g mv_g=%.9g mv_b=%.9g mv_a=%.9g emitted=%zu",
        frame.frameCount, frame.time, double(frame.fps), g.columns, g.rows, double(g.dx),
        double(g.dy), double(g.length), double(g.colour[0]), double(g.colour[1]),
        double(g.colour[2]), double(g.colour[3]), emitted / 2);
    // The first vectors as drawn: where each starts and where it ends.
    for (std::size_t i = 0; i + 1 < emitted && i < 2 * kTracedMotionVectors; i += 2) {
        const Vertex& a = vertices_[i];
        const Vertex& b = vertices_[i + 1];
        milkdropTracePrintf(" s%d=%.9g,%.9g,%.9g,%.9g", static_cast<int>(i / 2), double(a.x),
                            double(a.y), double(b.x), double(b.y));
    }
    // The pieces above carry no line break, so this one closes the record.
    milkdropTracePrintf("\n");
}

void MotionVectors::draw(Renderer& r, const Frame& frame, std::size_t emitted) {
    if (emitted > 0) {
        if (milkdropEnvEnabled("MILKDROP_MOTION_VECTOR_SOFTWARE_LINES")) {
            const float feather =
                std::max(0.0f, motionEnvFloat("MILKDROP_MOTION_VECTOR_SOFTWARE_FEATHER_PX", 0.5f));
            // Each pair is passed as its own two-point wave, which keeps separate vectors from
            // being joined.
            for (std::size_t i = 0; i + 1 < emitted; i += 2) {
                drawThickWave(r, &vertices_[i], 2, 0.0f, frame.width, frame.height, feather);
            }
        } else {
            r.drawLines(vertices_.data(), static_cast<uint32_t>(emitted));
        }
    }
    r.setBlendMode(BlendMode::None);
}

}  // namespace visualizer
