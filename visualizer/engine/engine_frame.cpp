// One frame: clock, random values, tint easing, audio, equations, then the passes in their
// fixed order between beginFrame and endFrame, the swap and the transition's advance.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "visualizer/engine/blur_sizes.h"
#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/frame_trace.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/viz_clock.h"

namespace visualizer {

namespace {

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

// Before the first preset shows: a black output, drawn between beginFrame and the caller's
// endFrame.
void drawBlackFrame(Renderer& r) {
    r.beginFrame();
    r.setRenderTarget(0);
    r.bindShader(r.getSolidColorShader());
    r.setBlendMode(BlendMode::None);
    const Vertex black[6] = {{0, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 1},
                             {0, 1, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 1},
                             {1, 1, 0, 0, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 0, 0, 1}};
    r.drawMesh(black, 6, nullptr, 0);
}

}  // namespace

// The clock goes first because the steps after it use the engine time, rate and frame count it
// sets. The returned step in seconds also drives the transition and the automatic advance in
// renderFrame.
double MilkDropEngine::advanceFrame() {
    const double dt = clock_.advance(clock_.fixed() ? 0.0 : currentTimeSec(), inputs.engineTime);
    inputs.fps = clock_.fps();
    inputs.frameCount = clock_.frameCount();
    inputs.presetDuration = switching_.presetDuration();
    // A step of zero or of a second and more, as after a pause, takes no audio out of the feed.
    // The analysis below still runs, so the bands are filled on such frames too.
    const bool steadyFrame = dt > 0.0 && dt < 1.0;
    // A negative start time means the preset has not been on screen yet. Stamping it here makes
    // the preset's own time begin at 0 in its first frame.
    if (current.startTime < 0.0) current.startTime = inputs.engineTime;
    current.warpTime = inputs.engineTime * current.preset.params.fwarpanimspeed;
    randoms_.drawFrameValues(rng_);
    tint_.ease(dt);
    if (steadyFrame) feed_.drain(static_cast<float>(dt));
    const AudioFrame& f = feed_.analyze(static_cast<float>(inputs.fps));
    inputs.bands = {f.bass, f.mid, f.treb, f.bass_att, f.mid_att, f.treb_att};
    if (milkdropTraceEnabled()) {
        traceAudioInputs(feed_, clock_.frameCount(), inputs.engineTime, clock_.fps());
    }
    feed_.updateReport(static_cast<float>(dt));
    return dt;
}

// Equations run before beginFrame and drawing after it. The frame count goes up after endFrame, so
// the dumps, traces and sprites of one frame see the same number. Without an active preset the
// function leaves early, and neither the count nor the automatic advance is reached.
void MilkDropEngine::renderFrame() {
    Renderer& r = *renderer();
    gpuDeletes_.drain(config_.renderer);
    // Before this frame draws, so that a preset given up for its shaders draws no more.
    checkShaderWatch();
    moveOnFromGivenUp();
    const double dt = advanceFrame();

    if (!hasActivePreset) {
        drawBlackFrame(r);
        // The first preset is rehearsed here, as later ones are behind the preset on screen.
        rehearseUpcoming();
        r.endFrame();
        return;
    }

    // The inputs are written just before the code runs, so the equations see this frame's time and
    // audio. A state without a frame context is left as it is.
    auto runStateEquations = [this](PresetState& state) {
        if (!state.frameContext) return;
        setFrameInputs(state);
        BlockRunner(equationPath)
            .run(state.aotFrame.get(), state.frameContext.get(), state.frameCode);
    };
    // During a transition the old preset keeps moving, with its own warp speed. Its budget scope
    // closes with this block, before the one for the current preset opens.
    if (transitionActive && outgoing.frameContext) {
        const xev::BudgetScope outgoingWork(openEquationFrame(outgoing));
        outgoing.warpTime = outgoing.preset.params.fwarpanimspeed * inputs.engineTime;
        runStateEquations(outgoing);
        runPerVertexEquations(outgoing);
        WarpPass::darkenCenter(outgoing);
    }
    // In force until the last of the preset's blocks (its custom waves) has run.
    xev::BudgetScope currentWork(openEquationFrame(current));
    const auto frameStart = std::chrono::steady_clock::now();
    runStateEquations(current);
    if (milkdropTraceEnabled()) {
        traceFrameVariables(current.frameVars, inputs, randoms_, clock_.frameCount(), clock_.fps());
    }
    // Covers the frame equations and, when tracing is on, the writing of their variables; the
    // per-vertex time is measured separately below.
    frameCpuMs = static_cast<float>(elapsedMs(frameStart));
    const auto vertexStart = std::chrono::steady_clock::now();
    // Picks per-pixel code when the state has it, else the frame's parameters alone.
    runPerVertexEquations(current);
    perVertexMs = static_cast<float>(elapsedMs(vertexStart));
    WarpPass::darkenCenter(current);

    // The mesh of the warp pass must be finished by now, since drawFeedbackPasses draws from it.
    r.beginFrame();
    const PassContext pass = passContext();
    drawFeedbackPasses(pass);

    // The frame already holds the warp's output, so it is bound without being discarded. The
    // layers then go over it in a fixed order: shapes, custom waves, waveform, borders.
    r.setRenderTargetPreserve(targets_.frame());
    const LayerFrame layers = layerFrame();
    sprite_.update(layers);
    customShapes_.render(r, strokes_, layers, targets_.feedback());
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "frame-after-custom-shapes",
                                   targets_.frame());
    customWaves_.render(r, strokes_, layers);
    // Ended by hand because the scope would otherwise last to the end of the function and take in
    // the output passes.
    currentWork.end();
    closeEquationFrame();
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "frame-after-custom-waves",
                                   targets_.frame());
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_WAVEFORM")) waveform_.render(r, strokes_, layers);
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_BORDERS")) drawPresetBorders(r, layers);
    r.setRenderTarget(0);
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "feedback-pre-composite-source",
                                   targets_.feedback());
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "frame-before-swap", targets_.frame());

    // Must come before the swap, because the composite reads the frame that was just drawn. After
    // the swap that picture is the feedback which the next frame's warp starts from.
    drawOutput(pass);
    taps_.inject(pass, FrameTaps::Point::FrameBeforeSwap);
    targets_.swapFrameAndFeedback();
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "feedback-after-swap-composite-source",
                                   targets_.feedback());
    if (transitionActive) advanceTransition(dt);
    rehearseUpcoming();
    r.endFrame();
    clock_.countFrame();
    autoAdvanceStep(dt);
}

// Motion vectors are drawn into the feedback before the warp reads it, so they are carried along
// by the warp. The warp then fills the frame, and the blur textures are made from the feedback.
void MilkDropEngine::drawFeedbackPasses(const PassContext& pass) {
    Renderer& r = pass.renderer;
    blur_.catchUp(pass, current);
    if (FrameTaps::motionVectorsWanted(clock_.frameCount())) {
        r.setRenderTargetPreserve(targets_.feedback());
        renderMotionVectors();
        if (clock_.frameCount() == 0) r.clearRenderTarget(0.0f, 0.0f, 0.0f, 1.0f);
        r.setRenderTarget(0);
    }
    // Capacity is kept, so the copy does not allocate once the mesh size is stable.
    prevMeshVertices.assign(current.meshVertices.begin(), current.meshVertices.end());

    for (FrameTaps::Point point :
         {FrameTaps::Point::FeedbackBeforeWarp, FrameTaps::Point::AfterMotionVectors,
          FrameTaps::Point::WarpTargetBeforeWarp}) {
        taps_.inject(pass, point);
    }
    if (!current.loopsTried) tryShaderLoops();
    // The old preset warps from its own snapshots and with the blur scaling saved at the start of
    // the transition. It is handed to the pass only during a transition and if it has equations to
    // run.
    const WarpPass::Source outgoingWarp{&outgoing,
                                        transitionFrameTexture,
                                        transitionFeedbackTexture,
                                        transitionBlurTextures.data(),
                                        transitionBlurRescaleScale.data(),
                                        transitionBlurRescaleBias.data()};
    const WarpPass::Source currentWarp{&current, targets_.frame(), targets_.feedback(),
                                       targets_.blur().data()};
    warp_.render(pass, transitionActive && outgoing.frameContext ? &outgoingWarp : nullptr,
                 currentWarp);
    r.setRenderTarget(0);
    taps_.inject(pass, FrameTaps::Point::WarpOutputAfterWarp);
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "warp-output", targets_.frame());
    dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "blur-source", targets_.feedback());
    // The warp above was given the blur textures as they stood before this refresh; the composite
    // later in the frame gets the new ones.
    blur_.render(pass, current, targets_.feedback());
    for (FrameTaps::Point point :
         {FrameTaps::Point::Blur0, FrameTaps::Point::Blur1, FrameTaps::Point::Blur2}) {
        taps_.inject(pass, point);
    }
}

// In a transition the old preset is composited into a texture, the new one onto the output, and
// the texture is then faded over it. At a progress of 0.25 the old picture is laid on at 0.75.
void MilkDropEngine::drawOutput(const PassContext& pass) {
    Renderer& r = pass.renderer;
    if (transitionActive && transitionFrameTexture != 0 && transitionCompositeTexture != 0) {
        composite_.render(pass, transitionCompositeTexture, 0, outgoing, transitionFrameTexture,
                          transitionFeedbackTexture, transitionBlurTextures.data(),
                          transitionBlurRescaleScale.data(), transitionBlurRescaleBias.data());
        r.setRenderTarget(0);
    }
    composite_.render(pass, 0, 0, current, targets_.frame(), targets_.feedback(),
                      targets_.blur().data(), nullptr, nullptr);
    if (transitionActive && transitionCompositeTexture != 0) {
        CompositePass::drawFade(r, transitionCompositeTexture, 1.0f - transitionProgress);
    }
    // The burn comes after the composite has read the frame, so it reaches later pictures by way
    // of the feedback. The output is bound again afterwards with its contents kept, for the
    // overlay to draw on.
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_SPRITE_FEEDBACK") && sprite_.burnsIntoFrame()) {
        r.setRenderTargetPreserve(targets_.frame());
        sprite_.render(r, clock_.frameCount());
        dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "frame-after-user-sprite-burn",
                                       targets_.frame());
        r.setRenderTargetPreserve(0);
    }
    if (!milkdropEnvEnabled("MILKDROP_DISABLE_SPRITE_OVERLAY") && sprite_.showsOverOutput()) {
        sprite_.render(r, clock_.frameCount());
    }
    if (tint_.visible()) tint_.draw(r, targets_.frame());
    FrameTaps::drawDebugBackbuffer(r);
}

// Swaps the old preset's texture pair, just as the main pair is swapped each frame, and moves the
// fade on. With a duration of 2 seconds a step of 0.016 adds 0.008. On reaching 1 it gives up what
// the old preset held.
void MilkDropEngine::advanceTransition(double dt) {
    if (transitionFrameTexture != 0 && transitionFeedbackTexture != 0) {
        std::swap(transitionFrameTexture, transitionFeedbackTexture);
    }
    transitionProgress =
        static_cast<float>(transitionProgress + dt / static_cast<double>(transitionDuration));
    if (transitionProgress < 1.0f) return;
    transitionActive = false;
    transitionProgress = 0.0f;
    // The shaders and textures go to the deletion queue, which renderFrame drains at its start.
    // The ids are zeroed afterwards so that nothing here uses or queues them a second time.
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

// Prepares a texture ahead of a transition, for beginTransition to take later. Textures that
// makeSpare gives up go to the deletion queue, and the result tells whether one was made.
bool MilkDropEngine::makeSpareTransitionTexture() {
    std::vector<uint32_t> retired;
    const bool made = targets_.makeSpare(*renderer(), renderWidth, renderHeight, retired);
    if (!retired.empty()) gpuDeletes_.enqueue({}, retired);
    return made;
}

// Moves the current preset to outgoing and leaves an empty state in its place for the caller to
// fill. The step of 1e9 seconds pushes a running transition past its end, so its resources are
// queued before the ids are overwritten.
void MilkDropEngine::beginTransition(float duration) {
    Renderer& r = *renderer();
    // Whatever an unfinished transition still held is given up first.
    if (transitionActive) advanceTransition(1e9);
    outgoing = std::move(current);
    current = PresetState{};
    // The spare of the render size for the slot if there is one, else a new texture.
    auto take = [&](int slot, uint32_t width, uint32_t height) {
        std::vector<uint32_t> retired;
        // Spares are matched to the render size before one is taken, and those that are retired go
        // to the deletion queue.
        targets_.fitSpares(renderWidth, renderHeight, retired);
        if (!retired.empty()) gpuDeletes_.enqueue({}, retired);
        return targets_.takeSpare(r, slot, width, height);
    };
    auto snapshot = [&](int slot, uint32_t source, uint32_t width, uint32_t height) {
        const uint32_t id = take(slot, width, height);
        r.copyTexture(source, id);
        return id;
    };
    // The old preset gets copies because the live textures go on being drawn into by the new one.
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
    // Taken without a copy, since drawOutput fills it before the fade reads it.
    transitionCompositeTexture = take(RenderTargets::kSpareComposite, renderWidth, renderHeight);
    // Saved along with the blur copies, because the live blur pass will go on to work for the new
    // preset.
    transitionBlurRescaleScale = blur_.rescaleScale();
    transitionBlurRescaleBias = blur_.rescaleBias();
    transitionDuration = duration;
    transitionProgress = 0.0f;
    transitionActive = true;
}

}  // namespace visualizer
