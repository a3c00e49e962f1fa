#pragma once

#include <optional>
#include <string>

#include "app/palette/palette_color.h"

namespace vorlind {

// The engine's palette entry: {"p":[[r,g,b],…]} in palette order, written compactly. Each
// component is written with the fewest digits that read back as the same 32-bit float.
std::string paletteEntryJson(const Palette& palette);

// The palette of an entry text; none unless it is such an object of three-number arrays.
std::optional<Palette> paletteFromEntryJson(const std::string& text);

}  // namespace vorlind
