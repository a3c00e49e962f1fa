// Every shader of the project's corpus, emitted as HLSL, compiles to SPIR-V with
// glslangValidator (both stages), with and without loop scaling.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../glsl/glsl_test_support.h"
#include "hlsl_test_support.h"
#include "visualizer/shaders/shader_translator.h"

namespace visualizer::hlsl::hlsltest {
namespace {

using glsltest::filesIn;
using glsltest::readFile;

// Gathers the shader files of two corpus directories and runs them through the HLSL translator.
// One check hands the resulting text to the compiler for the pixel and the vertex stage; the other
// translates the same texts on several threads and compares the results with a single-threaded
// run. Both take their file list from the same function.
std::vector<std::string> corpus() {
    std::vector<std::string> files = filesIn(VORLIND_HLSL_CORPUS_DIR);
    for (const std::string& f : filesIn(VORLIND_GLSL_CORPUS_DIR)) files.push_back(f);
    return files;
}

TEST(HlslCorpus, EveryShaderCompilesToSpirvInBothStages) {
    const std::vector<std::string> files = corpus();
    // A wrong or empty directory would leave the loop nothing to do and the test would pass, so a
    // minimum count is required first.
    ASSERT_GE(files.size(), 10u);
    for (const std::string& file : files) {
        const std::string name = std::filesystem::path(file).filename().string();
        // With start position 0, rfind can match only at the very beginning, which makes this a
        // prefix test on the file name.
        const bool isWarp = name.rfind("warp", 0) == 0;
        const std::string text = readFile(file);
        for (const float scale : {1.0f, 0.5f}) {
            SCOPED_TRACE(name + " at scale " + std::to_string(scale));
            std::vector<std::string> extras;
            const std::string hlsl =
                ShaderTranslator::translateToHLSL(text, isWarp, &extras, scale, ShaderBackends{});
            ASSERT_FALSE(hlsl.empty());
            EXPECT_EQ(compileStage(hlsl, true, isWarp), "") << pixelBody(hlsl);
            EXPECT_EQ(compileStage(hlsl, false, isWarp), "");
        }
    }
}

// Compile threads translate at the same time; emitters share only constant tables.
TEST(HlslCorpus, ConcurrentTranslationsGiveTheSameText) {
    std::vector<std::string> texts;
    for (const std::string& f : corpus()) texts.push_back(readFile(f));
    std::vector<std::string> expected;
    for (const std::string& t : texts)
        expected.push_back(ShaderTranslator::translateToHLSL(t, true, nullptr, 0.5f, {}));
    // Sized before the threads start: each thread appends only to its own element, so no lock is
    // needed.
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < results.size(); ++k) {
        // k is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, k] {
            for (const std::string& t : texts)
                results[k].push_back(ShaderTranslator::translateToHLSL(t, true, nullptr, 0.5f, {}));
        });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace visualizer::hlsl::hlsltest
