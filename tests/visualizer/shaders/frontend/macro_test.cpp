/*
 * Feeds text with preprocessor lines through Parser::expandDefines and compares the resulting
 * text. Directives are evaluated and removed, object macros are replaced first, and function
 * macros are expanded afterwards; many expected strings depend on that order. The definitions stay
 * in the parser's defines and funcMacros, so a later call on the same parser still sees them. The
 * last test checks that runaway macros stop at a size limit and are reported as an error.
 */
#include <gtest/gtest.h>

#include "visualizer/shaders/frontend/parser.h"

namespace visualizer::hlsl {
namespace {

std::string expand(const std::string& text) {
    // A new parser for each call keeps the definitions of one case out of the next.
    Parser parser;
    return parser.expandDefines(text);
}

struct MacroCase {
    const char* name;
    const char* input;
    const char* expected;
};

TEST(ShaderMacros, ConditionalsAndDirectiveLines) {
    // A condition is a leading decimal number or a name. "1 && 0" is true because reading stops
    // after the 1, and 0x10 is false because only its 0 is read. A number too large for the
    // integer type is looked up as a name. A name is true when its definition is empty, is text or
    // is a nonzero number, and false when undefined. ifdef looks at object macros only. Text in an
    // unclosed false group is lost, while stray closing directives are ignored.
    const MacroCase cases[] = {
        {"empty", "", ""},
        {"final newline added", "a\nb", "a\nb\n"},
        {"no extra line", "a\n", "a\n"},
        {"false branch and directives vanish", "a\n#if 0\nb\n#endif\nc", "a\nc\n"},
        {"elif branch only", "#if 0\nA\n#elif 1\nB\n#else\nC\n#endif\n", "B\n"},
        {"else after taken branch", "#if 1\nA\n#else\nB\n#endif\n", "A\n"},
        {"elif after taken branch", "#if 1\nA\n#elif 1\nB\n#endif\n", "A\n"},
        {"nested if in false branch", "#if 0\n#if 1\nA\n#else\nB\n#endif\nC\n#endif\nD\n", "D\n"},
        {"ifdef sees function macro no", "#define X(a) a\n#ifdef X\nA\n#endif\n", ""},
        {"ifdef after bare define", "#define X\n#ifdef X\nA\n#endif\n#ifndef X\nB\n#endif\n",
         "A\n"},
        {"ifdef name ends at slash", "#define X\n#ifdef X// c\nA\n#endif\n", "A\n"},
        {"pragma passes", "#pragma once\n  #include \"x\"\n", "#pragma once\n  #include \"x\"\n"},
        {"pragma dropped when inactive", "#if 0\n#pragma x\n#endif\n", ""},
        {"unbalanced endif else elif", "#endif\n#else\n#elif 1\nA\n", "A\n"},
        {"unclosed group dropped", "#if 0\nA\n", ""},
        {"condition by define value",
         "#define ON 2\n#define OFF 0\n#if ON\nA\n#endif\n#if OFF\nB\n#endif\n", "A\n"},
        {"condition by empty define", "#define E\n#if E\nA\n#endif\n", "A\n"},
        {"condition by text define", "#define T yes\n#if T\nA\n#endif\n", "A\n"},
        {"condition undefined", "#if NOPE\nA\n#endif\n", ""},
        {"no operators understood", "#if defined(X)\nA\n#endif\n#if 1 && 0\nB\n#endif\n", "B\n"},
        {"hex reads as zero", "#if 0x10\nA\n#endif\n", ""},
        {"negative and padded number", "#if  -3 // c\nA\n#endif\n", "A\n"},
        {"out of range is a name", "#define 99999999999 1\n#if 99999999999\nA\n#endif\n", "A\n"},
        {"lone hash passes", "#\n", "#\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.input), c.expected) << c.name;
}

TEST(ShaderMacros, FunctionMacros) {
    // Substitution is plain text, one parameter after the other: for F(b, 1) with body a+b, a
    // becomes b, giving b+b, and then both become 1. Commas inside nested parentheses do not split
    // arguments. The result is not scanned again, so F(F(1)) gives [F(1)]. A wrong argument count
    // or an unclosed call leaves the text as it was.
    const MacroCase cases[] = {
        {"no parentheses added", "#define ADD(a,b) a-b\nADD(x, y+1)", "x-y+1\n"},
        {"blank before parenthesis", "#define ADD(a,b) a-b\nADD (x,y)", "x-y\n"},
        {"wrong argument count", "#define ADD(a,b) a-b\nADD(x)", "ADD(x)\n"},
        {"longer name untouched", "#define ADD(a,b) a-b\nMYADD(x,y)", "MYADD(x,y)\n"},
        {"sequential substitution", "#define F(a,b) a+b\nF(b, 1)", "1+1\n"},
        {"no-parameter macro never expands", "#define ZERO() 0\nZERO()", "ZERO()\n"},
        {"nested parentheses in arguments", "#define F(a,b) (a)*(b)\nF(g(1,2), h(3))",
         "(g(1,2))*(h(3))\n"},
        {"call spans lines, newline kept", "#define F(a,b) a/b\nF(1,\n2)", "1/\n2\n"},
        {"unclosed call left alone", "#define F(a) a\nF(1", "F(1\n"},
        {"expansion not rescanned by itself", "#define F(a) F(a)\nF(1)", "F(1)\n"},
        {"inner call consumed with outer", "#define F(a) [a]\nF(F(1))", "[F(1)]\n"},
        {"empty pieces dropped", "#define F(a,,b) a b\nF(1,2)", "1 2\n"},
        {"body comment cut", "#define F(a) a+1   // note\nF(2);", "2+1;\n"},
        {"nameless definition ignored", "#define (x) x\n(1)", "(1)\n"},
        {"no closing parenthesis defines nothing", "#define F(a a\nF(1)", "F(1)\n"},
        {"object macro with parenthesis after blank", "#define F (x) x\nF", "(x) x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.input), c.expected) << c.name;
}

TEST(ShaderMacros, ObjectMacros) {
    // Definitions are collected from the whole text before any replacement, so a use may stand
    // above its definition. Replacement runs in five passes, which is what ends a self-reference:
    // A defined as A+1 comes out with five "+1". In "M M(1)" the object macro takes both names
    // first and leaves nothing for the function macro. Trailing blanks of a definition are cut
    // only in front of a comment.
    const MacroCase cases[] = {
        {"use above definition", "x = A;\n#define A 1\n", "x = 1;\n"},
        {"whole words only", "#define S 2\nS SX MY_S S1 (S)", "2 SX MY_S S1 (2)\n"},
        {"comment cut without trailing blanks", "#define SCALE 2   // scale\nSCALE;", "2;\n"},
        {"trailing blanks kept", "#define SCALE 2  \nSCALE;", "2  ;\n"},
        {"chains resolve", "#define A B\n#define B C\n#define C 7\nA", "7\n"},
        {"five passes", "#define A A+1\nA", "A+1+1+1+1+1\n"},
        {"empty replacement", "#define E\na E b", "a  b\n"},
        {"directive lines get substituted", "#define N 3\n#pragma unroll N\n",
         "#pragma unroll 3\n"},
        {"redefinition replaces", "#define V 1\n#define V 2\nV", "2\n"},
        {"object and function macro side by side", "#define M 5\n#define M(a) a\nM M(1)",
         "5 5(1)\n"},
        {"object macro feeds function macro", "#define ARGS (1,2)\n#define F(a,b) a*b\nF ARGS",
         "1*2\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.input), c.expected) << c.name;
}

TEST(ShaderMacros, TablesPersistAcrossSections) {
    Parser parser;
    // Lines that only define macros leave no output, but they fill the tables that the next call
    // reads.
    EXPECT_EQ(parser.expandDefines("#define K 4\n#define G(a) a*K\n"), "");
    // Object macros run before function macros, so a function body keeps K.
    EXPECT_EQ(parser.expandDefines("G(2) K"), "2*K 4\n");
    EXPECT_EQ(parser.defines.size(), 1u);
    // Checked first because operator[] below would insert an empty entry for a missing name.
    ASSERT_EQ(parser.funcMacros.count("G"), 1u);
    EXPECT_EQ(parser.funcMacros["G"].params, std::vector<std::string>{"a"});
}

TEST(ShaderMacros, ExpansionIsBoundedInSize) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string doubling;
    // Each of M1 to M10 names the one before it eight times. Five passes that each go down one
    // level would turn the 100 uses of M10 into 100 * 8^5 = 3,276,800 names.
    for (int i = 0; i < 10; ++i) {
        const std::string prev = " M" + std::to_string(i);
        doubling += "#define M" + std::to_string(i + 1) + prev + prev + prev + prev + prev + prev +
                    prev + prev + "\n";
    }
    for (int i = 0; i < 100; ++i) doubling += "M10 ";
    // Growth comes from three sources: a macro naming itself, a chain of macros, and arguments
    // that contain the names of later parameters, so that each substitution multiplies the one
    // before.
    const Case cases[] = {
        {"self reference",
         "#define A A A A A A A A A A A A A A A A\n" + std::string(2000, ' ') + "A A A A A A\n"},
        {"doubling chain", doubling},
        {"function macro fan-out",
         "#define F(a,b,c,d) a a a a a a a a a a a a a a a a a a a a a a a a\n"
         "F(b b b b b b b b b b b b b b b b b b b b b b, c c c c c c c c c c c c c c c c c c c c c "
         "c,"
         "d d d d d d d d d d d d d d d d d d d d d d d d d d, "
         "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee)\n"},
    };
    // Whether parsing reported the expansion limit among its errors.
    const auto limitReported = [](const Parser& parser) {
        for (const std::string& error : parser.errors)
            if (error.find("Macro expansion exceeds") != std::string::npos) return true;
        return false;
    };
    for (const auto& c : cases) {
        Parser parser;
        const std::string out = parser.expandDefines(c.text);
        // The limit applies to the growth over the input, so a long input alone does not reach it.
        EXPECT_LE(out.size(), c.text.size() + Parser::kMaxMacroGrowth) << c.name;
        Program program = parser.parse(c.text, "");
        EXPECT_TRUE(limitReported(parser)) << c.name;
        ASSERT_FALSE(parser.errors.empty()) << c.name;
        // The limit has to be the first error, ahead of any that parsing the expanded text brings
        // up.
        EXPECT_NE(parser.errors.front().find("Macro expansion exceeds"), std::string::npos)
            << c.name;
    }
    Parser small;
    // Five passes double A to 2^5 = 32 copies, which must stay below the limit: a self-reference
    // alone is no error.
    small.parse("#define A A A\nA", "");
    EXPECT_FALSE(limitReported(small));
}

}  // namespace
}  // namespace visualizer::hlsl
