// A preset's per-frame block and its per-pixel block over a 65 x 65 warp mesh, run by the
// tree evaluator, the register machine and the generated native code, each without a work
// budget in force and under a frame's budget as the engine runs them. Every run must
// allocate nothing (counted by the test allocator linked into this binary).

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "tests/support/alloc_counter.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/expr/work_budget.h"
#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::MilkDropEngine;
using Path = MilkDropEngine::EquationPath;

// Holds a preset made ready for one evaluator. The path is stored before the contexts are set up,
// and the renderer is declared before the engine that is given its address.
struct Bench {
    visualizer::RecordingRenderer renderer;
    MilkDropEngine engine{{&renderer, nullptr}};

    explicit Bench(Path path) {
        engineView(engine).equationPath() = path;
        auto& state = engineView(engine).current();
        visualizer::PresetParser::parseFile(VORLIND_BENCH_PRESET, state.preset);
        state.builtWidth = 1280;
        state.builtHeight = 720;
        // The mesh size comes from the preset itself, so the vertex count reported later follows
        // that preset.
        visualizer::buildPresetMesh(state.preset.meshX, state.preset.meshY, 1.0f, state);
        engine.setupExpressionContexts(state);
        state.startTime = 0.0;
    }
    // Moves the inputs on to frame n before running the per-frame block: n = 30 gives a time of
    // 0.5 seconds. The six bands swing between 0.7 and 1.3, each at its own phase, so the
    // equations do not see the same input every time.
    void frame(int n) {
        engineView(engine).inputs().frameCount = n;
        engineView(engine).inputs().engineTime = n / 60.0;
        for (std::size_t b = 0; b < 6; ++b)
            engineView(engine).inputs().bands[b] = 1.0 + 0.3 * std::sin(n * 0.1 + b);
        engine.runFrameEquations(engineView(engine).current());
    }
};

template <bool kPerPixel>
void BM_Equations(benchmark::State& state) {
    const Path path = static_cast<Path>(state.range(0));
    Bench bench(path);
    // Checked after setup, which is when the native form would be in place. Skipping avoids
    // reporting another evaluator's time under the native label.
    if (path == Path::Native && !engineView(bench.engine).current().aotFrame) {
        state.SkipWithError("no native forms linked");
        return;
    }
    bench.frame(0);  // touches the memory blocks once
    if (kPerPixel) bench.engine.runPerVertexEquations(engineView(bench.engine).current());
    int n = 1;
    std::size_t allocations = 0;
    const bool budgeted = state.range(1) != 0;
    xev_work_budget budget{0, false};
    // The scope is given the address of the budget, so the budget is declared first and outlives
    // it. A null pointer leaves the run without a budget.
    const xev::BudgetScope inForce(budgeted ? &budget : nullptr);
    for (auto _ : state) {
        // Refilled in place for each frame, so that the work of earlier frames does not add up
        // against a single frame's allowance.
        budget = {xev::kMostFrameUnits, false};
        // Opened inside the loop, after the warm-up, so that first-use allocations and those of
        // the benchmark library between iterations are not counted.
        vtest::AllocationScope scope;
        bench.frame(n++);
        if (kPerPixel) bench.engine.runPerVertexEquations(engineView(bench.engine).current());
        allocations += scope.count();
    }
    // Indexed by the numeric value of the path, so the order here must match that of the
    // enumeration.
    static const char* const kLabels[] = {"native", "machine", "tree"};
    state.SetLabel(std::string(kLabels[state.range(0)]) + (budgeted ? ", budget" : ""));
    if (budget.ranOut) state.SkipWithError("ran out of its budget");
    if (allocations != 0) state.SkipWithError("a run allocated");
    state.counters["allocations"] = static_cast<double>(allocations);
    if (kPerPixel) {
        // Counts vertices, so the rate is per vertex: a 65 x 65 mesh adds 4,225 for each
        // iteration.
        state.SetItemsProcessed(
            state.iterations() *
            static_cast<int64_t>(engineView(bench.engine).current().meshVertices.size()));
    }
}

// Registers each of the three paths without and with a budget, six runs in all. The argument order
// must match range(0) and range(1) in BM_Equations.
void paths(benchmark::internal::Benchmark* b) {
    b->ArgNames({"path", "budget"});
    for (Path p : {Path::Tree, Path::Machine, Path::Native}) {
        for (int budget : {0, 1}) b->Args({static_cast<int>(p), budget});
    }
}

BENCHMARK(BM_Equations<false>)->Name("PerFrame")->Apply(paths);
BENCHMARK(BM_Equations<true>)
    ->Name("PerFrameAndPixel65x65")
    ->Apply(paths)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
