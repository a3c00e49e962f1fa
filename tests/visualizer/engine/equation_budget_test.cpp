// The give-up rule of the equations' work budget, as a table.

#include "visualizer/engine/equation_budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "visualizer/engine/switch_rules.h"

namespace {

using namespace visualizer;

TEST(EquationBudget, FramesOverBudgetGiveThePresetUp) {
    // The frame numbers in the table are worked out for a limit of three, so changing the constant
    // stops the build here until the table is redone.
    static_assert(kFramesOverBudgetToGiveUp == 3, "the table counts three frames");
    struct Case {
        const char* name;
        int setUpFrames;  // 1: the init code ran out of its budget
        bool givenUpAlready;
        std::vector<bool> ranOut;  // per frame
        int givenUpAt;             // frame whose close gives it up; -1: never
    };
    // Frames count from 0. With one set-up frame the count starts at 1 and reaches 3 at frame 1.
    // In "not in a row" it runs 1, 1, 2, 2, 3 and gives up at frame 4, so a frame within budget
    // must not reset it.
    const Case cases[] = {
        {"three frames", 0, false, {true, true, true}, 2},
        {"the set-up counts as one", 1, false, {true, true}, 1},
        {"not in a row", 0, false, {true, false, true, false, true}, 4},
        {"within the budget", 0, false, {false, false, false, false}, -1},
        {"two are not enough", 0, false, {true, false, true, false}, -1},
        {"given up already", 0, true, {true, true, true}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresetState state;
        state.framesOverBudget = c.setUpFrames;
        state.givenUp = c.givenUpAlready;
        int givenUpAt = -1;
        for (std::size_t frame = 0; frame < c.ranOut.size(); ++frame) {
            xev_work_budget* budget = openEquationFrame(state);
            ASSERT_EQ(budget, &state.workBudget);
            EXPECT_FALSE(budget->ranOut) << "a fresh budget each frame";
            EXPECT_GT(budget->remaining, 0);
            // Plays the part of equations that used up their work. The pointer was checked to be
            // the state's own workBudget, so the rule called next sees this mark.
            budget->ranOut = c.ranOut[frame];
            if (overBudgetFrameGivesUp(state)) {
                EXPECT_EQ(givenUpAt, -1) << "given up once";
                givenUpAt = static_cast<int>(frame);
                state.givenUp = true;  // as the engine gives it up
            }
            if (!c.givenUpAlready) EXPECT_FALSE(state.workBudget.ranOut) << "the mark is cleared";
        }
        EXPECT_EQ(givenUpAt, c.givenUpAt);
    }
}

}  // namespace
