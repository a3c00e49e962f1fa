/*
 * Each test feeds one declaration pass of the Old translator with rows of a label, an input text
 * and the expected text. The passes rewrite plain text and build no syntax tree, so spacing,
 * indentation and newlines are part of the expected results. Many rows hold input that must come
 * back unchanged, which marks where a pass has to stop matching. stripDuplicateDeclarations also
 * needs the helpers text, so a small lambda supplies it to fit the one-text form.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

// One initialiser anywhere in the list leaves the whole declaration alone, so b in "float a = 1,
// b;" gets no "= {}". The indent is kept, but the spaces around names and commas are normalised.
// Text is rejoined without a final newline, which is why "\n" becomes an empty string.
TEST(LegacyZeroInit, Table) {
    expectTable(Old::zeroInitDeclarations,
                {
                    {"two names", "    float a  , b ;", "    float a = {}, b = {};"},
                    {"with initialiser", "float a = 1, b;", "float a = 1, b;"},
                    {"no semicolon", "float a", "float a"},
                    {"const", "const float a;", "const float a;"},
                    {"comma in comment", "float2 a; // x, y", "float2 a = {}; // x = {}, y"},
                    {"longer type only", "float2x2 m;", "float2x2 m = {};"},
                    {"final newline dropped", "float a;\nx;\n", "float a = {};\nx;"},
                    {"single newline", "\n", ""},
                    {"call", "float f(a);", "float f(a);"},
                });
}

// Only commas outside parentheses separate declarators, so f(1, 2) stays in one piece. Each new
// line repeats the original indent, and a comment behind the semicolon is dropped. The pass needs
// a type at the start, a closing semicolon and more than one declarator; otherwise the text comes
// back as it was.
TEST(LegacySplitCommaDeclarations, Table) {
    expectTable(Old::splitCommaDeclarations,
                {
                    {"three declarators", "  float a = f(1, 2), b, c = 3; // note",
                     "  float a = f(1, 2);\n  float b;\n  float c = 3;"},
                    {"no comma", "float a = 1;", "float a = 1;"},
                    {"empty declarators vanish", "float , ;", ""},
                    {"no semicolon", "float a, b", "float a, b"},
                    {"not a declaration", "x = a, b;", "x = a, b;"},
                    {"float2x2 is its own type", "float2x2 m, n;", "float2x2 m;\nfloat2x2 n;"},
                });
}

// The type shrinks to float only when the initialiser samples a texture and picks a single
// component, even inside parentheses as in 2 * (... .y + 1). In the row with the unclosed
// parenthesis the first semicolon isn't taken as the end of the statement, and the well-formed
// second declaration stays float3 too.
TEST(LegacyScalarizedFloat3, Table) {
    expectTable(Old::fixScalarizedFloat3Decls,
                {
                    {"single component", "float3 n = sampleTexture(texNoiseLQ, uv).x;",
                     "float n = sampleTexture(texNoiseLQ, uv).x;"},
                    {"two components kept", "float3 n = sampleTexture(t, uv).xy;",
                     "float3 n = sampleTexture(t, uv).xy;"},
                    {"nested deeper", "float3 n = 2 * (texMain.sample(s, uv).y + 1);",
                     "float n = 2 * (texMain.sample(s, uv).y + 1);"},
                    {"no sample", "float3 n = a.x;", "float3 n = a.x;"},
                    {"comparison", "float3 n == sampleTexture(t, uv).x;",
                     "float3 n == sampleTexture(t, uv).x;"},
                    {"ends without semicolon",
                     "float3 a = (sampleTexture(t, uv).x;\nfloat3 b = sampleTexture(t, uv).x;",
                     "float3 a = (sampleTexture(t, uv).x;\nfloat3 b = sampleTexture(t, uv).x;"},
                    {"longer type name", "myfloat3 n = sampleTexture(t, uv).x;",
                     "myfloat3 n = sampleTexture(t, uv).x;"},
                });
}

// A counter assigned without a type would be an undeclared name in the output, so it is declared
// as float. The match needs the whole word "for" and a single "=", which keeps format(i = 0) and i
// == 0 intact.
TEST(LegacyForLoopDeclarations, Table) {
    expectTable(Old::fixForLoopDeclarations,
                {
                    {"untyped counter", "for (i = 0; i < 4; i++)", "for (float i = 0; i < 4; i++)"},
                    {"typed counter", "for (int i = 0;;)", "for (int i = 0;;)"},
                    {"uint counter", "for ( uint i=0;;)", "for ( uint i=0;;)"},
                    {"longer identifier", "format(i = 0)", "format(i = 0)"},
                    {"comparison", "for (i == 0;;)", "for (i == 0;;)"},
                    {"two loops", "for(i=0;;) for(j=1;;)", "for(float i=0;;) for(float j=1;;)"},
                });
}

// A width wrapper may have swallowed the next declarator: in _f2(uv * 2, b = uv) the second
// argument is really a declaration of b. It moves to a line of its own in front, with the type of
// the first, and the wrapper is removed. The original indent stays in place and is added once
// more, so 4 spaces become 8 on the first line and the second starts at column 0.
TEST(LegacyExtractCommaDeclarations, Table) {
    expectTable(Old::extractCommaDeclarations,
                {
                    {"further declaration", "    float2 a = _f2(uv * 2, b = uv);",
                     "        float2 b =uv;\nfloat2 a = uv * 2;"},
                    {"float3 wrapper", "float3 c = _f3(x, d = y);", "float3 d =y;\nfloat3 c = x;"},
                    {"no further declaration", "float2 a = _f2(b, c);", "float2 a = _f2(b, c);"},
                    {"unmatched", "float2 a = _f2(b, c = 1;", "float2 a = _f2(b, c = 1;"},
                    {"const kept in front", "const float2 a = _f2(x, b = y);",
                     "float2 b =y;\nconst float2 a = x;"},
                    {"not an assignment", "f(_f2(x, b = y));", "f(_f2(x, b = y));"},
                });
}

TEST(LegacyDuplicateDeclarations, Table) {
    // Each line sets up a different way of registering names: a plain list gives both a and b, a
    // list with an initialiser gives only c, and a lambda gives its own name but not its parameter
    // or locals.
    const std::string helpers =
        "float3 col;\nfloat a, b;\nfloat c = 1, d;\n"
        "auto fn = [&](float p) -> float { float inner = p; return p; };\n";
    auto strip = [&](const std::string& t) { return Old::stripDuplicateDeclarations(t, helpers); };
    // With the same type, the type word goes and the declaration becomes an assignment to the
    // helper's variable. With another type the body's variable gets the suffix _body, and its uses
    // follow as whole names: col changes, o.col and colx don't. A bare repeat is removed together
    // with the rest of its line.
    expectTable(strip,
                {
                    {"other type renamed", "float col = 1;\nx = col + o.col + colx;",
                     "float col_body = 1;\nx = col_body + o.col + colx;"},
                    {"same type bare removed with its line", "x = 1;\nfloat3 col; y = 2;\nz;",
                     "x = 1;\nz;"},
                    {"same type with initialiser", "float3 col = 2;", "col = 2;"},
                    {"not at a statement start", "f(float3 col = 1)", "f(float3 col = 1)"},
                    {"both names of a plain list", "float a = 1; float b = 2;", "a = 1; b = 2;"},
                    {"only the first of an initialised list", "float c = 2; float d = 3;",
                     "c = 2; float d = 3;"},
                    {"lambda internals ignored", "float inner = 1; float p = 2;",
                     "float inner = 1; float p = 2;"},
                    {"lambda name", "float3 fn = 1;", "float3 fn_body = 1;"},
                });
    // Without helpers there is nothing to clash with, so even a bare declaration stays.
    EXPECT_EQ(Old::stripDuplicateDeclarations("float3 col;", ""), "float3 col;");
}

}  // namespace
}  // namespace visualizer::legacy_test
