// The emitter's whole output for every shader of the corpus, compiled as C++ with
// "clang++ -fsyntax-only" against the Metal library shim of the legacy translator's tests:
// a missing semicolon, an undeclared name or a width mix-up fails here without a Metal
// compiler.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "msl_test_support.h"
#include "visualizer/shaders/shader_translator.h"

namespace visualizer::hlsl::msltest {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The cast matters because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool isIdentByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Metal reads an unsuffixed floating literal as a float, C++ as a double; suffixing them keeps
// overload resolution as Metal does it.
std::string floatLiterals(const std::string& text) {
    // Copies the text byte by byte and stops only at numbers, so "x2 * 1.5 + 3" becomes "x2 * 1.5f
    // + 3".
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // A digit right after an identifier byte belongs to a name such as float4 and is no
        // literal; a point followed by a digit starts one, as in .5.
        bool startsNumber = (std::isdigit(static_cast<unsigned char>(c)) ||
                             (c == '.' && i + 1 < text.size() &&
                              std::isdigit(static_cast<unsigned char>(text[i + 1])))) &&
                            (i == 0 || !isIdentByte(text[i - 1]));
        if (!startsNumber) {
            out += c;
            ++i;
            continue;
        }
        size_t j = i;
        // Set by a decimal point or a complete exponent. Integers keep their form, since 3f is not
        // valid C++.
        bool floating = false;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j < text.size() && text[j] == '.') {
            floating = true;
            ++j;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        }
        if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
            // Looks ahead with k, so that j moves past the e only when digits follow it.
            size_t k = j + 1;
            if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
            if (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) {
                floating = true;
                j = k;
                while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            }
        }
        // Copied before the h is stepped over, which drops it: 0.5h comes out as 0.5f.
        out.append(text, i, j - i);
        // Half literals ("0.5h") are single precision to the shim, whose half is float.
        if (floating && j < text.size() && text[j] == 'h') ++j;
        // A literal that already has a suffix gets no second one; its letter is copied by the next
        // turn of the loop.
        if (floating && !(j < text.size() && (isIdentByte(text[j])))) out += 'f';
        i = j;
    }
    return out;
}

// The status is the raw result of std::system, of which only zero or not zero is used; -1 stands
// until the command has run.
struct LintResult {
    int status = -1;
    std::string diagnostics;
};

// The name becomes a file name and an unquoted word of the shell command, so it must hold no
// blanks or shell characters. Calls within one process share the directory and each removes it at
// the end, so they must not overlap.
LintResult lint(const std::string& metal, const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("msl_lint_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path source = dir / (name + ".metal");
    const fs::path log = dir / (name + ".log");
    {
        std::ofstream out(source, std::ios::binary);
        out << floatLiterals(metal);
    }
    // The .metal extension would not select C++, hence -x c++. Warnings are silenced by -w, which
    // leaves errors alone to decide the status.
    const std::string command = "clang++ -std=c++17 -fsyntax-only -w -Wno-unknown-attributes -I" +
                                std::string(VORLIND_METAL_SHIM_DIR) + " -x c++ " + source.string() +
                                " > " + log.string() + " 2>&1";
    LintResult result;
    result.status = std::system(command.c_str());
    // Has to come before remove_all, which deletes the log as well.
    result.diagnostics = readFile(log);
    fs::remove_all(dir);
    return result;
}

bool haveClang() { return std::system("clang++ --version > /dev/null 2>&1") == 0; }

// Shows that the lint can fail at all; without this, a clean corpus run would prove little.
TEST(MSLShimLint, ShimRejectsBrokenText) {
    if (!haveClang()) GTEST_SKIP() << "clang++ is not installed";
    const std::string good = emitShader("", "ret = tex2D(sampler_main, uv).xyz;")->text;
    ASSERT_EQ(lint(good, "good").status, 0) << lint(good, "good").diagnostics;
    std::string noSemicolon = good;
    // Four bytes past the point of ".xyz;" is the semicolon, the only byte removed.
    noSemicolon.erase(noSemicolon.find(".xyz;") + 4, 1);
    EXPECT_NE(lint(noSemicolon, "semicolon").status, 0);
    const std::string undeclared = emitShader("", "ret = nowhere;")->text;
    EXPECT_NE(lint(undeclared, "undeclared").status, 0);
}

TEST(MSLShimLint, CorpusOutputCompiles) {
    if (!haveClang()) GTEST_SKIP() << "clang++ is not installed";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(VORLIND_HLSL_CORPUS_DIR))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting makes runs report failures in the same
    // order.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        // Every file without this prefix is translated as a shader of the other stage.
        const bool warp = name.rfind("warp_", 0) == 0;
        // The second pass changes the iteration scale to 0.5 along with the precision.
        for (bool half : {false, true}) {
            std::vector<std::string> extras;
            const std::string metal = ShaderTranslator::translateToMSL(
                readFile(file), warp, &extras, half, half ? 0.5f : 1.0f, ShaderBackends{});
            ASSERT_FALSE(metal.empty());
            const LintResult r = lint(metal, file.stem().string());
            EXPECT_EQ(r.status, 0) << (half ? "half precision\n" : "") << r.diagnostics;
        }
    }
}

}  // namespace
}  // namespace visualizer::hlsl::msltest
