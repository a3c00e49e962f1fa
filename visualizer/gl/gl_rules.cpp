#include "visualizer/gl/gl_rules.h"

#include <cstdlib>
#include <regex>

namespace visualizer::gl {

FormatInfo formatInfo(PixelFormat format) {
    switch (format) {
        case PixelFormat::RGBA16:
            return {GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT};
        case PixelFormat::RGBA16F:
            return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
        case PixelFormat::RGBA32F:
            return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
        case PixelFormat::R8:
            return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
        case PixelFormat::RG8:
            return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
        default:
            return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    }
}

BlendFactors blendFactors(BlendMode mode) {
    switch (mode) {
        case BlendMode::Alpha:
            return {true, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA};
        case BlendMode::Additive:
            return {true, GL_SRC_ALPHA, GL_ONE, GL_ONE, GL_ONE};
        case BlendMode::Multiply:
            return {true, GL_DST_COLOR, GL_ZERO, GL_DST_ALPHA, GL_ZERO};
        case BlendMode::InverseMultiply:
            return {true, GL_ZERO, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE_MINUS_SRC_ALPHA};
        case BlendMode::Screen:
            return {true, GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ONE, GL_ONE_MINUS_SRC_ALPHA};
        case BlendMode::SourceColor:
            return {true, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA,
                    GL_ONE_MINUS_SRC_ALPHA};
        default:
            return {false, GL_ONE, GL_ZERO, GL_ONE, GL_ZERO};
    }
}

int32_t fullMipLevels(uint32_t width, uint32_t height) {
    uint32_t side = width > height ? width : height;
    int32_t levels = 1;
    while (side > 1) {
        side >>= 1;
        ++levels;
    }
    return levels;
}

QuadEdges overscanEdges(float left, float top, float right, float bottom, uint32_t width,
                        uint32_t height) {
    const float invW = width != 0 ? 1.0f / static_cast<float>(width) : 0.0f;
    const float invH = height != 0 ? 1.0f / static_cast<float>(height) : 0.0f;
    return {-left * invW, -top * invH, 1.0f + right * invW, 1.0f + bottom * invH};
}

namespace {

float offsetFromEnvironment(const char* name, float fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return static_cast<float>(std::atof(value));
}

}  // namespace

QuadEdges overscanEdgesFromEnvironment(uint32_t width, uint32_t height) {
    // Half a pixel on every side, as the engine's hue-shaded composite quad grows on this
    // back end, so that both composite paths place the picture alike.
    return overscanEdges(offsetFromEnvironment("MILKDROP_D3D_FINAL_LEFT_PX", 0.5f),
                         offsetFromEnvironment("MILKDROP_D3D_FINAL_TOP_PX", 0.5f),
                         offsetFromEnvironment("MILKDROP_D3D_FINAL_RIGHT_PX", 0.5f),
                         offsetFromEnvironment("MILKDROP_D3D_FINAL_BOTTOM_PX", 0.5f), width,
                         height);
}

VertexStage vertexStageFor(const std::string& fragmentText) {
    // A declaration, not a mention: "in", optional qualifiers before it, the type, the name.
    static const std::regex origCoord(R"(\bin\s+vec2\s+v_origCoord\s*;)");
    static const std::regex radAng(R"(\bin\s+vec2\s+v_radAng\s*;)");
    if (std::regex_search(fragmentText, origCoord)) return VertexStage::Warp;
    if (std::regex_search(fragmentText, radAng)) return VertexStage::Composite;
    return VertexStage::Plain;
}

CombinedStages splitCombinedStages(const std::string& text) {
    // Only a preprocessor test of the macro selects stages; a mention in a comment does not.
    static const std::regex selects(
        R"((^|\n)[ \t]*#[ \t]*(if|ifdef|ifndef|elif)\b[^\n]*\bVERTEX_STAGE\b)");
    CombinedStages out;
    if (!std::regex_search(text, selects)) return out;
    std::size_t at = 0;
    static const std::regex version(R"((^|\n)[ \t]*#[ \t]*version\b[^\n]*(\n|$))");
    std::smatch match;
    if (std::regex_search(text, match, version)) {
        at = static_cast<std::size_t>(match.position(0) + match.length(0));
    }
    const std::string head = text.substr(0, at);
    const std::string separator = !head.empty() && head.back() != '\n' ? "\n" : "";
    const std::string tail = text.substr(at);
    out.combined = true;
    out.vertex = head + separator + "#define VERTEX_STAGE 1\n" + tail;
    out.fragment = head + separator + "#define FRAGMENT_STAGE 1\n" + tail;
    return out;
}

}  // namespace visualizer::gl
