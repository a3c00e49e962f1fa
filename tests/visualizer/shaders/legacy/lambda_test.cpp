/*
 * Checks the steps that turn shader helper functions into lambdas and then make their returns,
 * arguments and names acceptable to Metal. The conversion test produces the form "auto name =
 * [&](parameters) -> type { ... };", and the return and argument tests take that same form as
 * input, so a change to its spelling affects them too. Widths are enforced by wrapping expressions
 * in _f1, _f2 or _f3 according to the declared type. Results are compared as exact text, including
 * odd spacing.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

// A function cannot be defined inside another function's body, but a lambda can. The return type
// moves behind the parameters, and the closing brace gains a semicolon because the definition is
// now a variable declaration.
TEST(LegacyFunctionsToLambdas, Table) {
    // The search works line by line. After one definition the rest of its line is skipped, so b
    // stays a function while c on the next line is converted; an unmatched brace gives up that
    // definition only, and the search resumes on the following line.
    expectTable(
        Old::convertFunctionsToLambdas,
        {
            {"indented definition", "  float f(float a) { return a; }\nx;",
             "auto f = [&](float a) -> float { return a; };\nx;"},
            {"brace on the next line", "float3 g(float3 c, float k)\n{\n    return c * k;\n}",
             "auto g = [&](float3 c, float k) -> float3 {\n    return c * k;\n};"},
            {"prototype kept", "float f(float a);\n", "float f(float a);\n"},
            {"static kept", "static float f() { return 1; }", "static float f() { return 1; }"},
            {"type at the end", "float", "float"},
            {"unmatched brace, next line converted", "float f() {\nvoid g() { }",
             "float f() {\nauto g = [&]() -> void { };"},
            {"matrix type first", "float2x2 rot(float a) { return 0; }",
             "auto rot = [&](float a) -> float2x2 { return 0; };"},
            {"rest of line not examined", "void a() {} void b() {}\nvoid c() {}",
             "auto a = [&]() -> void {}; void b() {}\nauto c = [&]() -> void {};"},
            {"tab after type", "int\tn(int k) { return k; }",
             "auto n = [&](int k) -> int { return k; };"},
        });
}

// The wrapper follows the lambda's return type: float takes _f1 and float3 takes _f3, while half
// has none and stays. Only the wrapper of the lambda's own width counts as done, so _f2(x)
// returned from a float lambda becomes _f1(_f2(x)).
TEST(LegacyLambdaReturns, Table) {
    // A returned expression has to end at a semicolon inside the body. In "return c }; x;" the
    // next semicolon lies behind the brace, so nothing is wrapped. The two blanks after return are
    // part of the expected output.
    expectTable(
        Old::wrapLambdaReturns,
        {
            {"if block and end",
             "auto f = [&](float a) -> float { if (a) { return a; } return 2; };",
             "auto f = [&](float a) -> float { if (a) { return  _f1(a); } return  _f1(2); };"},
            {"already wrapped", "auto f = [&]() -> float {return  _f1(x);};",
             "auto f = [&]() -> float {return  _f1(x);};"},
            {"other wrapper wrapped again", "auto f = [&]() -> float { return _f2(x); };",
             "auto f = [&]() -> float { return  _f1(_f2(x)); };"},
            {"float3", "auto g = [&]() -> float3 { return c; };",
             "auto g = [&]() -> float3 { return  _f3(c); };"},
            {"half untouched", "auto h = [&]() -> half { return c; };",
             "auto h = [&]() -> half { return c; };"},
            {"return( not found", "auto f = [&]() -> float { return(c); };",
             "auto f = [&]() -> float { return(c); };"},
            {"semicolon after the brace", "auto f = [&]() -> float { return c }; x;",
             "auto f = [&]() -> float { return c }; x;"},
            {"unclosed lambda", "auto f = [&]() -> float { return c;",
             "auto f = [&]() -> float { return  _f1(c);"},
        });
}

// Arguments are wrapped by position, using the parameter types recorded from the definitions. In
// f(p, q, r, s) the float3 and float positions wrap p and r, the float4 position leaves q, and s
// has no parameter to match. The wrapper encloses the argument with its leading blank, hence
// ",_f1( r)".
TEST(LegacyLambdaCallArgs, Table) {
    const std::string defs = "auto f = [&](float3 a, float4 b, float c) -> float { return c; };";
    auto withDefs = [&](const std::string& t) { return Old::wrapLambdaCallArgs(t, defs); };
    // Commas inside parentheses or square brackets do not separate arguments, so v[1,2] counts as
    // one. Nested calls are wrapped at both levels, and text that is already wrapped comes back
    // unchanged.
    expectTable(withDefs,
                {
                    {"four arguments", "x = f(p, q, r, s);", "x = f(_f3(p), q,_f1( r), s);"},
                    {"already wrapped", "f(_f3(p), q, _f1(r))", "f(_f3(p), q, _f1(r))"},
                    {"empty call", "f()", "f(_f3())"},
                    {"unclosed", "f(p, q", "f(p, q"},
                    {"longer names", "ff(p) f2(p) f_(p)", "ff(p) f2(p) f_(p)"},
                    {"nested calls", "f(f(a,b,c),b,c)", "f(_f3(f(_f3(a),b,_f1(c))),b,_f1(c))"},
                    {"brackets in arguments", "f(v[1,2], b, c)", "f(_f3(v[1,2]), b,_f1( c))"},
                });
    // The text's own definitions count, and a definition is no call.
    EXPECT_EQ(Old::wrapLambdaCallArgs("auto g = [&](float a) -> float { return a; };\ng(1);", ""),
              "auto g = [&](float a) -> float { return a; };\ng(_f1(1));");
    // Lambdas without parameters are not recorded.
    EXPECT_EQ(Old::wrapLambdaCallArgs("auto g = [&]() -> float { return 1; };\ng(1);", ""),
              "auto g = [&]() -> float { return 1; };\ng(1);");
}

TEST(LegacyLambdaCallArgs, HelperNamedAfterAWrapperEnds) {
    // A helper called _f1 with a float parameter would wrap its argument in a call of itself
    // for ever; it is left alone.
    const std::string text = "auto _f1 = [&](float a) -> float { return a; };\nx = _f1(y);";
    EXPECT_EQ(Old::wrapLambdaCallArgs(text, ""), text);
    // The float2 wrapper gets the same check, so the exception must not be tied to the name _f1.
    const std::string two = "auto _f2 = [&](float2 a) -> float2 { return a; };\nx = _f2(y);";
    EXPECT_EQ(Old::wrapLambdaCallArgs(two, ""), two);
}

// C++ rejects a second variable of the same name in one scope, so repeats get _v2, _v3 and so on.
// Calls are not renamed: f() at the end still reaches the first definition.
TEST(LegacyLambdaRedefinitions, Table) {
    expectTable(
        Old::fixLambdaRedefinitions,
        {
            {"second and third", "auto f = [&]() {}; auto f = [&]() {}; auto f =[&]() {}; f();",
             "auto f = [&]() {}; auto f_v2 = [&]() {}; auto f_v3 =[&]() {}; f();"},
            {"already suffixed", "auto f_v2 = [&]() {}; auto f_v2 = [&]() {};",
             "auto f_v2 = [&]() {}; auto f_v2 = [&]() {};"},
            {"no lambda", "auto x = 1; auto x = 2;", "auto x = 1; auto x = 2;"},
        });
}

}  // namespace
}  // namespace visualizer::legacy_test
