// The statement writer: each row parses a few declarations and one statement,
// enters the declared names as the pixel function would, and compares the
// written lines. Hoisting, widening and loop scaling have tables of their own.
#include <gtest/gtest.h>

#include "hlsl_test_support.h"

namespace visualizer::hlsl::hlsltest {
namespace {

// Rows that leave out the last two fields are written at scale 1 and outside loops, where bounds
// stay as they are.
struct StmtRow {
    const char* name;
    const char* decls;     // declared (and entered into declaredVars) before the statement
    const char* stmt;      // the statement to write, at level 1
    const char* expected;  // its lines
    float scale = 1.0f;
    int loopDepth = 0;
};

// Parses decls and stmt as one body and writes only its last statement, so stmt must be a single
// top-level statement. The emitter's emit() is not called; the state the rows depend on
// (declaredVars, iterationScale, loopDepth) is filled in by hand.
std::string writeStatement(const StmtRow& row) {
    Emitted e;
    e.program = e.parser->parse("", std::string(row.decls) + "\n" + row.stmt);
    EXPECT_TRUE(e.parser->errors.empty()) << e.parser->errors.front();
    if (!e.program.body) return "";
    const auto& statements = e.program.body->statements;
    // The bound leaves out the last statement, so a name it declares counts as new unless decls
    // has it too. That is why "float3 c = 1.0;" keeps its type while "float2 v = w;" after "float2
    // v;" becomes "v = w;".
    for (size_t i = 0; i + 1 < statements.size(); ++i) {
        std::vector<std::pair<std::string, Type>> decls;
        HLSLEmitter::collectAllVarDecls(statements[i].get(), decls);
        for (const auto& [name, type] : decls) e.emitter.declaredVars[name] = type;
    }
    // Scale and depth work together: with scale 0.5, "j < 16" stays 16 at depth 0 and becomes 8 at
    // depth 1.
    e.emitter.iterationScale = row.scale;
    e.emitter.loopDepth = row.loopDepth;
    return e.emitter.emitStmt(statements.back().get(), 1);
}

TEST(HlslStatements, WriterTable) {
    // Each row is compared whole, with its indents and final newline. The division rows belong
    // together: a literal divisor stays "x /= 2.0", a named one goes through _md_div, and a matrix
    // divided by a name keeps "/=".
    const StmtRow rows[] = {
        {"a declaration of a declared name is an assignment", "float2 w; float2 v;",
         "float2 v = w;", "    v = w;\n"},
        {"without an initialiser it is nothing", "float2 v;", "float2 v;", ""},
        {"a first declaration", "", "float3 c = 1.0;", "    float3 c = float3(1.0, 1.0, 1.0);\n"},
        {"a first declaration without a value", "", "float2 c;", "    float2 c = (float2)0;\n"},
        {"an intrinsic name takes the prefix", "", "float step = 1.0;",
         "    float _md_step = 1.0;\n"},
        {"a sampler declaration is nothing", "", "sampler2D s;", ""},
        {"divide-assign by a literal", "float x;", "x /= 2.0;", "    x /= 2.0;\n"},
        {"divide-assign by a name", "float x; float y;", "x /= y;", "    x = _md_div(x, y);\n"},
        {"divide-assign of a matrix", "float2x2 m; float y;", "m /= y;", "    m /= y;\n"},
        {"a swizzle target of a float3", "float3 v;", "ret.xy = v;", "    ret.xy = (v).xy;\n"},
        {"a swizzle target of a scalar", "float v;", "ret.xy = v;", "    ret.xy = float2(v, v);\n"},
        {"an assignment declares a new name", "", "fresh = 1.0;", "    float fresh = 1.0;\n"},
        {"compound assignment converts", "float3 v; float k;", "v *= k;",
         "    v *= float3(k, k, k);\n"},
        {"else-if chain", "float a; float c; float b;", "if (a) b = 1.0; else if (c) b = 2.0;",
         "    if ((a != 0.0))\n        b = 1.0;\n    else\n    if ((c != 0.0))\n        b = "
         "2.0;\n"},
        {"a braced branch lines up", "float a; float b;", "if (a > 0.5) { b = 1.0; }",
         "    if ((a > 0.5))\n    {\n        b = 1.0;\n    }\n"},
        {"conditions", "float a; float b; bool k;", "if (!(a < b) || k) a = b;",
         "    if ((!(a < b) || (k)))\n        a = b;\n"},
        {"while", "float c;", "while (c) c -= 1.0;",
         "    while ((c != 0.0) && (_md_loops++ < 32768))\n        c -= 1.0;\n"},
        {"do loop with one statement", "float c;", "do c -= 1.0; while (c);",
         "    do\n        c -= 1.0;\n    while ((c != 0.0) && (_md_loops++ < 32768));\n"},
        {"empty for", "", "for (;;) break;",
         "    for (; (_md_loops++ < 32768); )\n        break;\n"},
        {"for outside loops is not scaled", "int j;", "for (int j = 0; j < 16; j++) ret.x += 1.0;",
         "    for (j = 0; (j < 16) && (_md_loops++ < 32768); j++)\n        ret.x += 1.0;\n", 0.5f,
         0},
        {"for inside a loop is scaled", "int j;", "for (int j = 0; j < 16; j++) ret.x += 1.0;",
         "    for (j = 0; (j < 8) && (_md_loops++ < 32768); j++)\n        ret.x += 1.0;\n", 0.5f,
         1},
        {"at scale 1 nothing is scaled", "int j;", "for (int j = 0; j < 16; j++) ret.x += 1.0;",
         "    for (j = 0; (j < 16) && (_md_loops++ < 32768); j++)\n        ret.x += 1.0;\n", 1.0f,
         1},
        {"comma parts", "", "for (int i = 0, k = 2; i < 3; i++) ret.x += 1.0;",
         "    for (int i = 0, int k = 2; (i < 3) && (_md_loops++ < 32768); i++)\n        ret.x += "
         "1.0;\n"},
        {"sincos statement", "float a; float s; float c;", "sincos(a, s, c);",
         "    sincos(a, s, c);\n"},
        {"return converts to the function's type", "float x;", "return x;", "    return x;\n"},
        {"bare return", "", "return;", "    return;\n"},
        {"discard", "", "discard;", "    discard;\n"},
        {"continue", "", "continue;", "    continue;\n"},
    };
    for (const StmtRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(writeStatement(row), row.expected);
    }
}

// Loop bounds, judged by the literal's text alone, inside a loop at the given scale.
TEST(HlslStatements, LoopBoundScaling) {
    struct BoundRow {
        const char* condition;
        float scale;
        const char* expected;
    };
    // Among the scaled bounds, 32 * 0.25 gives 8, 4 * 0.3 = 1.2 is written as 2, 5 * 0.9 = 4.5 as
    // 5, and 3 is left alone even at 0.1. "8f" has no decimal point, so it counts as whole and
    // becomes 4 without its suffix, while "8.0" is kept. An equality names one value, not a range,
    // and is not scaled.
    const BoundRow rows[] = {
        {"i < 32", 0.25f, "    for (; (i < 8) && (_md_loops++ < 32768); )\n        break;\n"},
        {"i < 4", 0.3f, "    for (; (i < 2) && (_md_loops++ < 32768); )\n        break;\n"},
        {"i < 5", 0.9f, "    for (; (i < 5) && (_md_loops++ < 32768); )\n        break;\n"},
        {"i < 3", 0.1f, "    for (; (i < 3) && (_md_loops++ < 32768); )\n        break;\n"},
        {"i < 8.0", 0.5f, "    for (; (i < 8.0) && (_md_loops++ < 32768); )\n        break;\n"},
        {"i < 8f", 0.5f, "    for (; (i < 4) && (_md_loops++ < 32768); )\n        break;\n"},
        {"i >= 10", 0.5f, "    for (; (i >= 5) && (_md_loops++ < 32768); )\n        break;\n"},
        {"i == 10", 0.5f, "    for (; (i == 10) && (_md_loops++ < 32768); )\n        break;\n"},
        {"i < n", 0.5f, "    for (; (i < n) && (_md_loops++ < 32768); )\n        break;\n"},
    };
    for (const BoundRow& row : rows) {
        SCOPED_TRACE(row.condition);
        // Depth 1 stands for an enclosing loop, without which no bound would scale. writeStatement
        // does not read the name and expected fields. The pointer from c_str() stays valid because
        // the temporary string lives until the whole call is evaluated.
        EXPECT_EQ(writeStatement({"", "int i; int n;",
                                  (std::string("for (; ") + row.condition + "; ) break;").c_str(),
                                  "", row.scale, 1}),
                  row.expected);
    }
}

// Runs the full emitter instead of one statement, because hoisted declarations stand at the top of
// the pixel function and their width depends on uses further down.
TEST(HlslStatements, HoistingAndWidening) {
    struct HoistRow {
        const char* name;
        const char* body;
        std::vector<std::string> lines;  // consecutive lines of the pixel function
    };
    // In the first row v is a float2 but v.z is read, so it is hoisted as float3, its value w is
    // padded with 0.0, and a use that needs two components cuts it back to (v).xy. In the loop row
    // t is zeroed once at the top, not in each round, so it is 1 after the first round and 2 after
    // the second.
    const HoistRow rows[] = {
        {"a swizzle beyond the width widens the hoisted declaration",
         "float2 w = uv; float a = 1.0; float2 v = w; ret.x = v.z; ret.xy = float3(v, a).xy;",
         {"    float3 v = (float3)0;", "    v = float3((w), 0.0);",
          "    ret.xy = float3((v).xy, a).xy;"}},
        {"the first declaration's type wins",
         "if (uv.x > 0.5) { float k = 1.0; ret.x = k; } else { float2 k = uv; ret.xy = k; }",
         {"    float k = (float)0;", "        k = 1.0;", "        k = (uv).x;"}},
        {"a declaration without a value in a loop writes nothing",
         "for (int i = 0; i < 2; i++) { float t; t += 1.0; ret.x = t; }",
         {"    float t = (float)0;", "        t += 1.0;"}},
        {"an intrinsic name keeps its prefix everywhere",
         "float step = 0.0; for (step = 0.0; step < 2.0; step += 1.0) ret.x += step;",
         {"    float _md_step = (float)0;", "    _md_step = 0.0;",
          "    for (_md_step = 0.0; (_md_step < 2.0) && (_md_loops++ < 32768); (_md_step += 1.0))",
          "        ret.x += _md_step;"}},
        {"a declaration of ret assigns the built-in",
         "float3 ret = 0.5;",
         {"    float3 ret = (float3)0;", "    ret = float3(0.5, 0.5, 0.5);"}},
    };
    for (const HoistRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto e = emitShader("", row.body);
        ASSERT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
        std::string expected;
        for (const std::string& l : row.lines) expected += l + "\n";
        const std::string body = pixelBody(e->text);
        size_t at = 0;
        for (const std::string& l : row.lines) {
            // The search goes on from the previous hit, so the lines must come in this order,
            // though others may stand between them. The added newline pins each line's end.
            at = body.find(l + "\n", at);
            EXPECT_NE(at, std::string::npos) << l << "\n" << body;
            // From npos every later search would fail as well, so only the first missing line is
            // reported.
            if (at == std::string::npos) break;
        }
        // The default options make a warp shader, so the warp entry point is compiled. This
        // catches text that has the right lines but is not valid HLSL as a whole.
        EXPECT_EQ(compileStage(e->text, true, true), "") << body;
    }
}

}  // namespace
}  // namespace visualizer::hlsl::hlsltest
