/*
 * Translates the shader files of two corpus directories with ShaderTranslator::translateToGLSL and
 * passes the results to validate, which reports an empty string on success. A second test repeats
 * translations on four threads and compares them with texts made beforehand on one thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "glsl_test_support.h"
#include "visualizer/shaders/shader_translator.h"

namespace visualizer::hlsl::glsltest {
namespace {

// The fields go straight into translateToGLSL; the four rows below cover each pairing of gles and
// byName.
struct Flavour {
    const char* name;
    bool gles;
    bool byName;
    float scale;
};

// Every shader of both corpora, as warp or composite shader by its file name,
// in the desktop and the GLES flavour, with and without loop scaling.
TEST(GlslCorpus, EveryShaderTranslatesAndValidatesInBothFlavours) {
    std::vector<std::string> files = filesIn(VORLIND_GLSL_CORPUS_DIR);
    for (const std::string& f : filesIn(VORLIND_HLSL_CORPUS_DIR)) files.push_back(f);
    // Without a minimum, an empty directory would let the loops pass having tested nothing.
    ASSERT_GE(files.size(), 10u);
    const Flavour flavours[] = {{"desktop", false, false, 1.0f},
                                {"desktop-by-name", false, true, 0.5f},
                                {"gles", true, false, 1.0f},
                                {"gles-scaled", true, true, 0.25f}};
    for (const std::string& file : files) {
        const std::string name = std::filesystem::path(file).filename().string();
        // rfind from position 0 is a prefix test; a name that does not begin with "warp" counts as
        // composite.
        const bool isWarp = name.rfind("warp", 0) == 0;
        const std::string text = readFile(file);
        for (const Flavour& flavour : flavours) {
            SCOPED_TRACE(name + " / " + flavour.name);
            std::vector<std::string> extras;
            const std::string glsl = ShaderTranslator::translateToGLSL(
                text, isWarp, &extras, false, flavour.scale, flavour.gles, flavour.byName);
            ASSERT_FALSE(glsl.empty());
            const std::string report = validate(glsl);
            EXPECT_EQ(report, "") << mainBody(glsl);
        }
    }
}

}  // namespace
}  // namespace visualizer::hlsl::glsltest

namespace visualizer::hlsl::glsltest {
namespace {

// Compile threads translate at the same time; emitters share only constant tables.
TEST(GlslCorpus, ConcurrentTranslationsGiveTheSameText) {
    std::vector<std::string> texts;
    for (const std::string& f : filesIn(VORLIND_GLSL_CORPUS_DIR)) texts.push_back(readFile(f));
    ASSERT_FALSE(texts.empty());
    std::vector<std::string> expected;
    for (const std::string& t : texts)
        expected.push_back(
            ShaderTranslator::translateToGLSL(t, true, nullptr, false, 0.5f, false, false));
    // Sized before the threads start, so each thread appends to its own element and needs no lock.
    // k is captured by value because the loop goes on changing it.
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < results.size(); ++k) {
        threads.emplace_back([&, k] {
            for (const std::string& t : texts)
                results[k].push_back(
                    ShaderTranslator::translateToGLSL(t, true, nullptr, false, 0.5f, false, false));
        });
    }
    // The results may be read only once their writers have ended.
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace visualizer::hlsl::glsltest
