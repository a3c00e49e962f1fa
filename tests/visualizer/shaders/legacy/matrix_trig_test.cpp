/*
 * Checks the rewrites around matrices, cross products, sincos and trigonometric calls, where HLSL
 * and Metal differ in argument order, overloads or what may be passed by reference. Each pass runs
 * alone on a short fragment, so a row shows the effect of one step and not the finished shader.
 * Some steps build on another's form: the vector-element test starts from "s = sincos(a, c)",
 * which the sincos test produces. Matching is on text, so blanks and longer names decide several
 * rows.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

// A one-letter swizzle on a group that is already scalar is dropped. The group is judged by the
// swizzles directly inside it; in (f(a.x)).r the a.x is only an argument and says nothing about
// the width f returns.
TEST(LegacyRedundantSwizzleOnScalar, Table) {
    // Removal goes on until no such swizzle is left, which the row with .r.r checks.
    expectTable(Old::fixRedundantSwizzleOnScalar, {
                                                      {"scalar group", "(a.x + b).r", "(a.x + b)"},
                                                      {"two components", "(a.xy).r", "(a.xy).r"},
                                                      {"nested", "(f(a.x)).r", "(f(a.x)).r"},
                                                      {"repeated", "(a.x).r.r", "(a.x)"},
                                                      {"colour swizzle", "(a.x).rgb", "(a.x).rgb"},
                                                      {"unmatched", "a.x).r", "a.x).r"},
                                                  });
}

// HLSL returns nothing and writes both results through arguments, while Metal returns the sine and
// writes the cosine through a reference. The second argument therefore becomes the assignment
// target: sincos(ang, s, c) turns into s = sincos(ang, c).
TEST(LegacySincos, Table) {
    // Arguments are counted outside nested parentheses, so sincos(f(a, b), s, c) has three and not
    // four.
    expectTable(Old::fixSincos,
                {
                    {"three arguments", "sincos(ang, s, c);", "s = sincos(ang, c);"},
                    {"space before (", "sincos (a, s, c)", "s = sincos(a, c)"},
                    {"two arguments", "sincos(a, s)", "sincos(a, s)"},
                    {"longer name", "mysincos(a, s, c)", "mysincos(a, s, c)"},
                    {"call argument kept whole", "sincos(f(a, b), s, c)", "s = sincos(f(a, b), c)"},
                    {"tabs kept", "sincos(\ta, s, c)", "s = sincos(\ta, c)"},
                    {"at the end", "sincos", "sincos"},
                });
}

// Multiplication binds tighter than subtraction, so without the added parentheses 0.5 would scale
// the matrix instead of being taken from uv. With them, a coordinate of 0.75 is first centred to
// 0.25 and then rotated.
TEST(LegacyFloat2x2Precedence, Table) {
    // The pattern is literal: the number must be 0.5, with a blank on both sides of the following
    // *. A product such as x*0.5 needs no grouping, since it has no addition to protect.
    expectTable(Old::fixFloat2x2Precedence,
                {
                    {"difference", "uv - 0.5 * float2x2(c, -s, s, c)",
                     "(uv - 0.5) * float2x2(c, -s, s, c)"},
                    {"sum", "uv + 0.5 * float2x2(", "(uv + 0.5) * float2x2("},
                    {"call", "f(a) - 0.5 * float2x2(", "(f(a) - 0.5) * float2x2("},
                    {"product", "x*0.5 * float2x2(", "x*0.5 * float2x2("},
                    {"other number", "1.5 * float2x2(", "1.5 * float2x2("},
                    {"no space after *", "uv - 0.5*float2x2(", "uv - 0.5*float2x2("},
                    // The member path stays with its name.
                    {"member operand", "uv.x - 0.5 * float2x2(", "(uv.x - 0.5) * float2x2("},
                });
}

// Four scalars are paired in order into two float2 columns. With two or three arguments the call
// stays as it is, since some of them are then vectors.
TEST(LegacyFloat2x2Constructor, Table) {
    expectTable(
        Old::fixFloat2x2Constructor,
        {
            {"four scalars", "float2x2(c, -s, s, c)", "float2x2(float2(c, -s), float2(s, c))"},
            {"two vectors", "float2x2(v, w)", "float2x2(v, w)"},
            {"vector argument", "float2x2(float2(a, b), c, d)", "float2x2(float2(a, b), c, d)"},
            {"nested brackets", "float2x2(f(a, b), v[1], c, d)",
             "float2x2(float2(f(a, b), v[1]), float2(c, d))"},
            {"longer name", "_float2x2(a, b, c, d)", "_float2x2(a, b, c, d)"},
        });
}

// Multiplying a cross product by n works per component and would make the divisor a vector,
// whereas dot gives the scalar. With n.x the second factor is itself a scalar, so dot would not
// fit and the text stays.
TEST(LegacyCrossToScalar, Table) {
    expectTable(Old::fixCrossToScalar,
                {
                    {"divisor", "x/(_cross(a, b) * n)", "x/dot(_cross(a, b), n)"},
                    {"space after /", "x / (_cross(a, b) * n)", "x / (_cross(a, b) * n)"},
                    {"swizzled operand", "x/(_cross(a, b) * n.x)", "x/(_cross(a, b) * n.x)"},
                    {"at the end", "x/(_cross(a, b) *", "x/(_cross(a, b) *"},
                });
}

// The product is written out as one dot product per row. With rows (1, 0, 0) and (0, 1, 0) and the
// vector (4, 5, 6) the result is float2(4, 5). The operand's text is copied into both dot
// products, so a call there appears twice.
TEST(LegacyFloat2x3Multiply, Table) {
    expectTable(Old::fixFloat2x3Multiply,
                {
                    {"vector", "float2x3(r0, r1) * v", "float2(dot(r0, v), dot(r1, v))"},
                    {"cross operand", "float2x3(r0, r1) * _cross(a, b)",
                     "float2(dot(r0, _cross(a, b)), dot(r1, _cross(a, b)))"},
                    {"three rows", "float2x3(r0, r1, r2) * v", "float2x3(r0, r1, r2) * v"},
                    // No operand to place into the dot products: left as it is.
                    {"empty operand", "float2x3(r0, r1) * (v)", "float2x3(r0, r1) * (v)"},
                    {"empty operand at the end", "float2x3(r0, r1) *", "float2x3(r0, r1) *"},
                });
}

// Metal overloads sin, cos and tan for more than one floating type, so an int argument is
// ambiguous. Names declared int are wrapped in float( where they are used directly in such a call.
TEST(LegacyAmbiguousTrigCalls, Table) {
    // The innermost call around the name decides: in sin(f(i)) the i belongs to f, which may want
    // an int.
    expectTable(Old::fixAmbiguousTrigCalls,
                {
                    {"product", "int k = 2; x = sin(x * k);", "int k = 2; x = sin(x * float(k));"},
                    {"direct", "int i; cos(i)", "int i; cos(float(i))"},
                    {"innermost call decides", "int i; sin(f(i))", "int i; sin(f(i))"},
                    {"asin", "int i; asin(i)", "int i; asin(i)"},
                    {"already converted", "int i; cos(float(i)) tan(int (i))",
                     "int i; cos(float(i)) tan(int (i))"},
                });
    // Declaring i twice must not wrap each use twice, and a second run over the result must find
    // nothing left to do.
    const std::string once = Old::fixAmbiguousTrigCalls("int i; int i; cos(i + i)");
    EXPECT_EQ(once, "int i; int i; cos(float(i) + float(i))");
    EXPECT_EQ(Old::fixAmbiguousTrigCalls(once), once);
}

// A single vector component cannot be bound to the reference that receives the cosine, so a
// temporary takes it and is copied afterwards. The braces keep _sc_tmp local, which lets the
// rewrite occur repeatedly in one scope. A whole variable such as c can be passed directly.
TEST(LegacySincosVectorElement, Table) {
    expectTable(Old::fixSincosVectorElement,
                {
                    {"component", "s = sincos(a, v.y);",
                     "{ float _sc_tmp; s = sincos(a, _sc_tmp); v.y = _sc_tmp; }"},
                    {"two components", "s = sincos(a, v.xy);", "s = sincos(a, v.xy);"},
                    {"whole variable", "s = sincos(a, c);", "s = sincos(a, c);"},
                    {"no assignment", "sincos(a, v.y);", "sincos(a, v.y);"},
                });
}

}  // namespace
}  // namespace visualizer::legacy_test
