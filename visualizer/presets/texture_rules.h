#pragma once

// Pure rules of preset textures: sampler names, random slot names, the deterministic
// random pick, whole-word counts and the complexity score.

#include <cstdint>
#include <string>
#include <string_view>

#include "visualizer/presets/preset.h"

namespace visualizer {

// sampler_fw_noise -> noise, sampler_clouds -> clouds; other names unchanged.
std::string extractTextureBaseName(const std::string& samplerName);

// "rand" + two digits, alone or followed by '_' and a hint (which may be empty).
bool parseRandomSlotName(std::string_view name, std::string* hint);

// Occurrences of `word` not touching a letter or digit on either side; never overlapping.
int32_t countOccurrences(std::string_view text, std::string_view word);

// The deterministic-mode position among `count` candidates.
uint64_t deterministicTextureHash(uint32_t seed, std::string_view presetName, std::string_view slot,
                                  std::string_view hint);

// 3T + 10L + V + C + 2W + M + S / 100, computed in 64 bits and saturated to 32.
int32_t computeComplexityScore(const Preset& preset);

}  // namespace visualizer
