#include "visualizer/gl/builtin_shaders.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <vector>

namespace visualizer::gl {

namespace {

// Target space has its origin top-left with y down; framebuffer row 0 is the top row, so y
// maps to clip space without a flip and every texture's row 0 is its top row.
const char* const kVertexHead = R"(#version 430 core
layout(location = 0) in vec2 a_position;
layout(location = 1) in vec2 a_texCoord;
layout(location = 2) in vec4 a_color;
)";

const char* const kPosition =
    "    gl_Position = vec4(a_position.x * 2.0 - 1.0, a_position.y * 2.0 - 1.0, 0.0, 1.0);\n";

const char* const kFragmentHead = R"(#version 430 core
#extension GL_ARB_enhanced_layouts : enable
)";

// The fields of the engine's 464-byte block that the built-in stages read. The renderer binds
// every block as a uniform buffer as well as a storage buffer: the software rasteriser reads
// uniform buffers once per draw, storage buffers per fragment.
const char* const kUniformBlock = R"(
layout(std140, binding = 1) uniform MilkDropUniformsBlock {
    layout(offset = 0) float time;
    layout(offset = 172) float texsize_x;
    layout(offset = 176) float texsize_y;
    layout(offset = 224) vec4 c0;
    layout(offset = 240) vec4 c1;
    layout(offset = 256) vec4 c2;
    layout(offset = 272) vec4 c3;
    layout(offset = 416) float video_echo_alpha;
    layout(offset = 420) float video_echo_zoom;
    layout(offset = 424) int video_echo_orientation;
    layout(offset = 428) int darken_center;
    layout(offset = 432) int darken;
    layout(offset = 436) int invert;
    layout(offset = 440) int brighten;
    layout(offset = 444) int solarize;
    layout(offset = 448) float gamma;
    layout(offset = 452) int wrap;
} u;
)";

const char* const kParamsBlock = R"(
layout(std140, binding = 1) uniform ParamsBlock {
    vec4 params[5];
} p;
)";

std::string plainVertex() {
    return std::string(kVertexHead) +
           "out vec2 v_texCoord;\nout vec4 v_color;\nvoid main() {\n"
           "    v_texCoord = a_texCoord;\n    v_color = a_color;\n" +
           kPosition + "}\n";
}

std::string warpVertex() {
    return std::string(kVertexHead) +
           "out vec2 v_texCoord;\nout vec2 v_origCoord;\nout vec4 v_color;\nvoid main() {\n"
           "    v_texCoord = a_texCoord;\n    v_origCoord = a_position;\n"
           "    v_color = a_color;\n" +
           kPosition + "}\n";
}

// The composite grid's records carry rad and ang at location 3; the translated composite
// stages take colour and polar coordinates at fixed locations.
std::string compositeVertex() {
    return std::string(kVertexHead) +
           "layout(location = 3) in vec2 a_radAng;\n"
           "out vec2 v_texCoord;\nlayout(location = 2) out vec4 v_color;\n"
           "layout(location = 3) out vec2 v_radAng;\nvoid main() {\n"
           "    v_texCoord = a_texCoord;\n    v_radAng = a_radAng;\n"
           "    v_color = a_color;\n" +
           kPosition + "}\n";
}

std::string warpFragment() {
    return std::string(kFragmentHead) + kUniformBlock + R"(
layout(binding = 0) uniform sampler2D texMain;
in vec2 v_texCoord;
in vec2 v_origCoord;
in vec4 v_color;
out vec4 fragColor;
void main() {
    vec2 uv = v_texCoord;
    if (u.wrap == 0) {
        vec2 half_texel = 0.5 / vec2(textureSize(texMain, 0));
        uv = clamp(uv, half_texel, 1.0 - half_texel);
    }
    vec3 c = texture(texMain, uv).rgb * u.c2.z;
    fragColor = vec4(c, v_color.a);
}
)";
}

// `fixed` < 0: the stage tests the block's switches per fragment; otherwise the variant for
// that set of CompositeFeature bits, which leaves out what is off. A software rasteriser
// runs both sides of a branch on every fragment, so a variant is the cheaper stage.
std::string compositeFragment(int fixed) {
    auto step = [fixed](int feature, const char* condition, const char* body) {
        if (fixed < 0) return std::string("    if (") + condition + ") " + body + "\n";
        return (fixed & feature) != 0 ? std::string("    ") + body + "\n" : std::string();
    };
    std::string text = std::string(kFragmentHead) + kUniformBlock + R"(
layout(binding = 0) uniform sampler2D texMain;
in vec2 v_texCoord;
in vec4 v_color;
out vec4 fragColor;
void main() {
    vec2 uv = v_texCoord;
    vec3 c = texture(texMain, uv).rgb;
)";
    text += step(kCompositeEcho, "u.video_echo_alpha > 0.001", R"({
        float zoom = abs(u.video_echo_zoom) > 0.0001 ? u.video_echo_zoom : 1.0;
        vec2 e = (uv - 0.5) / zoom + 0.5;
        int o = u.video_echo_orientation;
        if (o == 1 || o == 3) e.x = 1.0 - e.x;
        if (o == 2 || o == 3) e.y = 1.0 - e.y;
        c = mix(c, texture(texMain, e).rgb, clamp(u.video_echo_alpha, 0.0, 1.0));
    })");
    text += "    c *= max(u.gamma, 0.0);\n    c = clamp(c, 0.0, 1.0);\n";
    text += step(kCompositeDarkenCenter, "u.darken_center != 0", R"({
        float d = length(uv - 0.5);
        c *= mix(0.7, 1.0, clamp(d * 8.0, 0.0, 1.0));
    })");
    text += step(kCompositeBrighten, "u.brighten != 0", "c = sqrt(c);");
    text += step(kCompositeDarken, "u.darken != 0", "c = c * c;");
    text += step(kCompositeSolarize, "u.solarize != 0", "c = c * (1.0 - c) * 4.0;");
    text += step(kCompositeInvert, "u.invert != 0", "c = 1.0 - c;");
    text += "    fragColor = vec4(c * v_color.rgb, 1.0);\n}\n";
    return text;
}

// Blur levels share one kernel; each level reads a texture half the size of its parent, so
// the same taps cover a wider area of the picture. Horizontal passes store the blurred
// value in the level's range (value * scale + bias); vertical passes may darken the edges.
std::string blurFragment(int level, bool horizontal) {
    std::string text =
        std::string(kFragmentHead) + "#define BLUR_LEVEL " + std::to_string(level) + "\n" + R"(
layout(std140, binding = 1) uniform BlurParamsBlock {
    vec4 blurParams;
} b;
layout(binding = 0) uniform sampler2D texSrc;
in vec2 v_texCoord;
in vec4 v_color;
out vec4 fragColor;
void main() {
    vec2 uv = v_texCoord;
)";
    text += horizontal ? "    vec2 stepUv = vec2(b.blurParams.x, 0.0);\n"
                       : "    vec2 stepUv = vec2(0.0, b.blurParams.y);\n";
    // Eight texels each side folded into four linear fetches: weights of texel pairs
    // (4.0, 3.8), (3.5, 2.9), (1.9, 1.2), (0.7, 0.3) and the centre 4.2.
    text += R"(    const float w[4] = float[4](7.8, 6.4, 3.1, 1.0);
    const float o[4] = float[4](1.0 + 3.8 / 7.8, 3.0 + 2.9 / 6.4, 5.0 + 1.2 / 3.1, 7.3);
    vec3 sum = texture(texSrc, uv).rgb * 4.2;
    float total = 4.2;
    for (int i = 0; i < 4; ++i) {
        sum += (texture(texSrc, uv + stepUv * o[i]).rgb +
                texture(texSrc, uv - stepUv * o[i]).rgb) * w[i];
        total += 2.0 * w[i];
    }
    vec3 c = sum / total;
)";
    text += horizontal ? "    c = c * b.blurParams.z + b.blurParams.w;\n"
                       : R"(    float edge = min(min(uv.x, 1.0 - uv.x), min(uv.y, 1.0 - uv.y));
    c *= 1.0 - b.blurParams.z * (1.0 - smoothstep(0.0, 0.08, edge));
)";
    text += "    fragColor = vec4(c, 1.0);\n}\n";
    return text;
}

// Level 1's horizontal pass written at a quarter of its source's width (the width of the
// level's result) rather than at half: each texel holds the mean of the two half-width texels
// that the vertical pass would have mixed at its centre, so the vertical pass reads the same
// values and the level is the same picture, for half the horizontal pass's work. The two
// kernels of blurFragment, a source texel either side of this texel's centre, are summed
// texel by texel and folded back into nine linear fetches, one a pair of texels.
std::string blurQuarterFragment() {
    constexpr double kWeights[4] = {7.8, 6.4, 3.1, 1.0};
    const double kOffsets[4] = {1.0 + 3.8 / 7.8, 3.0 + 2.9 / 6.4, 5.0 + 1.2 / 3.1, 7.3};
    constexpr double kCentre = 4.2;
    constexpr int kFirst = -9;  // texels from the centre's left neighbour (-1) outward
    constexpr int kLast = 8;
    double texels[kLast - kFirst + 1] = {};
    // A linear fetch at d texels from the centre (a texel edge) spreads its weight over the
    // two texels whose centres enclose it.
    auto fetch = [&](double d, double weight) {
        const double below = std::floor(d - 0.5);
        const double f = d - 0.5 - below;
        const int k = static_cast<int>(below);
        texels[k - kFirst] += weight * (1.0 - f);
        texels[k + 1 - kFirst] += weight * f;
    };
    double total = kCentre;
    for (double w : kWeights) total += 2.0 * w;
    for (double side : {-1.0, 1.0}) {
        fetch(side, kCentre / (2.0 * total));
        for (int i = 0; i < 4; ++i) {
            fetch(side + kOffsets[i], kWeights[i] / (2.0 * total));
            fetch(side - kOffsets[i], kWeights[i] / (2.0 * total));
        }
    }
    std::string taps;
    char line[160];
    for (int k = kFirst; k < kLast; k += 2) {
        const double a = texels[k - kFirst];
        const double b = texels[k + 1 - kFirst];
        std::snprintf(line, sizeof line,
                      "    c += texture(texSrc, uv + stepUv * %.9g).rgb * %.9g;\n",
                      static_cast<double>(k) + 0.5 + b / (a + b), a + b);
        taps += line;
    }
    return std::string(kFragmentHead) + R"(
layout(std140, binding = 1) uniform BlurParamsBlock {
    vec4 blurParams;
} b;
layout(binding = 0) uniform sampler2D texSrc;
in vec2 v_texCoord;
in vec4 v_color;
out vec4 fragColor;
void main() {
    vec2 uv = v_texCoord;
    vec2 stepUv = vec2(b.blurParams.x, 0.0);
    vec3 c = vec3(0.0);
)" + taps + R"(    c = c * b.blurParams.z + b.blurParams.w;
    fragColor = vec4(c, 1.0);
}
)";
}

std::string solidFragment() {
    return std::string(kFragmentHead) + R"(
in vec2 v_texCoord;
in vec4 v_color;
out vec4 fragColor;
void main() {
    fragColor = v_color;
}
)";
}

std::string texturedFragment(bool inverted) {
    std::string text = std::string(kFragmentHead) + R"(
layout(binding = 0) uniform sampler2D texMain;
in vec2 v_texCoord;
in vec4 v_color;
out vec4 fragColor;
void main() {
    vec4 t = texture(texMain, v_texCoord);
)";
    text += inverted ? "    fragColor = vec4(1.0 - t.rgb, t.a) * v_color;\n}\n"
                     : "    fragColor = t * v_color;\n}\n";
    return text;
}

// Moves the picture's colour statistics toward the album's in CIE Lab: each pixel is
// normalised by the scene's mean and deviation, rescaled by the album's, and mixed in by the
// intensity; pixels left of the split position stay as they are.
std::string colorGradeFragment() {
    return std::string(kFragmentHead) + kParamsBlock + R"(
layout(binding = 0) uniform sampler2D texMain;
in vec2 v_texCoord;
in vec4 v_color;
out vec4 fragColor;
vec3 toLinear(vec3 c) {
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(0.04045, c));
}
vec3 toSrgb(vec3 c) {
    c = max(c, 0.0);
    return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(0.0031308, c));
}
float labF(float t) { return t > 0.008856 ? pow(t, 1.0 / 3.0) : 7.787 * t + 16.0 / 116.0; }
float labInv(float t) { return t > 0.206893 ? t * t * t : (t - 16.0 / 116.0) / 7.787; }
vec3 rgbToLab(vec3 rgb) {
    vec3 l = toLinear(rgb);
    vec3 xyz = mat3(0.4124, 0.2126, 0.0193, 0.3576, 0.7152, 0.1192, 0.1805, 0.0722, 0.9505) * l;
    xyz /= vec3(0.95047, 1.0, 1.08883);
    vec3 f = vec3(labF(xyz.x), labF(xyz.y), labF(xyz.z));
    return vec3(116.0 * f.y - 16.0, 500.0 * (f.x - f.y), 200.0 * (f.y - f.z));
}
vec3 labToRgb(vec3 lab) {
    float fy = (lab.x + 16.0) / 116.0;
    vec3 f = vec3(fy + lab.y / 500.0, fy, fy - lab.z / 200.0);
    vec3 xyz = vec3(labInv(f.x), labInv(f.y), labInv(f.z)) * vec3(0.95047, 1.0, 1.08883);
    vec3 l = mat3(3.2406, -0.9689, 0.0557, -1.5372, 1.8758, -0.2040, -0.4986, 0.0415, 1.0570) *
             xyz;
    return toSrgb(l);
}
void main() {
    vec4 src = texture(texMain, v_texCoord);
    float intensity = clamp(p.params[4].x, 0.0, 1.0);
    if (intensity <= 0.0 || v_texCoord.x < p.params[4].y) {
        fragColor = vec4(src.rgb, 1.0);
        return;
    }
    vec3 lab = rgbToLab(clamp(src.rgb, 0.0, 1.0));
    vec3 sceneDev = max(p.params[3].xyz, vec3(0.001));
    vec3 graded = (lab - p.params[2].xyz) / sceneDev * p.params[1].xyz + p.params[0].xyz;
    graded.x = clamp(graded.x, 0.0, 100.0);
    vec3 rgb = clamp(labToRgb(mix(lab, graded, intensity)), 0.0, 1.0);
    fragColor = vec4(rgb, 1.0);
}
)";
}

}  // namespace

const std::string& vertexStageText(VertexStage stage) {
    static const std::string plain = plainVertex();
    static const std::string warp = warpVertex();
    static const std::string composite = compositeVertex();
    switch (stage) {
        case VertexStage::Warp:
            return warp;
        case VertexStage::Composite:
            return composite;
        default:
            return plain;
    }
}

const std::string& builtinFragmentText(int index) {
    static const std::string texts[kBuiltinCount] = {
        warpFragment(),          compositeFragment(-1),  blurFragment(1, true),
        blurFragment(1, false),  blurFragment(2, true),  blurFragment(2, false),
        blurFragment(3, true),   blurFragment(3, false), solidFragment(),
        texturedFragment(false), texturedFragment(true), colorGradeFragment(),
    };
    return texts[index];
}

const std::string& compositeVariantText(int features) {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> all;
        for (int f = 0; f < kCompositeVariants; ++f) all.push_back(compositeFragment(f));
        return all;
    }();
    return texts[static_cast<std::size_t>(features & (kCompositeVariants - 1))];
}

int compositeFeatures(const void* block, std::size_t size) {
    if (size < 448) return -1;
    const auto* bytes = static_cast<const unsigned char*>(block);
    auto word = [bytes](std::size_t offset) {
        int32_t value = 0;
        std::memcpy(&value, bytes + offset, sizeof value);
        return value;
    };
    float echo = 0.0f;
    std::memcpy(&echo, bytes + 416, sizeof echo);
    return (echo > 0.001f ? kCompositeEcho : 0) | (word(428) != 0 ? kCompositeDarkenCenter : 0) |
           (word(440) != 0 ? kCompositeBrighten : 0) | (word(432) != 0 ? kCompositeDarken : 0) |
           (word(444) != 0 ? kCompositeSolarize : 0) | (word(436) != 0 ? kCompositeInvert : 0);
}

GridForm gridVariantText(const std::string& warpFragment) {
    static const std::string kInputs =
        "in vec2 v_texCoord;\nin vec2 v_origCoord;\nin vec4 v_color;\n";
    static const std::string kMain = "void main()";
    static const std::regex otherColour(R"(\bv_color\b(?!\.a\b))");
    const std::size_t inputs = warpFragment.find(kInputs);
    const std::size_t main = warpFragment.find(kMain);
    if (inputs == std::string::npos || main == std::string::npos || main < inputs ||
        warpFragment.find(kMain, main + 1) != std::string::npos ||
        warpFragment.find("_md_grid") != std::string::npos) {
        return {};
    }
    const bool alphaOnly = !std::regex_search(
        warpFragment.begin() + static_cast<std::ptrdiff_t>(inputs + kInputs.size()),
        warpFragment.end(), otherColour);
    // Cell (row, column) is at `cell` of the grid; past its diagonal f.x + f.y = 1 a pixel is
    // in the cell's second triangle. See gridPlanes for the planes.
    const std::string grid = "layout(std140, binding = " + std::to_string(kGridBlockBinding) +
                             R"() uniform MilkDropGridBlock {
    vec4 origin;  // vertex 0's position; one over the step to the next column and row
    vec4 cells;   // columns - 1, rows - 1; one over the target's width and height
    vec4 colour;  // the vertices' colour
} _md_grid;
layout(binding = )" + std::to_string(kGridPlanesUnit) +
                             R"() uniform sampler2D _md_grid_planes;
vec2 v_texCoord;
vec2 v_origCoord;
vec4 v_color;
void _md_grid_inputs() {
    vec2 p = gl_FragCoord.xy * _md_grid.cells.zw;
    vec2 g = clamp((p - _md_grid.origin.xy) * _md_grid.origin.zw, vec2(0.0), _md_grid.cells.xy);
    vec2 cell = min(floor(g), _md_grid.cells.xy - 1.0);
    vec2 f = g - cell;
    ivec2 at = ivec2(4 * int(cell.x) + (f.x + f.y > 1.0 ? 2 : 0), int(cell.y));
    vec3 u = texelFetch(_md_grid_planes, at, 0).xyz;
    vec3 v = texelFetch(_md_grid_planes, at + ivec2(1, 0), 0).xyz;
    v_texCoord = vec2(u.x + u.y * f.x + u.z * f.y, v.x + v.y * f.x + v.z * f.y);
    v_origCoord = p;
    v_color = _md_grid.colour;
}
)";
    std::string text = warpFragment;
    text.replace(main, kMain.size(), "void _md_grid_main()");
    text.replace(inputs, kInputs.size(), grid);
    text += "\nvoid main() {\n    _md_grid_inputs();\n    _md_grid_main();\n}\n";
    return {text, alphaOnly};
}

const std::string& fullTargetVertexText() {
    static const std::string text = R"(#version 430 core
out vec2 v_texCoord;
void main() {
    vec2 p = vec2((gl_VertexID == 1) ? 3.0 : -1.0, (gl_VertexID == 2) ? 3.0 : -1.0);
    v_texCoord = p * 0.5 + 0.5;
    gl_Position = vec4(p, 0.0, 1.0);
}
)";
    return text;
}

const std::string& blurFirstQuarterText() {
    static const std::string text = blurQuarterFragment();
    return text;
}

const std::string& upscaleFragmentText() {
    static const std::string text = std::string(kFragmentHead) + R"(
layout(std140, binding = 1) uniform UpscaleBlock {
    vec4 upscale;
} s;
layout(binding = 0) uniform sampler2D texSrc;
in vec2 v_texCoord;
out vec4 fragColor;
void main() {
    vec2 texel = 1.0 / max(s.upscale.xy, vec2(1.0));
    vec2 uv = v_texCoord;
    vec3 c = texture(texSrc, uv).rgb;
    vec3 n = texture(texSrc, uv - vec2(0.0, texel.y)).rgb;
    vec3 so = texture(texSrc, uv + vec2(0.0, texel.y)).rgb;
    vec3 e = texture(texSrc, uv + vec2(texel.x, 0.0)).rgb;
    vec3 w = texture(texSrc, uv - vec2(texel.x, 0.0)).rgb;
    vec3 lo = min(c, min(min(n, so), min(e, w)));
    vec3 hi = max(c, max(max(n, so), max(e, w)));
    // Sharpen less where the neighbourhood already spans much of the range.
    vec3 amount = sqrt(clamp(min(lo, 2.0 - hi) / max(hi, vec3(1e-5)), 0.0, 1.0));
    float peak = -1.0 / mix(8.0, 5.0, clamp(s.upscale.z, 0.0, 1.0));
    vec3 weight = amount * peak;
    vec3 result = (c + (n + so + e + w) * weight) / (1.0 + 4.0 * weight);
    fragColor = vec4(clamp(result, 0.0, 1.0), 1.0);
}
)";
    return text;
}

const std::string& resampleFragmentText() {
    // Enlarging samples linearly; shrinking averages a grid of linear taps over each
    // destination pixel's footprint so that no source row or column is skipped.
    static const std::string text = std::string(kFragmentHead) + R"(
layout(binding = 0) uniform sampler2D texSrc;
in vec2 v_texCoord;
out vec4 fragColor;
void main() {
    // One destination pixel spans this much of the source (the coordinate runs 0..1 over
    // the destination, so its screen derivative is the reciprocal destination size).
    vec2 footprint = fwidth(v_texCoord);
    vec2 ratio = footprint * vec2(textureSize(texSrc, 0));
    ivec2 taps = ivec2(clamp(ceil(ratio - 0.001), vec2(1.0), vec2(8.0)));
    vec4 sum = vec4(0.0);
    for (int y = 0; y < taps.y; ++y) {
        for (int x = 0; x < taps.x; ++x) {
            vec2 offset = (vec2(x, y) + 0.5) / vec2(taps) - 0.5;
            sum += texture(texSrc, v_texCoord + offset * footprint);
        }
    }
    fragColor = sum / float(taps.x * taps.y);
}
)";
    return text;
}

}  // namespace visualizer::gl
