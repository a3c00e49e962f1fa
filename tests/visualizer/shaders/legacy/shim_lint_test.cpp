// The translator's whole output for every shader of the corpus, compiled as C++ with
// "clang++ -fsyntax-only" against metal_shim/metal_stdlib, a stand-in for the Metal library's
// types and signatures. It finds width mix-ups, unknown names and bad syntax in the output
// without a Metal compiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool isIdentByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Metal reads an unsuffixed floating literal as a float, C++ as a double; suffixing them keeps
// overload resolution as Metal does it.
std::string floatLiterals(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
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
        bool floating = false;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j < text.size() && text[j] == '.') {
            floating = true;
            ++j;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        }
        if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
            size_t k = j + 1;
            if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
            if (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) {
                floating = true;
                j = k;
                while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            }
        }
        out.append(text, i, j - i);
        if (floating && !(j < text.size() && (isIdentByte(text[j])))) out += 'f';
        i = j;
    }
    return out;
}

struct LintResult {
    bool ran = false;
    int status = -1;
    std::string diagnostics;
};

LintResult lint(const std::string& metal, const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("legacy_lint_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path source = dir / (name + ".metal");
    const fs::path log = dir / (name + ".log");
    {
        std::ofstream out(source, std::ios::binary);
        out << floatLiterals(metal);
    }
    const std::string command = "clang++ -std=c++17 -fsyntax-only -w -Wno-unknown-attributes -I" +
                                std::string(VORLIND_LEGACY_DIR) + "/metal_shim -x c++ " +
                                source.string() + " > " + log.string() + " 2>&1";
    LintResult result;
    result.status = std::system(command.c_str());
    result.ran = true;
    result.diagnostics = readFile(log);
    fs::remove_all(dir);
    return result;
}

bool haveClang() { return std::system("clang++ --version > /dev/null 2>&1") == 0; }

TEST(LegacyShimLint, ShimRejectsWidthMixUps) {
    if (!haveClang()) GTEST_SKIP() << "clang++ is not installed";
    // The check is only worth something if the shim refuses what Metal refuses.
    const std::string bad =
        Old::translateToMSL("float4 c = float3(1, 2, 3);\nret = c;", true, nullptr);
    LintResult r = lint(bad, "width");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.diagnostics.find("no viable conversion"), std::string::npos) << r.diagnostics;
    const std::string scalarSwizzle = Old::translateToMSL("ret = time.xyz;", true, nullptr);
    EXPECT_NE(lint(scalarSwizzle, "scalar").status, 0);
}

TEST(LegacyShimLint, GoldenOutputsCompile) {
    if (!haveClang()) GTEST_SKIP() << "clang++ is not installed";
    const fs::path dir = fs::path(VORLIND_LEGACY_DIR) / "golden";
    for (const char* name : {"warp_swirl", "comp_grade", "comp_misc"}) {
        SCOPED_TRACE(name);
        LintResult r = lint(readFile(dir / (std::string(name) + ".metal")), name);
        EXPECT_EQ(r.status, 0) << r.diagnostics;
    }
}

TEST(LegacyShimLint, CorpusOutputCompiles) {
    if (!haveClang()) GTEST_SKIP() << "clang++ is not installed";
    // Shaders whose HLSL the text rewriting cannot carry over, with the first error they give:
    // out/inout parameters of helpers, and a swizzle on a built-in scalar (_qa).
    const std::map<std::string, std::string> knownFailures = {
        {"comp_kaleido.txt", "unknown type name 'out'"},
        {"comp_noise.txt", "member reference base type 'float' is not a structure or union"},
    };
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(VORLIND_HLSL_CORPUS_DIR)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const bool warp = name.rfind("warp", 0) == 0;
        const std::string metal = Old::translateToMSL(readFile(file), warp, nullptr);
        ASSERT_FALSE(metal.empty());
        LintResult r = lint(metal, file.stem().string());
        auto known = knownFailures.find(name);
        if (known == knownFailures.end()) {
            EXPECT_EQ(r.status, 0) << r.diagnostics;
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.diagnostics.find(known->second), std::string::npos) << r.diagnostics;
        }
    }
}

}  // namespace
}  // namespace visualizer::legacy_test
