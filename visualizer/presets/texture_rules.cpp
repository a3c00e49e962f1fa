/*
 * Turns preset text and settings into names and numbers: a sampler's texture name, a random slot's
 * hint, a 64-bit hash and a complexity score. The functions keep no state between calls. Only
 * computeComplexityScore builds on another one here, counting texture lookups and loops in both
 * shader texts through countOccurrences.
 */
#include "visualizer/presets/texture_rules.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace visualizer {

std::string extractTextureBaseName(const std::string& samplerName) {
    // The bare "sampler_" comes last because it also begins the longer prefixes: tried first, it
    // would turn sampler_fw_noise into fw_noise.
    for (const char* prefix :
         {"sampler_fw_", "sampler_fc_", "sampler_pw_", "sampler_pc_", "sampler_"}) {
        const std::string_view p(prefix);
        // The strict size test keeps the result from being empty, so "sampler_" alone comes back
        // unchanged.
        if (p.size() < samplerName.size() && samplerName.compare(0, p.size(), p) == 0) {
            return samplerName.substr(p.size());
        }
    }
    return samplerName;
}

bool parseRandomSlotName(std::string_view name, std::string* hint) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The length test runs first and makes reading name[4] and name[5] valid. On failure the hint
    // is left untouched.
    if (name.size() < 6 || name.substr(0, 4) != "rand" || !digit(name[4]) || !digit(name[5])) {
        return false;
    }
    if (name.size() == 6) {
        if (hint != nullptr) hint->clear();
        return true;
    }
    if (name[6] != '_') return false;
    if (hint != nullptr) *hint = std::string(name.substr(7));
    return true;
}

int32_t countOccurrences(std::string_view text, std::string_view word) {
    // An empty word would match without ever advancing the search.
    if (word.empty()) return 0;
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    int32_t count = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + word.size())) {
        // An underscore is no letter or digit, so "my_tex2D" counts for "tex2D" while "tex2Dlod"
        // does not.
        const bool before = at > 0 && alnum(text[at - 1]);
        const std::size_t end = at + word.size();
        const bool after = end < text.size() && alnum(text[end]);
        if (!before && !after) ++count;
    }
    return count;
}

uint64_t deterministicTextureHash(uint32_t seed, std::string_view presetName, std::string_view slot,
                                  std::string_view hint) {
    uint64_t h = 0x14650fb0739d0383ull;
    auto feed = [&h](unsigned char b) { h = (h ^ b) * 0x100000001b3ull; };
    auto feedText = [&](std::string_view text) {
        for (char c : text) feed(static_cast<unsigned char>(c));
        // The closing byte marks where a field ends, so "ab" then "c" hashes differently from "a"
        // then "bc".
        feed(0xFF);
    };
    feedText(std::to_string(seed));
    feedText(presetName);
    feedText(slot);
    feedText(hint);
    return h;
}

int32_t computeComplexityScore(const Preset& preset) {
    auto shaderCount = [](const std::string& text, const char* a, const char* b) {
        return static_cast<int64_t>(countOccurrences(text, a)) + countOccurrences(text, b);
    };
    const int64_t t = shaderCount(preset.warpShader, "tex2D", "tex3D") +
                      shaderCount(preset.compShader, "tex2D", "tex3D");
    const int64_t l = shaderCount(preset.warpShader, "for", "while") +
                      shaderCount(preset.compShader, "for", "while");
    const int64_t v = preset.warpShader.empty() ? 0 : 10;
    const int64_t c = preset.compShader.empty() ? 0 : 8;
    int64_t w = 0;
    for (const CustomWaveData& wave : preset.waves) w += wave.enabled ? 1 : 0;
    int64_t m = 0;
    if (!preset.perPixelCode.empty()) {
        // A 48 by 36 mesh gives 1728 / 432 = 4; the term stops growing at 30.
        m = std::min<int64_t>(static_cast<int64_t>(preset.meshX) * preset.meshY / 432, 30);
    }
    int64_t s = 0;
    for (const CustomShapeData& shape : preset.shapes) {
        if (shape.enabled) s += static_cast<int64_t>(shape.sides) * shape.num_inst;
    }
    const int64_t score = 3 * t + 10 * l + v + c + 2 * w + m + s / 100;
    return static_cast<int32_t>(std::clamp<int64_t>(score, INT32_MIN, INT32_MAX));
}

}  // namespace visualizer
