/*
 * Finds a preset's row by name and decides whether a slot's native form still fits the preset's
 * text. The lookup returns a pointer into the table itself, and the slot check relies on that
 * address to locate the source text.
 */
#include "visualizer/presets/aot_registry.h"

#include <cstring>
#include <functional>

namespace visualizer {

uint32_t fnv1a32(const char* text) {
    uint32_t hash = 0x811C9DC5u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        hash ^= *p;
        hash *= 0x01000193u;
    }
    return hash;
}

}  // namespace visualizer

extern "C" const eel2_aot_preset_t* eel2_aot_find_preset(const char* name) {
    if (name == nullptr || eel2_aot_presets == nullptr) return nullptr;
    const uint32_t hash = visualizer::fnv1a32(name);
    for (int32_t i = 0; i < eel2_aot_preset_count; ++i) {
        const eel2_aot_preset_t& row = eel2_aot_presets[i];
        // The hash rejects most rows cheaply; the string comparison settles collisions.
        if (row.hash == hash && row.name != nullptr && std::strcmp(row.name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

namespace visualizer {

bool aotSlotMatches(const eel2_aot_preset_t& row, int slot, const std::string& code) {
    if (eel2_aot_presets == nullptr || eel2_aot_sources == nullptr) return false;
    if (slot < 0 || slot >= kEel2AotSlots || row.exprs[slot].fn == nullptr) return false;
    // std::less orders even unrelated pointers, so a copied row is rejected before the
    // subtraction, which is defined only within one array.
    const std::less<const eel2_aot_preset_t*> before;
    if (before(&row, eel2_aot_presets) || !before(&row, eel2_aot_presets + eel2_aot_preset_count))
        return false;
    const std::size_t index = static_cast<std::size_t>(&row - eel2_aot_presets);
    // Row 2, slot 3 reads entry 2 * 27 + 3 = 57.
    const char* source = eel2_aot_sources[index * kEel2AotSlots + static_cast<std::size_t>(slot)];
    return source != nullptr && code == source;
}

std::string presetFileName(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    // A path ending in a separator gives an empty name.
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace visualizer
