// Parsing time of the test corpus shaders: what one preset switch spends in
// the front end for each of its two shaders.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "visualizer/shaders/frontend/lexer.h"
#include "visualizer/shaders/frontend/parser.h"
#include "visualizer/shaders/shader_translator.h"

namespace {

// One corpus file, held both whole and split in two. `text` feeds the lexer and define-pass
// benchmarks and the byte counts, while `helpers` and `body` are what the parser gets.
struct Shader {
    std::string name;
    std::string text;
    std::string helpers;
    std::string body;
};

// Reads the directory on the first call and keeps the result for the whole process, so no file
// reading falls inside a timed loop and references into the vector stay good.
const std::vector<Shader>& corpus() {
    static const std::vector<Shader> shaders = [] {
        std::vector<Shader> out;
        for (const auto& entry : std::filesystem::directory_iterator(VORLIND_HLSL_CORPUS_DIR)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            // Starts as if the file had no markers: empty helpers and the whole text as body. The
            // split below replaces both only when the two markers stand in the right order.
            Shader s{entry.path().stem().string(), ss.str(), "", ss.str()};
            const size_t h = s.text.find("/* helpers */");
            const size_t b = s.text.find("/* body */");
            if (h != std::string::npos && b != std::string::npos && b > h) {
                // 13 and 10 are the lengths of the two markers. With the first at 0 and the second
                // at 20, helpers are the 7 characters from 13 and the body starts at 30.
                s.helpers = s.text.substr(h + 13, b - h - 13);
                s.body = s.text.substr(b + 10);
            }
            out.push_back(std::move(s));
        }
        // Directory iteration has no fixed order; sorting by name ties a benchmark's index to the
        // same shader from run to run.
        std::sort(out.begin(), out.end(),
                  [](const Shader& a, const Shader& b) { return a.name < b.name; });
        return out;
    }();
    return shaders;
}

void BM_ParseShader(benchmark::State& state) {
    const Shader& shader = corpus()[static_cast<size_t>(state.range(0))];
    state.SetLabel(shader.name);
    for (auto _ : state) {
        // A fresh parser for each iteration, so its construction is timed too and no state carries
        // over from the previous parse.
        visualizer::hlsl::Parser parser;
        visualizer::hlsl::Program program = parser.parse(shader.helpers, shader.body);
        benchmark::DoNotOptimize(program.body.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(shader.text.size()));
}

void BM_ParseWholeCorpus(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        for (const Shader& shader : corpus()) {
            visualizer::hlsl::Parser parser;
            visualizer::hlsl::Program program = parser.parse(shader.helpers, shader.body);
            benchmark::DoNotOptimize(program.body.get());
            bytes += shader.text.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_LexWholeCorpus(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        for (const Shader& shader : corpus()) {
            visualizer::hlsl::Lexer lexer(shader.text);
            benchmark::DoNotOptimize(lexer.tokenize().size());
            bytes += shader.text.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_DefinePassWholeCorpus(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        for (const Shader& shader : corpus()) {
            benchmark::DoNotOptimize(
                visualizer::ShaderTranslator::preprocessDefines(shader.text).size());
            bytes += shader.text.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Registers one run per shader, the argument being the index that BM_ParseShader looks up. It is
// called while the benchmarks are registered, which is when the corpus gets loaded.
void corpusArgs(benchmark::internal::Benchmark* b) {
    for (size_t i = 0; i < corpus().size(); ++i) b->Arg(static_cast<int64_t>(i));
}

}  // namespace

BENCHMARK(BM_ParseShader)->Apply(corpusArgs);
BENCHMARK(BM_ParseWholeCorpus);
BENCHMARK(BM_LexWholeCorpus);
BENCHMARK(BM_DefinePassWholeCorpus);
