/*
 * Feeds small shader texts to ShaderTranslator::preprocessDefines and compares the whole returned
 * string, so line order and line ends count as much as replaced values. The table fixes what is
 * substituted, which conditional blocks are resolved and what passes through. A second test builds
 * definitions whose expansion doubles at each step and expects the input back.
 */
#include <gtest/gtest.h>

#include "visualizer/shaders/shader_translator.h"

namespace visualizer {
namespace {

struct Case {
    const char* name;
    const char* input;
    const char* expected;
};

// Kept lines come back ended by a newline even if the input lacked the last one, while empty text
// stays empty. Lines split at \n alone: "#define A 1\r" stores "1\r", and the use line "A\r" adds
// its own, giving "1\r\r\n".
TEST(ShaderDefinePass, Table) {
    const Case cases[] = {
        {"no defines: lines unchanged, conditionals kept", "a\n#ifdef X\nb\n#endif\n#if 1\nc",
         "a\n#ifdef X\nb\n#endif\n#if 1\nc\n"},
        {"empty text", "", ""},
        {"comment cut from value",
         "#define SCALE 2.0 // comment\nx * SCALE;\nSCALEX MY_SCALE SCALE2 (SCALE)",
         "x * 2.0;\nSCALEX MY_SCALE SCALE2 (2.0)\n"},
        {"blank after hash is no define", "# define A 1\nA", "# define A 1\nA\n"},
        {"no blank needed after define", "#defineA 1\nA", "1\n"},
        {"bare define word stays", "#define\n#define B 1\nB", "#define\n1\n"},
        {"earlier into later", "#define B 2\n#define A B\nA", "2\n"},
        {"later found by substitution order", "#define A B\n#define B 2\nA", "2\n"},
        {"first definition wins", "#define V 1\n#define V 2\nV", "1\n"},
        {"empty value only serves conditionals",
         "#define FLAG\nFLAG\n#ifdef FLAG\nyes\n#else\nno\n#endif", "FLAG\nyes\n"},
        {"ifndef", "#define F 1\n#ifndef F\na\n#else\nb\n#endif\n#ifndef G\nc\n#endif", "b\nc\n"},
        {"define inside a false block still counts", "#ifdef NOPE\n#define Z 3\n#endif\nZ", "3\n"},
        {"nested blocks need every branch",
         "#define A 1\n#ifdef A\n#ifdef B\nx\n#else\ny\n#endif\n#else\nz\n#endif", "y\n"},
        {"elseif acts as else, elif passes",
         "#define A 1\n#ifdef A\nx\n#elseif\ny\n#endif\n#elif\n", "x\n#elif\n"},
        {"unbalanced else and endif dropped", "#define A 1\n#else\n#endif\nA", "1\n"},
        {"if and undef pass through", "#define A 1\n#if A\n#undef A\n", "#if 1\n#undef 1\n"},
        {"function macro keeps its line with smoothstep renamed",
         "#define F(x) smoothstep(0.0, 1.0, x) + smoothstep(1.0, 2.0, x) + "
         "my_smoothstep(x)\n#define K 1\nF(K)",
         "#define F(x) _md_smoothstep(0.0, 1.0, x) + _md_smoothstep(1.0, 2.0, x) + "
         "my_smoothstep(x)\nF(1)\n"},
        {"carriage return stays in the value", "#define A 1\r\nA\r\n", "1\r\r\n"},
        {"markers survive", "/* helpers */\n#define G 2\n/* body */\nret = G;",
         "/* helpers */\n/* body */\nret = 2;\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShaderTranslator::preprocessDefines(c.input), c.expected) << c.name;
}

// D1 is "D0 D0", D2 is "D1 D1", so a full expansion of D40 would hold 2^40 copies of D0. The pass
// has to give up and return the text with its define lines intact.
TEST(ShaderDefinePass, ExplosiveDefinesFallBackToTheInput) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "#define D" + std::to_string(i + 1) + " D" + std::to_string(i) + " D" +
                std::to_string(i) + "\n";
    }
    text += "D40\n";
    EXPECT_EQ(ShaderTranslator::preprocessDefines(text), text);
}

}  // namespace
}  // namespace visualizer
