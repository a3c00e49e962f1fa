#pragma once

#include <cstdint>
#include <string>

#include "visualizer/engine/renderer.h"
#include "visualizer/osd/osd_draw_list.h"
#include "visualizer/osd/text_measurer.h"

namespace visualizer::osd {

// One text already rasterised into a texture of the renderer. The text's top-left corner
// lies at (pad, pad) inside the texture; `advance` (unrounded) aligns it.
struct TextRun {
    uint32_t texture = 0;  // 0: nothing to draw
    int32_t width = 0;
    int32_t height = 0;
    int32_t pad = 0;
    float advance = 0.0f;
};

// Measures for the layout and hands the painter text runs. Render thread only, apart from
// what an implementation says of its own threads.
class TextProvider : public TextMeasurer {
public:
    // The run if it is at hand; otherwise it is made in the background and a stand-in (a
    // run of the same text at another size, or the empty run) comes back meanwhile.
    virtual TextRun acquireRun(Renderer& renderer, const std::string& text, float size, bool bold,
                               OsdColor colour) = 0;
    // The run itself, made on the calling thread when it is not at hand.
    virtual TextRun acquireRunSync(Renderer& renderer, const std::string& text, float size,
                                   bool bold, OsdColor colour) = 0;
};

}  // namespace visualizer::osd
