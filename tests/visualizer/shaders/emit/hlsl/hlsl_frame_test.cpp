// The frame of the HLSL text: the fixed sections and their order, the constant
// buffer's offsets as the compiler places them, the texture registers, the
// pixel function and the emitter's bookkeeping of helpers and globals.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "../glsl/glsl_test_support.h"
#include "hlsl_test_support.h"
#include "tests/support/temp_dir.h"

namespace visualizer::hlsl::hlsltest {
namespace {

using glsltest::count;
using glsltest::has;

// Checks the text around the expressions of an emitted shader and the state the emitter keeps
// while writing it. Most tests emit a small program and search its text for exact pieces, and many
// also compile it, so that a layout which reads well but is not valid HLSL still fails. The
// constant buffer is checked through the compiled module instead, by reflecting the offsets the
// compiler chose. The remaining tests look at the emitter's public tables of helpers and globals,
// and at whether a second emission starts from a clean state.
struct Row {
    const char* name;
    const char* helpers;
    const char* body;
    Options options;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// Each row's text holds its present pieces, none of its absent ones, and
// compiles in both stages.
void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto e = emitShader(row.helpers, row.body, row.options);
        // ASSERT leaves runRows at once, so a row that does not parse also skips the rows after
        // it.
        ASSERT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
        for (const std::string& p : row.present)
            EXPECT_TRUE(has(e->text, p)) << p << "\n" << e->text;
        for (const std::string& a : row.absent) EXPECT_FALSE(has(e->text, a)) << a;
        EXPECT_EQ(compileStage(e->text, true, row.options.isWarp), "") << e->text;
        EXPECT_EQ(compileStage(e->text, false, row.options.isWarp), "");
    }
}

// Changes only the shader kind and leaves the other options at their defaults, as a value that can
// sit in a row of a table.
Options composite() {
    Options o;
    o.isWarp = false;
    return o;
}

// Several pieces reach across the border of two sections, such as the end of the constant buffer
// together with the first texture, so anything slipped in between breaks the match.
TEST(HlslFrame, SectionsComeInOrder) {
    const auto warp = emitShader("float f(float x) { return x; }", "ret = f(uv.x);");
    const std::vector<std::string> order = {
        "#pragma pack_matrix(row_major)\n#ifndef M_PI\n#define M_PI 3.14159265358979323846\n"
        "#endif\n#define M_PI_2 6.28318530717958647692\n#define M_INV_PI_2 0.15915494309189533577\n"
        "#define float1 float\n\ncbuffer MilkDropUniforms : register(b0)\n{\n"
        "    float _md_u_time;\n",
        "    float _md_u_pad;\n};\n\nTexture2D texMain : register(t0);\n",
        "Texture3D texNoiseVolHQ : register(t8);\n\nSamplerState samplerMain : register(s0);\n",
        "SamplerState samplerPointClamp : register(s4);\n\nstruct WarpVertexIn\n{\n",
        "    float4 color : COLOR0;\n};\n\nstatic float4 _md_roam_cos;\n",
        "static float3 _md_hue_shader;\n\nfloat _md_lum(float4 c)",
        "float4 _md_div(float4 a, float4 b)",
        "\nfloat f(float x);\n\nfloat f(float x)\n{\n",
        "}\n\nWarpVertexOut warpVertex(WarpVertexIn input)\n{\n",
        "    return output;\n}\n\nfloat4 warpPixel(WarpVertexOut input) : SV_TARGET\n{\n",
        "\n    return float4(max(ret, float3(0, 0, 0)), input.color.a);\n}\n",
    };
    size_t at = 0;
    for (const std::string& piece : order) {
        const size_t next = warp->text.find(piece, at);
        ASSERT_NE(next, std::string::npos) << piece << "\n" << warp->text;
        // The next search starts behind the piece just found, which is what turns a series of
        // finds into a check of their order.
        at = next + piece.size();
    }
    // The last piece has to end exactly where the text ends, so nothing may follow the pixel
    // function.
    EXPECT_EQ(at, warp->text.size());
    // Counts the buffer's fields by their declaration lines, one term per type. The blank after
    // the type name keeps float from also matching float4 and float4x4. The total is the number of
    // entries the offset test below expects.
    EXPECT_EQ(count(warp->text, "\n    float _md_u_") + count(warp->text, "\n    float4 _md_u_") +
                  count(warp->text, "\n    float4x4 _md_u_") +
                  count(warp->text, "\n    int _md_u_"),
              76u);
    // The 54 lines of the Direct3D 9 parity library, then the level and bias
    // reads that evaluate their coordinate once.
    const std::string& library = HLSLEmitter::functionLibraryText();
    EXPECT_EQ(count(library, "\n"), 54u + 4u);
    EXPECT_EQ(library.rfind("float _md_lum(float4 c)", 0), 0u);

    // For the composite shader only the presence of the pieces is checked, not their order.
    const auto comp = emitShader("", "ret = tex2D(sampler_main, uv).rgb;", composite());
    for (const char* piece :
         {"struct CompositeVertexIn\n{\n    float2 position : POSITION;\n    float2 texCoord : "
          "TEXCOORD0;\n    float2 radAng : TEXCOORD1;\n    float4 color : COLOR0;\n};\n",
          "CompositeVertexOut compositeVertex(CompositeVertexIn input)\n{\n    CompositeVertexOut "
          "output;\n    output.position = float4(input.position.x * 2.0 - 1.0, 1.0 - "
          "input.position.y * 2.0, 0.0, 1.0);\n    output.texCoord = input.texCoord;\n    "
          "output.radAng = input.radAng;\n",
          "float4 compositePixel(CompositeVertexOut input) : SV_TARGET\n{\n",
          "\n    return float4(ret, 1.0);\n}\n"})
        EXPECT_TRUE(has(comp->text, piece)) << piece;
}

// Every field sits at the engine's offset of its 464-byte block, as the
// compiler's packing rules place it, and the buffer is bound at b0.
TEST(HlslFrame, ConstantBufferOffsetsAreTheEngines) {
    std::map<std::string, int> want;
    const char* scalars[] = {"time", "fps",     "frame",    "bass",    "mid",     "treb",
                             "vol",  "vol_att", "bass_att", "mid_att", "treb_att"};
    // Eleven 4-byte scalars fill bytes 0 to 43, so q1 starts at 44 and q32 at 44 + 4 * 31 = 168,
    // directly before texsize_x at 172.
    for (int i = 0; i < 11; ++i) want[scalars[i]] = 4 * i;
    for (int n = 1; n <= 32; ++n) want["q" + std::to_string(n)] = 44 + 4 * (n - 1);
    want["texsize_x"] = 172;
    want["texsize_y"] = 176;
    want["aspect_x"] = 180;
    want["aspect_y"] = 184;
    const char* xyzw[] = {"_x", "_y", "_z", "_w"};
    // The random values are separate scalars, not vectors: a float4 may not cross a 16-byte
    // boundary, so one placed at 188 would be moved to 192. The _c vectors do need alignment and
    // start at 224 = 14 * 16.
    for (int i = 0; i < 4; ++i) {
        want[std::string("rand_preset") + xyzw[i]] = 188 + 4 * i;
        want[std::string("rand_frame") + xyzw[i]] = 204 + 4 * i;
        want["_c" + std::to_string(i)] = 224 + 16 * i;
    }
    // Fills the 4 bytes between the last random value, at 216, and _c0 at 224. The matrix at 288
    // then takes 64 bytes, which puts blur_min at 352.
    want["rand_pad"] = 220;
    want["rot_matrix"] = 288;
    want["blur_min"] = 352;
    want["blur_max"] = 368;
    want["blur_rescale_scale"] = 384;
    want["blur_rescale_bias"] = 400;
    want["video_echo_alpha"] = 416;
    want["video_echo_zoom"] = 420;
    const char* ints[] = {
        "video_echo_orientation", "darken_center", "darken", "invert", "brighten", "solarize"};
    for (int i = 0; i < 6; ++i) want[ints[i]] = 424 + 4 * i;
    want["gamma"] = 448;
    want["wrap"] = 452;
    // Ends at byte 460, and rounding up to a whole 16-byte register gives the block's 464 bytes.
    want["pad"] = 456;
    // Guards the table itself: a key written twice by mistake would overwrite an entry and leave
    // fewer than 76.
    ASSERT_EQ(want.size(), 76u);

    // Every field read, so that none is dropped from the compiled module.
    std::string body;
    // In HLSL .x is valid on a scalar as well as on a vector, so one form serves every field but
    // the matrix, which needs an element name such as _m00.
    for (const auto& [name, offset] : want)
        body += "ret.x += _md_u_" + name + "." + (name == "rot_matrix" ? "_m00" : "x") + ";\n";
    vtest::TempDir dir;
    const std::string spv = dir.file("frag.spv");
    const auto e = emitShader("", "ret = 0;");
    std::string hlsl = e->text;
    // The last return in the text belongs to the pixel function, so the reads land where ret is
    // still in scope and add to the value that is returned.
    hlsl.insert(hlsl.rfind("\n    return "), "\n" + body);
    ASSERT_EQ(compileStage(hlsl, true, true, spv), "");
    std::string reflection;
    ASSERT_TRUE(glsltest::runCommand(std::string(VORLIND_SPIRV_CROSS) + " '" + spv + "' --reflect",
                                     reflection))
        << reflection;
    std::map<std::string, int> got;
    // Captures the field name without its prefix and its offset; the optional groups step over the
    // array entries that may stand between type and offset. The raw string needs the re delimiter
    // because the pattern itself contains a closing parenthesis followed by a quote.
    const std::regex member(
        R"re("name" : "_md_u_([A-Za-z0-9_]+)",\s*"type" : "[^"]*",\s*(?:"array" : \[[^\]]*\],\s*)?(?:"array_size_is_literal" : \[[^\]]*\],\s*)?"offset" : (\d+))re");
    for (std::sregex_iterator it(reflection.begin(), reflection.end(), member), end; it != end;
         ++it)
        got[(*it)[1].str()] = std::stoi((*it)[2].str());
    // Comparing whole maps catches a missing or an additional field as well as a moved one.
    EXPECT_EQ(got, want) << reflection;
    // [^}]* keeps the match inside one JSON object, so the binding found is that of this buffer
    // and not of a texture further on.
    EXPECT_TRUE(std::regex_search(reflection,
                                  std::regex(R"("name" : "MilkDropUniforms",[^}]*"binding" : 0)")))
        << reflection;
}

TEST(HlslFrame, TextureRegisters) {
    // Extra textures take the registers after the last built-in one, t8, in the order they are
    // listed: a, b and c get t9, t10 and t11.
    const auto warp = emitShader("", "ret = 0;", Options{true, 1.0f, {"a", "b", "c"}});
    EXPECT_TRUE(has(warp->text,
                    "Texture2D a : register(t9);\nTexture2D b : register(t10);\nTexture2D c : "
                    "register(t11);\n\nSamplerState"));
    EXPECT_FALSE(has(warp->text, "texPrevFrame"));
    const auto comp = emitShader("", "ret = 0;", Options{false, 1.0f, {"a", "b", "c"}});
    EXPECT_TRUE(has(comp->text,
                    "Texture2D c : register(t11);\nTexture2D texPrevFrame : register(t20);\n\n"));

    // Twelve extra textures: the twelfth steps over the previous frame's t20.
    std::vector<std::string> twelve;
    std::string body = "ret = 0;";
    for (int i = 1; i <= 12; ++i) {
        twelve.push_back("sampler_x" + std::to_string(i));
        body += " ret += tex2D(sampler_x" + std::to_string(i) + ", uv).rgb;";
    }
    for (const bool isWarp : {true, false}) {
        SCOPED_TRACE(isWarp ? "warp" : "composite");
        const auto e = emitShader("", body, Options{isWarp, 1.0f, twelve});
        EXPECT_TRUE(has(e->text, "Texture2D sampler_x11 : register(t19);\n"));
        // Extra number n normally gets register 8 + n, so x11 is at t19 and x12 would be at t20.
        // It moves to t21 in the warp shader too, although no previous frame is declared there.
        EXPECT_TRUE(has(e->text, "Texture2D sampler_x12 : register(t21);\n"));
        EXPECT_EQ(count(e->text, "register(t20)"), isWarp ? 0u : 1u);
        EXPECT_EQ(compileStage(e->text, true, isWarp), "");
    }
}

TEST(HlslFrame, ProgramLayout) {
    // Whether the program has a helper decides where globals live. Without one, k is a local of
    // the pixel function with its initialiser in place. With one, it must be visible to the
    // helper, so it becomes a static set to zero, and the pixel function assigns 0.5 after copying
    // the built-in values into their statics. When the body declares its own roam_cos, that copy
    // has to read _bi_roam_cos, or it would pick up the preset's variable.
    runRows({
        {"no helpers: no statics, no copies, locals",
         "float k = 0.5;",
         "ret = k;",
         {},
         {"    float k = 0.5;\n"},
         {"static float4 _md_roam_cos;", "_md_roam_cos =", "static float k"}},
        {"no body: no shader body line",
         "float k = 0.5;",
         "",
         {},
         {"    float k = 0.5;\n\n    return float4("},
         {"// Shader body"}},
        {"helpers: statics, copies, globals assigned",
         "float k = 0.5;\nfloat f() { return k; }",
         "ret = f();",
         {},
         {"static float k = (float)0;\n\n", "    _md_roam_cos = roam_cos;\n",
          "    _md_hue_shader = hue_shader;\n    k = 0.5;\n"},
         {"    float k = 0.5;"}},
        {"a helper named lerp",
         "float lerp(float a) { return a; }",
         "ret = lerp(uv.x);",
         {},
         {"float _md_lerp(float a);\n", "float _md_lerp(float a)\n{\n",
          "ret = ((float3)(_md_lerp(uv.x)));"},
         {"float lerp("}},
        {"a helper named Lerp keeps its name",
         "float Lerp(float a) { return a; }",
         "ret = Lerp(uv.x);",
         {},
         {"float Lerp(float a);\n"},
         {"_md_Lerp"}},
        {"a helper defined twice",
         "float g(float a) { return a; }\nfloat g(float2 a) { return a.x; }",
         "ret = g(uv);",
         {},
         {"float g(float a);\nfloat g(float2 a);\n\n", "float g(float a)\n{\n",
          "float g(float2 a)\n{\n", "ret = ((float3)(g(uv)));"},
         {}},
        {"a shadowed roam value is copied from its built-in",
         "float f() { return 1.0; }",
         "float roam_cos = 2.0; ret = f() * roam_cos;",
         {},
         {"    _md_roam_cos = _bi_roam_cos;\n"},
         {}},
        {"the composite shader",
         "",
         "ret = tex2D(sampler_pc_main, uv_orig).rgb;",
         composite(),
         {"Texture2D texPrevFrame : register(t20);",
          "ret = texPrevFrame.Sample(samplerPointClamp, uv).rgb;"},
         {"uv_orig"}},
    });

    // When a helper is defined twice, the tables hold the later definition: two parameters and a
    // float2 result, not one parameter and a float.
    const auto twice =
        emitShader("float g(float a) { return a; }\nfloat2 g(float2 a, float b) { return a; }",
                   "ret.xy = g(uv, 1.0);");
    EXPECT_EQ(twice->emitter.overloadedHelpers, std::unordered_set<std::string>{"g"});
    ASSERT_EQ(twice->emitter.helperParamTypes.at("g").size(), 2u);
    EXPECT_EQ(twice->emitter.helperReturnTypes.at("g").width, 2);

    // A declaration with commas gives one entry per variable, in source order, and the sampler
    // declaration gives none. The helper is needed here, since without one globalVars stays empty,
    // as the plain case below shows.
    const auto comma = emitShader(
        "float a = 1.0, b = 2.0;\nsampler2D sampler_x;\n"
        "float f() { return a + b; }",
        "ret = f();");
    ASSERT_EQ(comma->emitter.globalVars.size(), 2u);
    EXPECT_EQ(comma->emitter.globalVars[0].first, "a");
    EXPECT_EQ(comma->emitter.globalVars[1].first, "b");
    EXPECT_EQ(
        comma->emitter.topLevelVarNames.count("a") + comma->emitter.topLevelVarNames.count("b"),
        0u);

    const auto plain = emitShader("float k = 0.5;", "ret = k;");
    EXPECT_TRUE(plain->emitter.globalVars.empty());
}

// Covers which calls put a helper into helpersCalledInLoops. A call in the condition counts
// because it runs on each pass, one in the initialiser does not because it runs once. The scan
// enters the braces of an if branch but not an unbraced branch, an else-if or a while, and it is
// skipped altogether at scale 1.
TEST(HlslFrame, LoopCalledHelpers) {
    const char* helper =
        "float h(float x) { float s = 0.0; for (int i = 0; i < 8; i++) s += x; return s; }";
    struct ScanRow {
        const char* name;
        const char* body;
        float scale;
        bool found;
    };
    const ScanRow rows[] = {
        {"called in a for loop", "for (int j = 0; j < 4; j++) ret.x += h(1.0);", 0.5f, true},
        {"at scale 1 nothing is scanned", "for (int j = 0; j < 4; j++) ret.x += h(1.0);", 1.0f,
         false},
        {"a loop in a braced if branch",
         "if (uv.x > 0.5) { for (int j = 0; j < 4; j++) ret.x += h(1.0); }", 0.5f, true},
        {"a loop as the unbraced branch",
         "if (uv.x > 0.5) for (int j = 0; j < 4; j++) ret.x += h(1.0);", 0.5f, false},
        {"a loop in an else-if branch",
         "if (uv.x > 0.5) ret.x = 0.0; else if (uv.y > 0.5) { for (int j = 0; j < 4; j++) ret.x += "
         "h(1.0); }",
         0.5f, false},
        {"a loop inside a while",
         "while (ret.x < 1.0) { for (int j = 0; j < 4; j++) ret.x += h(1.0); }", 0.5f, false},
        {"called from the initialiser only", "for (float j = h(1.0); j < 4.0; j++) ret.x += 1.0;",
         0.5f, false},
        {"called in the condition", "for (int j = 0; j < h(1.0); j++) ret.x += 1.0;", 0.5f, true},
    };
    for (const ScanRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto e = emitShader(helper, row.body, Options{true, row.scale, {}});
        ASSERT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
        // The set and the text must agree: the helper's loop limit is halved exactly in the rows
        // where h is listed. The expected header assigns i without declaring it.
        EXPECT_EQ(e->emitter.helpersCalledInLoops.count("h"), row.found ? 1u : 0u);
        // A loop-called helper's own loop counts as nested: 8 at 0.5 becomes 4.
        EXPECT_EQ(has(e->text, "for (i = 0; (i < 4) && (_md_loops++ < 32768); i++)"), row.found);
    }
}

TEST(HlslFrame, ASecondEmitGivesTheSameText) {
    // The body declares its own time, a name that is also built in, so the emission has to keep
    // extra state about declarations, which must not leak into the next run.
    Emitted e;
    e.program =
        e.parser->parse("float f(float x) { return x; }", "float time = 2.0; ret = f(time);");
    const std::string first = e.emitter.emit(e.program, true, {}, 0.5f);
    EXPECT_EQ(e.emitter.emit(e.program, true, {}, 0.5f), first);
    // A fresh emitter given the same parsed program shows that the earlier runs did not change the
    // program in a way that alters its text.
    HLSLEmitter fresh;
    EXPECT_EQ(fresh.emit(e.program, true, {}, 0.5f), first);
    EXPECT_TRUE(e.emitter.suppressedDecls.empty());
}

}  // namespace
}  // namespace visualizer::hlsl::hlsltest
