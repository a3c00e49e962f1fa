// The uniform block is one contract for the engine, the Metal text and the GLSL
// text: the Metal declaration's natural-alignment offsets must equal the offsets
// that glslangValidator and spirv-cross report for the GLSL emitter's std430 block.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "visualizer/shaders/emit/msl/msl_emitter.h"
#include "visualizer/shaders/shader_translator.h"

namespace visualizer::hlsl {
namespace {

namespace fs = std::filesystem;

// Byte offsets by field name, and the block's size after rounding up to its strictest alignment.
struct Layout {
    std::map<std::string, int> offsets;
    int size = 0;
};

// Metal's natural alignment for the types the declaration uses.
Layout metalLayout(const std::string& declaration) {
    Layout layout;
    // Only a line indented by exactly four blanks and holding one field of these four types
    // counts. Any other line is passed over and takes no space, so a new field type must be added
    // here and to the size and align choices below, or every later offset comes out too small.
    const std::regex field(R"(^    (float4x4|float4|float|int) (\w+)(?:\[(\d+)\])?;$)");
    std::istringstream lines(declaration.substr(0, declaration.find("};")));
    int at = 0;
    int maxAlign = 4;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, field)) continue;
        const std::string type = m[1];
        const int size = type == "float4x4" ? 64 : type == "float4" ? 16 : 4;
        const int align = type == "float4x4" || type == "float4" ? 16 : 4;
        const int count = m[3].matched ? std::stoi(m[3]) : 1;
        // Rounds up to the next multiple of the alignment: a float4 met at 220 goes to (220 + 15)
        // / 16 * 16 = 224, while a float stays at 220.
        at = (at + align - 1) / align * align;
        layout.offsets[m[2]] = at;
        at += size * count;
        maxAlign = std::max(maxAlign, align);
    }
    // A struct's size is a multiple of its largest member alignment, so fields that end at 460 in
    // a block holding a float4 give 464.
    layout.size = (at + maxAlign - 1) / maxAlign * maxAlign;
    return layout;
}

// Collects what the command writes to standard output; callers append 2>&1 to get its errors too.
// The exit status is dropped and a failed popen gives an empty string, so a caller has to judge by
// the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST(MSLUniformLayout, DeclarationHasTheEngineOffsets) {
    const Layout metal = metalLayout(MSLEmitter::uniformDeclarationText());
    EXPECT_EQ(metal.size, 464);
    // Points picked along the block, including those after a change of type: blur_min at 352 is
    // rot_matrix at 288 plus 64 bytes.
    const std::map<std::string, int> expected = {{"time", 0},
                                                 {"vol_att", 28},
                                                 {"bass_att", 32},
                                                 {"q", 44},
                                                 {"texsize_x", 172},
                                                 {"rand_frame", 204},
                                                 {"_c0", 224},
                                                 {"_c3", 272},
                                                 {"rot_matrix", 288},
                                                 {"blur_min", 352},
                                                 {"blur_rescale_bias", 400},
                                                 {"video_echo_alpha", 416},
                                                 {"gamma", 448},
                                                 {"wrap", 452},
                                                 {"loop_trial", 456}};
    // at() throws on a missing name, so a renamed field fails the test instead of reading as
    // offset 0.
    for (const auto& [name, offset] : expected) EXPECT_EQ(metal.offsets.at(name), offset) << name;
}

TEST(MSLUniformLayout, MatchesTheGLSLBlockAsReflected) {
    if (std::string(VORLIND_GLSLANG_VALIDATOR).empty() || std::string(VORLIND_SPIRV_CROSS).empty())
        GTEST_SKIP() << "glslangValidator or spirv-cross is not installed";
    std::vector<std::string> extras;
    // The body reads no uniform, yet the loop at the end looks up every Metal field, so the
    // emitter has to declare the block whole whatever the shader uses.
    const std::string glsl =
        ShaderTranslator::translateToGLSL("ret = 1;", true, &extras, false, 1.0f, false, false);
    ASSERT_FALSE(glsl.empty());
    const fs::path dir = fs::temp_directory_path() / ("msl_layout_" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        // The inner scope closes the stream, which flushes the text before the validator opens the
        // file.
        std::ofstream out(dir / "shader.frag", std::ios::binary);
        out << glsl;
    }
    const std::string spv = (dir / "shader.spv").string();
    const std::string compile =
        run(std::string(VORLIND_GLSLANG_VALIDATOR) + " -G --aml --amb -S frag " +
            (dir / "shader.frag").string() + " -o " + spv + " 2>&1");
    const std::string json = run(std::string(VORLIND_SPIRV_CROSS) + " " + spv + " --reflect 2>&1");
    // run() returns only after the tool has ended and its output is read, so the files are no
    // longer needed.
    fs::remove_all(dir);
    const size_t block = json.find("\"name\" : \"MilkDropUniformsBlock\"");
    ASSERT_NE(block, std::string::npos) << compile << json;
    std::map<std::string, int> reflected;
    // [^{}] keeps a match inside one JSON object, so a name is paired with its own offset and not
    // with that of a later member.
    const std::regex member(R"re("name" : "(\w+)"[^{}]*?"offset" : (\d+))re");
    // Stops at the bracket that closes the member list, known by its indentation, so that members
    // of other types are not read in.
    const std::string members = json.substr(block, json.find("\n            ]", block) - block);
    for (std::sregex_iterator it(members.begin(), members.end(), member), end; it != end; ++it)
        reflected[(*it)[1]] = std::stoi((*it)[2]);
    ASSERT_FALSE(reflected.empty()) << json;

    // GLSL spells each vector of the block as its components and the matrix as
    // sixteen floats; the first of them stands at the Metal field's offset.
    const Layout metal = metalLayout(MSLEmitter::uniformDeclarationText());
    for (const auto& [name, offset] : metal.offsets) {
        SCOPED_TRACE(name);
        std::string glslName = name;
        // A field that is not reflected under its own name is looked up by its first component, as
        // _c0 by _c0_x.
        if (!reflected.count(glslName)) glslName = name + "_x";
        if (name == "rot_matrix") glslName = "rot_matrix_data";
        ASSERT_TRUE(reflected.count(glslName)) << json;
        EXPECT_EQ(reflected.at(glslName), offset);
    }
}

}  // namespace
}  // namespace visualizer::hlsl
