#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "visualizer/osd/font_face.h"

namespace visualizer::osd {

// The faces text is set in: regular, bold and fallbacks for characters both lack. A set
// never changes once made; a change of fonts makes a new set, so that a rasterisation
// still running keeps the faces it started with.
struct FontSet {
    std::shared_ptr<const FontFace> regular;
    std::shared_ptr<const FontFace> bold;
    std::vector<std::shared_ptr<const FontFace>> fallbacks;
    // Numbers the sets a provider has made, so that runs of an older set are not reused.
    uint64_t generation = 0;

    // Bold when wanted and present, else regular, else bold.
    const FontFace* primary(bool wantBold) const;
    // The face that draws the code point: the primary face when it has the glyph, else the
    // first fallback that has it, else the primary face's missing-glyph shape; none when
    // there is no primary face.
    const FontFace* faceFor(uint32_t codepoint, bool wantBold) const;
};

}  // namespace visualizer::osd
