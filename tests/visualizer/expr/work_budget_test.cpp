// The work budget on both evaluators: runaway programs stop with their variables as they
// stand, runs under a spent budget do not start, a budget is exact at its edge, and
// constant folding is bounded at compile time.

#include <gtest/gtest.h>

#include <string>

#include "tests/visualizer/expr/expr_harness.h"
#include "visualizer/expr/work_budget.h"

namespace {

using xevtest::Program;

struct Runaway {
    const char* text;
    const char* counter;  // a variable each innermost round raises by one
};

// Each would run for minutes unbudgeted (the last allocates and fills cells as it goes).
const Runaway kRunaways[] = {
    {"loop(1048576, loop(1048576, x = x + 1))", "x"},
    {"loop(1024, loop(1024, loop(100, x += 1)))", "x"},
    {"while(loop(1048576, x += 1); 1)", "x"},
    {"loop(1048576, y = y + sin(y); x += 1)", "x"},
    {"loop(1048576, memset(0, x, 100000); x += 1)", "x"},
    {"loop(1048576, loop(1048576, megabuf(x % 100000) = x; x += 1))", "x"},
};

TEST(WorkBudget, RunawayProgramsStopWithTheirVariablesAsTheyStand) {
    for (const Runaway& c : kRunaways) {
        for (const bool tree : {false, true}) {
            SCOPED_TRACE(std::string(c.text) + (tree ? " (tree)" : " (machine)"));
            Program p(c.text, {{"y", 0.5}});
            ASSERT_TRUE(p.ok()) << p.error();
            ASSERT_TRUE(p.hasBytecode());
            xev_work_budget budget{xev::frameWorkUnits(), false};
            {
                const xev::BudgetScope scope(&budget);
                p.run(tree);
            }
            EXPECT_TRUE(budget.ranOut);
            EXPECT_EQ(budget.remaining, 0);
            // Rounds ran and their count reached the variable, but no more than the budget
            // pays for (every round costs at least two units).
            EXPECT_GT(p.var(c.counter), 0.0);
            EXPECT_LT(p.var(c.counter), static_cast<double>(xev::frameWorkUnits()) / 2);
        }
    }
}

// A per-vertex block runs once per vertex under the frame's one budget: once it is spent the
// remaining runs do not start, so their variables keep what the engine wrote into them.
TEST(WorkBudget, RunsUnderASpentBudgetDoNotStart) {
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "tree" : "machine");
        Program p("loop(100000, y = y + sin(y)); done = 1");
        ASSERT_TRUE(p.ok());
        // Room for a few whole runs, whatever this machine's frame budget.
        xev_work_budget budget{8'000'000, false};
        const xev::BudgetScope scope(&budget);
        int finished = 0;
        int untouched = 0;
        constexpr int kVertices = 49 * 37;
        for (int v = 0; v < kVertices; ++v) {
            p.var("y") = 0.5;
            p.var("done") = 0.0;
            p.run(tree);
            finished += p.var("done") == 1.0 ? 1 : 0;
            untouched += p.var("y") == 0.5 ? 1 : 0;
        }
        EXPECT_TRUE(budget.ranOut);
        EXPECT_GT(finished, 0);
        EXPECT_LT(finished, 20) << "each finished run costs at least 100,000 rounds";
        EXPECT_GT(untouched, kVertices - 25);
    }
}

// The units a program takes are what it needs exactly: one unit less and it stops.
TEST(WorkBudget, ABudgetIsExactAtItsEdge) {
    const char* const kPrograms[] = {
        "x = 3; y = x * 2 + sin(x)",
        "loop(10, x += 1; y = y + cos(x))",
        "while(x += 1; x < 50)",
        "loop(3, loop(4, x += 1); memcpy(10, 0, 8); memset(0, x, 5))",
    };
    for (const char* text : kPrograms) {
        for (const bool tree : {false, true}) {
            SCOPED_TRACE(std::string(text) + (tree ? " (tree)" : " (machine)"));
            Program unbounded(text);
            unbounded.run(tree);
            Program measured(text);
            xev_work_budget big{xev::frameWorkUnits(), false};
            {
                const xev::BudgetScope scope(&big);
                measured.run(tree);
            }
            ASSERT_FALSE(big.ranOut);
            EXPECT_EQ(measured.var("x"), unbounded.var("x"));
            EXPECT_EQ(measured.var("y"), unbounded.var("y"));
            const int64_t cost = xev::frameWorkUnits() - big.remaining;
            ASSERT_GT(cost, 0);

            Program exact(text);
            xev_work_budget enough{cost, false};
            {
                const xev::BudgetScope scope(&enough);
                exact.run(tree);
            }
            EXPECT_FALSE(enough.ranOut);
            EXPECT_EQ(enough.remaining, 0);
            EXPECT_EQ(exact.var("x"), unbounded.var("x"));

            Program shortOne(text);
            xev_work_budget tight{cost - 1, false};
            {
                const xev::BudgetScope scope(&tight);
                shortOne.run(tree);
            }
            EXPECT_TRUE(tight.ranOut);
        }
    }
}

// Folding evaluates constant loops while compiling, so it has a budget of its own: nested
// constant loops fold one level at a time, but enough of them fail the compile.
TEST(WorkBudget, ConstantFoldingIsBoundedAtCompileTime) {
    Program few("x = loop(1048576, loop(1048576, 2)) + loop(1048576, 3)");
    ASSERT_TRUE(few.ok()) << few.error();
    few.run(false);
    EXPECT_EQ(few.var("x"), 5.0);

    std::string many = "x = 0";
    for (int i = 0; i < 12; ++i) many += " + loop(1048576, " + std::to_string(i) + ")";
    Program refused(many);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Constant expression too costly to evaluate.");

    // The compile's budget is its own: the caller's budget is neither used nor touched.
    xev_work_budget caller{10, false};
    const xev::BudgetScope scope(&caller);
    Program folded("x = loop(1048576, 1)");
    EXPECT_TRUE(folded.ok());
    EXPECT_EQ(caller.remaining, 10);
    EXPECT_FALSE(caller.ranOut);
}

}  // namespace
