#pragma once

// The registry of ahead-of-time compiled preset equations: per preset file name, up to 27
// native functions, one per code block. Constant for the life of the process; any thread
// may look a preset up.
//
// The library's own registry is empty; a build that generates native forms links a table
// of its own (`eel2_aot_presets`, `eel2_aot_preset_count` and `eel2_aot_sources`), which
// takes its place.
//
// A native form is only as good as the text it was generated from: a user may edit an
// installed preset. `eel2_aot_sources` keeps, for every row and slot, the exact block text
// the generator compiled, and a block binds only while the preset's text is still that
// text; an edited block runs on the evaluator.

#include <cstdint>
#include <string>

extern "C" {

typedef void (*eel2_aot_fn)(double* frame);

struct eel2_aot_expr_t {
    eel2_aot_fn fn;
    const char* const* var_names;
    int32_t count;
};

inline constexpr int kEel2AotSlots = 27;

struct eel2_aot_preset_t {
    uint32_t hash;
    const char* name;
    eel2_aot_expr_t exprs[kEel2AotSlots];
};

extern const eel2_aot_preset_t* const eel2_aot_presets;
extern const int32_t eel2_aot_preset_count;
// eel2_aot_preset_count * kEel2AotSlots texts, row by row; null where a slot has no form.
extern const char* const* const eel2_aot_sources;

const eel2_aot_preset_t* eel2_aot_find_preset(const char* name);

}  // extern "C"

namespace visualizer {

// Slots of a registry row.
inline constexpr int kAotSlotInit = 0;
inline constexpr int kAotSlotFrame = 1;
inline constexpr int kAotSlotPixel = 2;
inline constexpr int kAotSlotWaveFrame = 3;   // + wave number
inline constexpr int kAotSlotWavePoint = 11;  // + wave number
inline constexpr int kAotSlotShapeInit = 19;  // + shape number
inline constexpr int kAotSlotShapeFrame = 23;

uint32_t fnv1a32(const char* text);

// True when the row's slot has a native form generated from exactly `code`.
bool aotSlotMatches(const eel2_aot_preset_t& row, int slot, const std::string& code);

// The registry key of a preset: the text of its path after the last '/' or '\', or all of it.
std::string presetFileName(const std::string& path);

}  // namespace visualizer
