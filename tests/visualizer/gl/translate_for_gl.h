#pragma once

// Preset shader text translated for the GL renderer by the project's GLSL emitter. Kept in a
// unit of its own: the translation entry and the renderer interface each declare a
// ShaderLanguage of their own.

#include <string>
#include <vector>

namespace vtest {

std::string translateForGl(const std::string& text, bool isWarp,
                           std::vector<std::string>* extraTextures);

}  // namespace vtest
