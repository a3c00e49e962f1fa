// Giving up the preset on screen: once its equations keep running out of their work budget
// (see equation_budget.h) or its shaders hold the GPU (see ShaderWatch), and moving on from it.

#include <algorithm>

#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/switch_rules.h"

namespace visualizer {

void MilkDropEngine::closeEquationFrame() {
    if (!overBudgetFrameGivesUp(current)) return;
    vizLog(2, "Preset '%s' given up: its equations ran out of a frame's work in %d frames",
           current.preset.name.c_str(), static_cast<int>(current.framesOverBudget));
    giveUpCurrentPreset();
}

bool MilkDropEngine::watchShaderDraw(const PresetState& state, uint32_t shader) {
    // The outgoing preset of a transition is on its way out already, and the built-in stages
    // are the engine's own: neither is timed.
    if (&state != &current || shader == 0 || current.givenUp || watch_.trialActive()) return false;
    watch_.timeDraw(current, *renderer());
    return true;
}

void MilkDropEngine::checkShaderWatch() {
    Renderer* r = renderer();
    if (r == nullptr) return;
    if (watch_.slowFramesGiveUp(current, *r)) giveUpCurrentPreset();
}

void MilkDropEngine::tryShaderLoops() {
    // The preset's own warp and composite, drawn as the frame would draw them.
    struct Draws final : ShaderWatch::TrialDraws {
        MilkDropEngine& e;
        explicit Draws(MilkDropEngine& engine) : e(engine) {}
        void drawWarp() override {
            e.warp_.draw(e.passContext(), e.current, e.targets_.feedback(),
                         e.targets_.blur().data(), nullptr, nullptr);
        }
        void drawComposite(uint32_t target) override {
            e.composite_.render(e.passContext(), target, 0, e.current, e.targets_.frame(),
                                e.targets_.feedback(), e.targets_.blur().data(), nullptr, nullptr);
        }
    } draws{*this};
    if (watch_.loopsRanOut(current, renderer(), draws)) giveUpCurrentPreset();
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
    gpuDeletes_.enqueue({state.warpShaderId, state.compShaderId}, {});
    state.warpShaderId = 0;
    state.compShaderId = 0;
    nav_.deck().giveUp(nav_.deck().indexOfPath(state.preset.path));
    // A preset prepared by automatic advance takes over as soon as it is ready.
    if (builder_.pending().inFlight() && builder_.pending().prepared())
        presetElapsed = switching_.presetDuration();
    if (builder_.pending().inFlight() || switcher_.queued()) return;
    moveOnWhenBuilt = true;
    moveOnFromGivenUp();
}

void MilkDropEngine::moveOnFromGivenUp() {
    if (!moveOnWhenBuilt || builder_.lookahead().building()) return;
    moveOnWhenBuilt = false;
    // Another preset on its way or on screen already: the host asked for it meanwhile.
    if (!current.givenUp || builder_.pending().inFlight() || switcher_.queued()) return;
    nav_.requestIfIdle(PresetNavigation::Kind::Next);
}

}  // namespace visualizer
