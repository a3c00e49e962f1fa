#pragma once

// The shading language a renderer compiles. The renderer interface and the shader
// translation entry both speak it, so it lives apart from either and any file may include
// both.

#include <cstdint>

namespace visualizer {

enum class ShaderLanguage : uint8_t { MSL = 0, GLSL = 1, HLSL = 2 };

}  // namespace visualizer
