// The per-vertex stage, the motion vectors, the warp pass and the blur passes.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "visualizer/engine/blur_sizes.h"
#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/preset_numbers.h"
#include "visualizer/engine/warp_rules.h"
#include "visualizer/presets/image_loader.h"

namespace visualizer {

namespace {

static_assert(sizeof(MeshVertex) == sizeof(Vertex));

// The atof value of a set, non-empty variable, else the fallback.
float envFloat(const char* name, float fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<float>(std::atof(value)) : fallback;
}

float live(const double* slot, float fallback) {
    return slot != nullptr ? static_cast<float>(*slot) : fallback;
}

WarpParams frameWarpParams(const PresetState& state) {
    const FrameVars& v = state.frameVars;
    const PresetParams& p = state.preset.params;
    WarpParams w;
    w.zoom = live(v.zoom, p.zoom);
    w.zoomexp = live(v.zoomexp, p.fzoomexponent);
    w.rot = live(v.rot, p.rot);
    w.warp = live(v.warp, p.warp);
    w.cx = live(v.cx, p.cx);
    w.cy = live(v.cy, p.cy);
    w.dx = live(v.dx, p.dx);
    w.dy = live(v.dy, p.dy);
    w.sx = live(v.sx, p.sx);
    w.sy = live(v.sy, p.sy);
    return w;
}

// The surface dumps and the blur levels' injection points show or replace every level.
bool blurLevelsWatched() {
    for (const char* name :
         {"MILKDROP_DUMP_SURFACE_DIR", "MILKDROP_INJECT_BLUR0_AFTER_BLUR_FRAME",
          "MILKDROP_INJECT_BLUR1_AFTER_BLUR_FRAME", "MILKDROP_INJECT_BLUR2_AFTER_BLUR_FRAME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

void setTexture(Renderer& r, const char* name, uint32_t texture, int32_t slot,
                TextureAddressMode mode = TextureAddressMode::Default) {
    r.setUniformTexture(0, name, texture, slot, mode);
}

}  // namespace

float MilkDropEngine::halfTexelScale(const PresetState& state) const {
    float h = 1.0f;
    if (state.warpShaderId != 0) {
        const bool pointSampled = renderer() != nullptr &&
                                  renderer()->preferredShaderLanguage() == ShaderLanguage::MSL &&
                                  translatorMode == TranslatorMode::SyntaxTree &&
                                  samplesMainWithPoint(state.preset.warpShader.c_str());
        h = pointSampled ? 1.0f : 0.0f;
    }
    return envFloat("MILKDROP_WARP_HALF_TEXEL_SCALE", h);
}

void MilkDropEngine::computeWarpedUVs(PresetState& state) {
    const WarpFrame frame = makeWarpFrame(state.builtWidth, state.builtHeight, state.warpTime,
                                          state.preset.params.fwarpscale, halfTexelScale(state));
    const WarpParams params = frameWarpParams(state);
    for (MeshVertex& vertex : state.meshVertices) {
        warpedUV(frame, params, vertex.x, vertex.y, vertex.u, vertex.v);
    }
    dumpWarpMeshIfRequested(std::getenv("MD_DUMP_WARP_MESH"), state.meshVertices,
                            static_cast<int>(state.meshColumns), static_cast<int>(state.meshRows),
                            clock_.frameCount());
}

void MilkDropEngine::runPerVertexEquations(PresetState& state) {
    if (!state.vertexContext ||
        (!state.aotPixel && state.vertexContext->program(state.vertexCode) == nullptr)) {
        computeWarpedUVs(state);
        return;
    }
    const FrameVars& f = state.frameVars;
    VertexVars& v = state.vertexVars;
    const WarpFrame frame = makeWarpFrame(state.builtWidth, state.builtHeight, state.warpTime,
                                          state.preset.params.fwarpscale, halfTexelScale(state));
    for (std::size_t i = 0; i < 32; ++i) *v.q[i] = f.q[i] != nullptr ? *f.q[i] : 0.0;
    double time = 0.0;
    if (state.startTime >= 0.0) {
        time = std::max(
            0.0f, static_cast<float>(inputs.engineTime) - static_cast<float>(state.startTime));
    }
    *v.time = time;
    *v.fps = inputs.fps;
    *v.frame = static_cast<double>(inputs.frameCount);
    *v.progress = f.progress != nullptr ? *f.progress : 0.0;
    double* bands[] = {v.bass, v.mid, v.treb, v.bass_att, v.mid_att, v.treb_att};
    for (std::size_t i = 0; i < 6; ++i) *bands[i] = inputs.bands[i];
    *v.aspectx = 1.0f / frame.aspectX;
    *v.aspecty = 1.0f / frame.aspectY;
    *v.pixelsx = frame.width;
    *v.pixelsy = frame.height;
    *v.meshx = static_cast<double>(state.meshColumns) - 1.0;
    *v.meshy = static_cast<double>(state.meshRows) - 1.0;
    const WarpParams params = frameWarpParams(state);
    double* writable[] = {v.zoom, v.zoomexp, v.rot, v.warp, v.cx, v.cy, v.dx, v.dy, v.sx, v.sy};
    const float start[] = {params.zoom, params.zoomexp, params.rot, params.warp, params.cx,
                           params.cy,   params.dx,      params.dy,  params.sx,   params.sy};
    for (MeshVertex& vertex : state.meshVertices) {
        const VertexPolar polar = vertexPolar(frame, vertex.x, vertex.y);
        *v.x = polar.x;
        *v.y = polar.y;
        *v.rad = polar.rad;
        *v.ang = polar.ang;
        for (std::size_t k = 0; k < 10; ++k) *writable[k] = start[k];
        BlockRunner(equationPath)
            .run(state.aotPixel.get(), state.vertexContext.get(), state.vertexCode);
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
        warpedUV(frame, mine, vertex.x, vertex.y, vertex.u, vertex.v);
    }
    dumpWarpMeshIfRequested(std::getenv("MD_DUMP_WARP_MESH"), state.meshVertices,
                            static_cast<int>(state.meshColumns), static_cast<int>(state.meshRows),
                            clock_.frameCount());
}

void MilkDropEngine::applyDarkenedCenter(PresetState& state) {
    if (state.preset.params.bdarkencenter == 0) return;
    for (MeshVertex& vertex : state.meshVertices) {
        const float dx = vertex.x - 0.5f;
        const float dy = vertex.y - 0.5f;
        const float d = 2.0f * std::sqrt(dx * dx + dy * dy);
        const float shade = d < 0.6f ? d / 0.6f : 1.0f;
        vertex.r = vertex.g = vertex.b = shade;
    }
}

// Motion vectors ------------------------------------------------------------------------

void MilkDropEngine::renderMotionVectors() {
    MotionVectors::Frame frame;
    frame.state = &current;
    frame.previousMesh = &prevMeshVertices;
    frame.width = renderWidth;
    frame.height = renderHeight;
    frame.frameCount = clock_.frameCount();
    frame.time = inputs.engineTime;
    frame.fps = clock_.fps();
    motionVectors_.render(*renderer(), frame);
}

// Warp pass -------------------------------------------------------------------------------

void MilkDropEngine::renderWarpPass() {
    Renderer& r = *renderer();
    const bool preserve = milkdropEnvEnabled("MILKDROP_WARP_PRESERVE_TARGET");
    auto target = [&](uint32_t id) {
        if (preserve) {
            r.setRenderTargetPreserve(id);
        } else {
            r.setRenderTarget(id);
            r.clearRenderTarget(0.0f, 0.0f, 0.0f, 1.0f);
        }
    };
    if (!current.loopsTried) tryShaderLoops();
    if (transitionActive && outgoing.frameContext) {
        target(transitionFrameTexture);
        r.setBlendMode(BlendMode::None);
        drawWarp(outgoing, transitionFeedbackTexture, transitionBlurTextures.data(),
                 transitionBlurRescaleScale.data(), transitionBlurRescaleBias.data());
        r.setRenderTarget(0);
    }
    target(targets_.frame());
    r.setBlendMode(BlendMode::None);
    drawWarp(current, targets_.feedback(), targets_.blur().data(), nullptr, nullptr);
}

void MilkDropEngine::bindPresetTextures(uint32_t main, const uint32_t* blur) {
    Renderer& r = *renderer();
    setTexture(r, "texMain", main, 0);
    setTexture(r, "texBlur1", blur[0], 1);
    setTexture(r, "texBlur2", blur[1], 2);
    setTexture(r, "texBlur3", blur[2], 3);
    setTexture(r, "texNoiseLQ", targets_.noise()[RenderTargets::kNoiseLQ], 4);
    setTexture(r, "texNoiseMQ", targets_.noise()[RenderTargets::kNoiseMQ], 5);
    setTexture(r, "texNoiseHQ", targets_.noise()[RenderTargets::kNoiseHQ], 6);
    setTexture(r, "texNoiseVolLQ", targets_.noise()[RenderTargets::kNoiseVolLQ], 7);
    setTexture(r, "texNoiseVolHQ", targets_.noise()[RenderTargets::kNoiseVolHQ], 8);
}

void MilkDropEngine::bindExternalTextures(const std::vector<ExternalTexBinding>& names) {
    Renderer& r = *renderer();
    for (const ExternalTexBinding& binding : names) {
        const uint32_t texture = images_.cached(binding.name);
        if (texture == 0) continue;
        r.setUniformTexture(0, binding.name, texture, binding.slot, TextureAddressMode::Default);
    }
}

void MilkDropEngine::drawWarp(const PresetState& state, uint32_t sourceTexture,
                              const uint32_t* blur, const float* blurScale, const float* blurBias) {
    Renderer& r = *renderer();
    alignas(16) unsigned char block[sizeof(MilkDropUniforms)] = {};
    fillUniforms(block, state, blurScale, blurBias);
    const uint32_t shader = state.warpShaderId != 0 ? state.warpShaderId : r.getWarpShader();
    r.bindShader(shader);
    r.setUniformBlock(0, "u", block, sizeof block);
    bindPresetTextures(sourceTexture, blur);
    bindExternalTextures(state.warpTextures);
    const float half = state.warpShaderId != 0 ? 0.0f : 0.5f;
    const float W = static_cast<float>(renderWidth);
    const float H = static_cast<float>(renderHeight);
    const float ox = renderWidth == 0
                         ? 0.0f
                         : (half + envFloat("MILKDROP_WARP_POSITION_OFFSET_X_PIXELS", 0.0f)) / W;
    const float oy = renderHeight == 0
                         ? 0.0f
                         : (half + envFloat("MILKDROP_WARP_POSITION_OFFSET_Y_PIXELS", 0.0f)) / H;
    // Copied into a buffer kept across frames (the shift, when there is one, applied on the
    // way), so the draw never allocates once the mesh size is stable.
    warpVertices.resize(state.meshVertices.size());
    for (std::size_t i = 0; i < state.meshVertices.size(); ++i) {
        const MeshVertex& m = state.meshVertices[i];
        warpVertices[i] = Vertex{m.x + ox, m.y + oy, m.u, m.v, m.r, m.g, m.b, m.a};
    }
    const bool watched = watchShaderDraw(state, state.warpShaderId);
    const auto indexCount = static_cast<uint32_t>(state.meshIndices.size());
    if (std::size_t{state.meshColumns} * state.meshRows == warpVertices.size()) {
        r.drawGrid(warpVertices.data(), state.meshColumns, state.meshRows, state.meshIndices.data(),
                   indexCount);
    } else {
        r.drawMesh(warpVertices.data(), static_cast<uint32_t>(warpVertices.size()),
                   state.meshIndices.data(), indexCount);
    }
    if (watched) r.endTimedDraws();
}

// Blur passes -------------------------------------------------------------------------------

void MilkDropEngine::renderBlurPasses(uint32_t sourceTexture) {
    Renderer& r = *renderer();
    const PresetParams& p = current.preset.params;
    const BlurRanges ranges = computeBlurRanges(p.b1n, p.b1x, p.b2n, p.b2x, p.b3n, p.b3x);
    for (std::size_t k = 0; k < 3; ++k) {
        blurMin[k] = ranges.min[k];
        blurMax[k] = ranges.max[k];
        blurRescaleScale[k] = ranges.max[k] - ranges.min[k];
        blurRescaleBias[k] = ranges.min[k];
    }
    // Levels no shader of the preset reads are not drawn; the debugging hooks that show or
    // replace the levels see all three.
    int levels = 3;
    if (!blurLevelsWatched()) {
        const uint32_t warp = current.warpShaderId != 0 ? current.warpShaderId : r.getWarpShader();
        const uint32_t comp =
            current.compShaderId != 0 ? current.compShaderId : r.getCompositeShader();
        levels = std::max(blurLevelsRead(warp), blurLevelsRead(comp));
    }
    drawBlurLevels(sourceTexture != 0 ? sourceTexture : targets_.feedback(), ranges, p.b1ed, 0,
                   levels);
    blurLevelsMade = levels;
    lastBlurRanges = ranges;
    lastBlurEdge = p.b1ed;
    r.setRenderTarget(0);
}

int MilkDropEngine::blurLevelsRead(uint32_t shader) {
    Renderer& r = *renderer();
    for (int level = 3; level >= 1; --level) {
        if (r.shaderReadsTextureSlot(shader, level)) return level;
    }
    return 0;
}

void MilkDropEngine::catchUpBlurLevels() {
    Renderer& r = *renderer();
    const int wanted =
        blurLevelsRead(current.warpShaderId != 0 ? current.warpShaderId : r.getWarpShader());
    if (wanted <= blurLevelsMade) return;
    drawBlurLevels(targets_.frame(), lastBlurRanges, lastBlurEdge, blurLevelsMade, wanted);
    blurLevelsMade = wanted;
    r.setRenderTarget(0);
}

void MilkDropEngine::drawBlurLevels(uint32_t source, const BlurRanges& ranges, float edge,
                                    int first, int last) {
    Renderer& r = *renderer();
    const uint32_t horizontal[3] = {r.getBlur1HShader(), r.getBlur2HShader(), r.getBlur3HShader()};
    const uint32_t vertical[3] = {r.getBlur1VShader(), r.getBlur2VShader(), r.getBlur3VShader()};
    const BlurSizes sizes = blurTextureSizes(renderWidth, renderHeight);
    auto inverse = [](uint32_t n) { return n == 0 ? 0.0f : 1.0f / static_cast<float>(n); };
    auto pass = [&](uint32_t shader, uint32_t target, uint32_t input, const float params[4]) {
        r.setRenderTarget(target);
        r.setUniformFloat4(shader, "blurParams", params[0], params[1], params[2], params[3]);
        r.setUniformBlock(0, "blurParams", params, 4 * sizeof(float));
        r.setUniformTexture(0, "texSrc", input, 0, TextureAddressMode::Clamp);
        r.drawFullscreenQuad(shader);
    };
    // The first pass of each level reads the previous level's result (the source for level
    // 1): its texel size is that input's.
    const TextureSize passInputs[3] = {
        {renderWidth, renderHeight}, sizes.result[0], sizes.result[1]};
    const TextureSize firstTargets[3] = {sizes.temp[0], sizes.temp[1], sizes.temp[2]};
    if (first > 0) source = targets_.blur()[static_cast<std::size_t>(first - 1)];
    for (std::size_t level = static_cast<std::size_t>(first);
         level < static_cast<std::size_t>(last); ++level) {
        if (horizontal[level] == 0 || vertical[level] == 0) continue;
        const float h[4] = {inverse(passInputs[level].width), inverse(passInputs[level].height),
                            ranges.encodeScale[level], ranges.encodeBias[level]};
        pass(horizontal[level], targets_.blurTemp()[level], source, h);
        const float v[4] = {inverse(firstTargets[level].width), inverse(firstTargets[level].height),
                            level == 0 ? edge : 0.0f, 0.0f};
        pass(vertical[level], targets_.blur()[level], targets_.blurTemp()[level], v);
        static constexpr const char* kDumpNames[3] = {"blur0", "blur1", "blur2"};
        dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), kDumpNames[level],
                                       targets_.blur()[level]);
        source = targets_.blur()[level];
    }
}

// Texture injection -----------------------------------------------------------------------

void MilkDropEngine::injectTextureFromEnv(const char* label, const char* frameVariable,
                                          const char* fileVariable, uint32_t texture,
                                          uint32_t width, uint32_t height) {
    const char* frameText = std::getenv(frameVariable);
    const char* path = std::getenv(fileVariable);
    if (frameText == nullptr || *frameText == '\0' || path == nullptr || *path == '\0') return;
    char* end = nullptr;
    const long frame = std::strtol(frameText, &end, 10);
    if (end == frameText || *end != '\0' || frame < 0) {
        vizLog(2, "Ignoring %s: invalid %s='%s'", label, frameVariable, frameText);
        return;
    }
    if (frame != static_cast<long>(clock_.frameCount())) return;
    ImageData image;
    if (!loadImage(path, image)) {
        vizLog(3, "Failed to inject %s at frame %ld: could not load '%s'", label, frame, path);
        return;
    }
    const uint32_t w = width != 0 ? width : renderWidth;
    const uint32_t h = height != 0 ? height : renderHeight;
    if (static_cast<uint32_t>(image.width) != w || static_cast<uint32_t>(image.height) != h) {
        vizLog(3, "Failed to inject %s at frame %ld: '%s' is %dx%d, expected %ux%u", label, frame,
               path, image.width, image.height, w, h);
        return;
    }
    renderer()->updateTexture(texture, image.pixels.data(), w, h);
    vizLog(1, "Injected %s at frame %ld from '%s'", label, frame, path);
}

void MilkDropEngine::injectAt(InjectionPoint point) {
    struct Row {
        const char* label;
        const char* frameVariable;
        const char* fileVariable;
    };
    static constexpr Row kRows[] = {
        {"feedback-before-warp", "MILKDROP_INJECT_FEEDBACK_BEFORE_WARP_FRAME",
         "MILKDROP_INJECT_FEEDBACK_BEFORE_WARP_FILE"},
        {"after-motion-vectors", "MILKDROP_INJECT_AFTER_MOTION_VECTORS_FRAME",
         "MILKDROP_INJECT_AFTER_MOTION_VECTORS_FILE"},
        {"warp-target-before-warp", "MILKDROP_INJECT_WARP_TARGET_BEFORE_WARP_FRAME",
         "MILKDROP_INJECT_WARP_TARGET_BEFORE_WARP_FILE"},
        {"warp-output-after-warp", "MILKDROP_INJECT_WARP_OUTPUT_AFTER_WARP_FRAME",
         "MILKDROP_INJECT_WARP_OUTPUT_AFTER_WARP_FILE"},
        {"blur0-after-blur", "MILKDROP_INJECT_BLUR0_AFTER_BLUR_FRAME",
         "MILKDROP_INJECT_BLUR0_AFTER_BLUR_FILE"},
        {"blur1-after-blur", "MILKDROP_INJECT_BLUR1_AFTER_BLUR_FRAME",
         "MILKDROP_INJECT_BLUR1_AFTER_BLUR_FILE"},
        {"blur2-after-blur", "MILKDROP_INJECT_BLUR2_AFTER_BLUR_FRAME",
         "MILKDROP_INJECT_BLUR2_AFTER_BLUR_FILE"},
        {"frame-before-swap", "MILKDROP_INJECT_FRAME_BEFORE_SWAP_FRAME",
         "MILKDROP_INJECT_FRAME_BEFORE_SWAP_FILE"},
    };
    const Row& row = kRows[static_cast<int>(point)];
    const BlurSizes sizes = blurTextureSizes(renderWidth, renderHeight);
    uint32_t texture = targets_.frame();
    TextureSize size{};
    switch (point) {
        case InjectionPoint::FeedbackBeforeWarp:
        case InjectionPoint::AfterMotionVectors:
            texture = targets_.feedback();
            break;
        case InjectionPoint::Blur0:
        case InjectionPoint::Blur1:
        case InjectionPoint::Blur2: {
            const std::size_t level =
                static_cast<std::size_t>(point) - static_cast<std::size_t>(InjectionPoint::Blur0);
            texture = targets_.blur()[level];
            size = sizes.result[level];
            break;
        }
        default:
            break;
    }
    injectTextureFromEnv(row.label, row.frameVariable, row.fileVariable, texture, size.width,
                         size.height);
}

}  // namespace visualizer
