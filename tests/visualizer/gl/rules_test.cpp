/*
 * Checks the decisions the GL renderer takes from numbers and text alone; the tests use no fixture
 * and open no context, and the GL names serve as constants to compare with. Many tests run a table
 * through one rule and stream the row's name or input into the failure, so a new case is a new
 * row. The rules on grids build on each other, a layout being the input of the coverage and affine
 * checks, but here those layouts are written by hand, so each rule fails on its own. Two tests
 * reach outside the process's own data: one changes an environment variable and puts it back to
 * unset, the other reads shader texts from a directory fixed at build time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/visualizer/gl/gl_fixture.h"
#include "visualizer/gl/builtin_shaders.h"
#include "visualizer/gl/gl_rules.h"

namespace {

using namespace visualizer;
using namespace visualizer::gl;

// Modes are plain numbers cast to the enum, so the table can also ask for 7 and 255, which must
// come out as blending switched off rather than as some leftover factor pair.
TEST(GlRules, BlendModesMapOntoFactorPairs) {
    struct Row {
        int mode;
        bool enabled;
        // Source and destination factors, first the pair for colour, then the pair for alpha.
        GLenum sc, dc, sa, da;
    };
    // GL adds source times its factor to destination times its factor. Mode 5 with 0.5 over 0.5
    // gives 0.5 * 1 + 0.5 * (1 - 0.5) = 0.75, while mode 3 gives 0.5 * 0.5 + 0 = 0.25. In modes 1
    // and 2 the source colour is scaled by its alpha but the alpha itself goes in unscaled, so the
    // target's alpha is not multiplied by the source alpha twice.
    const Row rows[] = {
        {0, false, GL_ONE, GL_ZERO, GL_ONE, GL_ZERO},
        {1, true, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA},
        {2, true, GL_SRC_ALPHA, GL_ONE, GL_ONE, GL_ONE},
        {3, true, GL_DST_COLOR, GL_ZERO, GL_DST_ALPHA, GL_ZERO},
        {4, true, GL_ZERO, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE_MINUS_SRC_ALPHA},
        {5, true, GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ONE, GL_ONE_MINUS_SRC_ALPHA},
        {6, true, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA},
        {7, false, GL_ONE, GL_ZERO, GL_ONE, GL_ZERO},
        {255, false, GL_ONE, GL_ZERO, GL_ONE, GL_ZERO},
    };
    for (const Row& row : rows) {
        const BlendFactors f = blendFactors(static_cast<BlendMode>(row.mode));
        EXPECT_EQ(f.enabled, row.enabled) << row.mode;
        // With blending off the factors have no effect, so the ones in those rows are filler and
        // are not compared.
        if (!row.enabled) continue;
        EXPECT_EQ(f.sourceColor, row.sc) << row.mode;
        EXPECT_EQ(f.destinationColor, row.dc) << row.mode;
        EXPECT_EQ(f.sourceAlpha, row.sa) << row.mode;
        EXPECT_EQ(f.destinationAlpha, row.da) << row.mode;
    }
}

// The internal format says how the texture is stored, the other two how the bytes handed over are
// read; a pair that disagrees with the caller's data would upload garbage or read past its end.
TEST(GlRules, FormatsAndTheirUploadLayouts) {
    struct Row {
        int format;
        GLenum internal, layout, type;
    };
    // Number 9 stands for a value the table of formats does not know: it must fall back to the
    // same row as 0.
    const Row rows[] = {
        {0, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE}, {1, GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT},
        {2, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT},  {3, GL_RGBA32F, GL_RGBA, GL_FLOAT},
        {4, GL_R8, GL_RED, GL_UNSIGNED_BYTE},     {5, GL_RG8, GL_RG, GL_UNSIGNED_BYTE},
        {9, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE},
    };
    for (const Row& row : rows) {
        const FormatInfo info = formatInfo(static_cast<PixelFormat>(row.format));
        EXPECT_EQ(info.internalFormat, row.internal) << row.format;
        EXPECT_EQ(info.uploadFormat, row.layout) << row.format;
        EXPECT_EQ(info.uploadType, row.type) << row.format;
    }
    // The byte count has to follow the same fallback: four channels of one byte make 4, and
    // buffers sized from it then match the RGBA8 upload above.
    EXPECT_EQ(bytesPerPixel(static_cast<PixelFormat>(9)), 4);
}

// The longer side decides, halved and rounded down until it is 1, with the full size counted as a
// level. 320 goes 160, 80, 40, 20, 10, 5, 2, 1, which makes 9 levels; 1000 goes 500, 250, 125, 62,
// 31, 15, 7, 3, 1, which makes 10, although the other side is 1 from the start.
TEST(GlRules, MipChainsReachOnePixel) {
    EXPECT_EQ(fullMipLevels(1, 1), 1);
    EXPECT_EQ(fullMipLevels(2, 1), 2);
    EXPECT_EQ(fullMipLevels(256, 256), 9);
    EXPECT_EQ(fullMipLevels(320, 240), 9);
    EXPECT_EQ(fullMipLevels(1, 1000), 10);
}

TEST(GlRules, SoftwareRasterisersAreKnownByName) {
    struct Row {
        const char* name;
        bool software;
    };
    // The name may sit anywhere in the string, as in the zink row, where a software rasteriser is
    // wrapped by another driver. Matching on "LLVM" would be wrong: the radeonsi row names it too,
    // and that is a hardware driver.
    const Row rows[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa X11 swrast", true},
        {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", true},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(softwareRasteriser(row.name), row.software) << row.name;
}

TEST(GlRules, OverscanQuadGrowsByPixelFractions) {
    // The first two numbers push the left and top edges outwards, the last two the right and
    // bottom ones, in pixels of the target. On 1000 by 500, half a pixel is 0.5 / 1000 = 0.0005
    // across but 0.5 / 500 = 0.001 down, and 1.5 pixels are 0.0015 and 0.003.
    QuadEdges e = overscanEdges(0.5f, 0.5f, 1.5f, 1.5f, 1000, 500);
    EXPECT_FLOAT_EQ(e.x0, -0.0005f);
    EXPECT_FLOAT_EQ(e.x1, 1.0015f);
    EXPECT_FLOAT_EQ(e.y0, -0.001f);
    EXPECT_FLOAT_EQ(e.y1, 1.003f);
    // A target without a size has no pixel fraction to grow by; the plain unit quad comes back
    // instead of a division by zero.
    e = overscanEdges(0.5f, 0.5f, 0.5f, 0.5f, 0, 0);
    EXPECT_FLOAT_EQ(e.x0, 0.0f);
    EXPECT_FLOAT_EQ(e.y1, 1.0f);

    // Cleared first, since a value inherited from the shell running the tests would change the
    // default of half a pixel that the next lines expect.
    unsetenv("MILKDROP_D3D_FINAL_RIGHT_PX");
    e = overscanEdgesFromEnvironment(1000, 500);
    EXPECT_FLOAT_EQ(e.x0, -0.0005f);
    EXPECT_FLOAT_EQ(e.x1, 1.0005f);
    // The last argument lets setenv overwrite an existing value. The variable is read again at
    // each call, so the change shows at once: 1 + 1.5 / 1000.
    setenv("MILKDROP_D3D_FINAL_RIGHT_PX", "1.5", 1);
    EXPECT_FLOAT_EQ(overscanEdgesFromEnvironment(1000, 500).x1, 1.0015f);
    setenv("MILKDROP_D3D_FINAL_RIGHT_PX", "", 1);
    EXPECT_FLOAT_EQ(overscanEdgesFromEnvironment(1000, 500).x1, 1.0005f);
    // The environment belongs to the whole process, so a value left here would reach tests that
    // run later.
    unsetenv("MILKDROP_D3D_FINAL_RIGHT_PX");
}

// The inputs a fragment text declares choose the stage that must feed them: v_origCoord asks for
// the warp stage, v_radAng for the composite one, and a text with neither gets the plain stage. A
// wrong choice would leave an input with no matching output when the program is linked.
TEST(GlRules, FragmentTextsPickTheirVertexStage) {
    struct Row {
        const char* text;
        VertexStage stage;
    };
    const Row rows[] = {
        {"in vec2 v_texCoord;\nin vec2 v_origCoord;\nin vec4 v_color;", VertexStage::Warp},
        {"layout(location = 3) in vec2 v_radAng;\nlayout(location = 2) in vec4 v_color;",
         VertexStage::Composite},
        {"in vec2 v_radAng;", VertexStage::Composite},
        {"in vec2 v_texCoord;\nin vec4 v_color;", VertexStage::Plain},
        // A mention in a comment or an expression is not a declaration.
        {"// reads v_origCoord later\nin vec2 v_texCoord;", VertexStage::Plain},
        {"vec2 x = v_radAng;", VertexStage::Plain},
    };
    for (const Row& row : rows) EXPECT_EQ(vertexStageFor(row.text), row.stage) << row.text;
}

// Both stages keep the whole text and differ in one added line that defines the macro its
// conditionals test. GLSL allows only comments and white space before #version, so where that line
// exists the define has to go after it.
TEST(GlRules, ACombinedTextSplitsIntoItsTwoStages) {
    struct Row {
        const char* text;
        bool combined;
        const char* vertex;
    };
    const Row rows[] = {
        {"#version 430 core\n#ifdef VERTEX_STAGE\nv\n#else\nf\n#endif\n", true,
         "#version 430 core\n#define VERTEX_STAGE 1\n#ifdef VERTEX_STAGE\nv\n#else\nf\n#endif\n"},
        {"  # version 450\n#if defined(VERTEX_STAGE)\nv\n#endif", true,
         "  # version 450\n#define VERTEX_STAGE 1\n#if defined(VERTEX_STAGE)\nv\n#endif"},
        // Without a #version line the macro comes first; a #version as the last line without
        // a line break still gets the macro on a line of its own.
        {"#ifndef VERTEX_STAGE\nf\n#endif\n", true,
         "#define VERTEX_STAGE 1\n#ifndef VERTEX_STAGE\nf\n#endif\n"},
        {"#if VERTEX_STAGE\n#endif\n#version 430", true,
         "#if VERTEX_STAGE\n#endif\n#version 430\n#define VERTEX_STAGE 1\n"},
        // Mentions that select nothing.
        {"#version 430 core\n// VERTEX_STAGE is not used here\nvoid main() {}\n", false, ""},
        {"#version 430 core\n#define MY_VERTEX_STAGE 1\n", false, ""},
        {"", false, ""},
    };
    for (const Row& row : rows) {
        const CombinedStages stages = splitCombinedStages(row.text);
        EXPECT_EQ(stages.combined, row.combined) << row.text;
        EXPECT_EQ(stages.vertex, row.vertex) << row.text;
        // A text that is not combined has no define in its expected vertex text; the search below
        // would find nothing and replace would throw.
        if (!row.combined) continue;
        std::string fragment = row.vertex;
        // The 20 characters are the length of "#define VERTEX_STAGE", so the " 1" after it stays.
        // The first match is the inserted line, because the conditionals in the texts do not start
        // with #define.
        fragment.replace(fragment.find("#define VERTEX_STAGE"), 20, "#define FRAGMENT_STAGE");
        EXPECT_EQ(stages.fragment, fragment) << row.text;
    }
}

// A multiple stays as it is and anything else goes up to the next one: 4097 lies past 16 * 256 =
// 4096, so it becomes 17 * 256 = 4352. An alignment of 0 leaves the value alone instead of
// dividing by it.
TEST(GlRules, AlignmentRoundsUp) {
    EXPECT_EQ(alignUp(0, 256), 0u);
    EXPECT_EQ(alignUp(1, 256), 256u);
    EXPECT_EQ(alignUp(256, 256), 256u);
    EXPECT_EQ(alignUp(100, 0), 100u);
    EXPECT_EQ(alignUp(4097, 256), 4352u);
}

// Grids as the engine lays them out, and the meshes that must be drawn as triangles instead.
TEST(GlRules, OnlyEvenGridsInTheirOwnOrderAreInterpolated) {
    // Lays vertices row by row, y falling from 1 to 0 and x starting at 0.01, so that a rule which
    // assumes an origin of 0 is caught. Both counts must be at least 2, as each spacing divides by
    // the count less one.
    auto grid = [](uint32_t columns, uint32_t rows) {
        std::vector<Vertex> v;
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t c = 0; c < columns; ++c) {
                const float x = 0.01f + static_cast<float>(c) / static_cast<float>(columns - 1);
                const float y = 1.0f - static_cast<float>(r) / static_cast<float>(rows - 1);
                v.push_back(Vertex{x, y, x * 0.9f, y * 1.1f, 0.5f, 0.5f, 0.5f, 1.0f});
            }
        }
        return v;
    };
    struct Row {
        const char* name;
        uint32_t columns, rows;
        // A plain function pointer, which the table's lambdas convert to because they capture
        // nothing; a change that needs outside values cannot be written this way.
        void (*change)(std::vector<Vertex>&, std::vector<uint16_t>&);
        bool valid;           // for a stage that reads the whole colour
        bool validAlphaOnly;  // for one that reads only the alpha
    };
    // Each damaged row spoils one thing. In a grid 9 wide, vertex 12 is row 1, column 3 and vertex
    // 20 is row 2, column 2, both away from the corners, so a rule looking at corners alone would
    // miss them. The diagonal row alters one index of the first cell, and the short row drops the
    // six indices that make up one cell's two triangles.
    const Row rows[] = {
        {"the engine's grid", 49, 37, [](auto&, auto&) {}, true, true},
        {"the smallest grid", 2, 2, [](auto&, auto&) {}, true, true},
        {"the largest grid", 256, 256, [](auto&, auto&) {}, true, true},
        {"one row", 5, 1, [](auto&, auto&) {}, false, false},
        {"more vertices than 16-bit indices reach", 257, 256, [](auto&, auto&) {}, false, false},
        {"a vertex a pixel off", 9, 7, [](auto& v, auto&) { v[12].y += 0.001f; }, false, false},
        {"a shaded vertex", 9, 7, [](auto& v, auto&) { v[20].g = 0.4f; }, false, true},
        {"a vertex of another alpha", 9, 7, [](auto& v, auto&) { v[20].a = 0.5f; }, false, false},
        {"the other diagonal", 9, 7, [](auto&, auto& i) { i[2] = static_cast<uint16_t>(i[4]); },
         false, false},
        {"a cell short", 9, 7, [](auto&, auto& i) { i.resize(i.size() - 6); }, false, false},
        {"all at one point", 9, 7,
         [](auto& v, auto&) {
             for (Vertex& x : v) x.x = x.y = 0.5f;
         },
         false, false},
    };
    // The single-row case is built with two rows, to keep the spacing from dividing by zero, but
    // still passes a row count of 1 to the rule under test.
    for (const Row& row : rows) {
        std::vector<Vertex> v = grid(row.columns, std::max<uint32_t>(row.rows, 2));
        std::vector<uint16_t> i = vtest::gridCells(row.columns, std::max<uint32_t>(row.rows, 2));
        // 256 * 256 = 65536 vertices end at index 65535 and still fit; 257 * 256 = 65792 do not.
        // The resizing makes the arrays as long as the counts passed below say, 256 * 255 * 6 =
        // 391,680 indices here, so the refusal comes from the size of the grid and not from a
        // short array.
        if (row.columns * row.rows > 65536) {
            v.resize(std::size_t{row.columns} * row.rows);
            i.resize(std::size_t{row.columns - 1} * (row.rows - 1) * 6);
        }
        row.change(v, i);
        const auto indexCount = static_cast<uint32_t>(i.size());
        // The last argument says the stage reads only the alpha of the vertex colour. The vertex
        // with a different green is then harmless, while the one with a different alpha still
        // rules the grid out.
        EXPECT_EQ(gridLayout(v.data(), row.columns, row.rows, i.data(), indexCount, true).valid,
                  row.validAlphaOnly)
            << row.name;
        const GridLayout layout =
            gridLayout(v.data(), row.columns, row.rows, i.data(), indexCount, false);
        EXPECT_EQ(layout.valid, row.valid) << row.name;
        // The origin and spacing mean something just for an accepted grid; after a mismatch above,
        // comparing them would add noise to the failure.
        if (!row.valid || !layout.valid) continue;
        EXPECT_FLOAT_EQ(layout.x0, 0.01f) << row.name;
        EXPECT_FLOAT_EQ(layout.y0, 1.0f) << row.name;
        EXPECT_FLOAT_EQ(layout.dx, 1.0f / static_cast<float>(row.columns - 1)) << row.name;
        // The step is negative because the rows run downwards from y = 1: 37 rows give -1/36, and
        // 49 columns give a dx of 1/48.
        EXPECT_FLOAT_EQ(layout.dy, -1.0f / static_cast<float>(row.rows - 1)) << row.name;
    }
}

// The engine's grids, shifted by half a pixel or not, cover every pixel's centre; a grid
// that stops short of one does not, and is drawn as triangles.
TEST(GlRules, AGridCoversTheTargetWhenItReachesEveryPixelCentre) {
    struct Row {
        const char* name;
        GridLayout layout;
        bool covers;
    };
    // Half a pixel of a target 100 pixels wide, 0.005: the first pixel's centre lies there and the
    // last one's at 0.995.
    const float half = 0.5f / 100.0f;
    // The fields are validity, origin x and y, then the step in x and y. With 9 columns and 5 rows
    // there are 8 and 4 steps, so 0.125 and -0.25 span exactly 1. A step of 0.124 ends at 0.992,
    // short of the centre at 0.995. Shifted by half a pixel the grid begins right on the centre at
    // 0.005, and an edge on a centre counts as covering it.
    const Row rows[] = {
        {"the target exactly", {true, 0.0f, 1.0f, 0.125f, -0.25f}, true},
        {"shifted by half a pixel", {true, half, 1.0f + half, 0.125f, -0.25f}, true},
        {"rows from the top", {true, 0.0f, 0.0f, 0.125f, 0.25f}, true},
        {"short of the last column's centre", {true, 0.0f, 1.0f, 0.124f, -0.25f}, false},
        {"past the first row's centre", {true, 0.0f, 1.0f - 2 * half, 0.125f, -0.25f}, false},
        {"not a grid", {false, 0.0f, 1.0f, 0.125f, -0.25f}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(gridCoversTarget(row.layout, 9, 5, 100, 100), row.covers) << row.name;
    }
    // A target with no width has no pixel to cover, and the answer is no even for a layout that
    // spans the unit square.
    EXPECT_FALSE(gridCoversTarget({true, 0.0f, 0.0f, 0.125f, 0.25f}, 9, 5, 0, 100));
}

// A grid whose texture coordinates a warp of zoom, rotation, stretch and shift made is one
// affine function of the position, which the triangle drawn in its place reproduces at every
// vertex; a grid bent by more than the tolerance anywhere is not.
TEST(GlRules, AGridsTextureCoordinatesAreAffineWhenEveryVertexLiesOnOnePlane) {
    constexpr uint32_t kColumns = 9;
    constexpr uint32_t kRows = 7;
    constexpr float kTolerance = 1e-5f;
    // As the engine lays out its grid: rows from the bottom up, shifted by half a pixel.
    const GridLayout layout{true, 0.005f, 1.005f, 1.0f / (kColumns - 1), -1.0f / (kRows - 1)};
    // Places the vertices exactly where the layout says and takes their texture coordinates from
    // the function passed in, so position and layout agree and the texture coordinates alone
    // decide the result.
    auto grid = [&](auto&& uv) {
        std::vector<Vertex> v;
        for (uint32_t r = 0; r < kRows; ++r) {
            for (uint32_t c = 0; c < kColumns; ++c) {
                const float x = layout.x0 + static_cast<float>(c) * layout.dx;
                const float y = layout.y0 + static_cast<float>(r) * layout.dy;
                const auto [u, w] = uv(x, y);
                v.push_back(Vertex{x, y, u, w, 1, 1, 1, 1});
            }
        }
        return v;
    };
    // Zoom 1.1 and a rotation of 0.3 about (0.45, 0.55), then a shift.
    const float cs = std::cos(0.3f) / 1.1f;
    // Dividing the rotation by the zoom is what enlarges the picture: a step across the target
    // then covers less of the texture.
    const float sn = std::sin(0.3f) / 1.1f;
    // Despite the centre and the shift this stays linear in x and y: u rises by cos(0.3) / 1.1,
    // about 0.868, for each unit of x and falls by about 0.269 for each unit of y.
    auto turned = [&](float x, float y) {
        const float dx = x - 0.45f;
        const float dy = y - 0.55f;
        return std::pair{0.45f + cs * dx - sn * dy + 0.02f, 0.55f + sn * dx + cs * dy - 0.01f};
    };
    struct Row {
        const char* name;
        void (*change)(std::vector<Vertex>&);
        bool valid;
    };
    // Against the tolerance of 1e-5, a shift of 4e-6 passes and one of 3e-5 does not. Vertex 30 is
    // row 3, column 3, inside the grid; the last row of the table moves the far corner, in the
    // other coordinate and the other direction, so both coordinates, both signs and the end of the
    // array are tried.
    const Row rows[] = {
        {"zoomed, turned and shifted", [](std::vector<Vertex>&) {}, true},
        {"a vertex within the tolerance", [](std::vector<Vertex>& v) { v[30].u += 4e-6f; }, true},
        {"a vertex past it", [](std::vector<Vertex>& v) { v[30].u += 3e-5f; }, false},
        {"the last vertex's v past it", [](std::vector<Vertex>& v) { v.back().v -= 3e-5f; }, false},
    };
    for (const Row& row : rows) {
        std::vector<Vertex> v = grid(turned);
        row.change(v);
        const AffineTexCoords affine =
            affineTexCoords(v.data(), kColumns, kRows, layout, kTolerance);
        EXPECT_EQ(affine.valid, row.valid) << row.name;
        if (!affine.valid) continue;
        // The coefficients are a constant, a factor for x and a factor for y, applied to the
        // position itself and not to column and row numbers. The bound is twice the tolerance
        // because an accepted vertex may itself lie off the plane, and the float sums add their
        // rounding.
        for (const Vertex& p : v) {
            EXPECT_NEAR(affine.u[0] + affine.u[1] * p.x + affine.u[2] * p.y, p.u, 2 * kTolerance)
                << row.name;
            EXPECT_NEAR(affine.v[0] + affine.v[1] * p.x + affine.v[2] * p.y, p.v, 2 * kTolerance)
                << row.name;
        }
    }
    // A warp that bends the picture (the sines of the warp amount).
    const std::vector<Vertex> bent = grid([](float x, float y) {
        return std::pair{x + 0.01f * std::sin(7 * y), y};
    });
    // Within one row this warp is a plain shift, so the bend shows only from row to row; its sine
    // reaches 0.01, a thousand times the tolerance.
    EXPECT_FALSE(affineTexCoords(bent.data(), kColumns, kRows, layout, kTolerance).valid);
    EXPECT_FALSE(affineTexCoords(bent.data(), kColumns, kRows, GridLayout{}, kTolerance).valid);
}

// The quads that leave nothing of a pass's clear to see, and draws that look like them.
TEST(GlRules, QuadsCoverTheTargetWhenTheyTileAllOfIt) {
    // Two triangles that share the diagonal from (x1, y0) to (x0, y1), written out without
    // indices.
    auto quad = [](float x0, float y0, float x1, float y1) {
        const float p[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
        std::vector<Vertex> v;
        for (const auto& c : p) v.push_back(Vertex{c[0], c[1], 0, 0, 1, 1, 1, 1});
        return v;
    };
    const float half = 0.5f / 100.0f;
    struct Row {
        const char* name;
        std::vector<Vertex> vertices;
        bool covers;
    };
    // Its bounding box is the whole target and its vertex count is right, yet half of the square
    // stays bare: a rule that looked at the box alone would drop a clear that is still visible.
    std::vector<Vertex> sameTriangleTwice = quad(0, 0, 1, 1);
    sameTriangleTwice[3] = sameTriangleTwice[0];
    sameTriangleTwice[4] = sameTriangleTwice[1];
    sameTriangleTwice[5] = sameTriangleTwice[2];
    std::vector<Vertex> offCorner = quad(0, 0, 1, 1);
    // Vertex 4 is the one use of the corner (x1, y1), so moving it cuts a wedge from the
    // right-hand side while the other corners still reach the edges.
    offCorner[4].x = 0.9f;
    // As with grids, reaching the outermost pixel centres is enough: an edge at 0.005 covers the
    // first column, one at 0.01 leaves it out.
    const Row rows[] = {
        {"the full-target quad", quad(0, 0, 1, 1), true},
        {"the overscan quad", quad(-half, -half, 1 + half, 1 + half), true},
        {"to the last pixel's centre", quad(half, half, 1 - half, 1 - half), true},
        {"short of the first column's centre", quad(2 * half, 0, 1, 1), false},
        {"the same triangle twice", sameTriangleTwice, false},
        {"a corner inside the rectangle", offCorner, false},
        {"one triangle", std::vector<Vertex>(3), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(quadCoversTarget(row.vertices.data(), static_cast<uint32_t>(row.vertices.size()),
                                   nullptr, 0, 100, 100),
                  row.covers)
            << row.name;
    }
    // Four corners through six indices, as the transition's quad draws them.
    const std::vector<Vertex> full = quad(0, 0, 1, 1);
    // Vertices 3 and 5 of the full quad repeat 1 and 2, so these four are its distinct corners.
    const Vertex corners[4] = {full[0], full[1], full[2], full[4]};
    const uint16_t tiled[6] = {0, 1, 2, 1, 3, 2};
    // These triangles share the edge from (0, 0) to (1, 0) and use all four corners, but overlap
    // and leave bare the wedge between (0, 1), (1, 1) and the middle.
    const uint16_t overlapping[6] = {0, 1, 2, 0, 1, 3};
    EXPECT_TRUE(quadCoversTarget(corners, 4, tiled, 6, 100, 100));
    EXPECT_FALSE(quadCoversTarget(corners, 4, overlapping, 6, 100, 100));
    EXPECT_FALSE(quadCoversTarget(full.data(), 6, nullptr, 0, 0, 100));
}

// Composite grids whose texture coordinates follow their positions become their bounding
// box; any other does not.
TEST(GlRules, CompositeGridsFollowingTheirPositionsBecomeOneQuad) {
    // The spacing is uneven on purpose, since this rule asks that texture coordinates follow
    // positions and not that the cells be equal. The offsets of 0.01 and -0.02 must be carried to
    // the quad.
    std::vector<CompositeVertex> grid;
    for (float y : {0.0f, 0.3f, 1.0f}) {
        for (float x : {0.0f, 0.6f, 1.0f}) {
            grid.push_back({x, y, x + 0.01f, y - 0.02f, 0.5f, 1.0f, 0.2f, 0.3f, 0.4f, 1.0f});
        }
    }
    std::array<CompositeVertex, 4> quad;
    ASSERT_TRUE(compositeGridAsQuad(grid.data(), static_cast<uint32_t>(grid.size()), quad));
    // The quad's corners come row by row, x changing first; a caller drawing them has to rely on
    // this order.
    const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(quad[k].x, corners[k][0]);
        EXPECT_FLOAT_EQ(quad[k].y, corners[k][1]);
        EXPECT_FLOAT_EQ(quad[k].u, corners[k][0] + 0.01f);
        EXPECT_FLOAT_EQ(quad[k].v, corners[k][1] - 0.02f);
    }
    std::vector<CompositeVertex> bent = grid;
    // Vertex 4 is the middle one, at (0.6, 0.3). The four corners are untouched, so the grid is
    // refused only if the inner vertices are checked too.
    bent[4].u += 0.001f;
    EXPECT_FALSE(compositeGridAsQuad(bent.data(), static_cast<uint32_t>(bent.size()), quad));
    // Three copies of one vertex, and below the first two of a row, span a box without area, which
    // cannot become a quad.
    std::vector<CompositeVertex> flat(3, grid[0]);
    EXPECT_FALSE(compositeGridAsQuad(flat.data(), 3, quad));
    EXPECT_FALSE(compositeGridAsQuad(grid.data(), 2, quad));
}

// The planes give each triangle's corners their own values, and the two triangles of a cell
// agree along the diagonal they share.
TEST(GlRules, GridPlanesInterpolateTheCellsTriangles) {
    // One cell: a = (0, 0), b = (1, 0), c = (0, 1), d = (1, 1) in (f.x, f.y).
    const Vertex v[4] = {{0, 0, 0.10f, 0.20f, 1, 1, 1, 1},
                         {1, 0, 0.30f, 0.25f, 1, 1, 1, 1},
                         {0, 1, 0.15f, 0.60f, 1, 1, 1, 1},
                         {1, 1, 0.45f, 0.70f, 1, 1, 1, 1}};
    float p[kGridPlaneFloats] = {};
    gridPlanes(v, 2, 2, p);
    // Each plane is three floats, a constant and the slopes along the cell's x and y; a triangle
    // has one for u, then one for v, so it takes six, and the second triangle starts at float 6.
    auto at = [&p](int triangle, int axis, float fx, float fy) {
        const float* k = p + 6 * triangle + 3 * axis;
        return k[0] + k[1] * fx + k[2] * fy;
    };
    struct Corner {
        int triangle;
        float fx, fy;
        const Vertex& vertex;
    };
    // Triangle 0 holds a, b, c and triangle 1 holds b, d, c. For u the first gives 0.10 + 0.20 fx
    // + 0.05 fy and the second 0.30 fx + 0.15 fy, which yields 0.30 at b, 0.15 at c and 0.45 at d.
    const Corner corners[] = {{0, 0, 0, v[0]}, {0, 1, 0, v[1]}, {0, 0, 1, v[2]},
                              {1, 1, 0, v[1]}, {1, 0, 1, v[2]}, {1, 1, 1, v[3]}};
    for (const Corner& c : corners) {
        EXPECT_FLOAT_EQ(at(c.triangle, 0, c.fx, c.fy), c.vertex.u) << c.triangle << c.fx << c.fy;
        EXPECT_FLOAT_EQ(at(c.triangle, 1, c.fx, c.fy), c.vertex.v) << c.triangle << c.fx << c.fy;
    }
    // Points with fx + fy = 1 lie on the shared diagonal. At (0.3, 0.7) both planes give u =
    // 0.195; a difference there would show as a seam through the cell.
    EXPECT_FLOAT_EQ(at(0, 0, 0.3f, 0.7f), at(1, 0, 0.3f, 0.7f));
    EXPECT_FLOAT_EQ(at(0, 1, 0.3f, 0.7f), at(1, 1, 0.3f, 0.7f));
}

// The engine block's reads become the words at their offsets, wherever every read names a
// field the block holds, at a numbered index for its arrays; any other keeps the storage form.
TEST(GlRules, EngineBlockReadsBecomeUniformWordsWhenEachNamesItsField) {
    const std::string head =
        "#version 430 core\n"
        "layout(std430, binding = 1) readonly buffer MilkDropUniformsBlock {\n"
        "    layout(offset = 0) float time;\n"
        "    layout(offset = 44) float q[32];\n"
        "    layout(offset = 452) int wrap;\n"
        "    layout(offset = 456) float loop_trial;\n"
        "} _md_u;\n";
    auto rewrite = [&head](const std::string& body) {
        return storageBlockAsUniformWords(head + body, "MilkDropUniformsBlock", "_md_u");
    };
    // A word's place is its byte offset divided by 4, and four words make a vec4. q[5] is at 44 +
    // 5 * 4 = 64, word 16, hence _md_words[4].x; wrap at 452 is word 113, hence [28].y, and its
    // bits are turned back into an int. The last field ends at byte 460, which needs 29 vec4s. An
    // array of vec4 is used because std140 would spread a float array to 16 bytes an element.
    const std::string out =
        rewrite("float a = _md_u.time + _md_u.q[5] + float(_md_u.wrap) + _md_u.loop_trial;\n");
    EXPECT_EQ(out,
              "#version 430 core\n"
              "layout(std140, binding = 1) uniform MilkDropUniformsBlock {\n"
              "    vec4 _md_words[29];\n"
              "};\n"
              "float a = _md_words[0].x + _md_words[4].x + float(floatBitsToInt(_md_words[28].y)) "
              "+ _md_words[28].z;\n");
    // One read that cannot be resolved is enough to refuse the whole text, as the block's
    // declaration is replaced for all reads together. The array's last index is 31, so 32 would
    // land on bytes of another field, and the twenty nines do not fit in 64 bits.
    const struct {
        const char* body;
        const char* why;
    } kept[] = {
        {"float a = _md_u.q[i];\n", "an index that is not a number"},
        {"float a = _md_u.q;\n", "an array without an index"},
        {"float a = _md_u.q [5];\n", "an index apart from its name"},
        {"float a = _md_u.q[32];\n", "an index past the array"},
        {"float a = _md_u.time[0];\n", "a scalar at an index"},
        {"float a = _md_u.bass;\n", "a field the block does not hold"},
        {"float a = f(_md_u);\n", "the block passed whole"},
        {"float a = _md_u.q[99999999999999999999];\n", "an index of too many digits"},
    };
    for (const auto& k : kept) EXPECT_EQ(rewrite(k.body), "") << k.why;
    EXPECT_EQ(storageBlockAsUniformWords("float a = 1.0;\n", "MilkDropUniformsBlock", "_md_u"), "");
    EXPECT_EQ(storageBlockAsUniformWords(head + "float a = 1.0;\n", "OtherBlock", "_md_u"), "");
}

// Each stage the GLSL writer emits for the shader tests takes the uniform form, whole: the
// fragment stage and, apart from it as the renderer takes it, its part for the vertex stage.
TEST(GlRules, TheGlslWritersStagesAllTakeTheUniformForm) {
    int stages = 0;
    int vertexParts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VORLIND_SHADER_GOLDEN_DIR)) {
        const std::string name = entry.path().filename().string();
        // The suffix is nine characters long; the length test comes first because the subtraction
        // is unsigned and would wrap for a shorter name.
        if (name.size() < 9 || name.compare(name.size() - 9, 9, ".glsl.txt") != 0) continue;
        std::ifstream in(entry.path());
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // Split before rewriting, since the two parts end up in different stages and each has to
        // carry a block declaration that can be rewritten by itself.
        const visualizer::gl::PerDrawStage split = visualizer::gl::splitPerDrawStage(text);
        for (const std::string* stage : {&split.fragment, &split.vertexPart}) {
            if (stage->empty()) continue;
            const std::string out =
                storageBlockAsUniformWords(*stage, "MilkDropUniformsBlock", "_md_u");
            EXPECT_NE(out, "") << name;
            EXPECT_EQ(out.find("readonly buffer"), std::string::npos) << name;
            ++stages;
        }
        // A call left in the fragment stage would name a function that has moved to the vertex
        // part.
        EXPECT_EQ(split.fragment.find("_md_per_draw"), std::string::npos) << name;
        if (!split.vertexPart.empty()) ++vertexParts;
    }
    // Without these floors a directory with no matching files, or a split that stopped finding
    // vertex parts, would let the loop pass without checking anything.
    EXPECT_GT(stages, 10);
    EXPECT_GT(vertexParts, 3);
}

// A stage's vertex part goes before the main function of every vertex stage the renderer
// links, and its function is the first that main calls.
TEST(GlRules, AVertexPartIsDeclaredBeforeMainAndCalledFirst) {
    using visualizer::gl::VertexStage;
    const std::string part =
        "flat out vec4 _md_pd0;\nvoid _md_per_draw() { _md_pd0 = vec4(1.0); }\n";
    // The loop holds addresses, so these functions must return references to strings that outlive
    // it.
    for (const std::string* stage : {&visualizer::gl::vertexStageText(VertexStage::Plain),
                                     &visualizer::gl::vertexStageText(VertexStage::Warp),
                                     &visualizer::gl::vertexStageText(VertexStage::Composite),
                                     &visualizer::gl::fullTargetVertexText()}) {
        const std::string linked = visualizer::gl::withPerDrawStage(*stage, part);
        const std::size_t declared = linked.find(part);
        const std::size_t main = linked.find("void main()");
        // npos is the largest size_t, so a missing main would satisfy the order check below; both
        // searches are therefore settled first.
        ASSERT_NE(declared, std::string::npos) << *stage;
        ASSERT_NE(main, std::string::npos);
        EXPECT_LT(declared, main);
        const std::size_t body = linked.find('{', main);
        // The first character after main's brace that is not a space or line break must begin the
        // call. Searching from main onwards, and with the semicolon, keeps the function's own
        // definition from matching.
        EXPECT_EQ(linked.find_first_not_of(" \n", body + 1), linked.find("_md_per_draw();", main));
        EXPECT_EQ(visualizer::gl::withPerDrawStage(*stage, ""), *stage);
    }
    // A fragment text with nothing to work out per draw passes through the split unchanged.
    const std::string fragment = "void main() { }\n";
    EXPECT_EQ(visualizer::gl::splitPerDrawStage(fragment).fragment, fragment);
    EXPECT_EQ(visualizer::gl::splitPerDrawStage(fragment).vertexPart, "");
}

}  // namespace
