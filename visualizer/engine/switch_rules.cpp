/*
 * Works from its arguments alone and keeps nothing between calls.
 */
#include "visualizer/engine/switch_rules.h"

namespace visualizer {

bool lookaheadDisabledBy(const char* value) {
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

uint64_t compileTextHash(const std::string& text) {
    uint64_t h = 0x14650fb0739d0383ull;
    for (const char c : text) {
        // Without the cast, a signed char above 127 would sign-extend and flip the hash's upper
        // bits too.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

PresetSideFolders presetSideFolders(const std::string& presetDir) {
    const std::size_t cut = presetDir.find_last_of("/\\");
    // "a/b" yields "a/textures/", while a bare "b" yields the relative "textures/".
    const std::string parent = cut == std::string::npos ? "" : presetDir.substr(0, cut + 1);
    return {parent + "textures/", parent + "sprites/"};
}

}  // namespace visualizer
