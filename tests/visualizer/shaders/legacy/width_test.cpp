/*
 * Pins the passes that wrap the right side of a declaration or assignment in _f1, _f2 or _f3 when
 * it may be wider than its target. Each table runs one pass alone over a short text and compares
 * the full result, so the order in which the translator chains the passes is not covered here. The
 * assignment pass finds its target's width by looking up a declaration, in the same text or in a
 * second text passed beside it.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

// The pass does not recognise its own wrapper, so running it twice nests _f3 in _f3. An
// initialiser whose parenthesis never closes ends the pass, which leaves the later declaration of
// b untouched as well.
TEST(LegacyWrapFloat3Inits, Table) {
    expectTable(
        Old::wrapFloat3Inits,
        {
            {"GetPixel", "float3 c = GetPixel(uv);", "float3 c = _f3( GetPixel(uv));"},
            {"single component", "float3 c = GetPixel(uv).x;", "float3 c = GetPixel(uv).x;"},
            {"space before ret", "float3 c = ret.xyz;", "float3 c = _f3( ret.xyz);"},
            {"no space before ret", "float3 c =ret.xyz;", "float3 c =ret.xyz;"},
            {"built-in float4", "float3 r = roam_cos * 2;", "float3 r = _f3( roam_cos * 2);"},
            {"texsize passes the gate only", "float3 t = texsize.xyz;", "float3 t = texsize.xyz;"},
            {"no semicolon ends the pass", "float3 a = (GetPixel(uv);\nfloat3 b = GetPixel(uv);",
             "float3 a = (GetPixel(uv);\nfloat3 b = GetPixel(uv);"},
            {"wrapped again", "float3 c = _f3( GetPixel(uv));",
             "float3 c = _f3( _f3( GetPixel(uv)));"},
            {"tab after type", "float3\tc = GetPixel(uv);", "float3\tc = GetPixel(uv);"},
        });
}

// Calls to known scalar functions such as sin and max stay bare, while an unlisted name like dot
// or warp is wrapped as a precaution. With a comma at top level nothing is wrapped, since "float d
// = f(a), e = 1;" declares a second variable that would end up inside the wrapper.
TEST(LegacyWrapFloatNInits, Table) {
    auto f2 = [](const std::string& t) { return Old::wrapFloatNInits(t, "float2", "_f2"); };
    expectTable(f2,
                {
                    {"constructor left", "float2 a = float2(1, 2);", "float2 a = float2(1, 2);"},
                    {"wrapper left", "float2 a = _f2(b);", "float2 a = _f2(b);"},
                    {"helper call", "float2 a = warp(uv);", "float2 a = _f2( warp(uv));"},
                    {"sin times a number", "float2 a = sin(t) * 2;", "float2 a = sin(t) * 2;"},
                    {"sample", "float2 a = GetPixel(uv).xy;", "float2 a = _f2( GetPixel(uv).xy);"},
                });
    auto f1 = [](const std::string& t) { return Old::wrapFloatNInits(t, "float", "_f1"); };
    expectTable(
        f1,
        {
            {"dot is unknown", "float d = dot(a, b);", "float d = _f1( dot(a, b));"},
            {"max is known", "float m = max(a, b);", "float m = max(a, b);"},
            {"declared vector", "float2 p;\nfloat d = p * 2;", "float2 p;\nfloat d = _f1( p * 2);"},
            {"single component", "float2 p;\nfloat d = p.x * 2;", "float2 p;\nfloat d = p.x * 2;"},
            {"uv", "float d = uv;", "float d = _f1( uv);"},
            {"float2 not matched", "float2 d = f(x);", "float2 d = f(x);"},
            {"top-level comma", "float d = f(a), e = 1;", "float d = f(a), e = 1;"},
        });
}

// The closest declaration before the assignment sets the width: with float4 p in the inner block,
// the outer float3 p no longer applies and the sample stays bare.
TEST(LegacyWrapFloatNVarAssignments, Table) {
    auto f3 = [](const std::string& t) {
        return Old::wrapFloatNVarAssignments(t, "float3", "_f3", "");
    };
    expectTable(
        f3,
        {
            {"GetPixel", "float3 p;\np = GetPixel(uv);", "float3 p;\np = _f3( GetPixel(uv));"},
            {"nearer float4 declaration", "float3 p;\n{ float4 p;\np = GetPixel(uv); }",
             "float3 p;\n{ float4 p;\np = GetPixel(uv); }"},
            {"comment before", "float3 p;\n// p = GetPixel(uv);\np = GetPixel(uv);",
             "float3 p;\n// p = GetPixel(uv);\np = _f3( GetPixel(uv));"},
            {"member access", "float3 p;\np.x = GetPixel(uv);", "float3 p;\np.x = GetPixel(uv);"},
            {"compound", "float3 p;\np *= GetPixel(uv);", "float3 p;\np *= _f3( GetPixel(uv));"},
            {"ends in .xyz", "float3 p;\np = GetPixel(uv).xyz ;",
             "float3 p;\np = GetPixel(uv).xyz ;"},
            {"comparison", "float3 p;\nif (p == GetPixel(uv)) x;",
             "float3 p;\nif (p == GetPixel(uv)) x;"},
        });
    // hv is declared only in the second text, yet it makes the right side a vector. A comma
    // expression gets a second pair of parentheses, so that _f1 receives one argument instead of
    // two.
    auto f1 = [](const std::string& t) {
        return Old::wrapFloatNVarAssignments(t, "float", "_f1", "float2 hv;\n{ float2 inner; }");
    };
    expectTable(
        f1,
        {
            {"vector from the other text", "float a;\na = hv * 2;", "float a;\na = _f1( hv * 2);"},
            {"comma expression", "float a;\na = uv, b;", "float a;\na = _f1(( uv, b));"},
            {"plain", "float a;\na = b * 2;", "float a;\na = b * 2;"},
            {"already wrapped", "float a;\na = _f1(uv);", "float a;\na = _f1(uv);"},
        });
    // Only top-level declarations of the other text count.
    auto top = [](const std::string& t) {
        return Old::wrapFloatNVarAssignments(t, "float3", "_f3",
                                             "{ float3 hidden; }\nfloat3 shown;");
    };
    expectTable(top, {
                         {"top level", "shown = GetPixel(uv);", "shown = _f3( GetPixel(uv));"},
                         {"inside braces", "hidden = GetPixel(uv);", "hidden = GetPixel(uv);"},
                     });
}

// Unlike the other wrapping passes, this one trims the blanks around the right side, as "a.x =  b,
// c  ;" becoming "a.x = _f1((b, c));" shows. It wraps even a plain name, but only behind a single
// component of a named variable. The last rows guard against a dot with nothing after it and the
// dot of a number.
TEST(LegacyWrapScalarComponentAssignments, Table) {
    expectTable(Old::wrapScalarComponentAssignments,
                {
                    {"comma expression", "a.x =  b, c  ;", "a.x = _f1((b, c));"},
                    {"plain", "a.r += b*2;", "a.r += _f1(b*2);"},
                    {"two components", "a.xy = b;", "a.xy = b;"},
                    {"comparison", "if (a.x == b);", "if (a.x == b);"},
                    {"indexed element", "a[0].x = b;", "a[0].x = b;"},
                    {"already wrapped", "a.x = _f1(b);", "a.x = _f1(b);"},
                    {"dot at the end", "a.x = b; c.", "a.x = _f1(b); c."},
                    {"number", "x = 1.5;", "x = 1.5;"},
                });
}

}  // namespace
}  // namespace visualizer::legacy_test
