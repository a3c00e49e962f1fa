// Preset equations through the tree evaluator and through the register machine: one
// per-frame program, and a per-vertex program over a 65 x 65 warp mesh, the machine's mesh
// run both without a work budget in force (the unmetered machine) and under one, as the
// engine runs it. The ratios of the mesh runs' CPU time are printed at the end.

#include <benchmark/benchmark.h>

#include <time.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "visualizer/expr/expr_eval.h"
#include "visualizer/expr/work_budget.h"

namespace {

// Thread CPU seconds per mesh of the last run of each: [0] machine, [1] tree; [2] the
// machine's fastest mesh under a budget over its fastest without.
double gMeshCpu[3] = {0, 0, 0};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr const char* kPerFrame =
    "t = time * 0.7; vol = (bass + mid + treb) * 0.333;"
    "bass_att_s = bass_att_s * 0.9 + bass_att * 0.1;"
    "zoom = 1.01 + 0.02 * sin(t * 1.3) + 0.03 * (bass_att_s > 1.2);"
    "rot = 0.02 * cos(t * 0.37) * (1 - treb_att * 0.1);"
    "cx = 0.5 + 0.1 * sin(t * 0.41); cy = 0.5 + 0.1 * cos(t * 0.53);"
    "dx = 0.005 * sin(t * 1.7); dy = 0.005 * cos(t * 1.9);"
    "wave_r = 0.5 + 0.5 * sin(t); wave_g = 0.5 + 0.5 * sin(t * 1.1 + 2); wave_b = 0.5 + 0.5 * "
    "sin(t * 1.3 + 4);"
    "q1 = if(above(vol, 1.1), q1 + 1, q1 * 0.95); q2 = min(max(q1, 0), 10);"
    "decay = 0.98 - 0.02 * (vol > 1.5); monitor = q2;";

constexpr const char* kPerVertex =
    "d = sqrt(sqr(x - cx) + sqr(y - cy));"
    "zoom = zoom + 0.04 * sin(d * 10 - time * 2) * (1 - d);"
    "rot = rot + 0.03 * cos(ang * 3 + time) * rad;"
    "dx = dx + 0.01 * sin(y * 6.28 + time * 0.9);"
    "dy = dy + 0.01 * cos(x * 6.28 - time * 1.1);"
    "sx = 1 + 0.02 * (rad < 0.3); sy = sx;";

struct Equations {
    expr_eval_context* context = expr_eval_context_create(nullptr, nullptr);
    expr_eval_code* code = nullptr;

    explicit Equations(const char* text) { code = expr_eval_code_compile(context, text); }
    ~Equations() {
        expr_eval_code_destroy(code);
        expr_eval_context_destroy(context);
    }
    double* var(const char* name) { return expr_eval_context_register_variable(context, name); }
    double run(bool tree) {
        return tree ? expr_eval_code_execute_tree(code) : expr_eval_code_execute(code);
    }
};

void perFrame(benchmark::State& state, bool tree) {
    Equations eq(kPerFrame);
    double* time = eq.var("time");
    double* bass = eq.var("bass");
    *eq.var("mid") = 0.9;
    *eq.var("treb") = 1.1;
    *eq.var("bass_att") = 1.3;
    double frame = 0;
    for (auto _ : state) {
        *time = frame / 60.0;
        *bass = 1.0 + 0.5 * std::sin(frame);
        benchmark::DoNotOptimize(eq.run(tree));
        frame += 1;
    }
}

// A per-vertex program and a 65 x 65 mesh of inputs, fed the engine's way.
struct MeshRun {
    static constexpr int kMesh = 65;
    struct Vertex {
        double x, y, rad, ang;
    };

    Equations eq{kPerVertex};
    double* x = eq.var("x");
    double* y = eq.var("y");
    double* rad = eq.var("rad");
    double* ang = eq.var("ang");
    double* zoom = eq.var("zoom");
    double* rot = eq.var("rot");
    double* dx = eq.var("dx");
    double* dy = eq.var("dy");
    std::vector<Vertex> mesh;

    MeshRun() {
        *eq.var("time") = 12.5;
        *eq.var("cx") = 0.5;
        *eq.var("cy") = 0.5;
        // The engine computes the mesh's coordinates once; every frame feeds them in.
        for (int j = 0; j < kMesh; ++j) {
            for (int i = 0; i < kMesh; ++i) {
                const double vx = i / double(kMesh - 1), vy = j / double(kMesh - 1);
                const double u = vx * 2 - 1, v = vy * 2 - 1;
                mesh.push_back({vx, vy, std::sqrt(u * u + v * v) * 0.7071, std::atan2(v, u)});
            }
        }
    }
    double frame(bool tree) {
        double sum = 0;
        for (const Vertex& vertex : mesh) {
            *x = vertex.x;
            *y = vertex.y;
            *rad = vertex.rad;
            *ang = vertex.ang;
            *zoom = 1.0;
            *rot = 0.0;
            *dx = 0.0;
            *dy = 0.0;
            eq.run(tree);
            sum += *zoom + *rot + *dx + *dy;
        }
        return sum;
    }
};

void perVertexMesh(benchmark::State& state, bool tree) {
    MeshRun run;
    const double begin = threadCpuSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(run.frame(tree));
    gMeshCpu[tree ? 1 : 0] = (threadCpuSeconds() - begin) /
                             static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations() * MeshRun::kMesh * MeshRun::kMesh);
}

// The machine's mesh frame without a budget in force and under a frame's budget, as the
// engine runs it, taken in turns (the order swapped every iteration) so that both meet the
// same machine load; each side's fastest frame is its cost.
void BM_PerVertexMeshBudgetCheck(benchmark::State& state) {
    MeshRun run;
    xev_work_budget budget{0, false};
    double fastest[2] = {1e9, 1e9};  // [0] without, [1] under a budget
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const int side = (turn + k) % 2;
            budget = {xev::kMostFrameUnits, false};
            const xev::BudgetScope scope(side == 1 ? &budget : nullptr);
            const double begin = threadCpuSeconds();
            benchmark::DoNotOptimize(run.frame(false));
            fastest[side] = std::min(fastest[side], threadCpuSeconds() - begin);
        }
        ++turn;
    }
    if (budget.ranOut) state.SkipWithError("the mesh ran out of its budget");
    gMeshCpu[2] = fastest[1] / fastest[0];
    state.counters["budget/without"] = gMeshCpu[2];
}

void BM_PerFrameTree(benchmark::State& s) { perFrame(s, true); }
void BM_PerFrameMachine(benchmark::State& s) { perFrame(s, false); }
void BM_PerVertexMeshTree(benchmark::State& s) { perVertexMesh(s, true); }
void BM_PerVertexMeshMachine(benchmark::State& s) { perVertexMesh(s, false); }

BENCHMARK(BM_PerFrameTree);
BENCHMARK(BM_PerFrameMachine);
BENCHMARK(BM_PerVertexMeshTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PerVertexMeshMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PerVertexMeshBudgetCheck)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gMeshCpu[0] > 0 && gMeshCpu[1] > 0)
        std::printf("65 x 65 per-vertex mesh, CPU, register machine / tree: %.2f\n",
                    gMeshCpu[0] / gMeshCpu[1]);
    if (gMeshCpu[2] > 0)
        std::printf("65 x 65 per-vertex mesh, CPU, machine under a budget / without: %.3f\n",
                    gMeshCpu[2]);
    return 0;
}
