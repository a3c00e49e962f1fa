#pragma once

// The system's DejaVu faces (fonts-dejavu-core), found the way the overlay finds them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "visualizer/osd/system_fonts.h"
#include "visualizer/osd/text_rasterizer.h"

namespace vtest {

struct SystemFonts {
    std::string regular = visualizer::osd::findSystemFont("DejaVu Sans", false);
    std::string bold = visualizer::osd::findSystemFont("DejaVu Sans", true);
    std::string mono = visualizer::osd::findSystemFont("DejaVu Sans Mono", false);
    bool found() const { return !regular.empty() && !bold.empty() && !mono.empty(); }
};

// The alpha channel of a run bitmap, 0..255, row-major.
inline std::vector<int> alphaOf(const visualizer::osd::RunBitmap& b) {
    std::vector<int> out(static_cast<size_t>(b.width) * static_cast<size_t>(b.height));
    for (size_t i = 0; i < out.size(); ++i) out[i] = b.pixels[i * 4 + 3];
    return out;
}

inline std::vector<int> redOf(const visualizer::osd::RunBitmap& b) {
    std::vector<int> out(static_cast<size_t>(b.width) * static_cast<size_t>(b.height));
    for (size_t i = 0; i < out.size(); ++i) out[i] = b.pixels[i * 4];
    return out;
}

}  // namespace vtest
