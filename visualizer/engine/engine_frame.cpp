// One frame: clock, random values, tint easing, audio, equations, then the passes in their
// fixed order between beginFrame and endFrame, the swap and the transition's advance.

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "visualizer/engine/blur_sizes.h"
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
    double dt = 0.0;
    if (useFixedTimestep) {
        const double step = fixedTimestep;
        dt = step;
        if (std::fabs(1.0 / step - 60.0) < 0.01) {
            fps = 60.0f;
            inputs.engineTime = static_cast<float>(frameCount + 1) / 60.0f;
        } else {
            fps = static_cast<float>(1.0 / step);
            inputs.engineTime = static_cast<float>((frameCount + 1.0) * step);
        }
    } else {
        const double now = currentTimeSec();
        dt = now - lastFrameClock;
        lastFrameClock = now;
        if (dt > 0.0 && dt < 1.0) fps = fps * 0.9f + static_cast<float>(0.1 / dt);
        inputs.engineTime += dt;
    }
    inputs.fps = fps;
    inputs.frameCount = frameCount;
    inputs.presetDuration = presetDuration;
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
        if (last < static_cast<long>(frameCount)) return false;
    }
    return true;
}

void MilkDropEngine::renderFrame() {
    Renderer& r = *renderer();
    drainGpuResourceDeletes();
    const double dt = advanceClock();
    const bool steadyFrame = dt > 0.0 && dt < 1.0;
    if (current.startTime < 0.0) current.startTime = inputs.engineTime;
    current.warpTime = inputs.engineTime * current.preset.params.fwarpanimspeed;
    generateFrameRandom();
    easeTint(dt);
    if (steadyFrame) drainDelayBuffer(static_cast<float>(dt));
    analyzeAudio();
    updateAudioReport(static_cast<float>(dt));

    if (!hasActivePreset) {
        drawBlackFrame();
        return;
    }

    if (transitionActive && outgoing.frameContext) {
        outgoing.warpTime = outgoing.preset.params.fwarpanimspeed * inputs.engineTime;
        runStateEquations(outgoing);
        runVertexStage(outgoing);
        applyDarkenedCenter(outgoing);
    }
    const auto frameStart = std::chrono::steady_clock::now();
    runStateEquations(current);
    frameCpuMs = static_cast<float>(elapsedMs(frameStart));
    const auto vertexStart = std::chrono::steady_clock::now();
    runVertexStage(current);
    perVertexMs = static_cast<float>(elapsedMs(vertexStart));
    applyDarkenedCenter(current);

    r.beginFrame();
    if (motionVectorsWanted()) {
        r.setRenderTargetPreserve(feedbackTexture);
        renderMotionVectors();
        if (frameCount == 0) r.clearRenderTarget(0.0f, 0.0f, 0.0f, 1.0f);
        r.setRenderTarget(0);
    }
    // Capacity is kept, so the copy does not allocate once the mesh size is stable.
    prevMeshVertices.assign(current.meshVertices.begin(), current.meshVertices.end());

    renderWarpPass();
    r.setRenderTarget(0);
    renderBlurPasses(feedbackTexture);

    r.setRenderTargetPreserve(frameTexture);
    updateSpriteState();
    r.setRenderTarget(0);

    if (transitionActive && transitionFrameTexture != 0 && transitionCompositeTexture != 0) {
        renderCompositePass(transitionCompositeTexture, 0, outgoing, transitionFrameTexture,
                            transitionFeedbackTexture, transitionBlurTextures.data(),
                            transitionBlurRescaleScale.data(), transitionBlurRescaleBias.data());
        r.setRenderTarget(0);
    }
    renderCompositePass(0, 0, current, frameTexture, feedbackTexture, blurTextures.data(), nullptr,
                        nullptr);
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
    if (tintIntensityCurrent > 0.001f) renderTintPass();
    drawDebugBackbuffer();

    std::swap(frameTexture, feedbackTexture);
    if (transitionActive) advanceTransition(dt);
    r.endFrame();
    frameCount += 1;
    if (autoAdvance) presetElapsed = static_cast<float>(presetElapsed + dt);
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
    enqueueGpuDeletes(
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

void MilkDropEngine::beginTransition(float duration) {
    Renderer& r = *renderer();
    // Whatever an unfinished transition still held is given up first.
    if (transitionActive) advanceTransition(1e9);
    outgoing = std::move(current);
    current = PresetState{};
    auto snapshot = [&](uint32_t source, uint32_t width, uint32_t height) {
        const uint32_t id = r.createTexture(width, height, PixelFormat::RGBA8);
        r.copyTexture(source, id);
        return id;
    };
    transitionFrameTexture = snapshot(frameTexture, renderWidth, renderHeight);
    transitionFeedbackTexture = snapshot(feedbackTexture, renderWidth, renderHeight);
    const BlurSizes sizes = blurTextureSizes(renderWidth, renderHeight);
    for (std::size_t level = 0; level < 3; ++level) {
        transitionBlurTextures[level] =
            snapshot(blurTextures[level], sizes.result[level].width, sizes.result[level].height);
    }
    transitionCompositeTexture = r.createTexture(renderWidth, renderHeight, PixelFormat::RGBA8);
    transitionBlurRescaleScale = blurRescaleScale;
    transitionBlurRescaleBias = blurRescaleBias;
    transitionDuration = duration;
    transitionProgress = 0.0f;
    transitionActive = true;
}

}  // namespace visualizer
