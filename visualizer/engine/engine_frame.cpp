// One frame: clock, random values, tint easing, audio, equations, then the passes in their
// fixed order between beginFrame and endFrame, the swap and the transition's advance.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "visualizer/engine/blur_sizes.h"
#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/viz_clock.h"

namespace visualizer {

namespace {

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

bool envSet(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

double MilkDropEngine::advanceClock() {
    const double dt = clock_.advance(clock_.fixed() ? 0.0 : currentTimeSec(), inputs.engineTime);
    inputs.fps = clock_.fps();
    inputs.frameCount = clock_.frameCount();
    inputs.presetDuration = switching_.presetDuration();
    return dt;
}

void MilkDropEngine::runStateEquations(PresetState& state) {
    if (state.frameContext) {
        setFrameInputs(state);
        runBlock(state.aotFrame.get(), state.frameContext.get(), state.frameCode);
    }
}

void MilkDropEngine::runVertexStage(PresetState& state) {
    // Picks per-pixel code when the state has it, else the frame's parameters alone.
    runPerVertexEquations(state);
}

void MilkDropEngine::drawBlackFrame() {
    Renderer& r = *renderer();
    r.beginFrame();
    r.setRenderTarget(0);
    r.bindShader(r.getSolidColorShader());
    r.setBlendMode(BlendMode::None);
    const Vertex black[6] = {{0, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 1},
                             {0, 1, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 1},
                             {1, 1, 0, 0, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 0, 0, 1}};
    r.drawMesh(black, 6, nullptr, 0);
    // The first preset is rehearsed here, as later ones are behind the preset on screen.
    rehearseUpcoming();
    r.endFrame();
}

void MilkDropEngine::drawDebugBackbuffer() {
    Renderer& r = *renderer();
    const Vertex quad[4] = {{0, 0, 0, 0, 1, 0, 0, 1},
                            {1, 0, 0, 0, 1, 0, 0, 1},
                            {0, 1, 0, 0, 1, 0, 0, 1},
                            {1, 1, 0, 0, 1, 0, 0, 1}};
    if (envSet("KX_DEBUG_BACKBUFFER_CLEAR")) {
        r.setRenderTarget(0);
        r.clearRenderTarget(1.0f, 0.0f, 0.0f, 1.0f);
    }
    if (envSet("KX_DEBUG_BACKBUFFER_QUAD")) {
        static constexpr uint16_t kIndices[6] = {0, 1, 2, 1, 3, 2};
        r.setRenderTarget(0);
        r.bindShader(r.getSolidColorShader());
        r.setBlendMode(BlendMode::None);
        r.drawMesh(quad, 4, kIndices, 6);
    }
    if (envSet("KX_DEBUG_BACKBUFFER_DRAW_ARRAY")) {
        const Vertex list[6] = {quad[0], quad[1], quad[2], quad[1], quad[3], quad[2]};
        r.setRenderTarget(0);
        r.bindShader(r.getSolidColorShader());
        r.setBlendMode(BlendMode::None);
        r.drawMesh(list, 6, nullptr, 0);
    }
    if (envSet("KX_DEBUG_BACKBUFFER_SVVID")) {
        r.setRenderTarget(0);
        r.setBlendMode(BlendMode::None);
        r.drawFullscreenQuad(r.getSolidColorShader());
    }
}

bool MilkDropEngine::motionVectorsWanted() const {
    if (milkdropEnvEnabled("MILKDROP_DISABLE_MOTION_VECTORS")) return false;
    const char* after = std::getenv("MILKDROP_DISABLE_MOTION_VECTORS_AFTER_FRAME");
    if (after != nullptr && *after != '\0') {
        const long last = std::atol(after);
        if (last < static_cast<long>(clock_.frameCount())) return false;
    }
    return true;
}

void MilkDropEngine::renderFrame() {
    Renderer& r = *renderer();
    gpuDeletes_.drain(config_.renderer);
    // Before this frame draws, so that a preset given up for its shaders draws no more.
    checkShaderWatch();
    moveOnFromGivenUp();
    const double dt = advanceClock();
    const bool steadyFrame = dt > 0.0 && dt < 1.0;
    if (current.startTime < 0.0) current.startTime = inputs.engineTime;
    current.warpTime = inputs.engineTime * current.preset.params.fwarpanimspeed;
    generateFrameRandom();
    tint_.ease(dt);
    if (steadyFrame) feed_.drain(static_cast<float>(dt));
    analyzeAudio();
    if (milkdropTraceEnabled()) traceAudio();
    feed_.updateReport(static_cast<float>(dt));

    if (!hasActivePreset) {
        drawBlackFrame();
        return;
    }

    if (transitionActive && outgoing.frameContext) {
        const xev::BudgetScope outgoingWork(openEquationFrame(outgoing));
        outgoing.warpTime = outgoing.preset.params.fwarpanimspeed * inputs.engineTime;
        runStateEquations(outgoing);
        runVertexStage(outgoing);
        applyDarkenedCenter(outgoing);
    }
    // In force until the last of the preset's blocks (its custom waves) has run.
    xev::BudgetScope currentWork(openEquationFrame(current));
    const auto frameStart = std::chrono::steady_clock::now();
    runStateEquations(current);
    if (milkdropTraceEnabled()) traceFrameVariables();
    frameCpuMs = static_cast<float>(elapsedMs(frameStart));
    const auto vertexStart = std::chrono::steady_clock::now();
    runVertexStage(current);
    perVertexMs = static_cast<float>(elapsedMs(vertexStart));
    applyDarkenedCenter(current);

    r.beginFrame();
    catchUpBlurLevels();
    if (motionVectorsWanted()) {
        r.setRenderTargetPreserve(targets_.feedback());
        renderMotionVectors();
        if (clock_.frameCount() == 0) r.clearRenderTarget(0.0f, 0.0f, 0.0f, 1.0f);
        r.setRenderTarget(0);
    }
    // Capacity is kept, so the copy does not allocate once the mesh size is stable.
    prevMeshVertices.assign(current.meshVertices.begin(), current.meshVertices.end());

    injectAt(InjectionPoint::FeedbackBeforeWarp);
    injectAt(InjectionPoint::AfterMotionVectors);
    injectAt(InjectionPoint::WarpTargetBeforeWarp);
    renderWarpPass();
    r.setRenderTarget(0);
    injectAt(InjectionPoint::WarpOutputAfterWarp);
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "warp-output", targets_.frame());
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "blur-source", targets_.feedback());
    renderBlurPasses(targets_.feedback());
    injectAt(InjectionPoint::Blur0);
    injectAt(InjectionPoint::Blur1);
    injectAt(InjectionPoint::Blur2);

    r.setRenderTargetPreserve(targets_.frame());
    updateSpriteState();
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_CUSTOM_SHAPES")) renderCustomShapes();
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "frame-after-custom-shapes",
                                   targets_.frame());
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_CUSTOM_WAVES")) renderCustomWaves();
    currentWork.end();
    closeEquationFrame();
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "frame-after-custom-waves",
                                   targets_.frame());
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_WAVEFORM")) renderWaveforms();
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_BORDERS")) renderBorders();
    r.setRenderTarget(0);
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "feedback-pre-composite-source",
                                   targets_.feedback());
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "frame-before-swap", targets_.frame());

    if (transitionActive && transitionFrameTexture != 0 && transitionCompositeTexture != 0) {
        renderCompositePass(transitionCompositeTexture, 0, outgoing, transitionFrameTexture,
                            transitionFeedbackTexture, transitionBlurTextures.data(),
                            transitionBlurRescaleScale.data(), transitionBlurRescaleBias.data());
        r.setRenderTarget(0);
    }
    renderCompositePass(0, 0, current, targets_.frame(), targets_.feedback(),
                        targets_.blur().data(), nullptr, nullptr);
    if (transitionActive && transitionCompositeTexture != 0) {
        const float alpha = 1.0f - transitionProgress;
        const Vertex blend[6] = {{0, 0, 0, 0, 1, 1, 1, alpha}, {1, 0, 1, 0, 1, 1, 1, alpha},
                                 {0, 1, 0, 1, 1, 1, 1, alpha}, {1, 0, 1, 0, 1, 1, 1, alpha},
                                 {1, 1, 1, 1, 1, 1, 1, alpha}, {0, 1, 0, 1, 1, 1, 1, alpha}};
        static constexpr uint16_t kIndices[6] = {0, 1, 2, 3, 4, 5};
        const uint32_t shader = r.getTexturedColorShader();
        r.bindShader(shader);
        r.setUniformTexture(shader, "texMain", transitionCompositeTexture, 0,
                            TextureAddressMode::Default);
        r.setBlendMode(BlendMode::Alpha);
        r.drawMesh(blend, 6, kIndices, 6);
        r.setBlendMode(BlendMode::None);
    }
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_SPRITE_FEEDBACK") && spriteActive && spriteBurn) {
        r.setRenderTargetPreserve(targets_.frame());
        renderSprite();
        dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "frame-after-user-sprite-burn",
                                       targets_.frame());
        r.setRenderTargetPreserve(0);
    }
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_SPRITE_OVERLAY") && spriteActive &&
        (!spriteBurn || spriteLayer == 0)) {
        renderSprite();
    }
    if (tint_.visible()) renderTintPass();
    drawDebugBackbuffer();

    injectAt(InjectionPoint::FrameBeforeSwap);
    targets_.swapFrameAndFeedback();
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "feedback-after-swap-composite-source",
                                   targets_.feedback());
    if (transitionActive) advanceTransition(dt);
    rehearseUpcoming();
    r.endFrame();
    clock_.countFrame();
    autoAdvanceStep(dt);
}

void MilkDropEngine::analyzeAudio() {
    const AudioFrame& f = feed_.analyze(static_cast<float>(inputs.fps));
    inputs.bands = {f.bass, f.mid, f.treb, f.bass_att, f.mid_att, f.treb_att};
}

void MilkDropEngine::traceAudio() {
    const AudioAnalyzer* a = feed_.analyzer();
    const AudioFrame& f = feed_.frame();
    char extra[1024];
    std::snprintf(extra, sizeof extra,
                  "bass=%.9g mid=%.9g treb=%.9g bass_att=%.9g mid_att=%.9g treb_att=%.9g "
                  "vol=%.9g vol_att=%.9g imm0=%.9g imm1=%.9g imm2=%.9g avg0=%.9g avg1=%.9g "
                  "avg2=%.9g long0=%.9g long1=%.9g long2=%.9g align_l=%d align_r=%d",
                  double(f.bass), double(f.mid), double(f.treb), double(f.bass_att),
                  double(f.mid_att), double(f.treb_att), double(f.vol), double(f.vol_att),
                  a ? double(a->immediate[0]) : 0.0, a ? double(a->immediate[1]) : 0.0,
                  a ? double(a->immediate[2]) : 0.0, a ? double(a->shortAverage[0]) : 0.0,
                  a ? double(a->shortAverage[1]) : 0.0, a ? double(a->shortAverage[2]) : 0.0,
                  a ? double(a->longAverage[0]) : 0.0, a ? double(a->longAverage[1]) : 0.0,
                  a ? double(a->longAverage[2]) : 0.0, a ? a->lastAlignOffset[0] : 0,
                  a ? a->lastAlignOffset[1] : 0);
    traceWaveStats("portable", "audio", clock_.frameCount(), inputs.engineTime, clock_.fps(),
                   f.waveform[0].data(), f.waveform[1].data(), kWaveformSamples, extra);
}

void MilkDropEngine::traceFrameVariables() {
    const FrameVars& v = current.frameVars;
    const double t = inputs.engineTime;
    const double f = clock_.fps();
    milkdropTracePrintf(
        "portable\tframevars\t%u\t%.9g\t%.9g\tbass=%.9g mid=%.9g treb=%.9g bass_att=%.9g "
        "mid_att=%.9g treb_att=%.9g zoom=%.9g zoomexp=%.9g rot=%.9g warp=%.9g cx=%.9g cy=%.9g "
        "dx=%.9g dy=%.9g sx=%.9g sy=%.9g decay=%.9g gamma=%.9g wrap=%.9g wave_a=%.9g "
        "wave_r=%.9g wave_g=%.9g wave_b=%.9g wave_x=%.9g wave_y=%.9g wave_mode=%.9g "
        "wave_mystery=%.9g mv_x=%.9g mv_y=%.9g mv_dx=%.9g mv_dy=%.9g mv_l=%.9g mv_r=%.9g "
        "mv_g=%.9g mv_b=%.9g mv_a=%.9g pf_time=%.9g pf_fps=%.9g beat=%.9g avg=%.9g "
        "peak=%.9g t0=%.9g t1=%.9g index=%.9g index2=%.9g index3=%.9g dec_med=%.9g "
        "dec_slow=%.9g is_beat=%.9g is_beat2=%.9g vol_pf=%.9g p2=%.9g",
        clock_.frameCount(), t, f, inputs.bands[0], inputs.bands[1], inputs.bands[2],
        inputs.bands[3], inputs.bands[4], inputs.bands[5], traceValue(v.zoom),
        traceValue(v.zoomexp), traceValue(v.rot), traceValue(v.warp), traceValue(v.cx),
        traceValue(v.cy), traceValue(v.dx), traceValue(v.dy), traceValue(v.sx), traceValue(v.sy),
        traceValue(v.decay), traceValue(v.gammaadj), traceValue(v.wrap), traceValue(v.wave_a),
        traceValue(v.wave_r), traceValue(v.wave_g), traceValue(v.wave_b), traceValue(v.wave_x),
        traceValue(v.wave_y), traceValue(v.wave_mode), traceValue(v.wave_mystery),
        traceValue(v.mv_x), traceValue(v.mv_y), traceValue(v.mv_dx), traceValue(v.mv_dy),
        traceValue(v.mv_l), traceValue(v.mv_r), traceValue(v.mv_g), traceValue(v.mv_b),
        traceValue(v.mv_a), traceValue(v.time), traceValue(v.fps), traceValue(v.beat),
        traceValue(v.avg), traceValue(v.peak), traceValue(v.t0), traceValue(v.t1),
        traceValue(v.index), traceValue(v.index2), traceValue(v.index3), traceValue(v.dec_med),
        traceValue(v.dec_slow), traceValue(v.is_beat), traceValue(v.is_beat2), traceValue(v.vol2),
        traceValue(v.p2));
    for (std::size_t i = 0; i < 32; ++i)
        milkdropTracePrintf(" q%zu=%.9g", i + 1, traceValue(v.q[i]));
    milkdropTracePrintf("\n");
    milkdropTracePrintf(
        "portable\trandom\t%u\t%.9g\t%.9g\trand_preset=%.9g,%.9g,%.9g,%.9g "
        "rand_frame=%.9g,%.9g,%.9g,%.9g rand_start=%.9g,%.9g,%.9g,%.9g\n",
        clock_.frameCount(), t, f, double(randoms_.preset()[0]), double(randoms_.preset()[1]),
        double(randoms_.preset()[2]), double(randoms_.preset()[3]), double(randoms_.frame()[0]),
        double(randoms_.frame()[1]), double(randoms_.frame()[2]), double(randoms_.frame()[3]),
        double(randoms_.start()[0]), double(randoms_.start()[1]), double(randoms_.start()[2]),
        double(randoms_.start()[3]));
}

void MilkDropEngine::advanceTransition(double dt) {
    if (transitionFrameTexture != 0 && transitionFeedbackTexture != 0) {
        std::swap(transitionFrameTexture, transitionFeedbackTexture);
    }
    transitionProgress =
        static_cast<float>(transitionProgress + dt / static_cast<double>(transitionDuration));
    if (transitionProgress < 1.0f) return;
    transitionActive = false;
    transitionProgress = 0.0f;
    gpuDeletes_.enqueue(
        {outgoing.warpShaderId, outgoing.compShaderId},
        {transitionFrameTexture, transitionFeedbackTexture, transitionBlurTextures[0],
         transitionBlurTextures[1], transitionBlurTextures[2], transitionCompositeTexture});
    outgoing.warpShaderId = 0;
    outgoing.compShaderId = 0;
    // Contexts first, then the memory they were built on (the state's own order).
    outgoing = PresetState{};
    transitionFrameTexture = transitionFeedbackTexture = transitionCompositeTexture = 0;
    transitionBlurTextures = {};
}

uint32_t MilkDropEngine::takeTransitionTexture(int slot, uint32_t width, uint32_t height) {
    std::vector<uint32_t> retired;
    targets_.fitSpares(renderWidth, renderHeight, retired);
    if (!retired.empty()) gpuDeletes_.enqueue({}, retired);
    return targets_.takeSpare(*renderer(), slot, width, height);
}

bool MilkDropEngine::makeSpareTransitionTexture() {
    std::vector<uint32_t> retired;
    const bool made = targets_.makeSpare(*renderer(), renderWidth, renderHeight, retired);
    if (!retired.empty()) gpuDeletes_.enqueue({}, retired);
    return made;
}

void MilkDropEngine::beginTransition(float duration) {
    Renderer& r = *renderer();
    // Whatever an unfinished transition still held is given up first.
    if (transitionActive) advanceTransition(1e9);
    outgoing = std::move(current);
    current = PresetState{};
    auto snapshot = [&](int slot, uint32_t source, uint32_t width, uint32_t height) {
        const uint32_t id = takeTransitionTexture(slot, width, height);
        r.copyTexture(source, id);
        return id;
    };
    transitionFrameTexture =
        snapshot(RenderTargets::kSpareFrame, targets_.frame(), renderWidth, renderHeight);
    transitionFeedbackTexture =
        snapshot(RenderTargets::kSpareFeedback, targets_.feedback(), renderWidth, renderHeight);
    const BlurSizes sizes = blurTextureSizes(renderWidth, renderHeight);
    for (std::size_t level = 0; level < 3; ++level) {
        transitionBlurTextures[level] =
            snapshot(RenderTargets::kSpareBlur0 + static_cast<int>(level), targets_.blur()[level],
                     sizes.result[level].width, sizes.result[level].height);
    }
    transitionCompositeTexture =
        takeTransitionTexture(RenderTargets::kSpareComposite, renderWidth, renderHeight);
    transitionBlurRescaleScale = blurRescaleScale;
    transitionBlurRescaleBias = blurRescaleBias;
    transitionDuration = duration;
    transitionProgress = 0.0f;
    transitionActive = true;
}

}  // namespace visualizer
