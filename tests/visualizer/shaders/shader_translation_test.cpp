// The translation entry: translator choice, marker split, parse errors, extra
// textures, back ends that are not connected, and the diagnostic dumps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "emit/glsl/glsl_test_support.h"
#include "tests/support/temp_dir.h"
#include "visualizer/shaders/frontend/program.h"
#include "visualizer/shaders/shader_translation.h"

namespace visualizer {
namespace {

using hlsl::glsltest::readFile;

// Text is divided only when both markers are present; with one alone, the whole text is the body
// and the marker stays in it as a comment. With the body first, it ends at the helpers marker and
// whatever came before the body marker is dropped.
TEST(ShaderTranslationSplit, MarkerTable) {
    struct Case {
        const char* name;
        const char* text;
        const char* helpers;
        const char* body;
    };
    const Case cases[] = {
        {"no marker: all body", "ret = 1;", "", "ret = 1;"},
        {"body marker alone is an ordinary comment", "/* body */ret = 1;", "",
         "/* body */ret = 1;"},
        {"helpers marker alone", "/* helpers */float a;", "", "/* helpers */float a;"},
        {"usual order: neither marker reaches the parser", "/* helpers */\nH\n/* body */\nB",
         "\nH\n", "\nB"},
        {"body first: each text parsed once", "x/* body */B/* helpers */H", "H", "B"},
        {"markers back to back", "/* helpers *//* body */B", "", "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = ShaderTranslator::splitSections(c.text);
        EXPECT_EQ(s.helpers, c.helpers);
        EXPECT_EQ(s.body, c.body);
    }
}

TEST(ShaderTranslationGlsl, BodyBeforeHelpersIsParsedOnce) {
    // Were the helper text also part of the body, f would be defined twice.
    const std::string text =
        "/* body */\nret = f(uv.x);\n/* helpers */\nfloat f(float x) { return x * 2.0; }\n";
    const std::string glsl =
        ShaderTranslator::translateToGLSL(text, true, nullptr, false, 1.0f, false, false);
    // The first and the last match are at the same place when the prototype is written once. The
    // search text ends in a semicolon, so the definition of f, which opens a brace, does not
    // count.
    ASSERT_FALSE(glsl.empty());
    EXPECT_EQ(glsl.find("float f(float x, _MD_Precomp _pc);"),
              glsl.rfind("float f(float x, _MD_Precomp _pc);"));
    EXPECT_EQ(hlsl::glsltest::validate(glsl), "");
}

// The caller's list changes only on success. The broken text names sampler_clouds, yet the list
// must still hold just sampler_before afterwards.
TEST(ShaderTranslationGlsl, ParseErrorsLeaveTheExtraTexturesAlone) {
    std::vector<std::string> extras = {"sampler_before"};
    testing::internal::CaptureStderr();
    const std::string out =
        ShaderTranslator::translateToGLSL("ret = tex2D(sampler_clouds, uv).rgb +;\nfloat = ;", true,
                                          &extras, false, 1.0f, false, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(extras, std::vector<std::string>{"sampler_before"});
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with the heading.
    ASSERT_EQ(err.rfind("[ShaderTranslator] Parse errors:\n  ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');

    const std::string ok = ShaderTranslator::translateToGLSL(
        "ret = tex2D(sampler_clouds, uv).rgb + tex2D(sampler_pw_rock, uv).rgb;", true, &extras,
        false, 1.0f, false, false);
    EXPECT_FALSE(ok.empty());
    // Success replaces the list instead of appending to it: sampler_before is gone.
    EXPECT_EQ(extras, (std::vector<std::string>{"sampler_clouds", "sampler_pw_rock"}));
    EXPECT_EQ(ShaderTranslator::translateToGLSL("", true, &extras, false, 1.0f, false, false), "");
}

// GAIN is defined in the helpers but also used in the body. Splitting first would leave the body
// without the definition; resolved beforehand, g(GAIN) becomes g(0.5, _pc) and the helper
// multiplies by 0.5.
TEST(ShaderTranslationGlsl, DefinesAreResolvedBeforeTheSplit) {
    const std::string text =
        "/* helpers */\n#define GAIN 0.5\nfloat g(float x) { return x * GAIN; }\n/* body */\n"
        "ret = g(GAIN);\n";
    const std::string glsl =
        ShaderTranslator::translateToGLSL(text, false, nullptr, false, 1.0f, true, false);
    EXPECT_NE(glsl.find("    return (x * 0.5);\n"), std::string::npos);
    EXPECT_NE(glsl.find("    ret = vec3(g(0.5, _pc));\n"), std::string::npos);
}

TEST(ShaderTranslationGlsl, TooManyExtraTexturesIsRefused) {
    std::string body = "ret = 0;\n";
    // The loop includes the limit itself, so it asks for one texture too many. The names differ by
    // number because a repeated sampler would not count again. The message below spells out 23, so
    // it has to change along with the constant.
    for (size_t i = 0; i <= hlsl::GLSLEmitter::kMaxExtraTextures; ++i)
        body += "ret += tex2D(sampler_t" + std::to_string(i) + ", uv).rgb;\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ShaderTranslator::translateToGLSL(body, true, nullptr, false, 1.0f, false, false),
              "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Too many extra textures: 23"),
              std::string::npos);
}

// Stands in for a rendering back end: it answers with fixed values and counts the questions, so a
// test can tell whether the translation consulted the target at all.
class FakeTarget : public ShaderTarget {
public:
    explicit FakeTarget(ShaderLanguage language, bool gles = false)
        : language_(language), gles_(gles) {}
    ShaderLanguage preferredShaderLanguage() const override {
        ++languageAsked;
        return language_;
    }
    bool usesGLES() const override {
        ++glesAsked;
        return gles_;
    }
    // Mutable because the overrides that count are const.
    mutable int languageAsked = 0;
    mutable int glesAsked = 0;

private:
    ShaderLanguage language_;
    bool gles_;
};

// The engine binds extra texture k where the translated text reads it: from unit 9 on,
// the syntax-tree texts stepping over the composite shader's previous frame at unit 20,
// the legacy translator's text counting straight on.
TEST(ShaderTranslationUnits, EveryExtraTextureIsBoundWhereItsTextReadsIt) {
    // Thirteen textures reach past the reserved unit: index 11 is the first that would fall on 9 +
    // 11 = 20.
    std::string body = "ret = 0;";
    for (int k = 0; k < 13; ++k)
        body += " ret += tex2D(sampler_t" + std::to_string(k) + ", uv).xyz;";
    const TranslationSettings syntaxTree;
    TranslationSettings legacy;
    legacy.translatorMode = TranslatorMode::Legacy;
    const FakeTarget gl(ShaderLanguage::GLSL);
    std::vector<std::string> extras;
    const std::string glsl = translateShader(body, false, &extras, gl, syntaxTree);
    ASSERT_EQ(extras.size(), 13u);
    // The legacy run gets no list to fill. The names collected by the syntax-tree run serve for
    // both texts, so the two translators must number the textures in the same order.
    const std::string metal = translateShader(body, false, nullptr, gl, legacy);
    for (size_t k = 0; k < extras.size(); ++k) {
        SCOPED_TRACE(extras[k]);
        const int unit = extraTextureUnit(TranslatorMode::SyntaxTree, k);
        // Indices 0 to 10 take units 9 to 19; index 11 skips to 21 and index 12 to 22.
        EXPECT_EQ(unit, k < 11 ? 9 + static_cast<int>(k) : 10 + static_cast<int>(k));
        EXPECT_NE(glsl.find("layout(binding = " + std::to_string(unit) + ") uniform sampler2D " +
                            extras[k] + ";"),
                  std::string::npos);
        EXPECT_NE(metal.find(extras[k] + " [[texture(" +
                             std::to_string(extraTextureUnit(TranslatorMode::Legacy, k)) + ")]]"),
                  std::string::npos);
    }
    EXPECT_NE(glsl.find("layout(binding = 20) uniform sampler2D texPrevFrame;"), std::string::npos);
}

// What the fake back ends saw. They are free functions with no object to write to, so they share
// one global record, and a test assigns an empty value to it before a call whose arguments it
// checks.
struct Recorded {
    int calls = 0;
    bool isWarp = false;
    bool pointSampledMain = false;
    std::vector<std::string> extras;
};
Recorded g_recorded;

// Returns its input behind a prefix, so the caller can see that the text arrived unchanged.
std::string fakeLegacy(const std::string& text, bool, std::vector<std::string>*) {
    ++g_recorded.calls;
    return "legacy:" + text;
}
// Keeps the arguments that the entry point works out itself: the shader kind, the extra textures
// found and the point-sampling flag.
std::string fakeMsl(const hlsl::Program&, bool isWarp, const std::vector<std::string>& extras, bool,
                    float, bool pointSampledMain) {
    ++g_recorded.calls;
    g_recorded.isWarp = isWarp;
    g_recorded.pointSampledMain = pointSampledMain;
    g_recorded.extras = extras;
    return "msl";
}
std::string fakeHlsl(const hlsl::Program&, bool, const std::vector<std::string>&, float) {
    ++g_recorded.calls;
    return "hlsl";
}

// Walks through the entry point's choices in turn: legacy mode, each target language with fake
// back ends, then back ends set to null, and last the real ones that default settings connect. The
// target objects are reused between steps, while the settings are copied for each variation.
TEST(ShaderTranslationEntry, TranslatorChoiceAndBackendsNotConnected) {
    TranslationSettings settings;
    settings.backends = {fakeLegacy, fakeMsl, fakeHlsl};

    // Legacy mode: the language is still asked, the text goes unchanged to the legacy translator.
    g_recorded = {};
    FakeTarget glsl(ShaderLanguage::GLSL);
    settings.translatorMode = TranslatorMode::Legacy;
    EXPECT_EQ(translateShader("ret = 1;", true, nullptr, glsl, settings), "legacy:ret = 1;");
    EXPECT_EQ(glsl.languageAsked, 1);
    // The GLES question matters only for syntax-tree GLSL output, so legacy mode must not ask it.
    EXPECT_EQ(glsl.glesAsked, 0);

    settings.translatorMode = TranslatorMode::SyntaxTree;
    FakeTarget gles(ShaderLanguage::GLSL, true);
    const std::string text = translateShader("ret = 1;", false, nullptr, gles, settings);
    EXPECT_EQ(text.rfind("#version 300 es\n", 0), 0u);
    EXPECT_EQ(gles.glesAsked, 1);

    // A composite shader naming sampler_pw_main is still not point-sampled; a warp
    // shader naming only sampler_pc_main is.
    FakeTarget metal(ShaderLanguage::MSL);
    g_recorded = {};
    EXPECT_EQ(
        translateShader("ret = tex2D(sampler_pw_main, uv).rgb;", false, nullptr, metal, settings),
        "msl");
    EXPECT_FALSE(g_recorded.pointSampledMain);
    EXPECT_EQ(translateShader("ret = tex2D(sampler_pc_main, uv).rgb + tex2D(sampler_x, uv).rgb;",
                              true, nullptr, metal, settings),
              "msl");
    EXPECT_TRUE(g_recorded.pointSampledMain);
    // sampler_pc_main is another way to name the main texture, so it does not appear among the
    // extras.
    EXPECT_EQ(g_recorded.extras, std::vector<std::string>{"sampler_x"});

    FakeTarget hlslTarget(ShaderLanguage::HLSL);
    EXPECT_EQ(translateShader("ret = 1;", true, nullptr, hlslTarget, settings), "hlsl");

    // Not connected: an empty result and a line that says which back end is missing.
    const TranslationSettings bare;
    struct Missing {
        FakeTarget* target;
        TranslatorMode mode;
        const char* message;
    };
    const Missing missing[] = {
        {&hlslTarget, TranslatorMode::SyntaxTree,
         "[ShaderTranslator] HLSL emitter not available\n"},
    };
    for (const Missing& m : missing) {
        TranslationSettings s = bare;
        s.translatorMode = m.mode;
        // Default settings come with an HLSL emitter, as the check after this loop shows, so it
        // has to be cleared to reach the message.
        s.backends.emitHLSL = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(translateShader("ret = 1;", true, nullptr, *m.target, s), "");
        // Compares all of the captured stderr, so a second line of output would fail the test too.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), m.message);
    }
    // The Metal emitter is connected by default: a parsed shader becomes its text.
    TranslationSettings tree = bare;
    tree.translatorMode = TranslatorMode::SyntaxTree;
    EXPECT_NE(translateShader("ret = 1;", true, nullptr, hlslTarget, tree)
                  .find("float4 warpPixel(WarpVertexOut input) : SV_TARGET"),
              std::string::npos);
    EXPECT_NE(translateShader("ret = 1;", true, nullptr, metal, tree)
                  .find("fragment float4 warpFragment("),
              std::string::npos);
    // A back end set to null is reported as missing.
    {
        TranslationSettings s = tree;
        s.backends.emitMSL = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(translateShader("ret = 1;", true, nullptr, metal, s), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[ShaderTranslator] Metal emitter not available\n");
    }
    // The legacy translator is always connected: mode Legacy on a Metal target gives its text.
    TranslationSettings legacy = bare;
    legacy.translatorMode = TranslatorMode::Legacy;
    EXPECT_NE(translateShader("ret = 1;", true, nullptr, metal, legacy).find("fragment"),
              std::string::npos);
    // The test is a plain text search: a match inside a comment or a longer name is enough.
    EXPECT_TRUE(ShaderTranslator::usesPointSampledMain("// sampler_pw_mainly"));
    EXPECT_FALSE(ShaderTranslator::usesPointSampledMain("sampler_fw_main"));
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // A null value removes the variable for the scope. The old value is copied because the pointer
    // from getenv may not survive the setenv call, and the comma keeps both assignments under the
    // if.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Objects for the same variable unwind in reverse order, so an inner one brings back the outer
    // one's value before the outer one restores the original.
    ~ScopedEnv() {
        if (hadOld_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals passed in
    // this file do.
    const char* name_;
    std::string old_;
    // Tells a variable that was unset from one that was set to an empty string.
    bool hadOld_ = false;
};

// The steps build on each other in one temporary folder: the private dump folder made by the first
// dump is where the link is planted later, and DUMP_GLSL stays set to the end.
TEST(ShaderTranslationDumps, OffUnlessAskedAndOnlyIntoAPrivateFolder) {
    vtest::TempDir dir;
    const std::string cache = dir.file("cache");
    const std::string dumps = cache + "/vorlind/shader-dumps";
    // Points the default dump location into the temporary folder, so the test does not touch the
    // user's real cache.
    ScopedEnv xdg("XDG_CACHE_HOME", cache.c_str());
    // Cleared so that a value from the surrounding environment cannot send dumps elsewhere.
    ScopedEnv noDir("MILKDROP_DUMP_TRANSLATED_SHADER_DIR", nullptr);
    FakeTarget glsl(ShaderLanguage::GLSL);
    const TranslationSettings settings;

    {
        ScopedEnv off("DUMP_GLSL", nullptr);
        ASSERT_FALSE(translateShader("ret = 1;", true, nullptr, glsl, settings).empty());
        // With dumping off, not even the parent folder may be created.
        EXPECT_FALSE(std::filesystem::exists(cache));
    }
    // Being set is what counts: an empty value already turns dumping on.
    ScopedEnv on("DUMP_GLSL", "");
    const std::string warp = translateShader("ret = 1;", true, nullptr, glsl, settings);
    EXPECT_EQ(readFile(dumps + "/dump_warp.glsl"), warp);
    struct stat st {};
    ASSERT_EQ(::stat(dumps.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The folder must be open to its
    // owner only, and the file below readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dumps + "/dump_warp.glsl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty result writes nothing and says so.
    testing::internal::CaptureStderr();
    EXPECT_EQ(translateShader("ret = ;", false, nullptr, glsl, settings), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[translateShader] GLSL translation returned empty for comp shader (7 chars "
                  "input)\n"),
              std::string::npos);
    // The next step needs this path free as well, since symlink fails when the name is taken.
    EXPECT_FALSE(std::filesystem::exists(dumps + "/dump_comp.glsl"));

    // A link planted where the dump goes is not followed.
    const std::string victim = dir.file("victim");
    { std::ofstream(victim) << "keep"; }
    ASSERT_EQ(::symlink(victim.c_str(), (dumps + "/dump_comp.glsl").c_str()), 0);
    // The dump is a side effect: the caller still gets its translation when the file cannot be
    // written.
    ASSERT_FALSE(translateShader("ret = 1;", false, nullptr, glsl, settings).empty());
    EXPECT_EQ(readFile(victim), "keep");

    // A dump folder that is itself a link is refused.
    const std::string real = dir.file("real");
    std::filesystem::create_directory(real);
    const std::string linked = dir.file("linked");
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    EXPECT_FALSE(writePrivateFile(linked, "x.glsl", "text"));
    // Looks through the real path, which would show a file written by way of the link.
    EXPECT_FALSE(std::filesystem::exists(real + "/x.glsl"));

    // The translated-shader folder names files by shader and language.
    ScopedEnv folder("MILKDROP_DUMP_TRANSLATED_SHADER_DIR", dir.file("named/deeper").c_str());
    // Neither named nor deeper exists beforehand, so the dump has to create both levels.
    const std::string comp = translateShader("ret = 1;", false, nullptr, glsl, settings);
    EXPECT_EQ(readFile(dir.file("named/deeper/comp.glsl")), comp);
}

}  // namespace
}  // namespace visualizer
