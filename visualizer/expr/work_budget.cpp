#include "visualizer/expr/work_budget.h"

#include <time.h>

#include <algorithm>

#include "visualizer/expr/expr_eval.h"

namespace xev {

namespace {

double threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// A loop of one plain instruction: each round is one unit of work and one of the loop's
// jump back, the dearest units a program can buy, so that no program's units take longer.
int64_t measureFrameWorkUnits() {
    double registers[100] = {};
    expr_eval_context* context = expr_eval_context_create(nullptr, registers);
    expr_eval_code* code = expr_eval_code_compile(context, "loop(60000, x = x + 1)");
    double fastest = 0.0;  // units per nanosecond
    for (int attempt = 0; attempt < 3 && code != nullptr; ++attempt) {
        xev_work_budget probe{INT64_MAX / 4, false};
        const BudgetScope scope(&probe);
        const double start = threadCpuNs();
        expr_eval_code_execute(code);
        const double spentNs = threadCpuNs() - start;
        const auto units = static_cast<double>(INT64_MAX / 4 - probe.remaining);
        if (spentNs > 0.0) fastest = std::max(fastest, units / spentNs);
    }
    expr_eval_code_destroy(code);
    expr_eval_context_destroy(context);
    const double units = fastest * kFrameWorkMs * 1e6;
    if (!(units > static_cast<double>(kLeastFrameUnits))) return kLeastFrameUnits;
    return std::min(static_cast<int64_t>(units), kMostFrameUnits);
}

}  // namespace

int64_t frameWorkUnits() {
    static const int64_t units = measureFrameWorkUnits();
    return units;
}

}  // namespace xev
