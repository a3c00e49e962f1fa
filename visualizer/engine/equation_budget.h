#pragma once

// The equations' work budget: every frame each preset that runs gets a fresh budget, in force
// while its blocks run, so that no preset's equations can hold the render thread; the preset
// on screen is given up once its equations keep running out of it.
//
// Threads: the functions touch only the state they are given (a build thread's own state, or
// the preset on screen on the render thread).

#include "visualizer/presets/preset_state.h"

namespace visualizer {

// A fresh frame's budget for the state's equations, to be put in force while they run.
xev_work_budget* openEquationFrame(PresetState& state);
// After a frame's equations of the preset on screen: counts the frame when they ran out of
// its budget (clearing the mark); true once kFramesOverBudgetToGiveUp frames have, its set-up
// counting as one, when it is to be given up. A preset given up already counts no more.
bool overBudgetFrameGivesUp(PresetState& state);

}  // namespace visualizer
