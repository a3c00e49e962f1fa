#include <gtest/gtest.h>

#include <cstdlib>

#include "visualizer/gl/gl_rules.h"

namespace {

using namespace visualizer;
using namespace visualizer::gl;

TEST(GlRules, BlendModesMapOntoFactorPairs) {
    struct Row {
        int mode;
        bool enabled;
        GLenum sc, dc, sa, da;
    };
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
        if (!row.enabled) continue;
        EXPECT_EQ(f.sourceColor, row.sc) << row.mode;
        EXPECT_EQ(f.destinationColor, row.dc) << row.mode;
        EXPECT_EQ(f.sourceAlpha, row.sa) << row.mode;
        EXPECT_EQ(f.destinationAlpha, row.da) << row.mode;
    }
}

TEST(GlRules, FormatsAndTheirUploadLayouts) {
    struct Row {
        int format;
        GLenum internal, layout, type;
    };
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
    EXPECT_EQ(bytesPerPixel(static_cast<PixelFormat>(9)), 4);
}

TEST(GlRules, MipChainsReachOnePixel) {
    EXPECT_EQ(fullMipLevels(1, 1), 1);
    EXPECT_EQ(fullMipLevels(2, 1), 2);
    EXPECT_EQ(fullMipLevels(256, 256), 9);
    EXPECT_EQ(fullMipLevels(320, 240), 9);
    EXPECT_EQ(fullMipLevels(1, 1000), 10);
}

TEST(GlRules, OverscanQuadGrowsByPixelFractions) {
    QuadEdges e = overscanEdges(0.5f, 0.5f, 1.5f, 1.5f, 1000, 500);
    EXPECT_FLOAT_EQ(e.x0, -0.0005f);
    EXPECT_FLOAT_EQ(e.x1, 1.0015f);
    EXPECT_FLOAT_EQ(e.y0, -0.001f);
    EXPECT_FLOAT_EQ(e.y1, 1.003f);
    e = overscanEdges(0.5f, 0.5f, 0.5f, 0.5f, 0, 0);
    EXPECT_FLOAT_EQ(e.x0, 0.0f);
    EXPECT_FLOAT_EQ(e.y1, 1.0f);

    unsetenv("MILKDROP_D3D_FINAL_RIGHT_PX");
    e = overscanEdgesFromEnvironment(1000, 500);
    EXPECT_FLOAT_EQ(e.x0, -0.0005f);
    EXPECT_FLOAT_EQ(e.x1, 1.0005f);
    setenv("MILKDROP_D3D_FINAL_RIGHT_PX", "1.5", 1);
    EXPECT_FLOAT_EQ(overscanEdgesFromEnvironment(1000, 500).x1, 1.0015f);
    setenv("MILKDROP_D3D_FINAL_RIGHT_PX", "", 1);
    EXPECT_FLOAT_EQ(overscanEdgesFromEnvironment(1000, 500).x1, 1.0005f);
    unsetenv("MILKDROP_D3D_FINAL_RIGHT_PX");
}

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
        if (!row.combined) continue;
        std::string fragment = row.vertex;
        fragment.replace(fragment.find("#define VERTEX_STAGE"), 20, "#define FRAGMENT_STAGE");
        EXPECT_EQ(stages.fragment, fragment) << row.text;
    }
}

TEST(GlRules, AlignmentRoundsUp) {
    EXPECT_EQ(alignUp(0, 256), 0u);
    EXPECT_EQ(alignUp(1, 256), 256u);
    EXPECT_EQ(alignUp(256, 256), 256u);
    EXPECT_EQ(alignUp(100, 0), 100u);
    EXPECT_EQ(alignUp(4097, 256), 4352u);
}

}  // namespace
