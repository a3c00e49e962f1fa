// Every shader of the test corpora and of the shipped preset pack through the three
// writers, compared with the texts recorded in golden/: the whole text of the main
// flavour of each language for the test corpora, a digest of every other flavour and
// of every pack shader. A change to an emitter that changes what it writes shows here
// by case and flavour; VORLIND_RECORD_GOLDENS=1 writes the goldens anew instead, to
// be reviewed as a diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "visualizer/presets/preset.h"
#include "visualizer/presets/preset_parser.h"
#include "visualizer/shaders/shader_translator.h"

namespace visualizer {
namespace {

namespace fs = std::filesystem;

struct ShaderCase {
    std::string name;
    std::string text;
    bool isWarp = false;
    bool fromPack = false;
};

struct Flavour {
    const char* name;
    const char* extension;  // the full text's golden file (<case>.<extension>.txt), or null:
                            // a digest only
    std::string (*translate)(const std::string& text, bool isWarp);
};

std::string translateGLSL(const std::string& text, bool warp, bool gles, bool byName, float scale) {
    return ShaderTranslator::translateToGLSL(text, warp, nullptr, false, scale, gles, byName);
}

// The renderer's flavour, the by-name linking at a loop scale, and the GLES text.
const Flavour kFlavours[] = {
    {"glsl", "glsl",
     [](const std::string& t, bool w) { return translateGLSL(t, w, false, false, 1.0f); }},
    {"glsl-by-name-0.5", nullptr,
     [](const std::string& t, bool w) { return translateGLSL(t, w, false, true, 0.5f); }},
    {"gles", nullptr,
     [](const std::string& t, bool w) { return translateGLSL(t, w, true, false, 1.0f); }},
    {"gles-by-name-0.25", nullptr,
     [](const std::string& t, bool w) { return translateGLSL(t, w, true, true, 0.25f); }},
    {"metal", "metal",
     [](const std::string& t, bool w) {
         return ShaderTranslator::translateToMSL(t, w, nullptr, false, 1.0f, ShaderBackends{});
     }},
    {"metal-half-0.5", nullptr,
     [](const std::string& t, bool w) {
         return ShaderTranslator::translateToMSL(t, w, nullptr, true, 0.5f, ShaderBackends{});
     }},
    {"hlsl", "hlsl",
     [](const std::string& t, bool w) {
         return ShaderTranslator::translateToHLSL(t, w, nullptr, 1.0f, ShaderBackends{});
     }},
    {"hlsl-0.5", nullptr,
     [](const std::string& t, bool w) {
         return ShaderTranslator::translateToHLSL(t, w, nullptr, 0.5f, ShaderBackends{});
     }},
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// FNV-1a, 64 bits, in hexadecimal.
std::string digest(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::vector<fs::path> sortedFiles(const fs::path& folder,
                                  std::initializer_list<const char*> extensions, bool recursive) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return files;
    const auto add = [&](const fs::directory_entry& entry) {
        if (!entry.is_regular_file()) return;
        for (const char* extension : extensions)
            if (entry.path().extension() == extension) files.push_back(entry.path());
    };
    if (recursive) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) add(entry);
    } else {
        for (const auto& entry : fs::directory_iterator(folder)) add(entry);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The warp and composite shaders of every preset below `folder`, named by the path
// below it ("/" kept) and the stage.
void addPresetShaders(const fs::path& folder, bool fromPack, std::vector<ShaderCase>& cases) {
    for (const fs::path& file : sortedFiles(folder, {".milk", ".milk2"}, true)) {
        Preset preset;
        if (!PresetParser::parseFile(file.string(), preset)) continue;
        const std::string stem = fs::relative(file, folder).replace_extension().string();
        if (!preset.warpShader.empty())
            cases.push_back({stem + ".warp", preset.warpShader, true, fromPack});
        if (!preset.compShader.empty())
            cases.push_back({stem + ".comp", preset.compShader, false, fromPack});
    }
}

std::vector<ShaderCase> allCases() {
    std::vector<ShaderCase> cases;
    // The shader corpora: the stage by the file name.
    for (const char* folder :
         {VORLIND_HLSL_CORPUS_DIR, VORLIND_GLSL_CORPUS_DIR, VORLIND_LEGACY_GOLDEN_DIR}) {
        for (const fs::path& file : sortedFiles(folder, {".txt"}, false)) {
            const std::string stem = file.stem().string();
            cases.push_back({stem, readFile(file), stem.rfind("warp", 0) == 0, false});
        }
    }
    addPresetShaders(VORLIND_PRESET_CORPUS_DIR, false, cases);
    addPresetShaders(VORLIND_PRESET_PACK_DIR, true, cases);
    return cases;
}

// "<case> <flavour>" -> "<digest> <length>"
std::map<std::string, std::string> readDigests(const fs::path& path) {
    std::map<std::string, std::string> digests;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // The case name may hold blanks; the last three fields never do.
        const size_t length = line.rfind(' ');
        const size_t hash = length == std::string::npos ? length : line.rfind(' ', length - 1);
        if (hash == std::string::npos || hash == 0) continue;
        digests[line.substr(0, hash)] = line.substr(hash + 1);
    }
    return digests;
}

// "" when the texts are equal, else the first line where they differ, both ways.
std::string firstDifference(const std::string& written, const std::string& recorded) {
    if (written == recorded) return "";
    std::istringstream a(written);
    std::istringstream b(recorded);
    std::string la;
    std::string lb;
    for (int line = 1;; ++line) {
        const bool moreA = static_cast<bool>(std::getline(a, la));
        const bool moreB = static_cast<bool>(std::getline(b, lb));
        if (!moreA && !moreB) return "the texts differ in their last line feed";
        if (!moreA || !moreB || la != lb)
            return "line " + std::to_string(line) + " written: " + (moreA ? la : "(end)") +
                   "\n        recorded: " + (moreB ? lb : "(end)");
    }
}

std::string goldenFileName(const std::string& caseName, const char* extension) {
    std::string name = caseName;
    std::replace(name.begin(), name.end(), '/', '_');
    return name + "." + extension + ".txt";
}

TEST(EmittedText, EveryCorpusShaderIsWrittenAsRecorded) {
    const std::vector<ShaderCase> cases = allCases();
    ASSERT_GE(cases.size(), 16u);
    const fs::path golden = VORLIND_SHADER_GOLDEN_DIR;
    const bool record = std::getenv("VORLIND_RECORD_GOLDENS") != nullptr;

    std::map<std::string, std::string> digests;
    size_t written = 0;
    for (const ShaderCase& c : cases) {
        for (const Flavour& flavour : kFlavours) {
            const std::string text = flavour.translate(c.text, c.isWarp);
            if (!text.empty()) ++written;
            digests[c.name + " " + flavour.name] = digest(text) + " " + std::to_string(text.size());
            if (flavour.extension == nullptr || c.fromPack) continue;
            const fs::path file = golden / goldenFileName(c.name, flavour.extension);
            if (record) {
                writeFile(file, text);
                continue;
            }
            EXPECT_EQ(firstDifference(text, readFile(file)), "")
                << c.name << " as " << flavour.name;
        }
    }
    // Most of the corpus translates in every language; the rest (shaders the front end
    // refuses) are recorded as empty texts.
    EXPECT_GE(written, cases.size() * std::size(kFlavours) * 3 / 4);

    const fs::path digestFile = golden / "digests.txt";
    if (record) {
        std::string out;
        for (const auto& [key, value] : digests) out += key + " " + value + "\n";
        writeFile(digestFile, out);
        GTEST_SKIP() << "goldens recorded in " << golden;
    }
    const std::map<std::string, std::string> recorded = readDigests(digestFile);
    for (const auto& [key, value] : digests) {
        const auto it = recorded.find(key);
        if (it == recorded.end()) {
            ADD_FAILURE() << key << " has no recorded digest";
            continue;
        }
        EXPECT_EQ(value, it->second) << key;
    }
    for (const auto& [key, value] : recorded)
        EXPECT_EQ(digests.count(key), 1u) << key << " is recorded but no longer written";
}

}  // namespace
}  // namespace visualizer
