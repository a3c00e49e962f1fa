/*
 * Checks that shader sources survive a round trip: text is parsed, printed back to source and
 * parsed again, and the dumps of the two trees must match. Corpus files come from
 * VORLIND_HLSL_CORPUS_DIR, are cut into helper text and body at their marker comments, and go to
 * parseShader as two strings. A hand-written source sends further constructs along the same path.
 * The last test repeats the parsing on four threads and compares the dumps with those of a serial
 * run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "parse_helpers.h"
#include "tree_printer.h"

namespace visualizer::hlsl {
namespace {

using testing::dumpProgram;
using testing::parseShader;
using testing::printProgram;

struct Sections {
    std::string helpers;
    std::string body;
};

// The marker comments a preset puts between its helper text and its body.
Sections split(const std::string& text) {
    const size_t h = text.find("/* helpers */");
    const size_t b = text.find("/* body */");
    // A text that lacks either marker counts as body alone, with empty helpers.
    if (h == std::string::npos || b == std::string::npos) return {"", text};
    // The offsets 13 and 10 are the marker lengths. With the body marker first, b - h - 13 would
    // fall below zero and wrap, as both are unsigned, so both pieces run to the end of the text.
    if (b < h + 13) return {text.substr(h + 13), text.substr(b + 10)};
    // With the helper marker at 0 and one letter of helper text behind it, b is 14 and the helpers
    // get 14 - 0 - 13 = 1 character.
    return {text.substr(h + 13, b - h - 13), text.substr(b + 10)};
}

std::vector<std::filesystem::path> corpusFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(VORLIND_HLSL_CORPUS_DIR)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // directory_iterator gives no fixed order; sorting makes runs and their traces repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are stored. A file that fails to open yields an empty
    // string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ShaderCorpus, EveryShaderParsesAndRoundTrips) {
    const auto files = corpusFiles();
    // Without a lower bound, an empty directory would let the loop below pass without checking a
    // single shader.
    ASSERT_GE(files.size(), 6u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const Sections sections = split(readFile(file));
        auto first = parseShader(sections.helpers, sections.body);
        // The message is evaluated only when the assertion fails, so front() is not called on an
        // empty list.
        ASSERT_TRUE(first.errors().empty()) << first.errors().front();
        ASSERT_TRUE(first.program.body);
        EXPECT_FALSE(first.program.decls.empty());

        const auto printed = printProgram(first.program);
        auto second = parseShader(printed.helpers, printed.body);
        ASSERT_TRUE(second.errors().empty()) << second.errors().front() << "\n"
                                             << printed.helpers << printed.body;
        // Trees are compared through their dumps, so the printed text may differ from the original
        // source in layout.
        EXPECT_EQ(dumpProgram(second.program), dumpProgram(first.program))
            << printed.helpers << printed.body;
        EXPECT_EQ(second.parser->extraTextures, first.parser->extraTextures);

        // Printing is stable from the first round on.
        const auto again = printProgram(second.program);
        EXPECT_EQ(again.helpers, printed.helpers);
        EXPECT_EQ(again.body, printed.body);
    }
}

TEST(ShaderCorpus, ExtraTexturesOfTheTileShader) {
    const Sections sections =
        split(readFile(std::filesystem::path(VORLIND_HLSL_CORPUS_DIR) / "warp_tiles.txt"));
    auto parsed = parseShader(sections.helpers, sections.body);
    ASSERT_TRUE(parsed.errors().empty());
    // The vectors are compared element by element, so the order of the names counts too.
    EXPECT_EQ(parsed.parser->extraTextures,
              (std::vector<std::string>{"sampler_tiles", "sampler_marble"}));
}

TEST(ShaderCorpus, PrinterKeepsEveryConstruct) {
    // Constructs the corpus does not show, checked through the same round trip.
    const char* helpers =
        "const float4 c = {1, 2.5, 3e2, 0x10};\nfloat a = 1h, b;\nstruct S { float2 p; };\n"
        "float g(float x, float) { return -(-x); }\n";
    const char* body =
        "float t = (a, b);\nt = t ? 1 : 2;\ni = j = 3;\nt = ((float)i).x + (1).x + 2.0.x;\n"
        "for (k = 0, m = 1; ; k++, m--) { if (k > 3) if (m) break; else continue; }\n"
        "x = y = 1, z++;\n--z; ~z; !z; +z;\nt = v[0][1] + w.xy.x;\nfloat3x3 mm = "
        "float3x3(1,0,0,0,1,0,0,0,1);\n"
        "float4 e = float4();\nfloat4 f = {};\n";
    auto first = parseShader(helpers, body);
    ASSERT_TRUE(first.errors().empty()) << first.errors().front();
    const auto printed = printProgram(first.program);
    auto second = parseShader(printed.helpers, printed.body);
    ASSERT_TRUE(second.errors().empty()) << second.errors().front() << "\n"
                                         << printed.helpers << printed.body;
    EXPECT_EQ(dumpProgram(second.program), dumpProgram(first.program))
        << printed.helpers << printed.body;
}

}  // namespace
}  // namespace visualizer::hlsl

namespace visualizer::hlsl {
namespace {

// Compile threads translate several shaders at once; they share only the
// intrinsic table, which the first of them builds.
TEST(ShaderCorpus, ParsesOnSeveralThreadsAtOnce) {
    std::vector<Sections> shaders;
    for (const auto& file : corpusFiles()) shaders.push_back(split(readFile(file)));
    std::vector<std::string> expected;
    for (const auto& s : shaders)
        expected.push_back(dumpProgram(parseShader(s.helpers, s.body).program));

    // One slot per thread and shader, sized before the threads start: each thread writes only its
    // own range, so no lock is needed and the vector does not reallocate.
    std::vector<std::string> results(shaders.size() * 4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < shaders.size(); ++i) {
                results[t * shaders.size() + i] =
                    dumpProgram(parseShader(shaders[i].helpers, shaders[i].body).program);
            }
        });
    }
    for (auto& th : threads) th.join();
    // The modulo maps a slot back to its shader: with 6 shaders, slot 13 is thread 2, shader 1.
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], expected[i % shaders.size()]);
}

}  // namespace
}  // namespace visualizer::hlsl
