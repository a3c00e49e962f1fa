#pragma once

// The work budget of preset equations. Equations are outside content: each `loop` and
// `while` is capped, but nesting multiplies the caps, and a per-vertex block runs once per
// mesh vertex. So every run charges what it does against the budget in force on its
// thread, and a run that finds the budget spent stops where it is: its variables keep the
// values they hold at that point, and later runs under the same budget do not start. With
// no budget in force a run is unbounded.
//
// Units approximate the register machine's instructions (work_cost.h prices them); the
// tree evaluator and the ahead-of-time native forms charge the same units for the same
// work, the native forms through WorkMeter.
//
// Threads: the budget in force is a per-thread setting; a budget record is used by the
// thread it is in force on.

#include <cstdint>

struct xev_work_budget {
    int64_t remaining = 0;  // units left
    bool ranOut = false;    // a run stopped, or did not start, for want of units
};

namespace xev {

// One frame's equations of one preset: the units this machine's register machine does in
// kFrameWorkMs of processor time, measured once per process on the first call (about a
// millisecond), within kLeastFrameUnits and kMostFrameUnits. Measured rather than fixed
// because a unit's time differs several times between machines and builds, and the render
// thread's time is what the budget protects. Any thread.
inline constexpr double kFrameWorkMs = 8.0;
inline constexpr int64_t kLeastFrameUnits = 500'000;
inline constexpr int64_t kMostFrameUnits = 16'000'000;
int64_t frameWorkUnits();
// What constant folding may evaluate in one compile (nested constant loops fold one level at
// a time, each level up to a loop's cap): far more than any preset folds.
inline constexpr int64_t kFoldWorkUnits = 4'000'000;

inline thread_local xev_work_budget* tBudgetInForce = nullptr;

inline xev_work_budget* budgetInForce() noexcept { return tBudgetInForce; }

// Takes `units` from the budget; false (and the budget spent) when fewer remain.
inline bool charge(xev_work_budget* budget, int64_t units) noexcept {
    if (budget->remaining < units) {
        budget->remaining = 0;
        budget->ranOut = true;
        return false;
    }
    budget->remaining -= units;
    return true;
}

// Puts a budget in force on this thread (null: none) until end() or the scope's end, then
// restores the one in force before.
class BudgetScope {
public:
    explicit BudgetScope(xev_work_budget* budget) noexcept : previous_(tBudgetInForce) {
        tBudgetInForce = budget;
    }
    ~BudgetScope() { end(); }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

    void end() noexcept {
        if (ended_) return;
        ended_ = true;
        tBudgetInForce = previous_;
    }

private:
    xev_work_budget* previous_;
    bool ended_ = false;
};

// One run's account with the budget in force: the run's own price is taken at the start
// (started() is false when it is not there, and the run must not begin), each further
// charge through spend(). The count stays in the budget record and the record is found
// through the thread's setting each time, so that a run keeps no extra value live between
// its instructions. Generated native code pays through it as the register machine does.
class WorkMeter {
public:
    explicit WorkMeter(int64_t runUnits) noexcept : started_(spend(runUnits)) {}
    WorkMeter(const WorkMeter&) = delete;
    WorkMeter& operator=(const WorkMeter&) = delete;

    bool started() const noexcept { return started_; }
    // False once the run has used more than it was given: the run stops.
    [[nodiscard]] static bool spend(int64_t units) noexcept {
        xev_work_budget* budget = tBudgetInForce;
        return budget == nullptr || charge(budget, units);
    }

private:
    bool started_;
};

}  // namespace xev
