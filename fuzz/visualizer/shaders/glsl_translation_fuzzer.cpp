// The GLSL translation of an arbitrary preset shader text, in both flavours and
// as warp and composite shader: the front end and every writer of the emitter
// must end without a crash or sanitizer report whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "visualizer/shaders/shader_translator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const float scale = (flags & 4) != 0 ? 0.5f : 1.0f;
    std::string out = visualizer::ShaderTranslator::translateToGLSL(
        text, (flags & 1) != 0, nullptr, false, scale, (flags & 2) != 0, (flags & 8) != 0);
    (void)out;
    return 0;
}
