#pragma once

#include <string>

namespace visualizer::osd {

// The file of an installed font family, found through fontconfig; empty when the family
// is not installed (fontconfig's nearest match of another family does not count).
std::string findSystemFont(const std::string& family, bool bold);

// The overlay's faces on this platform.
inline constexpr const char* kOverlayFamily = "DejaVu Sans";
inline constexpr const char* kOverlayFallbackFamily = "Noto Sans CJK SC";
inline constexpr const char* kHeadsUpFamily = "DejaVu Sans Mono";

}  // namespace visualizer::osd
