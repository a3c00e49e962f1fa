/*
 * Fills a state's mesh and then draws it. computeUVs or runPerVertex writes each vertex's texture
 * coordinate, and darkenCenter writes its colour; render and draw only read the mesh, so those
 * steps must come first for the frame to show their results. The half-texel value that
 * halfTexelScale yields enters through the coordinates, whereas the shift of the vertex positions
 * is worked out separately in draw. The parameters come from the frame code's variables where
 * these exist, otherwise from the preset.
 */
#include "visualizer/engine/warp_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/frame_uniforms.h"
#include "visualizer/engine/milkdrop_uniforms.h"
#include "visualizer/engine/warp_rules.h"

namespace visualizer {

namespace {

static_assert(sizeof(MeshVertex) == sizeof(Vertex));

// The atof value of a set, non-empty variable, else the fallback.
float warpEnvFloat(const char* name, float fallback) {
    // The environment is read again at each call. Text that atof cannot parse counts as 0, not as
    // the fallback.
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<float>(std::atof(value)) : fallback;
}

// A null slot means the frame code has no such variable, so the preset's own constant stands in.
float liveWarpValue(const double* slot, float fallback) {
    return slot != nullptr ? static_cast<float>(*slot) : fallback;
}

// Gives the values every vertex starts from. Doubles are narrowed to float here, before any warp
// arithmetic.
WarpParams frameWarpParams(const PresetState& state) {
    const FrameVars& v = state.frameVars;
    const PresetParams& p = state.preset.params;
    WarpParams w;
    w.zoom = liveWarpValue(v.zoom, p.zoom);
    w.zoomexp = liveWarpValue(v.zoomexp, p.fzoomexponent);
    w.rot = liveWarpValue(v.rot, p.rot);
    w.warp = liveWarpValue(v.warp, p.warp);
    w.cx = liveWarpValue(v.cx, p.cx);
    w.cy = liveWarpValue(v.cy, p.cy);
    w.dx = liveWarpValue(v.dx, p.dx);
    w.dy = liveWarpValue(v.dy, p.dy);
    w.sx = liveWarpValue(v.sx, p.sx);
    w.sy = liveWarpValue(v.sy, p.sy);
    return w;
}

// Takes the size the state was built for, not that of the current pass, so aspect and half texel
// match the state's own mesh.
WarpFrame warpFrameOf(const PresetState& state, float halfTexel) {
    return makeWarpFrame(state.builtWidth, state.builtHeight, state.warpTime,
                         state.preset.params.fwarpscale, halfTexel);
}

void dumpMesh(const PresetState& state, uint32_t frameCount) {
    dumpWarpMeshIfRequested(std::getenv("MD_DUMP_WARP_MESH"), state.meshVertices,
                            static_cast<int>(state.meshColumns), static_cast<int>(state.meshRows),
                            frameCount);
}

// The per-pixel code's inputs that stay the same over the mesh.
void writeVertexInputs(PresetState& state, const FrameInputs& in, const WarpFrame& frame) {
    // These are written once per mesh, before the vertex loop, which does not set them again
    // between vertices.
    const FrameVars& f = state.frameVars;
    VertexVars& v = state.vertexVars;
    for (std::size_t i = 0; i < 32; ++i) *v.q[i] = f.q[i] != nullptr ? *f.q[i] : 0.0;
    double time = 0.0;
    // A negative startTime leaves the time at 0. Otherwise both times become float before the
    // subtraction, and a start later than the engine time is held at 0.
    if (state.startTime >= 0.0) {
        time =
            std::max(0.0f, static_cast<float>(in.engineTime) - static_cast<float>(state.startTime));
    }
    *v.time = time;
    *v.fps = in.fps;
    *v.frame = static_cast<double>(in.frameCount);
    *v.progress = f.progress != nullptr ? *f.progress : 0.0;
    // The order has to match that of in.bands: the three plain bands first, then the three _att
    // ones.
    double* bands[] = {v.bass, v.mid, v.treb, v.bass_att, v.mid_att, v.treb_att};
    for (std::size_t i = 0; i < 6; ++i) *bands[i] = in.bands[i];
    *v.aspectx = 1.0f / frame.aspectX;
    *v.aspecty = 1.0f / frame.aspectY;
    *v.pixelsx = frame.width;
    *v.pixelsy = frame.height;
    *v.meshx = static_cast<double>(state.meshColumns) - 1.0;
    *v.meshy = static_cast<double>(state.meshRows) - 1.0;
}

// Makes the target of a warp: cleared to black, or kept when MILKDROP_WARP_PRESERVE_TARGET
// asks for it.
void openWarpTarget(Renderer& r, bool preserve, uint32_t id) {
    if (preserve) {
        r.setRenderTargetPreserve(id);
    } else {
        r.setRenderTarget(id);
        r.clearRenderTarget(0.0f, 0.0f, 0.0f, 1.0f);
    }
}

}  // namespace

float WarpPass::halfTexelScale(const PresetState& state, Renderer* r, TranslatorMode mode) {
    float h = 1.0f;
    // The built-in shader keeps 1. A translated shader gets 1 only if the renderer exists and
    // prefers MSL, the syntax-tree translator is in use and the text names a point sampler for the
    // main texture; failing one of these, it gets 0.
    if (state.warpShaderId != 0) {
        const bool pointSampled = r != nullptr &&
                                  r->preferredShaderLanguage() == ShaderLanguage::MSL &&
                                  mode == TranslatorMode::SyntaxTree &&
                                  samplesMainWithPoint(state.preset.warpShader.c_str());
        h = pointSampled ? 1.0f : 0.0f;
    }
    return warpEnvFloat("MILKDROP_WARP_HALF_TEXEL_SCALE", h);
}

void WarpPass::computeUVs(PresetState& state, float halfTexel, uint32_t frameCount) {
    const WarpFrame frame = warpFrameOf(state, halfTexel);
    const WarpParams params = frameWarpParams(state);
    for (MeshVertex& vertex : state.meshVertices) {
        warpedUV(frame, params, vertex.x, vertex.y, vertex.u, vertex.v);
    }
    dumpMesh(state, frameCount);
}

void WarpPass::runPerVertex(PresetState& state, const FrameInputs& in, float halfTexel,
                            uint32_t frameCount, BlockRunner run) {
    // The context is needed even when aotPixel is set. Without a context, or with neither aotPixel
    // nor a compiled program, the frame's parameters alone decide the coordinates.
    if (!state.vertexContext ||
        (!state.aotPixel && state.vertexContext->program(state.vertexCode) == nullptr)) {
        computeUVs(state, halfTexel, frameCount);
        return;
    }
    VertexVars& v = state.vertexVars;
    const WarpFrame frame = warpFrameOf(state, halfTexel);
    writeVertexInputs(state, in, frame);
    const WarpParams params = frameWarpParams(state);
    // writable and start are parallel arrays: entry k of both must name the same parameter, and
    // the loop's bound of 10 must follow when one is added.
    double* writable[] = {v.zoom, v.zoomexp, v.rot, v.warp, v.cx, v.cy, v.dx, v.dy, v.sx, v.sy};
    const float start[] = {params.zoom, params.zoomexp, params.rot, params.warp, params.cx,
                           params.cy,   params.dx,      params.dy,  params.sx,   params.sy};
    for (MeshVertex& vertex : state.meshVertices) {
        const VertexPolar polar = vertexPolar(frame, vertex.x, vertex.y);
        *v.x = polar.x;
        *v.y = polar.y;
        *v.rad = polar.rad;
        *v.ang = polar.ang;
        // The code may overwrite its parameters, so every vertex begins again from the frame's
        // values. Without this, code such as zoom = zoom * 2 would compound over the mesh: 2, 4, 8
        // and so on from a zoom of 1.
        for (std::size_t k = 0; k < 10; ++k) *writable[k] = start[k];
        run.run(state.aotPixel.get(), state.vertexContext.get(), state.vertexCode);
        WarpParams mine;
        mine.zoom = static_cast<float>(*v.zoom);
        mine.zoomexp = static_cast<float>(*v.zoomexp);
        mine.rot = static_cast<float>(*v.rot);
        mine.warp = static_cast<float>(*v.warp);
        mine.cx = static_cast<float>(*v.cx);
        mine.cy = static_cast<float>(*v.cy);
        mine.dx = static_cast<float>(*v.dx);
        mine.dy = static_cast<float>(*v.dy);
        mine.sx = static_cast<float>(*v.sx);
        mine.sy = static_cast<float>(*v.sy);
        // Uses the raw mesh position, not the aspect-adjusted x and y the code was given, because
        // warpedUV applies the aspect itself.
        warpedUV(frame, mine, vertex.x, vertex.y, vertex.u, vertex.v);
    }
    dumpMesh(state, frameCount);
}

void WarpPass::darkenCenter(PresetState& state) {
    if (state.preset.params.bdarkencenter == 0) return;
    for (MeshVertex& vertex : state.meshVertices) {
        const float dx = vertex.x - 0.5f;
        const float dy = vertex.y - 0.5f;
        // Twice the distance from the centre, so the middle of a side has d = 1. A vertex 0.15
        // away has d = 0.3 and shade 0.5; from 0.3 outwards the shade is 1. Alpha is left alone.
        const float d = 2.0f * std::sqrt(dx * dx + dy * dy);
        const float shade = d < 0.6f ? d / 0.6f : 1.0f;
        vertex.r = vertex.g = vertex.b = shade;
    }
}

void WarpPass::render(const PassContext& pass, const Source* outgoing, const Source& current) {
    Renderer& r = pass.renderer;
    const bool preserve = milkdropEnvEnabled("MILKDROP_WARP_PRESERVE_TARGET");
    // The outgoing preset goes first, so that the current preset's target is the one still bound
    // on return.
    if (outgoing != nullptr) {
        openWarpTarget(r, preserve, outgoing->target);
        // draw sets neither target nor blend mode, so both must be in place before each call.
        r.setBlendMode(BlendMode::None);
        draw(pass, *outgoing->state, outgoing->feedback, outgoing->blur, outgoing->blurScale,
             outgoing->blurBias);
        r.setRenderTarget(0);
    }
    openWarpTarget(r, preserve, current.target);
    r.setBlendMode(BlendMode::None);
    draw(pass, *current.state, current.feedback, current.blur, current.blurScale, current.blurBias);
}

void WarpPass::draw(const PassContext& pass, const PresetState& state, uint32_t source,
                    const uint32_t* blur, const float* blurScale, const float* blurBias) {
    Renderer& r = pass.renderer;
    // Zeroed first, so any byte that fill does not write reaches the shader as 0.
    alignas(16) unsigned char block[sizeof(MilkDropUniforms)] = {};
    pass.uniforms.fill(block, state, blurScale, blurBias);
    // A shader id of 0 means the state has no warp shader of its own, and the renderer's built-in
    // one is used.
    const uint32_t shader = state.warpShaderId != 0 ? state.warpShaderId : r.getWarpShader();
    r.bindShader(shader);
    r.setUniformBlock(0, "u", block, sizeof block);
    bindPresetTextures(pass, source, blur);
    bindExternalTextures(pass, state.warpTextures);
    // Positions run from 0 to 1 across the target, so a pixel is 1 / W wide. The built-in shader's
    // mesh moves by half a pixel, 0.0005 at a width of 1000, and a state's own shader gets no
    // shift. The environment offsets add whole or partial pixels to either.
    const float half = state.warpShaderId != 0 ? 0.0f : 0.5f;
    const float W = static_cast<float>(pass.width);
    const float H = static_cast<float>(pass.height);
    const float ox =
        pass.width == 0 ? 0.0f
                        : (half + warpEnvFloat("MILKDROP_WARP_POSITION_OFFSET_X_PIXELS", 0.0f)) / W;
    const float oy =
        pass.height == 0
            ? 0.0f
            : (half + warpEnvFloat("MILKDROP_WARP_POSITION_OFFSET_Y_PIXELS", 0.0f)) / H;
    // Copied into a buffer kept across frames (the shift, when there is one, applied on the
    // way), so the draw never allocates once the mesh size is stable.
    vertices_.resize(state.meshVertices.size());
    // The shift goes into the copy only; the state's mesh is const here and can be drawn again
    // without the shift adding up.
    for (std::size_t i = 0; i < state.meshVertices.size(); ++i) {
        const MeshVertex& m = state.meshVertices[i];
        vertices_[i] = Vertex{m.x + ox, m.y + oy, m.u, m.v, m.r, m.g, m.b, m.a};
    }
    // Must stay ahead of the draw, as endTimedDraws follows it only when watch returned true.
    const bool watched = pass.watch(state, state.warpShaderId);
    const auto indexCount = static_cast<uint32_t>(state.meshIndices.size());
    // drawGrid is told columns and rows, so it is used only if they account for every vertex, as
    // 49 x 37 does for 1813. The product is taken in size_t to keep it from wrapping in 32 bits.
    if (std::size_t{state.meshColumns} * state.meshRows == vertices_.size()) {
        r.drawGrid(vertices_.data(), state.meshColumns, state.meshRows, state.meshIndices.data(),
                   indexCount);
    } else {
        r.drawMesh(vertices_.data(), static_cast<uint32_t>(vertices_.size()),
                   state.meshIndices.data(), indexCount);
    }
    if (watched) r.endTimedDraws();
}

}  // namespace visualizer
