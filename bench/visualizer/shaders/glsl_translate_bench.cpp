// GLSL translation time per shader: the define pass, the front end and the
// emitter together, which a preset switch pays twice (warp and composite) on
// its compile thread; and the emitter alone over an already parsed tree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/glsl/glsl_emitter.h"
#include "visualizer/shaders/frontend/parser.h"
#include "visualizer/shaders/shader_translator.h"

namespace {

// Times shader translation over the files of two corpus folders, which are loaded once and then
// addressed by index. The registration helpers turn that list into benchmark arguments: the full
// translation runs twice per shader, for desktop and for GLES, and the emitter once.
// BM_TranslateToGLSL starts from the source text in each iteration, while BM_EmitOnly does the
// define pass, the split and the parse before its loop, so that only emitting is timed.
struct Shader {
    std::string name;
    std::string text;
    bool isWarp;
};

const std::vector<Shader>& corpus() {
    // Filled on the first call, which Apply makes while the benchmarks register, so file reading
    // never falls inside a timed loop.
    static const std::vector<Shader> shaders = [] {
        std::vector<Shader> out;
        for (const char* folder : {VORLIND_GLSL_CORPUS_DIR, VORLIND_HLSL_CORPUS_DIR}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                std::ifstream in(entry.path(), std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                const std::string name = entry.path().stem().string();
                // Only a stem that starts with "warp" counts: "warp_a" is a warp shader, "my_warp"
                // is not.
                out.push_back({name, ss.str(), name.rfind("warp", 0) == 0});
            }
        }
        // Directory iteration has no specified order; sorting gives the indices a meaning that
        // doesn't depend on it.
        std::sort(out.begin(), out.end(),
                  [](const Shader& a, const Shader& b) { return a.name < b.name; });
        return out;
    }();
    return shaders;
}

void BM_TranslateToGLSL(benchmark::State& state) {
    const Shader& shader = corpus()[static_cast<size_t>(state.range(0))];
    const bool gles = state.range(1) != 0;
    state.SetLabel(shader.name + (gles ? " gles" : " desktop"));
    std::vector<std::string> extras;
    for (auto _ : state) {
        std::string out = visualizer::ShaderTranslator::translateToGLSL(
            shader.text, shader.isWarp, &extras, false, 1.0f, gles, false);
        benchmark::DoNotOptimize(out);
    }
}

void BM_EmitOnly(benchmark::State& state) {
    const Shader& shader = corpus()[static_cast<size_t>(state.range(0))];
    state.SetLabel(shader.name);
    const auto sections = visualizer::ShaderTranslator::splitSections(
        visualizer::ShaderTranslator::preprocessDefines(shader.text));
    // The loop reads extraTextures from the parser as well as the parsed program, so the parser
    // has to outlive the loop.
    visualizer::hlsl::Parser parser;
    const visualizer::hlsl::Program program = parser.parse(sections.helpers, sections.body);
    for (auto _ : state) {
        // A new emitter each time carries nothing over from the previous iteration; its
        // construction is included in the time.
        visualizer::hlsl::GLSLEmitter emitter;
        std::string out =
            emitter.emit(program, shader.isWarp, parser.extraTextures, false, 1.0f, false, false);
        benchmark::DoNotOptimize(out);
    }
}

void corpusArgs(benchmark::internal::Benchmark* b) {
    for (int64_t i = 0; i < static_cast<int64_t>(corpus().size()); ++i) {
        // The second argument selects the target, 0 for desktop and 1 for GLES, so shader 3 runs
        // as {3, 0} and {3, 1}.
        b->Args({i, 0});
        b->Args({i, 1});
    }
}

void corpusIndex(benchmark::internal::Benchmark* b) {
    for (int64_t i = 0; i < static_cast<int64_t>(corpus().size()); ++i) b->Arg(i);
}

BENCHMARK(BM_TranslateToGLSL)->Apply(corpusArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmitOnly)->Apply(corpusIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
