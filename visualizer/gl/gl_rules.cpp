/*
 * Makes the GL back end's decisions that need no GL context: format and blend tables, sizes and
 * edges, tests on vertex data and rewrites of shader text. gridLayout first proves that a mesh is
 * a regular grid, and its result feeds gridCoversTarget and affineTexCoords; gridPlanes then turns
 * the same vertices into coefficients for each cell. The geometry tests answer false or an invalid
 * result at the first mismatch, which sends the caller to its general draw. No results are kept
 * between calls; the only lasting state is constant, such as compiled patterns.
 */
#include "visualizer/gl/gl_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

#include "visualizer/shaders/emit/glsl/per_draw_stage.h"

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
            // Formats without a case of their own, including ones added to the enum later, are
            // treated as 8-bit RGBA.
            return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    }
}

BlendFactors blendFactors(BlendMode mode) {
    switch (mode) {
        case BlendMode::Alpha:
            // After the flag come the source and destination factors for colour, then the pair for
            // alpha. Colour 0.8 at alpha 0.25 over 0.4 gives 0.2 + 0.3 = 0.5, while the alpha pair
            // leaves an opaque target opaque.
            return {true, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA};
        case BlendMode::Additive:
            return {true, GL_SRC_ALPHA, GL_ONE, GL_ONE, GL_ONE};
        case BlendMode::Multiply:
            return {true, GL_DST_COLOR, GL_ZERO, GL_DST_ALPHA, GL_ZERO};
        case BlendMode::InverseMultiply:
            // The target is scaled by one minus the source: a black source changes nothing and a
            // white one gives black.
            return {true, GL_ZERO, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE_MINUS_SRC_ALPHA};
        case BlendMode::Screen:
            return {true, GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ONE, GL_ONE_MINUS_SRC_ALPHA};
        case BlendMode::SourceColor:
            // Each channel is weighted by its own value: 0.5 over 1.0 gives 0.25 + 0.5 = 0.75.
            return {true, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA,
                    GL_ONE_MINUS_SRC_ALPHA};
        default:
            return {false, GL_ONE, GL_ZERO, GL_ONE, GL_ZERO};
    }
}

int32_t fullMipLevels(uint32_t width, uint32_t height) {
    uint32_t side = width > height ? width : height;
    int32_t levels = 1;
    // Halves the longer side, rounding down, until one texel is left: 640x480 passes 640, 320,
    // 160, 80, 40, 20, 10, 5, 2 and 1, so 10 levels. A size of zero still gives 1.
    while (side > 1) {
        side >>= 1;
        ++levels;
    }
    return levels;
}

QuadEdges overscanEdges(float left, float top, float right, float bottom, uint32_t width,
                        uint32_t height) {
    // Pixels become fractions of the target: half a pixel on a width of 1,000 puts the edges at
    // -0.0005 and 1.0005. A zero size drops the offsets and leaves the plain unit quad instead of
    // dividing by zero.
    const float invW = width != 0 ? 1.0f / static_cast<float>(width) : 0.0f;
    const float invH = height != 0 ? 1.0f / static_cast<float>(height) : 0.0f;
    return {-left * invW, -top * invH, 1.0f + right * invW, 1.0f + bottom * invH};
}

namespace {

float offsetFromEnvironment(const char* name, float fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    // atof reports no errors: text that does not start with a number reads as 0, not as the
    // fallback.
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
    // The order decides for a text that declares both inputs: it gets the Warp stage.
    if (std::regex_search(fragmentText, origCoord)) return VertexStage::Warp;
    if (std::regex_search(fragmentText, radAng)) return VertexStage::Composite;
    return VertexStage::Plain;
}

// Cuts the marked part out of the fragment text and returns both pieces without the markers. When
// either marker is absent the text comes back whole with an empty part, which withPerDrawStage in
// turn passes over.
PerDrawStage splitPerDrawStage(const std::string& fragmentText) {
    using namespace hlsl::per_draw_stage;
    const std::size_t begin = fragmentText.find(kBegin);
    // The end marker is searched from the begin marker on, so one standing earlier in the text
    // does not count.
    const std::size_t end = begin == std::string::npos ? begin : fragmentText.find(kEnd, begin);
    if (end == std::string::npos) return {fragmentText, ""};
    const std::size_t partBegin = begin + std::strlen(kBegin);
    return {fragmentText.substr(0, begin) + fragmentText.substr(end + std::strlen(kEnd)),
            fragmentText.substr(partBegin, end - partBegin)};
}

std::string withPerDrawStage(const std::string& vertexText, const std::string& vertexPart) {
    static const std::regex main(R"(\bvoid\s+main\s*\(\s*\)\s*\{)");
    std::smatch match;
    if (vertexPart.empty() || !std::regex_search(vertexText, match, main)) return vertexText;
    const auto at = static_cast<std::size_t>(match.position(0));
    const std::size_t body = at + static_cast<std::size_t>(match.length(0));
    // The part goes ahead of main because GLSL wants a function declared before its call. The call
    // becomes the first statement of the body, so the rest of main can use what it sets.
    return vertexText.substr(0, at) + vertexPart + "\n" + vertexText.substr(at, body - at) +
           "\n    " + hlsl::per_draw_stage::kFunction + "();" + vertexText.substr(body);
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
    // GLSL lets only comments and blanks stand before #version, so the define has to go after that
    // line. Without one, at stays 0 and the define opens the text.
    if (std::regex_search(text, match, version)) {
        at = static_cast<std::size_t>(match.position(0) + match.length(0));
    }
    const std::string head = text.substr(0, at);
    // A version line that ends the text has no newline, and the define would otherwise run on in
    // the same line.
    const std::string separator = !head.empty() && head.back() != '\n' ? "\n" : "";
    const std::string tail = text.substr(at);
    out.combined = true;
    out.vertex = head + separator + "#define VERTEX_STAGE 1\n" + tail;
    out.fragment = head + separator + "#define FRAGMENT_STAGE 1\n" + tail;
    return out;
}

GridLayout gridLayout(const Vertex* vertices, uint32_t columns, uint32_t rows,
                      const uint16_t* indices, uint32_t indexCount, bool alphaOnly) {
    // 16-bit indices reach 65,536 vertices.
    if (vertices == nullptr || indices == nullptr || columns < 2 || rows < 2 ||
        std::size_t{columns} * rows > 65536 ||
        std::size_t{indexCount} != std::size_t{columns - 1} * (rows - 1) * 6) {
        // Two triangles of three indices for each cell: 3 columns by 3 rows need exactly 2 * 2 * 6
        // = 24 indices.
        return {};
    }
    const Vertex& first = vertices[0];
    // The step is measured across the whole row, not between neighbours, so rounding in one vertex
    // is not multiplied over the columns. It may be negative for a mirrored grid.
    const float dx = (vertices[columns - 1].x - first.x) / static_cast<float>(columns - 1);
    const float dy =
        (vertices[std::size_t{rows - 1} * columns].y - first.y) / static_cast<float>(rows - 1);
    // Written as a negated comparison so that NaN is refused too. Callers divide by the steps,
    // which therefore must not be zero.
    if (!(std::fabs(dx) > 1e-6f) || !(std::fabs(dy) > 1e-6f)) return {};
    // A hundredth of a pixel on a 1,000-pixel target.
    constexpr float kTolerance = 1e-5f;
    for (uint32_t r = 0; r < rows; ++r) {
        const float y = first.y + static_cast<float>(r) * dy;
        for (uint32_t c = 0; c < columns; ++c) {
            const Vertex& v = vertices[std::size_t{r} * columns + c];
            const float x = first.x + static_cast<float>(c) * dx;
            // Positions may stray by the tolerance, but colours must match exactly, because the
            // fast draws send only the first vertex's colour. With alphaOnly the other three
            // channels may differ.
            if (!(std::fabs(v.x - x) <= kTolerance) || !(std::fabs(v.y - y) <= kTolerance) ||
                v.a != first.a ||
                (!alphaOnly && (v.r != first.r || v.g != first.g || v.b != first.b))) {
                return {};
            }
        }
    }
    const uint16_t* index = indices;
    for (uint32_t r = 0; r + 1 < rows; ++r) {
        for (uint32_t c = 0; c + 1 < columns; ++c) {
            const uint32_t a = r * columns + c;
            const uint32_t b = a + columns;
            // Both triangles of a cell share the diagonal from a + 1 to b; with 3 columns the
            // first cell is 0, 1, 3 and 1, 4, 3. gridPlanes builds its two planes on this split,
            // so the two must change together.
            const uint32_t cell[6] = {a, a + 1, b, a + 1, b + 1, b};
            for (uint32_t expected : cell) {
                if (*index++ != expected) return {};
            }
        }
    }
    return {true, first.x, first.y, dx, dy};
}

AffineTexCoords affineTexCoords(const Vertex* vertices, uint32_t columns, uint32_t rows,
                                const GridLayout& layout, float tolerance) {
    if (!layout.valid || vertices == nullptr || columns < 2 || rows < 2) return {};
    const Vertex& first = vertices[0];
    const Vertex& right = vertices[columns - 1];
    const Vertex& below = vertices[std::size_t{rows - 1} * columns];
    const auto lastColumn = static_cast<float>(columns - 1);
    const auto lastRow = static_cast<float>(rows - 1);
    // Steps per column and per row, from the grid's corners.
    const float uc = (right.u - first.u) / lastColumn;
    const float ur = (below.u - first.u) / lastRow;
    const float vc = (right.v - first.v) / lastColumn;
    const float vr = (below.v - first.v) / lastRow;
    for (uint32_t r = 0; r < rows; ++r) {
        const auto row = static_cast<float>(r);
        for (uint32_t c = 0; c < columns; ++c) {
            const auto column = static_cast<float>(c);
            const Vertex& p = vertices[std::size_t{r} * columns + c];
            // Each vertex is compared with the plane through three corners of the grid. A single
            // one beyond the tolerance, or a NaN, makes the whole grid not affine.
            if (!(std::fabs(p.u - (first.u + column * uc + row * ur)) <= tolerance) ||
                !(std::fabs(p.v - (first.v + column * vc + row * vr)) <= tolerance)) {
                return {};
            }
        }
    }
    // Column c is at x0 + c dx and row r at y0 + r dy.
    AffineTexCoords out;
    out.valid = true;
    // Turns steps per column into steps per unit of x; a valid layout has no zero step. With x0 =
    // 0.125, dx = 0.25, first.u = 0.25, uc = 0.125 and ur = 0, u[1] is 0.5 and u[0] is 0.1875, so
    // column 1 at x = 0.375 gets 0.375, the same as 0.25 + 0.125.
    out.u[1] = uc / layout.dx;
    out.u[2] = ur / layout.dy;
    out.u[0] = first.u - out.u[1] * layout.x0 - out.u[2] * layout.y0;
    out.v[1] = vc / layout.dx;
    out.v[2] = vr / layout.dy;
    out.v[0] = first.v - out.v[1] * layout.x0 - out.v[2] * layout.y0;
    return out;
}

bool gridCoversTarget(const GridLayout& layout, uint32_t columns, uint32_t rows, uint32_t width,
                      uint32_t height) {
    if (!layout.valid || width == 0 || height == 0) return false;
    // Within a rasteriser's subpixel step (1/256 of a pixel) of a centre counts as reaching it:
    // an edge through a centre, as the engine's shifted grid has, is rounded either way.
    auto covers = [](float start, float step, uint32_t count, uint32_t pixels) {
        const float end = start + step * static_cast<float>(count - 1);
        // The centre of the first pixel, as a fraction of the side. On 100 pixels it is 0.005 and
        // the slack about 0.00004, so a grid from 0.00503 to 0.995 still covers.
        const float first = 0.5f / static_cast<float>(pixels);
        const float slack = 1.0f / (256.0f * static_cast<float>(pixels));
        // The smaller and larger ends are taken because a mirrored grid runs from high to low.
        return std::min(start, end) <= first + slack &&
               std::max(start, end) >= 1.0f - first - slack;
    };
    return covers(layout.x0, layout.dx, columns, width) &&
           covers(layout.y0, layout.dy, rows, height);
}

bool quadCoversTarget(const Vertex* vertices, uint32_t count, const uint16_t* indices,
                      uint32_t indexCount, uint32_t width, uint32_t height) {
    if (vertices == nullptr || width == 0 || height == 0) return false;
    const bool indexed = indices != nullptr && indexCount > 0;
    if ((indexed ? indexCount : count) != 6) return false;
    Vertex corner[6];
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t at = indexed ? indices[i] : i;
        // An index beyond the vertices means the quad cannot be judged, and it must not be read.
        if (at >= count) return false;
        corner[i] = vertices[at];
    }
    float x0 = corner[0].x, x1 = corner[0].x, y0 = corner[0].y, y1 = corner[0].y;
    for (const Vertex& v : corner) {
        x0 = std::min(x0, v.x);
        x1 = std::max(x1, v.x);
        y0 = std::min(y0, v.y);
        y1 = std::max(y1, v.y);
    }
    const float fx = 0.5f / static_cast<float>(width);
    const float fy = 0.5f / static_cast<float>(height);
    // The edges have to reach the centres of the outermost pixels, here without the slack
    // gridCoversTarget grants.
    if (!(x0 <= fx && x1 >= 1.0f - fx && y0 <= fy && y1 >= 1.0f - fy)) return false;
    // Each vertex a corner, as a bit: 1 for the right edge, 2 for the bottom one.
    int bits[6];
    for (int i = 0; i < 6; ++i) {
        const Vertex& v = corner[i];
        // Exact comparison works because the bounds are copies of vertex coordinates. A vertex
        // between them would make the shape something other than a full rectangle.
        if ((v.x != x0 && v.x != x1) || (v.y != y0 && v.y != y1)) return false;
        bits[i] = (v.x == x1 ? 1 : 0) | (v.y == y1 ? 2 : 0);
    }
    // Two triangles of three corners each, together all four, sharing a diagonal.
    int first = 0, second = 0;
    // Each triangle becomes a set of the corners it touches: corners 0, 1 and 2 give 0x7, and 1, 3
    // and 2 give 0xE.
    for (int i = 0; i < 3; ++i) first |= 1 << bits[i];
    for (int i = 3; i < 6; ++i) second |= 1 << bits[i];
    auto three = [](int set) { return set == 0x7 || set == 0xB || set == 0xD || set == 0xE; };
    const int shared = first & second;
    // The sets 0x7 and 0xE share 0x6, corners 1 and 2, which is a diagonal; 0x9 is the other one.
    // Two triangles sharing an outer edge, such as 0x3, would overlap and leave part of the target
    // bare.
    return three(first) && three(second) && (first | second) == 0xF &&
           (shared == 0x9 || shared == 0x6);
}

// A quad can stand in for the grid when the texture coordinate is the position plus one constant
// shift, because interpolation between four corners then gives the same values. That the grid
// fills its bounding rectangle is not tested: the caller vouches for it.
bool compositeGridAsQuad(const CompositeVertex* vertices, uint32_t count,
                         std::array<CompositeVertex, 4>& quad) {
    if (vertices == nullptr || count < 3) return false;
    const CompositeVertex& first = vertices[0];
    const float du = first.u - first.x;
    const float dv = first.v - first.y;
    float x0 = first.x, x1 = first.x, y0 = first.y, y1 = first.y;
    constexpr float kTolerance = 1e-6f;
    for (uint32_t i = 0; i < count; ++i) {
        const CompositeVertex& c = vertices[i];
        if (!(std::fabs(c.u - c.x - du) <= kTolerance) ||
            !(std::fabs(c.v - c.y - dv) <= kTolerance)) {
            return false;
        }
        x0 = std::min(x0, c.x);
        x1 = std::max(x1, c.x);
        y0 = std::min(y0, c.y);
        y1 = std::max(y1, c.y);
    }
    // A grid without width or height has no area to draw as a quad.
    if (!(x1 > x0) || !(y1 > y0)) return false;
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (std::size_t k = 0; k < 4; ++k) {
        // Everything but position and texture coordinate comes from the first vertex, so this
        // suits only programs that read nothing else, as drawCompositeGrid checks beforehand. Its
        // index list also relies on the corner order here: the two at y0, then the two at y1.
        quad[k] = first;
        quad[k].x = corners[k][0];
        quad[k].y = corners[k][1];
        quad[k].u = corners[k][0] + du;
        quad[k].v = corners[k][1] + dv;
    }
    return true;
}

// Writes kGridPlaneFloats floats for each cell, row by row, so out needs room for (columns - 1) *
// (rows - 1) times that many.
void gridPlanes(const Vertex* vertices, uint32_t columns, uint32_t rows, float* out) {
    // First triangle (a, b, c) = (a, a + 1, a + columns): a + (b - a) f.x + (c - a) f.y.
    // Second (b, d, c) with d = a + columns + 1, weights f.x + f.y - 1 for d, 1 - f.y for b
    // and 1 - f.x for c: (b + c - d) + (d - c) f.x + (d - b) f.y.
    for (uint32_t r = 0; r + 1 < rows; ++r) {
        for (uint32_t col = 0; col + 1 < columns; ++col) {
            const Vertex& a = vertices[std::size_t{r} * columns + col];
            const Vertex& b = (&a)[1];
            const Vertex& c = (&a)[columns];
            const Vertex& d = (&a)[columns + 1];
            // Four groups of three: u and v of the first triangle, then u and v of the second,
            // each a constant and its slopes. With u of 0, 1, 2 and 4 at a, b, c and d the planes
            // are 0 + f.x + 2 f.y and -1 + 2 f.x + 3 f.y; both give 1.5 in the middle of the
            // diagonal, so no seam shows.
            const float planes[kGridPlaneFloats] = {
                a.u,       b.u - a.u,       c.u - a.u,       a.v,
                b.v - a.v, c.v - a.v,       b.u + c.u - d.u, d.u - c.u,
                d.u - b.u, b.v + c.v - d.v, d.v - c.v,       d.v - b.v};
            std::memcpy(out, planes, sizeof planes);
            out += kGridPlaneFloats;
        }
    }
}

// Rewrites a storage block of scalars and scalar arrays as a uniform block of vec4s and redirects
// each access to the lane holding the same word. std140 would stretch a float array to 16 bytes an
// element, whereas lanes of vec4 keep the packed byte layout. An empty result means the text did
// not fit the expected form.
std::string storageBlockAsUniformWords(const std::string& text, const std::string& blockName,
                                       const std::string& instance) {
    const std::string head = "readonly buffer " + blockName + " {\n";
    const std::size_t named = text.find(head);
    if (named == std::string::npos) return {};
    const std::size_t start = text.rfind("layout(", named);
    const std::string tail = "} " + instance + ";\n";
    const std::size_t end = text.find(tail, named);
    if (start == std::string::npos || end == std::string::npos || text.find('\n', start) < named) {
        return {};
    }
    struct Field {
        std::size_t word;
        bool isInt;
        std::size_t count;  // 0 for a scalar
    };
    std::map<std::string, Field> fields;
    // Bounded digit runs keep every number in range of stoul.
    static const std::regex line(
        R"(\s*layout\(offset = (\d{1,6})\) (float|int) (\w+)(?:\[(\d{1,6})\])?;)");
    std::size_t words = 0;
    for (std::size_t at = named + head.size(); at < end;) {
        // There is always a newline to find, as the closing line matched above ends in one.
        const std::size_t next = text.find('\n', at);
        std::smatch m;
        const std::string entry = text.substr(at, next - at);
        // One field of another type or spelling gives up the whole rewrite, since its words could
        // not be redirected.
        if (!std::regex_match(entry, m, line)) return {};
        const std::size_t offset = std::stoul(m[1].str());
        if (offset % 4 != 0) return {};
        const std::size_t count = m[4].matched ? std::stoul(m[4].str()) : 0;
        fields[m[3].str()] = {offset / 4, m[2].str() == "int", count};
        // A scalar takes one word and an array as many as its count, so words ends as the extent
        // of the block.
        words = std::max(words, offset / 4 + std::max<std::size_t>(count, 1));
        at = next + 1;
    }
    static const char* const kLanes[] = {".x", ".y", ".z", ".w"};
    std::string out = text.substr(0, start);
    // Rounds up to whole vec4s: 6 words need 2.
    out += "layout(std140, binding = 1) uniform " + blockName + " {\n    vec4 _md_words[" +
           std::to_string((words + 3) / 4) + "];\n};\n";
    // The GLSL writer puts nothing between a name and its index.
    const std::regex use("\\b" + instance + R"(\.(\w+)(\[(\d{1,6})\])?)");
    const std::size_t body = end + tail.size();
    // Marks the end of the text already copied; each match appends the stretch before it and moves
    // the mark past itself.
    std::size_t copied = body;
    for (auto it = std::sregex_iterator(text.begin() + static_cast<std::ptrdiff_t>(body),
                                        text.end(), use);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const auto found = fields.find(m[1].str());
        if (found == fields.end()) return {};
        const Field& field = found->second;
        std::size_t word = field.word;
        std::size_t length = static_cast<std::size_t>(m.length(0));
        if (field.count != 0) {
            if (!m[2].matched) return {};
            const std::size_t index = std::stoul(m[3].str());
            // Only a literal index inside the declared array is accepted, so the computed word
            // stays within the block.
            if (index >= field.count) return {};
            word += index;
        } else if (m[2].matched) {
            return {};
        }
        const std::size_t at = body + static_cast<std::size_t>(m.position(0));
        out.append(text, copied, at - copied);
        // Word 11, such as element 3 of an array at byte offset 32, becomes _md_words[2].w.
        const std::string value = "_md_words[" + std::to_string(word / 4) + "]" + kLanes[word % 4];
        // The buffer holds an int's raw bits, so they are reinterpreted; a conversion from float
        // would change the number.
        out += field.isInt ? "floatBitsToInt(" + value + ")" : value;
        copied = at + length;
    }
    out.append(text, copied, std::string::npos);
    // Any other mention (the instance passed whole, an index the rule did not read) keeps
    // the storage form.
    if (std::regex_search(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                          std::regex("\\b" + instance + "\\b"))) {
        return {};
    }
    return out;
}

bool softwareRasteriser(const std::string& rendererName) {
    std::string name = rendererName;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
        // Matches a part of the string, since drivers put further details around the rasteriser's
        // name.
        if (name.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace visualizer::gl
