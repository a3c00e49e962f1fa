/*
 * Runs helper and body texts through the parser and compares the outcome with fixed expectations.
 * Accepted programs are checked through their dumped tree and rejected ones through the full error
 * list, so a change in tree shape, inferred type or message wording shows up as a text difference.
 * Each parseShader call builds its own parser, so no case sees names from another. The last test
 * skips parsing and inspects a symbol table filled with the built-in names.
 */
#include <gtest/gtest.h>

#include "parse_helpers.h"
#include "tree_printer.h"
#include "visualizer/shaders/frontend/milkdrop_builtins.h"

namespace visualizer::hlsl {
namespace {

using testing::dumpProgram;
using testing::dumpStmt;
using testing::parseShader;

// One accepted program. dump holds the exact dumpProgram text, where a colon and a type follow an
// expression, '!' marks a const type and '-' stands for an absent child.
struct ProgramCase {
    const char* name;
    const char* helpers;
    const char* body;
    const char* dump;
};

// The expected dumps pin how surface syntax maps to nodes. A list such as float a = 1, b; becomes
// a block of declarations, a brace initialiser becomes a constructor call of the declared type,
// and j += 2 is an Assignment as a statement but a Binary expression inside a for step. Undeclared
// names read as scalar float, while a literal such as 1 keeps its int type.
TEST(ShaderParser, DeclarationsAndStatements) {
    // Array dimensions leave no trace in the tree: float a[4] = {1, 2, 3, 4} is expected as a
    // plain float whose constructor call has four arguments.
    const ProgramCase cases[] = {
        {"empty texts", "", "", "decls\nno body\n"},
        {"stray semicolons", ";;", ";", "decls\nbody\n  block\n    empty\n"},
        {"comma declarators at top level", "float a = 1, b;", "",
         "decls\n  block\n    var float a = 1:int\n    var float b = -\nno body\n"},
        {"qualifiers", "static const float3 k = 1; inline float g;", "",
         "decls\n  var float3! k = 1:int\n  var float g = -\nno body\n"},
        {"unknown type name in struct reads as float", "struct S { float3 p; Thing t; };", "",
         "decls\n  struct S { float3 p; float t; }\nno body\n"},
        {"brace initialiser and dropped dimension",
         "float a[4] = {1, 2, 3, 4}; const float4 c = {1, x, 3, 4};", "",
         "decls\n  var float a = ctor<float>(1:int, 2:int, 3:int, 4:int):float\n"
         "  var float4! c = ctor<float4!>(1:int, x:float, 3:int, 4:int):float4!\nno body\n"},
        {"function with out and inout parameters",
         "void f(out float3 a, inout float b, float2 c, float) { a = c.xyx; }",
         "f(ret, q1, uv, 1);",
         "decls\n  function void f(out float3 a, inout float b, float2 c, float )\n    block\n"
         "      assign a:float3 = c:float2.xyx:float3\n"
         "body\n  block\n    expr f(ret:float3, q1:float, uv:float2, 1:int):void\n"},
        {"function inside the body", "", "float f(float x) { return x; } ret = f(1);",
         "decls\nbody\n  block\n    function float f(float x)\n      block\n        return "
         "x:float\n"
         "    assign ret:float3 = f(1:int):float\n"},
        {"comma assignments", "", "x = 1, y = 2; i++, j--;",
         "decls\nbody\n  block\n    block\n      assign x:float = 1:int\n      assign y:float = "
         "2:int\n"
         "    block\n      expr (i:float++):float\n      expr (j:float--):float\n"},
        {"compound assignments and increments", "", "i += 1; i++; --i;",
         "decls\nbody\n  block\n    assign i:float += 1:int\n    expr (i:float++):float\n"
         "    expr (--i:float):float\n"},
        {"dangling else binds to the inner if", "", "if (a) if (b) x = 1; else x = 2;",
         "decls\nbody\n  block\n    if a:float\n      if b:float\n        assign x:float = 1:int\n"
         "      else\n        assign x:float = 2:int\n"},
        {"loops", "",
         "for (int i = 0, j = 1; i < 4; i++, j += 2) { continue; } while (p) break; do { discard; "
         "} while (q);",
         "decls\nbody\n  block\n    for\n      block\n        var int i = 0:int\n        var int j "
         "= 1:int\n"
         "      cond (i:int < 4:int):bool\n      step ((i:int++):int , (j:int += 2:int):int):int\n"
         "      block\n        continue\n    while p:float\n      break\n    do q:float\n      "
         "block\n"
         "        discard\n"},
        {"empty for header and bare return", "", "for (;;) return;",
         "decls\nbody\n  block\n    for\n      -\n      cond -\n      step -\n      return -\n"},
        {"for with assignment initialiser", "", "for (k = 0; k < 2; k++) ;",
         "decls\nbody\n  block\n    for\n      assign k:float = 0:int\n      cond (k:float < "
         "2:int):bool\n"
         "      step (k:float++):float\n      empty\n"},
        {"sampler state block", "sampler sampler_x = sampler_state { Filter = LINEAR; { } };", "",
         "decls\n  var sampler2D sampler_x = -\nno body\n"},
        {"preprocessor lines are skipped", "#pragma a\nfloat g;",
         "#pragma b\n{ #pragma c\n g = 1; }",
         "decls\n  var float g = -\nbody\n  block\n    block\n      assign g:float = 1:int\n"},
    };
    for (const auto& c : cases) {
        auto parsed = parseShader(c.helpers, c.body);
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(parsed.errors().empty()) << c.name << ": " << parsed.errors().front();
        EXPECT_EQ(dumpProgram(parsed.program), c.dump) << c.name;
    }
}

// The checked names were declared with other types in scopes that have ended: k and i as int, t as
// float2, inner as float3 inside g. After its scope closes a name must read as an undeclared one,
// scalar float, so a leaked declaration would change the type seen here.
TEST(ShaderParser, ScopesFollowBlocksLoopsAndFunctions) {
    auto parsed = parseShader("float3 g(float2 t) { float3 inner = 1; return inner; }",
                              "{ int k = 1; } k; for (int i = 0; i < 2; i++) { } i; t; inner;");
    ASSERT_TRUE(parsed.errors().empty());
    const auto& s = parsed.program.body->statements;
    // The six statements are the block, k, the for loop, i, t and inner. Indexes 0 and 2 are not
    // expression statements, so the loop below must pass over them before its cast.
    ASSERT_EQ(s.size(), 6u);
    for (size_t n = 1; n < s.size(); n += 1) {
        if (n == 2) continue;
        const auto* e = static_cast<const ExprStmtNode*>(s[n].get());
        EXPECT_EQ(e->expr->type, Type(BaseType::Float, 1)) << n;
    }
}

// One rejected program with its full error list in order, so missing, extra or reordered follow-up
// errors fail too.
struct ParseErrorCase {
    const char* name;
    const char* helpers;
    const char* body;
    std::vector<std::string> errors;
};

TEST(ShaderParser, ErrorMessagesAndRecovery) {
    const ParseErrorCase cases[] = {
        {"unknown qualifier",
         "uniform float4 c;\nfloat ok;",
         "",
         {"Line 1: Unexpected token 'uniform' at top level"}},
        {"semantic after a global",
         "float4 v : TEXCOORD0;",
         "",
         {"Line 1: Expected ; but got ':'", "Line 1: Unexpected token ':' at top level"}},
        {"struct variable",
         "struct S { float a; };\nS s;",
         "",
         {"Line 2: Unexpected token 'S' at top level"}},
        {"call-like declaration in body", "", "float f(1.0);", {"Line 1: Expected ; but got '('"}},
        {"body ends inside a block", "", "{ x = 1;", {"Line 2: Expected } but got ''"}},
        {"stray closing brace at top level",
         "float a; } float b;",
         "",
         {"Line 1: Unexpected token '}' at top level"}},
        {"stray tokens in a struct",
         "struct S { float a; + ; float b; };",
         "",
         {"Line 1: Expected type name but got '+'", "Line 1: Expected field name but got '+'",
          "Line 1: Expected ; but got '+'", "Line 1: Expected type name but got ';'",
          "Line 1: Expected field name but got ';'"}},
        {"if header at the end", "", "if (a)", {"Line 2: Expected statement after if but got ''"}},
        {"for header at the end",
         "",
         "for (;;)",
         {"Line 2: Expected statement after for but got ''"}},
        {"while header at the end",
         "",
         "while (a)",
         {"Line 2: Expected statement after while but got ''"}},
        {"else at the end",
         "",
         "if (a) x = 1; else",
         {"Line 2: Expected statement after else but got ''"}},
        {"do without while",
         "",
         "do x = 1;",
         {"Line 2: Expected while but got ''", "Line 2: Expected ( but got ''",
          "Line 2: Unexpected token '' in expression", "Line 2: Expected ) but got ''",
          "Line 2: Expected ; but got ''"}},
        {"trailing comma in a brace initialiser",
         "float2 v = {1, };",
         "",
         {"Line 1: Unexpected token '}' in expression", "Line 1: Expected } but got ';'"}},
        {"missing parameter type",
         "float f(const float x) { return x; }",
         "",
         {"Line 1: Expected type name but got 'const'", "Line 1: Expected ) but got 'const'",
          "Line 1: Expected { but got 'const'", "Line 1: Expected ; but got ')'",
          "Line 1: Unexpected token ')' in expression", "Line 1: Expected ; but got '{'",
          "Line 2: Expected } but got ''"}},
        {"line numbers count the expanded text",
         "",
         "#define A 1\n#if 0\nx\n#endif\nx = ;",
         {"Line 1: Unexpected token ';' in expression", "Line 2: Expected ; but got ''"}},
    };
    for (const auto& c : cases) {
        auto parsed = parseShader(c.helpers, c.body);
        EXPECT_EQ(parsed.errors(), c.errors) << c.name;
    }
    // The $ and @ are discarded before parsing, so the two texts read as float a = 1; and b = 2;
    auto unknown = parseShader("float a $ = 1;", "b = 2 @;");
    EXPECT_TRUE(unknown.errors().empty()) << "unknown bytes are dropped without parse errors";
}

// A loop header with nothing after it must still get a body node, so that code walking the tree
// after a failed parse can follow body without meeting null.
TEST(ShaderParser, CutOffBodiesStillHaveChildren) {
    auto parsed = parseShader("", "while (a)");
    ASSERT_FALSE(parsed.errors().empty());
    const auto* loop = static_cast<const WhileStmt*>(parsed.program.body->statements[0].get());
    ASSERT_NE(loop->body, nullptr);
    EXPECT_EQ(loop->body->kind, StmtKind::Empty);
}

// The list gathers sampler names that are not built in, whether declared in the helpers or merely
// used in the body. A texture foo is listed as sampler_foo. Names made of a prefix and a built-in
// texture, such as sampler_fw_main or sampler_pc_blur2, stay out, while sampler_pc_tiles goes in
// because tiles is not built in.
TEST(ShaderParser, ExtraTexturesInFirstSeenOrder) {
    auto parsed = parseShader(
        "sampler2D sampler_clouds;\nsampler2D sampler_fw_main;\ntexture2d foo;\nsampler sampler_x "
        "= sampler_state { };\n"
        "sampler2D sampler_clouds;\nfloat3 sampler_pw_;\nsampler2D sampler_fc_noise_hq;",
        "ret = tex2D(sampler_main, uv).xyz + tex2D(sampler_rock, uv).xyz + tex2D(sampler_clouds, "
        "uv).xyz;\n"
        "ret += tex2D(sampler_pc_blur2, uv).xyz + tex3D(sampler_pw_noisevol_lq, uv.xyx).xyz + "
        "tex2D(sampler_pc_tiles, uv).xyz;");
    ASSERT_TRUE(parsed.errors().empty()) << parsed.errors().front();
    // sampler_clouds is declared twice and used once but is listed once, in its first place;
    // sampler_rock follows the helper names because it first appears in the body.
    const std::vector<std::string> expected = {"sampler_clouds", "sampler_foo",
                                               "sampler_x",      "sampler_pw_",
                                               "sampler_rock",   "sampler_pc_tiles"};
    EXPECT_EQ(parsed.parser->extraTextures, expected);
    const SymbolInfo* foo = parsed.parser->symbols.lookup("sampler_foo");
    ASSERT_NE(foo, nullptr);
    EXPECT_EQ(foo->type, Type(BaseType::Sampler2D, 1));
    EXPECT_EQ(parsed.parser->symbols.lookup("foo")->type, Type(BaseType::Texture2D, 1));
    // The prefix alone put this name in the texture list, yet its symbol keeps the declared float3
    // type.
    EXPECT_EQ(parsed.parser->symbols.lookup("sampler_pw_")->type, Type(BaseType::Float, 3));
}

// Macros defined in the helpers must still be known when the body is preprocessed. MIXIT(ret, ret)
// * GAIN expands to lerp(ret, ret, 0.5) * 2.5, whose result is float3 because ret is.
TEST(ShaderParser, HelperMacrosApplyToTheBody) {
    auto parsed = parseShader("#define GAIN 2.5\n#define MIXIT(a, b) lerp(a, b, 0.5)",
                              "ret = MIXIT(ret, ret) * GAIN;");
    ASSERT_TRUE(parsed.errors().empty());
    EXPECT_EQ(dumpStmt(parsed.program.body->statements[0].get()),
              "assign ret:float3 = (lerp(ret:float3, ret:float3, 0.5:float):float3 * "
              "2.5:float):float3\n");
}

TEST(ShaderBuiltins, DeclaredNamesAndTypes) {
    SymbolTable table;
    declareMilkDropBuiltins(table);
    // Declaring the names again must do no harm: the count and the lookups below run on the table
    // after both calls.
    declareMilkDropBuiltins(table);
    EXPECT_EQ(table.scopes[0].size(), 150u);
    struct Case {
        const char* name;
        Type type;
    };
    const Case cases[] = {
        {"uv", {BaseType::Float, 2}},
        {"ret", {BaseType::Float, 3}},
        {"q32", {BaseType::Float, 1}},
        {"_qh", {BaseType::Float, 4}},
        {"texsize_noise_vol_hq", {BaseType::Float, 4}},
        {"texsize_noisevol_lq", {BaseType::Float, 4}},
        {"rot_f3", {BaseType::Float, 3, 3}},
        {"rot_d4", {BaseType::Float, 4}},
        {"hue_shader", {BaseType::Float, 3}},
        {"COLOR", {BaseType::Float, 4}},
        {"pixelsy", {BaseType::Float, 1}},
        {"texNoiseHQ", {BaseType::Texture2D, 1}},
        {"texNoiseVolLQ", {BaseType::Texture3D, 1}},
        {"sampler_blur3", {BaseType::Sampler2D, 1}},
        {"sampler_noisevol_hq", {BaseType::Sampler3D, 1}},
        {"sampler_pc_main", {BaseType::Sampler2D, 1}},
        {"sampler_fw_blur1", {BaseType::Sampler2D, 1}},
        {"sampler_pc_noisevol_lq", {BaseType::Sampler3D, 1}},
        {"sampler_pw_noisevol_hq", {BaseType::Sampler3D, 1}},
    };
    for (const auto& c : cases) {
        const SymbolInfo* info = table.lookup(c.name);
        ASSERT_NE(info, nullptr) << c.name;
        EXPECT_EQ(info->type, c.type) << c.name;
        EXPECT_FALSE(info->isFunction) << c.name;
    }
    EXPECT_EQ(table.lookup("rot_f3")->type.toString(), "float3x3");
    // These names lie just outside the declared ones, such as q33 next to q32 and _qi next to _qh,
    // and an unknown name must give a null lookup.
    for (const char* absent : {"q33", "q0", "_qi", "sampler_clouds", "sampler_fw_noisevol_mq"}) {
        EXPECT_EQ(table.lookup(absent), nullptr) << absent;
    }
    const SymbolInfo* getPixel = table.lookupFunction("GetPixel");
    ASSERT_NE(getPixel, nullptr);
    EXPECT_EQ(getPixel->returnType, Type(BaseType::Float, 4));
    EXPECT_EQ(getPixel->paramTypes, std::vector<Type>{Type(BaseType::Float, 2)});
    const SymbolInfo* lum = table.lookupFunction("lum");
    ASSERT_NE(lum, nullptr);
    EXPECT_EQ(lum->returnType, Type(BaseType::Float, 1));
    EXPECT_EQ(lum->paramTypes, std::vector<Type>{Type(BaseType::Float, 4)});
    EXPECT_EQ(table.lookupFunction("GetBlur3")->returnType, Type(BaseType::Float, 3));
}

}  // namespace
}  // namespace visualizer::hlsl
