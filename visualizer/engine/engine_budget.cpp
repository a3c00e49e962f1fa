// The equations' work budget: every frame each preset that runs gets a fresh budget, in
// force while its blocks run, so that no preset's equations can hold the render thread; the
// preset on screen is given up once its equations keep running out of it.
//
// The shaders' loops are bounded per pixel only, so a shader that spends its whole bound in
// every pixel still holds the GPU for seconds a frame. A shader with loops is first drawn
// into a few pixels that show whether its loops ran out of the bound there: once as it is
// built, away from the render thread and with every input at zero, then before it first
// draws on screen, with the frame's own inputs. One that ran out in either is given up
// before it draws a frame. Any other shader's draws are timed on the GPU and the
// results read once the GPU has finished them (a frame or more later, never waiting); the
// preset is given up the same way once a few of its frames were that slow.

#include <algorithm>

#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/switch_rules.h"

namespace visualizer {

xev_work_budget* MilkDropEngine::openEquationFrame(PresetState& state) {
    state.workBudget = xev_work_budget{xev::frameWorkUnits(), false};
    return &state.workBudget;
}

void MilkDropEngine::closeEquationFrame() {
    if (current.givenUp || !current.workBudget.ranOut) return;
    current.workBudget.ranOut = false;
    if (++current.framesOverBudget < kFramesOverBudgetToGiveUp) return;
    vizLog(2, "Preset '%s' given up: its equations ran out of a frame's work in %d frames",
           current.preset.name.c_str(), static_cast<int>(current.framesOverBudget));
    giveUpCurrentPreset();
}

bool MilkDropEngine::watchShaderDraw(const PresetState& state, uint32_t shader) {
    // The outgoing preset of a transition is on its way out already, and the built-in stages
    // are the engine's own: neither is timed.
    if (&state != &current || shader == 0 || current.givenUp || loopTrialActive) return false;
    if (current.shaderWatchTag == 0) {
        // 0 stays "not timed yet" when the serial wraps.
        if (++shaderWatchSerial == 0) ++shaderWatchSerial;
        current.shaderWatchTag = shaderWatchSerial;
    }
    renderer()->beginTimedDraws(current.shaderWatchTag);
    return true;
}

void MilkDropEngine::checkShaderWatch() {
    Renderer* r = renderer();
    if (r == nullptr) return;
    uint32_t tag = 0;
    float ms = 0.0f;
    while (r->takeTimedDraws(tag, ms)) {
        // A frame of a preset no longer on screen, or one given up already, counts for none.
        if (current.givenUp || tag == 0 || tag != current.shaderWatchTag) continue;
        // In a row: a software rasteriser compiles a shader's variants in the draws that
        // first need them, which a heavy preset on a loaded machine may pay for in a slow
        // frame or two; a shader that never ends is slow in every frame.
        if (!(ms >= kSlowShaderFrameMs)) {
            current.slowShaderFrames = 0;
            continue;
        }
        current.slowShaderMs =
            current.slowShaderFrames == 0 ? ms : std::min(current.slowShaderMs, ms);
        if (++current.slowShaderFrames < kSlowShaderFramesToGiveUp) continue;
        vizLog(2, "Preset '%s' given up: its shaders took %d ms a frame in %d frames",
               current.preset.name.c_str(), static_cast<int>(current.slowShaderMs),
               static_cast<int>(current.slowShaderFrames));
        giveUpCurrentPreset();
    }
}

void MilkDropEngine::tryShaderLoops() {
    current.loopsTried = true;
    const bool warp = current.warpLoopTrial && current.warpShaderId != 0;
    const bool comp = current.compLoopTrial && current.compShaderId != 0;
    if (current.givenUp || (!warp && !comp)) return;
    if (current.loopsRanOutAtBuild) {
        giveUpForLoops();
        return;
    }
    Renderer& r = *renderer();
    if (loopTrialTexture == 0 || !r.textureExists(loopTrialTexture)) {
        loopTrialTexture = r.createTexture(kLoopTrialSide, kLoopTrialSide, PixelFormat::RGBA8);
    }
    loopTrialActive = true;
    bool ranOut = false;
    if (warp) {
        r.setRenderTarget(loopTrialTexture);
        r.setBlendMode(BlendMode::None);
        warp_.draw(passContext(), current, targets_.feedback(), targets_.blur().data(), nullptr,
                   nullptr);
        ranOut = trialPixelRanOut();
    }
    if (comp && !ranOut) {
        r.setBlendMode(BlendMode::None);
        composite_.render(passContext(), loopTrialTexture, 0, current, targets_.frame(),
                          targets_.feedback(), targets_.blur().data(), nullptr, nullptr);
        ranOut = trialPixelRanOut();
    }
    loopTrialActive = false;
    if (ranOut) giveUpForLoops();
}

void MilkDropEngine::giveUpForLoops() {
    vizLog(2, "Preset '%s' given up: its shaders' loops ran out of their bound",
           current.preset.name.c_str());
    giveUpCurrentPreset();
}

bool MilkDropEngine::trialPixelRanOut() {
    Renderer& r = *renderer();
    // Ends the trial's pass: later draws go to the frame output until a pass picks a target.
    r.setRenderTarget(0);
    if (!r.readTexture(loopTrialTexture, loopTrialPixels)) return false;
    for (std::size_t i = 0; i + 3 < loopTrialPixels.size(); i += 4) {
        if (loopTrialPixels[i] > 127) return true;
    }
    return false;
}

void MilkDropEngine::giveUpCurrentPreset() {
    PresetState& state = current;
    state.givenUp = true;
    // What is left is the picture of a preset whose code and shaders did not compile.
    state.frameCode = -1;
    state.vertexCode = -1;
    state.aotFrame.reset();
    state.aotPixel.reset();
    sprite_.clear();
    customWaves_.clear();
    customShapes_.clear();
    enqueueGpuDeletes({state.warpShaderId, state.compShaderId}, {});
    state.warpShaderId = 0;
    state.compShaderId = 0;
    nav_.deck().giveUp(nav_.deck().indexOfPath(state.preset.path));
    // A preset prepared by automatic advance takes over as soon as it is ready.
    if (pending_.inFlight() && pending_.prepared()) presetElapsed = presetDuration;
    if (pending_.inFlight() || hasQueuedSwitch) return;
    moveOnWhenBuilt = true;
    moveOnFromGivenUp();
}

void MilkDropEngine::moveOnFromGivenUp() {
    if (!moveOnWhenBuilt || lookahead_.building()) return;
    moveOnWhenBuilt = false;
    // Another preset on its way or on screen already: the host asked for it meanwhile.
    if (!current.givenUp || pending_.inFlight() || hasQueuedSwitch) return;
    nav_.requestIfIdle(PresetNavigation::Kind::Next);
}

}  // namespace visualizer
