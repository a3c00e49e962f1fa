/*
 * Carries a preset shader from text to emitted text in one pass: split at the markers, parse, then
 * hand the program and its extra-texture list to an emitter. The GLSL emitter is built here, while
 * the Metal and HLSL ones are reached through the pointers in ShaderBackends. Only the GLSL path
 * runs preprocessDefines before parsing. An empty input, a missing back end or a parse error
 * returns an empty text before the caller's texture list is touched.
 */
#include "visualizer/shaders/shader_translator.h"

#include <cstdio>
#include <memory>

#include "visualizer/shaders/emit/glsl/glsl_emitter.h"
#include "visualizer/shaders/frontend/parser.h"

namespace visualizer {

namespace {

constexpr char kHelpersMarker[] = "/* helpers */";
constexpr char kBodyMarker[] = "/* body */";
constexpr size_t kHelpersMarkerSize = sizeof(kHelpersMarker) - 1;
constexpr size_t kBodyMarkerSize = sizeof(kBodyMarker) - 1;

// One parse of one shader: the parser keeps the extra-texture list the emitters need.
struct ParsedShader {
    std::unique_ptr<hlsl::Parser> parser = std::make_unique<hlsl::Parser>();
    hlsl::Program program;
};

// Parses the text; on errors lists them and gives null.
std::unique_ptr<ParsedShader> parseShader(const std::string& text) {
    const ShaderTranslator::Sections sections = ShaderTranslator::splitSections(text);
    auto parsed = std::make_unique<ParsedShader>();
    parsed->program = parsed->parser->parse(sections.helpers, sections.body);
    // A single error rejects the whole shader, so no emitter is given a program from a failed
    // parse.
    if (!parsed->parser->errors.empty()) {
        std::fputs("[ShaderTranslator] Parse errors:\n", stderr);
        for (const std::string& e : parsed->parser->errors)
            std::fprintf(stderr, "  %s\n", e.c_str());
        return nullptr;
    }
    return parsed;
}

void reportUnavailable(const char* what) {
    std::fprintf(stderr, "[ShaderTranslator] %s not available\n", what);
}

}  // namespace

ShaderTranslator::Sections ShaderTranslator::splitSections(const std::string& text) {
    const size_t h = text.find(kHelpersMarker);
    const size_t b = text.find(kBodyMarker);
    // With just one marker present the text isn't cut, and that marker stays in the body as an
    // ordinary comment.
    if (h == std::string::npos || b == std::string::npos) return {"", text};
    if (b < h + kHelpersMarkerSize) {
        // Body first: the body ends where the helpers begin, so no text is parsed twice.
        const size_t bodyStart = b + kBodyMarkerSize;
        const size_t bodyEnd = h >= bodyStart ? h : bodyStart;
        return {text.substr(h + kHelpersMarkerSize), text.substr(bodyStart, bodyEnd - bodyStart)};
    }
    // Here b is at least h plus the marker size, so the length can't go below zero: with h at 0
    // and b at 20 the helpers are 20 - 0 - 13 = 7 bytes.
    return {text.substr(h + kHelpersMarkerSize, b - h - kHelpersMarkerSize),
            text.substr(b + kBodyMarkerSize)};
}

int ShaderTranslator::extraTextureBinding(size_t index) {
    // Forwards to the emitter's own numbering, so the unit a caller binds and the unit the emitter
    // uses come from one function.
    return hlsl::Emitter::extraTextureBinding(index);
}

bool ShaderTranslator::usesPointSampledMain(const std::string& text) {
    return text.find("sampler_pw_main") != std::string::npos ||
           text.find("sampler_pc_main") != std::string::npos;
}

std::string ShaderTranslator::translateToGLSL(const std::string& text, bool isWarp,
                                              std::vector<std::string>* extraTextures,
                                              bool halfPrecision, float iterationScale,
                                              bool usesGLES, bool linksVaryingsByName) {
    if (text.empty()) return "";
    // Defines are resolved over the whole text before parseShader splits it, so the pass sees
    // helpers and body together.
    const auto parsed = parseShader(preprocessDefines(text));
    if (!parsed) return "";
    const std::vector<std::string> extras = parsed->parser->extraTextures;
    // Tested before the list is handed out, so a refused shader leaves the caller's list as it
    // was.
    if (extras.size() > hlsl::GLSLEmitter::kMaxExtraTextures) {
        // Every extra texture needs a texture unit of its own.
        std::fprintf(stderr, "[ShaderTranslator] Too many extra textures: %zu (at most %zu)\n",
                     extras.size(), hlsl::GLSLEmitter::kMaxExtraTextures);
        return "";
    }
    if (extraTextures != nullptr) *extraTextures = extras;
    hlsl::GLSLEmitter emitter;
    return emitter.emit(parsed->program, isWarp, extras, halfPrecision, iterationScale, usesGLES,
                        linksVaryingsByName);
}

std::string ShaderTranslator::translateToMSL(const std::string& text, bool isWarp,
                                             std::vector<std::string>* extraTextures,
                                             bool halfPrecision, float iterationScale,
                                             const ShaderBackends& backends) {
    if (text.empty()) return "";
    // Checked before parsing, so a missing back end costs no parse and is reported as such even
    // when the text has errors.
    if (backends.emitMSL == nullptr) {
        reportUnavailable("Metal emitter");
        return "";
    }
    const auto parsed = parseShader(text);
    if (!parsed) return "";
    const std::vector<std::string> extras = parsed->parser->extraTextures;
    if (extraTextures != nullptr) *extraTextures = extras;
    // The name search runs on the raw text and only for warp shaders; a composite shader passes
    // false whatever samplers it names.
    return backends.emitMSL(parsed->program, isWarp, extras, halfPrecision, iterationScale,
                            isWarp && usesPointSampledMain(text));
}

std::string ShaderTranslator::translateToHLSL(const std::string& text, bool isWarp,
                                              std::vector<std::string>* extraTextures,
                                              float iterationScale,
                                              const ShaderBackends& backends) {
    if (text.empty()) return "";
    if (backends.emitHLSL == nullptr) {
        reportUnavailable("HLSL emitter");
        return "";
    }
    const auto parsed = parseShader(text);
    if (!parsed) return "";
    const std::vector<std::string> extras = parsed->parser->extraTextures;
    if (extraTextures != nullptr) *extraTextures = extras;
    // This back end takes no half-precision setting, so translateToHLSL has no parameter for it
    // either.
    return backends.emitHLSL(parsed->program, isWarp, extras, iterationScale);
}

}  // namespace visualizer
