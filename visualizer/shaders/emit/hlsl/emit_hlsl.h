#pragma once

#include <string>
#include <vector>

#include "visualizer/shaders/frontend/program.h"

namespace visualizer::hlsl {

// The HLSL back end of the translation entry: one fresh emitter per call, so
// any number of compile threads may call it at once.
std::string emitHLSL(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, float iterationScale);

}  // namespace visualizer::hlsl
