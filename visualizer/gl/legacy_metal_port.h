#pragma once

#include <string>

namespace visualizer::gl {

// The legacy translator writes a whole Metal source (its own uniform struct, vertex
// functions, overloads and one fragment function), which this renderer cannot compile. This
// carries that source over to a GLSL fragment stage that does the same: the same uniform
// struct read at the same offsets of the engine's block (so its older layout misreads the
// same members), the same textures at the same units, the same overloads, the helper
// lambdas as functions over the fragment's values, and the body unchanged. What Metal
// accepts and GLSL does not (vector comparisons, C++ templates in a preset) fails to compile
// here, and the preset keeps the renderer's own shader.
//
// Differences that remain: sampling uses each unit's sampler object (the blur units wrap
// rather than clamp), and the legacy vertex functions give way to the renderer's own stages.
//
// Returns empty for a text that is not such a source. Any thread.
std::string portLegacyMetalSource(const std::string& metal);

}  // namespace visualizer::gl
