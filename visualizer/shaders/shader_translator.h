#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/hlsl/emit_hlsl.h"
#include "visualizer/shaders/emit/msl/emit_msl.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

namespace hlsl {
struct Program;
}

// The back ends a parsed (or, for the legacy translator, raw) shader is handed
// to. A null entry is a back end that is not connected to this build: the
// translation then reports it as not available and gives an empty text.
struct ShaderBackends {
    using LegacyToMSL = std::string (*)(const std::string& text, bool isWarp,
                                        std::vector<std::string>* extraTextures);
    using EmitMSL = std::string (*)(const hlsl::Program& program, bool isWarp,
                                    const std::vector<std::string>& extraTextures,
                                    bool halfPrecision, float iterationScale,
                                    bool pointSampledMain);
    using EmitHLSL = std::string (*)(const hlsl::Program& program, bool isWarp,
                                     const std::vector<std::string>& extraTextures,
                                     float iterationScale);

    // The legacy translator and the Metal and HLSL emitters are part of this library.
    LegacyToMSL legacyToMSL = &ShaderTranslatorOld::translateToMSL;
    EmitMSL emitMSL = &hlsl::emitMSL;
    EmitHLSL emitHLSL = &hlsl::emitHLSL;
};

// Turns preset shader texts into the renderer's shading language; static
// functions only, no state, callable from any number of compile threads.
// An empty result means no shader could be produced; the reason went to
// standard error.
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

    struct Sections {
        std::string helpers;
        std::string body;
    };
    // Splits a preset shader at its "/* helpers */" and "/* body */" marker
    // lines. Without both markers the whole text is the body. Each byte lands in
    // at most one section, whichever order the markers come in.
    static Sections splitSections(const std::string& text);

    // `extraTextures` (may be null) receives the extra sampler names in the order
    // the parser found them, only when the translation succeeds.
    static std::string translateToGLSL(const std::string& text, bool isWarp,
                                       std::vector<std::string>* extraTextures, bool halfPrecision,
                                       float iterationScale, bool usesGLES,
                                       bool linksVaryingsByName);
    static std::string translateToMSL(const std::string& text, bool isWarp,
                                      std::vector<std::string>* extraTextures, bool halfPrecision,
                                      float iterationScale, const ShaderBackends& backends);
    static std::string translateToHLSL(const std::string& text, bool isWarp,
                                       std::vector<std::string>* extraTextures,
                                       float iterationScale, const ShaderBackends& backends);

    // The texture unit of the index-th extra texture in every emitted language.
    static int extraTextureBinding(size_t index);

    // Whether the text names a point-sampled main texture anywhere (a plain
    // byte search: comments and longer names count).
    static bool usesPointSampledMain(const std::string& text);
};

}  // namespace visualizer
