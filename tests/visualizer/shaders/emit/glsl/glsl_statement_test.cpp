// The statement writer: each row parses a few declarations and one statement,
// enters the declared names as the frame would, and compares the written lines.
#include <gtest/gtest.h>

#include <functional>

#include "glsl_test_support.h"

namespace visualizer::hlsl::glsltest {
namespace {

// One table row: the source to parse, the emitter state to set by hand, and the text expected
// back. The defaults describe a statement outside any loop, at full iteration scale, with its
// declarations already known and no helpers, so a row spells out only what differs.
struct StmtRow {
    const char* name;
    const char* decls;     // declared (and entered into declaredVars) before the statement
    const char* stmt;      // the statement to write, at level 1
    const char* expected;  // its lines
    float scale = 1.0f;
    // Loops taken to enclose the statement; at 0 a loop counts as the outer one and keeps its
    // bound whatever the scale.
    int loopDepth = 0;
    // False leaves declaredVars without the names from decls, though they are still parsed ahead
    // of the statement.
    bool knownDecls = true;
    const char* helpers = "";
};

// Calls emitStmt on its own rather than emit(), so the state the statement writer reads has to be
// filled in here first: helper names, declared variables, scale and loop depth.
std::string writeStatement(const StmtRow& row, GLSLEmitter& emitter, Emitted& e) {
    // The tree is stored in the caller's Emitted because the statements below are reached through
    // raw pointers into it, which must stay valid until the text is written.
    e.program = e.parser->parse(row.helpers, std::string(row.decls) + "\n" + row.stmt);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(e.parser->errors.empty()) << e.parser->errors.front();
    const auto& statements = e.program.body->statements;
    // Helper names decide whether a reserved name is renamed: with a helper called sample, the
    // variable sample keeps its spelling, and without one it becomes _md_sample.
    for (const auto& d : e.program.decls)
        if (d->kind == StmtKind::FunctionDef)
            emitter.helperNames.insert(static_cast<const FunctionDef*>(d.get())->name);
    if (row.knownDecls) {
        // Stops before the last statement, which is the one under test. Entering its own names
        // would turn its declaration into an assignment: "const float k = 2.0;" is written as a
        // declaration when k is new, but as "k = 2.0;" when decls already holds k. Comparing i + 1
        // rather than subtracting from size() also avoids wrapping round at zero.
        for (size_t i = 0; i + 1 < statements.size(); ++i) {
            std::vector<std::pair<std::string, Type>> decls;
            GLSLEmitter::collectAllVarDecls(statements[i].get(), decls);
            for (const auto& [name, type] : decls) emitter.declaredVars[name] = type;
        }
    }
    // Scale and depth act together: a bound of 16 at scale 0.5 becomes 8 at depth 1 and stays 16
    // at depth 0.
    emitter.iterationScale = row.scale;
    emitter.loopDepth = row.loopDepth;
    return emitter.emitStmt(statements.back().get(), 1);
}

// Runs every row even after a mismatch, since EXPECT_EQ does not leave the function.
void runRows(const std::vector<StmtRow>& rows) {
    for (const StmtRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh emitter for each row, so that names declared or helpers entered by one row
        // cannot change how the next is written.
        Emitted e;
        EXPECT_EQ(writeStatement(row, e.emitter, e), row.expected);
    }
}

// The comparison is of the whole text, so indentation, parentheses and the last newline all count.
// Every expected loop condition ends in a test on _md_loops, which the loop text itself does not
// declare or reset, so loops add up against one limit of 32768. The loop's own test stands to the
// left of &&, so the counter rises only for passes that test lets through.
TEST(GlslStatements, WriterTable) {
    runRows({
        {"else-if chain", "float x; float y;", "if (x < 1.0) y = 2.0; else if (x < 2.0) y = 3.0;",
         "    if ((x < 1.0))\n        y = 2.0;\n    else\n    if ((x < 2.0))\n        y = 3.0;\n"},
        {"if with blocks keeps the braces at the keyword's level", "float x;",
         "if (x) { x = 1; } else { x = 2; }",
         "    if ((x != 0.0))\n    {\n        x = float(1);\n    }\n    else\n    {\n        x = "
         "float(2);\n"
         "    }\n"},
        {"guarded division assignment, value converted first", "float3 x; float y;", "x /= y;",
         "    x = _md_div(x, vec3(y));\n"},
        {"compound assignment", "float3 x; float y;", "x += y;", "    x += vec3(y);\n"},
        {"swizzle target takes the swizzle's width", "float4 c; float3 v;", "c.xy = v;",
         "    c.xy = (v).xy;\n"},
        {"sincos with three arguments writes two lines", "float a; float s; float c;",
         "sincos(a, s, c);", "    s = sin(a);\n    c = cos(a);\n"},
        {"sincos with two arguments is an ordinary call", "float a; float s;", "sincos(a, s);",
         "    sincos(a, s);\n"},
        {"nested loop at scale 0.5, i known", "int i;", "for (int i = 0; i < 16; i++) {}",
         "    for (i = 0; (i < 8) && (_md_loops++ < 32768); i++)\n    {\n    }\n", 0.5f, 1},
        {"the outer loop is never scaled", "int i;", "for (int i = 0; i < 16; i++) {}",
         "    for (i = 0; (i < 16) && (_md_loops++ < 32768); i++)\n    {\n    }\n", 0.5f, 0},
        {"an unknown loop variable is declared in the init", "", "for (int i = 0; i < 4; i++) {}",
         "    for (int i = 0; (i < 4) && (_md_loops++ < 32768); i++)\n    {\n    }\n"},
        {"bound 5 at 0.5 gives 3 (halves away from zero)", "int i;", "for (i = 0; i < 5; i++) {}",
         "    for (i = 0; (i < 3) && (_md_loops++ < 32768); i++)\n    {\n    }\n", 0.5f, 1},
        {"bound 4 at 0.1 gives 2 (never under 2)", "int i;", "for (i = 0; i <= 4; i++) {}",
         "    for (i = 0; (i <= 2) && (_md_loops++ < 32768); i++)\n    {\n    }\n", 0.1f, 1},
        {"bound 3 is never scaled", "int i;", "for (i = 0; i < 3; i++) {}",
         "    for (i = 0; (i < 3) && (_md_loops++ < 32768); i++)\n    {\n    }\n", 0.1f, 1},
        {"a bound written 16.0 is never scaled", "float i;", "for (i = 0; i < 16.0; i++) {}",
         "    for (i = float(0); (i < 16.0) && (_md_loops++ < 32768); i++)\n    {\n    }\n", 0.5f,
         1},
        {"scale 1.0 scales nothing", "int i;", "for (i = 0; i < 16; i++) {}",
         "    for (i = 0; (i < 16) && (_md_loops++ < 32768); i++)\n    {\n    }\n", 1.0f, 2},
        {"an empty for", "", "for (;;) break;",
         "    for (; (_md_loops++ < 32768); )\n        break;\n"},
        {"while and do", "float k;", "do { k += 1; } while (k < 3);",
         "    do\n    {\n        k += float(1);\n    }\n    while ((k < 3) && (_md_loops++ < "
         "32768));\n"},
        {"assignment to an unknown name declares it with the value's type", "float3 a;", "t = a.x;",
         "    float t = a.x;\n"},
        {"const kept for a literal initializer", "", "const float k = 2.0;",
         "    const float k = 2.0;\n"},
        {"const dropped for a computed initializer", "float a;", "const float k = a * 2.0;",
         "    float k = (a * 2.0);\n"},
        {"a re-declaration is an assignment and never const", "float k;", "const float k = 2.0;",
         "    k = 2.0;\n"},
        {"a name GLSL reserves is written _md_", "", "float sample = 1.0;",
         "    float _md_sample = 1.0;\n"},
        {"the same name keeps it when a helper is called so", "", "float sample = 1.0;",
         "    float sample = 1.0;\n", 1.0f, 0, true, "float sample(float x) { return x; }"},
        {"bool re-declaration from a comparison compares with zero", "float a; float c; bool b;",
         "bool b = a < c;", "    b = (float(a < c) != 0.0);\n"},
        {"bool assignment of true stays true", "bool b;", "b = true;", "    b = true;\n"},
        {"bool vector from a vector comparison is component-wise", "float3 c; bool3 h;",
         "h = c > 0.5;", "    h = notEqual(vec3(greaterThan(c, vec3(0.5))), vec3(0.0));\n"},
        {"int and bool vectors get GLSL names", "float2 p;", "int2 cell = int2(p);",
         "    ivec2 cell = ivec2(p);\n", 1.0f, 0, false},
        {"bare return", "", "return;", "    return;\n"},
        {"discard", "", "discard;", "    discard;\n"},
    });
}

// Calls the bound scaler directly, without a loop around the condition. A bound is scaled when a
// whole-number literal stands on the right of < or >: 7 at 0.5 is 3.5 and rounds to 4, while 4 at
// 0.1 is 0.4 and is raised to 2. A != test, a literal on the left, a bound of 3 or a scale of 1
// leaves the condition alone.
TEST(GlslStatements, LoopBoundScalingTable) {
    struct Case {
        const char* condition;
        float scale;
        // An empty string means the scaler declines and the condition is to be written as it
        // stands.
        const char* expected;
    };
    const Case cases[] = {
        {"i < 5", 0.5f, "i < 3"},     {"i < 4", 0.1f, "i < 2"}, {"i < 3", 0.5f, ""},
        {"i < 16.0", 0.5f, ""},       {"i < 16", 1.0f, ""},     {"i > 10", 0.5f, "i > 5"},
        {"i != 10", 0.5f, ""},        {"10 > i", 0.5f, ""},     {"i < 7", 0.5f, "i < 4"},
        {"i < 100", 0.25f, "i < 25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        Emitted e;
        // The condition is parsed as the initialiser of a bool, which yields a bare expression
        // tree without needing a loop statement.
        e.program = e.parser->parse("", std::string("int i; bool b = ") + c.condition + ";");
        ASSERT_TRUE(e.parser->errors.empty());
        // The cast holds because the text always ends in the declaration of b.
        const auto* decl = static_cast<const VarDeclStmt*>(e.program.body->statements.back().get());
        e.emitter.iterationScale = c.scale;
        EXPECT_EQ(e.emitter.tryScaleLoopBound(*decl->init), c.expected);
    }
}

// A returned value is converted to the declared return type: float to bool by comparing with zero,
// float to float3 by widening. The bare return of a void function stays bare.
TEST(GlslStatements, ReturnsConvertToTheFunctionsType) {
    const auto e = emitShader(
        "bool inside(float2 p) { return p.x; }\nvoid touch(float x) { return; }\n"
        "float3 widen(float x) { return x; }",
        "ret = widen(inside(uv) ? 1 : 0);");
    EXPECT_NE(e->text.find("    return (p.x != 0.0);\n"), std::string::npos);
    // Helpers take an extra _MD_Precomp parameter after their own, and touch is written although
    // the body never calls it.
    EXPECT_NE(e->text.find("void touch(float x, _MD_Precomp _pc)\n{\n    return;\n}"),
              std::string::npos);
    EXPECT_NE(e->text.find("    return vec3(x);\n"), std::string::npos);
    // Matching pieces of text does not prove the shader compiles, so the whole of it goes through
    // the validator too.
    EXPECT_EQ(validate(e->text), "");
}

// Declaration, assignment and read must all use the new name; a read left as sample would no
// longer refer to the variable.
TEST(GlslStatements, ReadsOfARenamedDeclarationFollowIt) {
    const auto e = emitShader("", "float sample = 1.0;\nret = sample * 2.0;");
    // The variable is first declared with zero, and its initialiser follows as a separate
    // assignment.
    EXPECT_NE(e->text.find("    float _md_sample = 0.0;\n"), std::string::npos);
    EXPECT_NE(e->text.find("    _md_sample = 1.0;\n    ret = vec3((_md_sample * 2.0));\n"),
              std::string::npos);
    EXPECT_EQ(validate(e->text), "");
}

}  // namespace
}  // namespace visualizer::hlsl::glsltest
