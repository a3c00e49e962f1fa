// Every loop a preset writes spends one run of a budget each pixel has, in every target
// language, so that no loop of a shader runs forever or for a billion rounds; a shader
// without loops is written as before.
#include <gtest/gtest.h>

#include <string>

#include "glsl/glsl_test_support.h"
#include "visualizer/shaders/shader_translator.h"

namespace visualizer::hlsl::glsltest {
namespace {

// An endless while, a billion-round for, a do loop and a loop inside a helper.
const char kEndless[] =
    "/* helpers */\nfloat spin(float x) { while (x > 0.0) x += 1.0; return x; }\n"
    "/* body */\n"
    "float a = 0; for (int i = 0; i < 1000000000; i++) a += 1;\n"
    "while (true) { a += 1; }\n"
    "do a -= 1; while (a > 0);\n"
    "ret = float3(spin(a), 0, 0);\n";

const char kSpend[] = "_md_loops++ < 32768)";

TEST(LoopBudget, EveryLoopOfEveryLanguageSpendsOneBudget) {
    const std::string shader = kEndless;
    const ShaderBackends backends;
    struct Row {
        const char* language;
        std::string text;
        std::vector<const char*> counter;  // where the language keeps the counter
    };
    const Row rows[] = {
        {"glsl",
         ShaderTranslator::translateToGLSL(shader, false, nullptr, false, 1.0f, false, false),
         {"\nint _md_loops = 0;\n"}},
        {"gles",
         ShaderTranslator::translateToGLSL(shader, true, nullptr, false, 0.5f, true, true),
         {"\nint _md_loops = 0;\n"}},
        {"metal",
         ShaderTranslator::translateToMSL(shader, false, nullptr, false, 1.0f, backends),
         {"\n    int _md_loops = 0;\n", "thread const _MD_Precomp& _pc, thread int& _md_loops)",
          "spin(a, _md_u,", ", _pc, _md_loops)"}},
        {"hlsl",
         ShaderTranslator::translateToHLSL(shader, false, nullptr, 1.0f, backends),
         {"\nstatic int _md_loops = 0;\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.language);
        ASSERT_FALSE(row.text.empty());
        // The helper's while, the for, the while and the do.
        EXPECT_EQ(count(row.text, kSpend), 4u);
        for (const char* piece : row.counter) EXPECT_TRUE(has(row.text, piece)) << piece;
    }
    EXPECT_TRUE(has(rows[0].text, "for (i = 0; (i < 1000000000) && (_md_loops++ < 32768); i++)"));
    EXPECT_TRUE(has(rows[0].text, "while ((true) && (_md_loops++ < 32768))"));
    EXPECT_TRUE(has(rows[0].text, "while ((a > 0) && (_md_loops++ < 32768));"));
    EXPECT_EQ(validate(rows[0].text), "");
    EXPECT_EQ(validate(rows[1].text), "");
}

TEST(LoopBudget, AShaderWithoutLoopsHasNoCounter) {
    const std::string shader = "ret = tex2D(sampler_main, uv).xyz;";
    for (const std::string& text :
         {ShaderTranslator::translateToGLSL(shader, true, nullptr, false, 1.0f, false, false),
          ShaderTranslator::translateToMSL(shader, true, nullptr, false, 1.0f, ShaderBackends{}),
          ShaderTranslator::translateToHLSL(shader, true, nullptr, 1.0f, ShaderBackends{})}) {
        ASSERT_FALSE(text.empty());
        EXPECT_FALSE(has(text, "_md_loops"));
    }
}

}  // namespace
}  // namespace visualizer::hlsl::glsltest
