// Metal translation time per shader: the front end and the emitter together, as
// a preset's compile thread pays it twice (warp and composite); and the emitter
// alone over an already parsed tree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/msl/msl_emitter.h"
#include "visualizer/shaders/frontend/parser.h"
#include "visualizer/shaders/shader_translator.h"

namespace {

struct Shader {
    std::string name;
    std::string text;
    bool isWarp;
};

// Loaded once on first use and sorted by name, so that the index passed as a benchmark argument
// means the same shader in each benchmark here.
const std::vector<Shader>& corpus() {
    static const std::vector<Shader> shaders = [] {
        std::vector<Shader> out;
        for (const auto& entry : std::filesystem::directory_iterator(VORLIND_HLSL_CORPUS_DIR)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string name = entry.path().stem().string();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: "warp_a" counts as a warp shader, "my_warp" does not.
            out.push_back({name, ss.str(), name.rfind("warp", 0) == 0});
        }
        std::sort(out.begin(), out.end(),
                  [](const Shader& a, const Shader& b) { return a.name < b.name; });
        return out;
    }();
    return shaders;
}

// Times the path from source text to Metal text. The backends object is built once outside the
// loop, and the list of extra textures is likewise shared by the iterations.
void BM_TranslateToMSL(benchmark::State& state) {
    const Shader& shader = corpus()[static_cast<size_t>(state.range(0))];
    state.SetLabel(shader.name);
    std::vector<std::string> extras;
    const visualizer::ShaderBackends backends;
    for (auto _ : state) {
        std::string out = visualizer::ShaderTranslator::translateToMSL(
            shader.text, shader.isWarp, &extras, false, 1.0f, backends);
        benchmark::DoNotOptimize(out);
    }
}

void BM_EmitMSLOnly(benchmark::State& state) {
    const Shader& shader = corpus()[static_cast<size_t>(state.range(0))];
    state.SetLabel(shader.name);
    const auto sections = visualizer::ShaderTranslator::splitSections(shader.text);
    // Splitting and parsing happen before the loop and stay out of the measured time. The parser
    // has to outlive the loop, because its extraTextures are passed to every emit call.
    visualizer::hlsl::Parser parser;
    const visualizer::hlsl::Program program = parser.parse(sections.helpers, sections.body);
    for (auto _ : state) {
        // The emitter is new in each iteration, so nothing it gathers while emitting can shorten
        // the next one.
        visualizer::hlsl::MSLEmitter emitter;
        std::string out =
            emitter.emit(program, shader.isWarp, parser.extraTextures, false, 1.0f, false);
        benchmark::DoNotOptimize(out);
    }
}

// Adds one argument per corpus shader, from 0 to size - 1, which keeps the unchecked lookup in
// both benchmarks within range.
void corpusIndex(benchmark::internal::Benchmark* b) {
    for (int64_t i = 0; i < static_cast<int64_t>(corpus().size()); ++i) b->Arg(i);
}

BENCHMARK(BM_TranslateToMSL)->Apply(corpusIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmitMSLOnly)->Apply(corpusIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
