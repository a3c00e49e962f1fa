/*
 * Rows of before and after text pin how five passes of the legacy translator match expression
 * widths around ret and the float4 built-ins. Each test hands a pass to expectTable, which
 * compares the whole output string, so blanks count too. A row whose two texts are equal pins a
 * shape the pass must leave alone. Passes that need more than the shader text are bound in a
 * lambda first.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

// The wrapper opens right after the equals sign, so the blank that stood there lands inside it:
// "ret *= k;" gives "ret *= _f4( k);". A constructor is wrapped too, but an existing _f4 is not
// wrapped twice.
TEST(LegacyRetAssignments, Table) {
    expectTable(
        Old::wrapRetAssignments,
        {
            {"no spaces", "ret=a*2;", "ret= _f4(a*2);"},
            {"compound", "ret *= k;", "ret *= _f4( k);"},
            {"already wrapped", "ret = \t_f4(x);", "ret = \t_f4(x);"},
            {"constructor wrapped too", "ret = float4(1,2,3,4);", "ret = _f4( float4(1,2,3,4));"},
            {"top-level comma", "ret = a, b;", "ret = a, b;"},
            {"comparisons and longer names",
             "if (ret == a || ret != b || ret <= c || ret >= d) return x; myret = 1;",
             "if (ret == a || ret != b || ret <= c || ret >= d) return x; myret = 1;"},
            {"commented line", "// ret = a; ret = b;\nret = c;",
             "// ret = a; ret = b;\nret = _f4( c);"},
            {"missing semicolon stops the pass", "ret = (a;\nret = b;", "ret = (a;\nret = b;"},
            {"component", "ret.x = a;", "ret.x = a;"},
        });
}

// The component count picks the wrapper: .xyz and .rgb give _f3, .rg gives _f2.
TEST(LegacyRetComponentAssignments, Table) {
    expectTable(
        Old::wrapRetComponentAssignments,
        {
            {"space before ret", "ret.xyz = ret.xyz * 2;", "ret.xyz = _f3( ret.xyz * 2);"},
            {"constant constructor", "ret.xyz = float3(1, 0, 0);", "ret.xyz = float3(1, 0, 0);"},
            {"no space before ret", "ret.xyz =ret.xyz * 2;", "ret.xyz =ret.xyz * 2;"},
            {"sample", "ret.rg = GetPixel(uv);", "ret.rg = _f2( GetPixel(uv));"},
            {"xy not inside xyz", "ret.xyzw = GetPixel(uv);", "ret.xyzw = GetPixel(uv);"},
            {"compound", "ret.rgb *= GetPixel(uv);", "ret.rgb *= _f3( GetPixel(uv));"},
            {"comparison", "if (ret.xy == GetPixel(uv).xy) x;",
             "if (ret.xy == GetPixel(uv).xy) x;"},
        });
}

TEST(LegacyFloat4BuiltinSwizzle, Table) {
    auto rand = [](const std::string& t) {
        return Old::addSwizzleToFloat4Builtin(t, "rand_frame", ".xy");
    };
    expectTable(rand, {
                          {"bare", "a = rand_frame * 2;", "a = rand_frame.xy * 2;"},
                          {"kept", "rand_frame.x + rand_frame2 + float4 rand_frame;",
                           "rand_frame.x + rand_frame2 + float4 rand_frame;"},
                      });
    // The shorter name is also the tail of the longer one, so running both passes must still leave
    // one .xyz per name.
    auto roam = [](const std::string& t) {
        return Old::addSwizzleToFloat4Builtin(Old::addSwizzleToFloat4Builtin(t, "roam_cos", ".xyz"),
                                              "slow_roam_cos", ".xyz");
    };
    expectTable(
        roam, {{"each name once", "roam_cos + slow_roam_cos", "roam_cos.xyz + slow_roam_cos.xyz"}});
}

// A bare ret or sample gets .xyz only when something in the same wrapper is a float3. The second
// argument supplies outside declarations, which is how hc counts as one.
TEST(LegacyFloat4InsideF4Wrapper, Table) {
    auto fix = [](const std::string& t) { return Old::fixFloat4InsideF4Wrapper(t, "float3 hc;"); };
    expectTable(
        fix,
        {
            {"ret times float3", "_f4(ret * float3(1, 0, 0))", "_f4(ret.xyz * float3(1, 0, 0))"},
            {"ret alone", "_f4(ret)", "_f4(ret)"},
            {"sample and GP", "_f4(float3(1,1,1) * GetPixel(uv) + GP(uv) + GetPixel(a).x)",
             "_f4(float3(1,1,1) * GetPixel(uv).xyz + GP(uv) + GetPixel(a).x)"},
            {"float4 keeps ret", "_f4(float3(1,1,1) * float4(ret))",
             "_f4(float3(1,1,1) * float4(ret))"},
            {"helpers float3", "_f4(hc * ret)", "_f4(hc * ret.xyz)"},
            {"unclosed", "_f4(float3(1,1,1) * ret", "_f4(float3(1,1,1) * ret"},
        });
}

// Here no float3 neighbour is needed: a bare ret, GetPixel or GP call is cut to .xyz.
TEST(LegacyFloat4InsideF3Wrapper, Table) {
    expectTable(
        Old::fixFloat4InsideF3Wrapper,
        {
            {"sample, GP and ret", "_f3(GetPixel(uv) + GP (uv) * ret)",
             "_f3(GetPixel(uv).xyz + GP (uv).xyz * ret.xyz)"},
            {"swizzled kept", "_f3(GetPixel(uv).x + ret.r)", "_f3(GetPixel(uv).x + ret.r)"},
            {"unclosed", "_f3(ret", "_f3(ret"},
            {"nested wrapper as part of the outer", "_f3(_f3(ret) + a)", "_f3(_f3(ret.xyz) + a)"},
        });
}

}  // namespace
}  // namespace visualizer::legacy_test
