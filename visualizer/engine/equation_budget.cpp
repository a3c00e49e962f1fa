/*
 * Refills a state's work budget each frame and counts the frames that overran it.
 */
#include "visualizer/engine/equation_budget.h"

#include "visualizer/engine/switch_rules.h"

namespace visualizer {

xev_work_budget* openEquationFrame(PresetState& state) {
    state.workBudget = xev_work_budget{xev::frameWorkUnits(), false};
    return &state.workBudget;
}

bool overBudgetFrameGivesUp(PresetState& state) {
    if (state.givenUp || !state.workBudget.ranOut) return false;
    // Cleared so that one overrun counts once, even if no new budget is opened before the next
    // call.
    state.workBudget.ranOut = false;
    return ++state.framesOverBudget >= kFramesOverBudgetToGiveUp;
}

}  // namespace visualizer
