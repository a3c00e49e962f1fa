#pragma once

#include <cstddef>
#include <string>

#include "visualizer/osd/text_measurer.h"

namespace vtest {

// Every code point is `size` × `perSize` wide, so widths are easy to reason about.
class FixedMeasurer : public visualizer::osd::TextMeasurer {
public:
    explicit FixedMeasurer(float perSize = 0.5f) : perSize_(perSize) {}
    float widthOf(const std::string& text, float size) const override {
        if (text.empty() || size <= 0.0f) {
            return 0.0f;
        }
        // Lead bytes as the layout reads them; a stray continuation byte is a point of its own.
        float points = 0;
        for (size_t i = 0; i < text.size(); points += 1) {
            const auto lead = static_cast<unsigned char>(text[i]);
            i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        }
        return points * size * perSize_;
    }

private:
    float perSize_;
};

}  // namespace vtest
