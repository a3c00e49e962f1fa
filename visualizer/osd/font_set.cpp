/*
 * Picks the face that draws a character: primary settles bold against regular, and faceFor moves
 * on to the fallbacks per code point, reading glyph index 0 as absent. The returned pointers are
 * borrowed from the set.
 */
#include "visualizer/osd/font_set.h"

namespace visualizer::osd {

const FontFace* FontSet::primary(bool wantBold) const {
    if (wantBold && bold) {
        return bold.get();
    }
    if (regular) {
        return regular.get();
    }
    return bold.get();
}

const FontFace* FontSet::faceFor(uint32_t codepoint, bool wantBold) const {
    const FontFace* main = primary(wantBold);
    if (main != nullptr && main->glyphIndex(codepoint) != 0) {
        return main;
    }
    for (const auto& fallback : fallbacks) {
        if (fallback && fallback->glyphIndex(codepoint) != 0) {
            return fallback.get();
        }
    }
    return main;
}

}  // namespace visualizer::osd
