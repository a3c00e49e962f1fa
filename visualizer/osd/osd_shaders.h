#pragma once

#include <string>

#include "visualizer/engine/renderer.h"

namespace visualizer::osd {

// The overlay's three programs in one shading language. Where a language keeps both stages
// in one text, the fragment text is empty.
struct OsdShaderSet {
    std::string roundVertex, roundFragment;
    std::string textVertex, textFragment;
    std::string barsVertex, barsFragment;
};

// Built once per language and kept for the life of the process; null for a language the
// overlay has no sources for.
const OsdShaderSet* shaderSetFor(ShaderLanguage language);

}  // namespace visualizer::osd
