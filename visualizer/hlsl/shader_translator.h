#pragma once

#include <cstddef>
#include <string>

namespace visualizer {

// Turns preset shader texts into the renderer's shading language; static
// functions only, no state, callable from any number of compile threads.
class ShaderTranslator {
public:
    // Bound on the growth that define expansion may add to a shader text.
    static constexpr size_t kMaxDefineGrowth = size_t{1} << 16;

    // The GLSL path's define pass over the whole shader text: resolves
    // object-like #defines and the #ifdef / #ifndef / #else / #endif lines that
    // test them, leaving function-like macros and every other directive to the
    // parser's own preprocessor. A text whose expansion would outgrow
    // kMaxDefineGrowth comes back unchanged, so that the parser's bounded
    // preprocessor meets (and reports) it instead.
    static std::string preprocessDefines(const std::string& text);
};

}  // namespace visualizer
