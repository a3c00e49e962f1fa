/*
 * These passes run on raw shader text and correct operators and widths before the code can be
 * valid Metal. Each test is a table of label, input and expected text, and each pass rewrites
 * narrow patterns, so many rows show near misses that must stay unchanged. The passes find names
 * by spelling and spacing, not by parsing, which makes details such as "a - ret" against "a-ret"
 * matter.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

// Metal has no % for floats, so the operation becomes fmod. Only a numeric literal on the right is
// taken, with an optional minus sign; names and groups stay. A closing parenthesis on the left
// pulls in its whole group and the name before it: floor(t * 2) % 4 becomes fmod(floor(t * 2),
// float(4)).
TEST(LegacyModuloOp, Table) {
    expectTable(
        Old::replaceModuloOp,
        {
            {"literal", "x = a % 3;", "x = fmod(a, float(3));"},
            {"compound kept", "a %= 3; a %% 3;", "a %= 3; a %% 3;"},
            {"name operand kept", "a % b; a % (2);", "a % b; a % (2);"},
            {"negative fraction", "a.x%-2.5", "fmod(a.x, float(-2.5))"},
            {"lone dot", "a % .;", "a % .;"},
            {"fraction only", "a % .5", "fmod(a, float(.5))"},
            {"group with call", "y = floor(t * 2) % 4;", "y = fmod(floor(t * 2), float(4));"},
            {"frame", "int(frame)%4", "fmod(int(frame), float(4))"},
            {"unmatched )", "a) % 2", "fmod(a), float(2))"},
            {"operator before", "x = -% 2; % 2", "x = -% 2; % 2"},
            {"percent at the end", "a %", "a %"},
        });
}

// Bare aspect after * or / gets .xy because the frame's local of that name is a float4 and uv has
// two components. If the text declares its own aspect, this step is skipped, but aspect.x is still
// replaced. The match for .x must not take the front of .xy.
TEST(LegacyAspectRefs, Table) {
    expectTable(
        Old::replaceAspectRefs,
        {
            {"components", "aspect.x + aspect.y", "_md_u.aspect_x + _md_u.aspect_y"},
            {"aspect.xy kept by step one", "uv * aspect.xy", "uv * aspect.xy"},
            {"right operand", "uv * aspect; uv /  aspect", "uv * aspect.xy; uv /  aspect.xy"},
            {"left operand and argument", "aspect * uv; f(aspect)", "aspect * uv; f(aspect)"},
            {"longer name", "uv * aspect2 * myaspect", "uv * aspect2 * myaspect"},
            {"own declaration", "float aspect = 1; uv * aspect; aspect.x",
             "float aspect = 1; uv * aspect; _md_u.aspect_x"},
        });
}

// ret has four components, so as the right operand of a spaced operator, just before ")" or ";",
// it is narrowed to three. An existing swizzle is left alone.
TEST(LegacyAvgColMinusRet, Table) {
    expectTable(Old::fixAvgColMinusRet,
                {
                    {"before ) and ;", "(a - ret) * b + ret;", "(a - ret.xyz) * b + ret.xyz;"},
                    {"swizzle kept", "a - ret.x;", "a - ret.x;"},
                    {"no spaces", "a-ret;", "a-ret;"},
                    {"left operand", "ret - a;", "ret - a;"},
                });
}

TEST(LegacyFloat3VarFromRet, Table) {
    // The second text stands for declarations made elsewhere; it makes h a known float3 name
    // although no row declares it.
    auto fix = [](const std::string& t) { return Old::fixFloat3VarFromRet(t, "float3 h;"); };
    // Only a plain copy is narrowed: the name must be a whole known float3, and ret must be
    // followed by ";" or ",".
    expectTable(fix, {
                         {"own declaration", "float3 c = ret;", "float3 c = ret.xyz;"},
                         {"later assignment", "float3 c;\nc = ret;", "float3 c;\nc = ret.xyz;"},
                         {"comma form", "float3 c = ret, d;", "float3 c = ret.xyz, d;"},
                         {"name from the other text", "h = ret;", "h = ret.xyz;"},
                         {"longer name", "float3 c;\nabc = ret;", "float3 c;\nabc = ret;"},
                         {"no spaces", "float3 c;\nc=ret;", "float3 c;\nc=ret;"},
                         {"more than ret", "float3 c;\nc = ret * 2;", "float3 c;\nc = ret * 2;"},
                     });
}

// Any bare texsize gets .xy, with or without a multiplication, as the last row shows. Comment text
// is skipped, but the line after it is handled again.
TEST(LegacyUvTimesTexsize, Table) {
    expectTable(
        Old::fixUvTimesTexsize,
        {
            {"bare", "uv * texsize", "uv * texsize.xy"},
            {"swizzled and longer", "texsize.zw + texsize_x + texsize_noise_lq",
             "texsize.zw + texsize_x + texsize_noise_lq"},
            {"behind a comment", "x; // uv * texsize\ntexsize", "x; // uv * texsize\ntexsize.xy"},
        });
}

}  // namespace
}  // namespace visualizer::legacy_test
