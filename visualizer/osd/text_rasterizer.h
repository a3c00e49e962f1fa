#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "visualizer/osd/font_set.h"
#include "visualizer/osd/osd_draw_list.h"

namespace visualizer::osd {

// One text rasterised in one colour over a soft dark glow: premultiplied RGBA rows, top
// row first. The text's own top-left corner lies at (pad, pad).
struct RunBitmap {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pad = 0;
    float advance = 0.0f;
};

// The glow's Gaussian width for a text size: a tenth of it, at least 1.5 pixels.
float glowSigma(float size);
// The margin the glow needs on every side: three of its widths, whole pixels.
int32_t glowMargin(float size);

// The advance width of the code points at `size`, kerned within runs of one face; not
// rounded.
float measureText(const FontSet& fonts, const std::vector<uint32_t>& points, float size, bool bold);

// False for a size of 0 or less, an empty text or a set without a regular face.
bool rasterizeText(const FontSet& fonts, const std::string& text, float size, bool bold,
                   const OsdColor& colour, RunBitmap& out);

}  // namespace visualizer::osd
