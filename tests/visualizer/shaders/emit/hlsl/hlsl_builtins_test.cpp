// The built-in block of the pixel function and the built-ins of helper
// functions: which lines are written, how a preset's own declaration shadows a
// built-in, and the types the writers then see.
#include <gtest/gtest.h>

#include <sstream>

#include "../glsl/glsl_test_support.h"
#include "hlsl_test_support.h"

namespace visualizer::hlsl::hlsltest {
namespace {

using glsltest::count;
using glsltest::has;

// The built-in lines: the pixel function's lines before its first empty line.
std::vector<std::string> builtinLines(const std::string& text) {
    // The block is split into lines without their newlines. The empty line that ends it is read
    // but not kept, and without one the whole body would be returned.
    std::vector<std::string> lines;
    std::istringstream in(pixelBody(text));
    for (std::string line; std::getline(in, line) && !line.empty();) lines.push_back(line);
    return lines;
}

// Pins the position of lines as well as their text, because later lines read earlier ones: the
// roam values need time, rad and ang need uv_orig, and _qa to _qh need the q values. Inserting a
// built-in shifts every index after it.
TEST(HlslBuiltins, EveryBuiltinIsDeclaredInOrder) {
    // The body declares nothing, so no built-in is shadowed and all keep their plain names.
    const auto warp = emitShader("", "ret = 0;");
    const std::vector<std::string> lines = builtinLines(warp->text);
    // Stops the test here on a wrong count, since the checks below index up to 86.
    ASSERT_EQ(lines.size(), 87u);
    EXPECT_EQ(lines[0], "    float2 uv = input.texCoord;");
    EXPECT_EQ(lines[1], "    float2 uv_orig = input.origCoord;");
    EXPECT_EQ(lines[2], "    float3 ret = (float3)0;");
    EXPECT_EQ(lines[3], "    float time = _md_u_time;");
    EXPECT_EQ(lines[10], "    float vol_att = _md_u_vol_att;");
    EXPECT_EQ(lines[14],
              "    float4 texsize = float4(_md_u_texsize_x, _md_u_texsize_y, 1.0/_md_u_texsize_x, "
              "1.0/_md_u_texsize_y);");
    EXPECT_EQ(lines[21],
              "    float rad = length((uv_orig - 0.5) * 2.0 * float2(_md_u_aspect_x, "
              "_md_u_aspect_y));");
    // The vertical term is 0.5 - uv_orig.y, so the angle is positive where uv_orig.y is below 0.5.
    // At uv_orig (0.5, 0) with both aspects 1 it is atan2(0.5, 0), a quarter turn.
    EXPECT_EQ(lines[22],
              "    float ang = atan2((0.5 - uv_orig.y) * _md_u_aspect_y, (uv_orig.x - 0.5) * "
              "_md_u_aspect_x);");
    // The q values fill 32 lines in a row, qN at index 22 + N, so q32 stands at 54.
    EXPECT_EQ(lines[23], "    float q1 = _md_u_q1;");
    EXPECT_EQ(lines[54], "    float q32 = _md_u_q32;");
    EXPECT_EQ(lines[55], "    float4 texsize_noisevol_lq = texsize_noise_vol_lq;");
    // Each lane is 0.5 + 0.5 * cos, which keeps it between 0 and 1, and each runs at its own speed
    // and phase.
    EXPECT_EQ(lines[59],
              "    float4 roam_cos = float4(0.5+0.5*cos(time*0.329+1.2), "
              "0.5+0.5*cos(time*1.293+3.9), 0.5+0.5*cos(time*5.070+2.5), "
              "0.5+0.5*cos(time*20.051+5.4));");
    EXPECT_EQ(lines[62],
              "    float4 slow_roam_sin = float4(0.5+0.5*sin(time*0.0050+2.7), "
              "0.5+0.5*sin(time*0.0085+5.3), 0.5+0.5*sin(time*0.0133+4.5), "
              "0.5+0.5*sin(time*0.0217+3.8));");
    EXPECT_EQ(lines[63], "    float4 rot_s1 = float4(_md_u_rot_matrix[0]);");
    // rot_d4 reads row 3 of the same _md_u_rot_matrix whose row 0 gives rot_s1.
    EXPECT_EQ(lines[70], "    float4 rot_d4 = float4(_md_u_rot_matrix[3]);");
    // Takes the xyz part of the first three rows, leaving out the fourth row and column.
    EXPECT_EQ(lines[71],
              "    float3x3 rot_f3 = float3x3(_md_u_rot_matrix[0].xyz, _md_u_rot_matrix[1].xyz, "
              "_md_u_rot_matrix[2].xyz);");
    EXPECT_EQ(lines[72], "    float4 _c0 = float4(_md_u__c0);");
    // Eight vectors of four, at 76 to 83, cover all 32 q values; _qh ends with q29 to q32.
    EXPECT_EQ(lines[76], "    float4 _qa = float4(q1, q2, q3, q4);");
    EXPECT_EQ(lines[83], "    float4 _qh = float4(q29, q30, q31, q32);");
    EXPECT_EQ(lines[84], "    float3 hue_shader = input.color.xyz;");
    EXPECT_EQ(lines[85], "    float g_fTexSize = _md_u_texsize_x;");
    EXPECT_EQ(lines[86], "    float PI = M_PI;");

    // The composite block differs in uv_orig (read as uv), rad and ang only.
    Options comp;
    comp.isWarp = false;
    const auto composite = emitShader("", "ret = 0;", comp);
    const std::vector<std::string> compLines = builtinLines(composite->text);
    // One line fewer than the warp block: uv_orig has no declaration of its own here.
    ASSERT_EQ(compLines.size(), 86u);
    std::vector<std::string> warpRest(lines);
    // Removes rad and ang at 21 and 22 before uv_orig at 1; the other order would shift the later
    // pair down by one.
    warpRest.erase(warpRest.begin() + 21, warpRest.begin() + 23);
    warpRest.erase(warpRest.begin() + 1);
    std::vector<std::string> compRest(compLines);
    // rad and ang come straight from the vertex stage, one index earlier than in the warp block
    // because the uv_orig line is absent.
    EXPECT_EQ(compRest[20], "    float rad = input.radAng.x;");
    EXPECT_EQ(compRest[21], "    float ang = input.radAng.y;");
    compRest.erase(compRest.begin() + 20, compRest.begin() + 22);
    // After 3 lines are taken from 87 and 2 from 86, both blocks hold 84 lines, which must agree
    // in text and order.
    EXPECT_EQ(warpRest, compRest);
    // The missing line is made up for by a rename, so a read of uv_orig is written as uv.
    EXPECT_EQ(composite->emitter.renames.at("uv_orig"), "uv");
}

// When a preset declares a built-in's name at the top level, the built-in moves to a _bi_ name and
// the block's own lines read that one. In "float time = time * 2.0" the right-hand side therefore
// still means the built-in. A declaration inside a nested block leaves the built-in's name alone.
TEST(HlslBuiltins, ShadowingAndTypes) {
    struct Row {
        const char* name;
        const char* body;
        bool isWarp;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The last rows show why recorded types and values matter. Knowing rot_f3 is a matrix makes
    // rot_f3[1] a float3, so the divisor 2.0 is widened to three lanes. That quotient is the same
    // for every pixel and moves to the vertex function, arriving as _md_pd0, while mul(rot_f3,
    // ret) stays behind because it reads ret. A local built from time and q2 alone moves in the
    // same way, with its expression written out in place of its name.
    const Row rows[] = {
        {"a top-level time shadows the built-in",
         "float time = time * 2.0; ret = time;",
         true,
         {"    float _bi_time = _md_u_time;\n", "    float time = (float)0;\n",
          "    time = (_bi_time * 2.0);\n",
          // The roam lines read the built-in value, declared before the preset's own.
          "cos(_bi_time*0.329+1.2)"},
         {"    float time = _md_u_time;"}},
        {"a nested time does not shadow",
         "if (uv.x > 0.5) { float time = 1.0; ret.x = time; }",
         true,
         {"    float time = _md_u_time;\n"},
         {"_bi_time"}},
        {"a declaration of ret is an assignment",
         "float3 ret = uv.xyx;",
         true,
         {"    float3 ret = (float3)0;\n", "    ret = uv.xyx;\n"},
         {"float3 ret = uv"}},
        {"uv_orig without a declaration reads uv",
         "ret.xy = uv_orig;",
         false,
         {"    ret.xy = uv;\n"},
         {"uv_orig"}},
        {"a composite uv_orig of the preset's own",
         "float2 uv_orig = uv * 2.0; ret.xy = uv_orig;",
         false,
         {"    float2 _bi_uv_orig = uv;\n", "    ret.xy = uv_orig;\n"},
         {}},
        {"a warp uv_orig of the preset's own leaves rad and ang the built-in value",
         "float2 uv_orig = uv * 0.5; ret.x = rad + uv_orig.x;",
         true,
         {"    float2 _bi_uv_orig = input.origCoord;\n", "length((_bi_uv_orig - 0.5)",
          "atan2((0.5 - _bi_uv_orig.y)"},
         {}},
        {"a shadowed q1 is packed from its built-in value",
         "float q1 = 5.0; ret = _qa.xyz * q1;",
         true,
         {"    float4 _qa = float4(_bi_q1, q2, q3, q4);\n"},
         {}},
        {"rot_f3 is a matrix to the writers",
         "ret = mul(rot_f3, ret) + rot_f3[1] / 2.0;",
         true,
         {"    output._md_pd0 = float4((rot_f3[1] / float3(2.0, 2.0, 2.0)), 0.0);\n",
          "    ret = (mul(rot_f3, ret) + input._md_pd0.xyz);\n"},
         {}},
        {"a local of per-frame values is written out in the vertex function",
         "float a = time * 0.1 + q2; ret = uv.xyx * cos(a);",
         true,
         {"    output._md_pd0 = float4(_md_cos((((time * 0.1) + q2))), ((time * 0.1) + q2), 0.0, "
          "0.0);\n",
          "    ret = (uv.xyx * float3(input._md_pd0.x, input._md_pd0.x, input._md_pd0.x));\n"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Options o;
        o.isWarp = row.isWarp;
        const auto e = emitShader("", row.body, o);
        // A parse error ends the whole test, not just this row, since text emitted from a broken
        // tree would tell nothing.
        ASSERT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
        for (const std::string& p : row.present) EXPECT_TRUE(has(e->text, p)) << p << e->text;
        for (const std::string& a : row.absent) EXPECT_FALSE(has(e->text, a)) << a;
        // Both stages are compiled because moved values are split between them: the vertex
        // function writes output._md_pd0 and the pixel function reads input._md_pd0.
        EXPECT_EQ(compileStage(e->text, true, row.isWarp), "") << pixelBody(e->text);
        // The vertex function works out the per-draw values.
        EXPECT_EQ(compileStage(e->text, false, row.isWarp), "") << e->text;
    }

    // Shadowed: the block does not record the built-in's type for the name.
    HLSLEmitter emitter;
    // No shader is parsed here; the two fields set by hand are enough for the block to be written
    // with time shadowed.
    emitter.isWarp = true;
    emitter.topLevelVarNames = {"time"};
    const std::string block = emitter.emitBuiltinVariables();
    EXPECT_TRUE(has(block, "    float _bi_time = _md_u_time;\n"));
    // Writing the block fills this set, so it can only be checked after the call. Equality also
    // shows that no other built-in was taken as shadowed.
    EXPECT_EQ(emitter.shadowedBuiltins, std::unordered_set<std::string>{"time"});
    EXPECT_EQ(emitter.declaredVars.count("time"), 0u);
    // Names that are not shadowed get their type recorded, which the writers need to treat rot_f3
    // as a 3x3 matrix.
    EXPECT_EQ(emitter.declaredVars.at("rot_f3"), Type(BaseType::Matrix, 3, 3));
}

// A helper cannot see the pixel function's locals, so the built-ins it needs are declared again at
// the top of its own body. A parameter or local of the same name as a global takes precedence over
// it. Definitions are preceded by prototypes, one for each overload.
TEST(HlslHelpers, HelperFunctionTable) {
    struct Row {
        const char* name;
        const char* helpers;
        const char* body;
        // Iteration scale for the whole shader. At 0.5 the helper called from a loop has its bound
        // of 16 cut to 8, while the body's outer loop keeps its 4; at 1 the helper keeps 16.
        float scale;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Some built-ins bring others with them: _qb is built from q5 to q8, so those four lines must
    // come before it. One named in a top-level initialiser, such as bass in "float k = bass;", is
    // declared even in a helper that does not read it. A helper that shares the name of the
    // intrinsic saturate is renamed in its prototype, definition and calls alike, so that all
    // three still match.
    const Row rows[] = {
        {"no helpers, no section", "", "ret = 0;", 1.0f, {}, {");\n\nWarpVertexOut"}},
        {"a helper reading time gets one built-in line",
         "float f() { return time; }",
         "ret = f();",
         1.0f,
         {"float f()\n{\n    float time = _md_u_time;\n    return time;\n}\n"},
         {}},
        {"a built-in named in a top-level initialiser reaches every helper",
         "float k = bass;\nfloat f() { return 1.0; }",
         "ret = f() * k;",
         1.0f,
         {"float f()\n{\n    float bass = _md_u_bass;\n    return 1.0;\n}\n"},
         {}},
        {"_qb brings its four q values first",
         "float4 f() { return _qb; }",
         "ret = f().xyz;",
         1.0f,
         {"    float q5 = _md_u_q5;\n    float q6 = _md_u_q6;\n    float q7 = _md_u_q7;\n    float "
          "q8 = _md_u_q8;\n    float4 _qb = float4(q5, q6, q7, q8);\n"},
         {}},
        {"roam values come from the statics",
         "float4 f() { return roam_cos; }",
         "ret = f().xyz;",
         1.0f,
         {"float4 f()\n{\n    float4 roam_cos = _md_roam_cos;\n    return roam_cos;\n"},
         {}},
        {"rot_f3 in a helper is a matrix",
         "float3 f(float3 v) { return mul(rot_f3, v); }",
         "ret = f(ret);",
         1.0f,
         {"    float3x3 rot_f3 = float3x3(_md_u_rot_matrix[0].xyz", "    return mul(rot_f3, v);\n"},
         {}},
        {"a parameter hides a global",
         "float g = 2.0;\nfloat f(float g) { return g; }",
         "ret = f(1.0);",
         1.0f,
         {"float f(float g)\n{\n    return g;\n}\n"},
         {"    g = 2.0;\n    return"}},
        {"a local hides a global",
         "float g = 2.0;\nfloat f() { float g = 3.0; return g; }",
         "ret = f();",
         1.0f,
         {"float f()\n{\n    float g = (float)0;\n    g = 3.0;\n    return g;\n}\n"},
         {}},
        {"a loop-called helper's loops are scaled",
         "float h(float x) { float s = 0.0; for (int i = 0; i < 16; i++) s += x; return s; }",
         "for (int j = 0; j < 4; j++) ret.x += h(1.0);",
         0.5f,
         {"    for (i = 0; (i < 8) && (_md_loops++ < 32768); i++)\n",
          "    for (j = 0; (j < 4) && (_md_loops++ < 32768); j++)\n"},
         {}},
        {"at scale 1 it is not",
         "float h(float x) { float s = 0.0; for (int i = 0; i < 16; i++) s "
         "+= x; return s; }",
         "for (int j = 0; j < 4; j++) ret.x += h(1.0);",
         1.0f,
         {"    for (i = 0; (i < 16) && (_md_loops++ < 32768); i++)\n"},
         {}},
        {"a helper named saturate",
         "float saturate(float a, float b) { return a * b; }",
         "ret = saturate(uv.x, uv.y);",
         1.0f,
         {"float _md_saturate(float a, float b);\n", "float _md_saturate(float a, float b)\n{\n",
          "_md_saturate(uv.x, uv.y)"},
         {}},
        {"out and inout parameters",
         "void f(out float a, inout float b) { a = 1.0; b += a; }",
         "float x = 0.0; float y = 0.0; f(x, y); ret = x + y;",
         1.0f,
         {"void f(out float a, inout float b);\n"},
         {}},
        {"two definitions, two prototypes",
         "float f(float a) { return a; }\nfloat f(float2 a) { return a.x; }",
         "ret = f(uv.x);",
         1.0f,
         {"float f(float a);\nfloat f(float2 a);\n\nfloat f(float a)\n{\n"},
         {}},
        {"a helper in the body",
         "",
         "float3 tint(float3 c) { return c * 0.5; } ret = tint(ret);",
         1.0f,
         {"float3 tint(float3 c);\n", "    return (c * float3(0.5, 0.5, 0.5));\n"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Options is filled by position, so changing the order of its fields would change what
        // these values mean.
        const auto e = emitShader(row.helpers, row.body, Options{true, row.scale, {}});
        ASSERT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
        for (const std::string& p : row.present) EXPECT_TRUE(has(e->text, p)) << p << e->text;
        for (const std::string& a : row.absent) EXPECT_FALSE(has(e->text, a)) << a;
        // Compiling the result catches what the text pieces cannot, such as a helper that reads a
        // built-in its body does not declare.
        EXPECT_EQ(compileStage(e->text, true, true), "") << e->text;
    }
}

}  // namespace
}  // namespace visualizer::hlsl::hlsltest
