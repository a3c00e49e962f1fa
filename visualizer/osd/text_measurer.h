#pragma once

#include <string>

namespace visualizer::osd {

// How wide a UTF-8 text is when set in the regular face at a pixel height of `size`, in the
// same units as `size`; 0 for an empty text or a size of 0 or less.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    virtual float widthOf(const std::string& text, float size) const = 0;
};

}  // namespace visualizer::osd
