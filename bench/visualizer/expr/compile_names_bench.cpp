// Compile time against the number of distinct variable names: "v0=1;v1=1;..." and then
// "v0+=1;v1+=1;..." with 10,000, 30,000 and 100,000 names, compiled in one fresh context
// each time, as a preset's init and per-frame blocks share one. Each name is registered once
// and found once more; texts are cut into programs of at most kXevMaxCodeBytes. The time per
// name is reported beside the total: it stays flat when the lookup is not quadratic.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "visualizer/expr/expr_eval.h"

namespace {

std::vector<std::string> manyNames(int count) {
    std::vector<std::string> texts(1);
    auto add = [&](const std::string& statement) {
        if (texts.back().size() + statement.size() > kXevMaxCodeBytes) texts.emplace_back();
        texts.back() += statement;
    };
    for (int k = 0; k < count; ++k) add("v" + std::to_string(k) + "=1;");
    for (int k = 0; k < count; ++k) add("v" + std::to_string(k) + "+=1;");
    return texts;
}

void BM_CompileDistinctNames(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<std::string> texts = manyNames(count);
    for (auto _ : state) {
        expr_eval_context* context = expr_eval_context_create(nullptr, nullptr);
        for (const std::string& text : texts) {
            expr_eval_code* code = expr_eval_code_compile(context, text.c_str());
            if (code == nullptr) {
                const char* error = expr_eval_get_error(context, nullptr, nullptr);
                state.SkipWithError(error ? error : "compile failed");
            }
            expr_eval_code_destroy(code);
        }
        expr_eval_context_destroy(context);
    }
    std::size_t bytes = 0;
    for (const std::string& text : texts) bytes += text.size();
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["programs"] = static_cast<double>(texts.size());
    // Seconds per name, printed with its SI prefix.
    state.counters["per_name"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CompileDistinctNames)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
