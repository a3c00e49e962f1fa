// The equations' work budget: every frame each preset that runs gets a fresh budget, in
// force while its blocks run, so that no preset's equations can hold the render thread; the
// preset on screen is given up once its equations keep running out of it.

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
    if (++current.framesOverBudget >= kFramesOverBudgetToGiveUp) giveUpCurrentPreset();
}

void MilkDropEngine::giveUpCurrentPreset() {
    PresetState& state = current;
    state.givenUp = true;
    vizLog(2, "Preset '%s' given up: its equations ran out of a frame's work in %d frames",
           state.preset.name.c_str(), static_cast<int>(state.framesOverBudget));
    // What is left is the picture of a preset whose code and shaders did not compile.
    state.frameCode = -1;
    state.vertexCode = -1;
    state.aotFrame.reset();
    state.aotPixel.reset();
    sprite = SpriteContext{};
    spriteActive = false;
    for (WaveContext& wave : waves) wave.clear();
    for (ShapeContext& shape : shapes) shape.clear();
    enqueueGpuDeletes({state.warpShaderId, state.compShaderId}, {});
    state.warpShaderId = 0;
    state.compShaderId = 0;
    deck.giveUp(deck.indexOfPath(state.preset.path));
    // A preset prepared by automatic advance takes over as soon as it is ready.
    if (pendingInFlight && pendingPrepared) presetElapsed = presetDuration;
    if (pendingInFlight || hasQueuedSwitch) return;
    std::lock_guard<std::mutex> lock(navMutex);
    if (navRequest.kind == 0) navRequest = {1, 0};
}

}  // namespace visualizer
