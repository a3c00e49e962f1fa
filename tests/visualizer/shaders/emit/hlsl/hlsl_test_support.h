#pragma once

#include <memory>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"
#include "visualizer/shaders/frontend/parser.h"

namespace visualizer::hlsl::hlsltest {

struct Options {
    bool isWarp = true;
    float iterationScale = 1.0f;
    std::vector<std::string> extraTextures;  // the parser's list when empty
};

// A parsed shader and the emitter that wrote it, for tests that look at both
// the text and the emitter's state afterwards.
struct Emitted {
    std::unique_ptr<Parser> parser = std::make_unique<Parser>();
    Program program;
    HLSLEmitter emitter;
    std::string text;
};

std::unique_ptr<Emitted> emitShader(const std::string& helpers, const std::string& body,
                                    const Options& options = {});

// The lines of the pixel function between its "{" and its final "}".
std::string pixelBody(const std::string& text);

// Compiles one stage of an HLSL text to SPIR-V with glslangValidator; empty
// when it compiles, else the compiler's report. `spirvPath` (may be empty)
// keeps the module.
std::string compileStage(const std::string& hlsl, bool pixelStage, bool isWarp,
                         const std::string& spirvPath = "");

// The GLSL 4.30 text spirv-cross makes of a SPIR-V module: samplers combined
// with their textures' bindings, and for a vertex stage y flipped from the
// Direct3D to the GL convention. Empty, with the report in `log`, on failure.
std::string crossToGLSL(const std::string& spirvPath, bool vertexStage, std::string& log);

}  // namespace visualizer::hlsl::hlsltest
