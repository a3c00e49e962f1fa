#pragma once

#include <string>
#include <vector>

#include "visualizer/shaders/frontend/program.h"

namespace visualizer::hlsl {

// The Metal back end of the translation entry: one fresh emitter per call, so
// any number of compile threads may call it at once.
std::string emitMSL(const Program& program, bool isWarp,
                    const std::vector<std::string>& extraTextures, bool halfPrecision,
                    float iterationScale, bool pointSampledMain);

}  // namespace visualizer::hlsl
