/*
 * Feeds the parser very deep, cut off or malformed text and checks that it still returns with a
 * sensible result. Too much depth must end in one error, moderate depth must pass, and a failure
 * in the helpers must not stop the body from being parsed. The deep inputs are built by repeating
 * short pieces of text.
 */
#include <gtest/gtest.h>

#include "parse_helpers.h"

namespace visualizer::hlsl {
namespace {

using testing::parseShader;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct DeepCase {
    const char* name;
    std::string helpers;
    std::string body;
    const char* message;
};

TEST(ShaderParserLimits, DeepInputIsAnErrorNotAStackOverflow) {
    // Far above the depths of 100 and 200 that a later test requires to parse.
    const int deep = 3000;
    // Two limits are told apart by message. Brackets, prefixes and right-leaning chains count as
    // nesting, while chains such as 1 + 1 + 1, which add a tree level per operator without nesting
    // in the text, hit the expression limit.
    const DeepCase cases[] = {
        {"parentheses", "", "x = " + repeat("(", deep) + "1" + repeat(")", deep) + ";",
         "Nesting deeper than"},
        {"braces", "", repeat("{", deep) + repeat("}", deep), "Nesting deeper than"},
        {"braces in a helper", "void f() " + repeat("{", deep), "", "Nesting deeper than"},
        {"prefix operators", "", "x = " + repeat("-", deep) + "x;", "Nesting deeper than"},
        {"casts", "", "x = " + repeat("(float)", deep) + "x;", "Nesting deeper than"},
        {"else-if chain", "", repeat("if (a) x = 1; else ", deep) + "x = 2;",
         "Nesting deeper than"},
        {"conditional chain", "", "x = " + repeat("a ? b : ", deep) + "c;", "Nesting deeper than"},
        {"assignment chain", "", "x = " + repeat("a = ", deep) + "c;", "Nesting deeper than"},
        {"call arguments", "", "x = " + repeat("f(", deep) + repeat(")", deep) + ";",
         "Nesting deeper than"},
        {"operator chain", "", "x = 1" + repeat(" + 1", deep) + ";", "Expression deeper than"},
        {"member chain", "", "x = v" + repeat(".x", deep) + ";", "Expression deeper than"},
        {"index chain", "", "x = v" + repeat("[0]", deep) + ";", "Expression deeper than"},
        {"postfix chain", "", "x" + repeat("++", deep) + ";", "Expression deeper than"},
        {"comma chain", "", "x = (a" + repeat(", a", deep) + ");", "Expression deeper than"},
        {"for increment chain", "", "for (;; a" + repeat(", a", deep) + ") ;",
         "Expression deeper than"},
    };
    for (const auto& c : cases) {
        auto parsed = parseShader(c.helpers, c.body);
        // Exactly one error means the parser gives up at the limit; reporting each unclosed
        // bracket would add thousands more.
        ASSERT_EQ(parsed.errors().size(), 1u)
            << c.name << ": " << parsed.errors().size() << " errors";
        // A substring match leaves the limit's number out of the test.
        EXPECT_NE(parsed.errors()[0].find(c.message), std::string::npos)
            << c.name << ": " << parsed.errors()[0];
    }
}

TEST(ShaderParserLimits, NestingBelowTheBoundsParses) {
    const int depth = 100;
    // Three statements probe the limits from below: 100 nested parentheses, 100 nested braces, and
    // 200 additions in a row.
    auto parsed = parseShader("", "x = " + repeat("(", depth) + "1" + repeat(")", depth) + ";\n" +
                                      repeat("{", depth) + repeat("}", depth) + "\ny = 1" +
                                      repeat(" + 1", 200) + ";");
    EXPECT_TRUE(parsed.errors().empty()) << parsed.errors().front();
}

TEST(ShaderParserLimits, BodyIsStillParsedAfterTheHelpersGaveUp) {
    auto parsed = parseShader("float x = " + repeat("(", 500) + ";", "y = ;");
    // One error comes from the helpers and two from the body: the unexpected ; and the semicolon
    // then missing at the end of the text.
    ASSERT_EQ(parsed.errors().size(), 3u);
    EXPECT_NE(parsed.errors()[0].find("Nesting deeper than"), std::string::npos);
    EXPECT_EQ(parsed.errors()[1], "Line 1: Unexpected token ';' in expression");
}

TEST(ShaderParserLimits, RecoveryAlwaysMovesOn) {
    // Each of these once could stall a recovering parser; they must simply end.
    const char* inputs[] = {"}",
                            "} } }",
                            "struct S { } } ;",
                            "struct S { + - * }",
                            "struct { float }",
                            "float f(",
                            "float f(,,,",
                            "float f() {",
                            "const",
                            "const struct",
                            "static static",
                            "sampler s = sampler_state {",
                            "float a[",
                            "float a = {",
                            "for (struct",
                            "do",
                            "else",
                            ")",
                            "]",
                            "?",
                            ":",
                            "#"};
    for (const char* text : inputs) {
        auto helpers = parseShader(text, "");
        // Each text runs in both roles. The helpers run only has to return, and the body run must
        // also leave a body tree, whatever errors it reports.
        auto body = parseShader("", text);
        EXPECT_TRUE(body.program.body != nullptr) << text;
    }
}

}  // namespace
}  // namespace visualizer::hlsl
