#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/visualizer/gl/gl_fixture.h"
#include "visualizer/gl/gl_rules.h"

namespace vtest {
namespace {

// Texels of hashed values, so that a sample from a neighbouring texel shows.
std::vector<uint8_t> scattered(uint32_t width, uint32_t height) {
    std::vector<uint8_t> texels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    return texels;
}

class GlPixels : public GlTest {};

// Destination (0.2, 0.4, 0.6, 0.4) cleared into the target, source (0.8, 0.6, 0.4, 0.6) drawn
// over it; the expected results are the blend equations worked by hand.
TEST_F(GlPixels, TheSevenBlendModesAndOneOutOfRange) {
    struct Row {
        int mode;
        std::array<float, 4> expected;
    };
    const Row rows[] = {
        {0, {0.80f, 0.60f, 0.40f, 0.60f}},  // replace
        {1, {0.56f, 0.52f, 0.48f, 0.76f}},  // S*Sa + D*(1-Sa); Sa + Da*(1-Sa)
        {2, {0.68f, 0.76f, 0.84f, 1.00f}},  // S*Sa + D; Sa + Da
        {3, {0.16f, 0.24f, 0.24f, 0.24f}},  // S*D; Sa*Da
        {4, {0.04f, 0.16f, 0.36f, 0.16f}},  // D*(1-S); Da*(1-Sa)
        {5, {0.84f, 0.76f, 0.76f, 0.76f}},  // S + D*(1-S); Sa + Da*(1-Sa)
        {6, {0.68f, 0.52f, 0.52f, 0.52f}},  // S*S + D*(1-S); Sa*Sa + Da*(1-Sa)
        {7, {0.80f, 0.60f, 0.40f, 0.60f}},  // above the range: no blending
    };
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    for (const Row& row : rows) {
        renderer->beginFrame();
        renderer->setRenderTarget(t);
        renderer->clearRenderTarget(0.2f, 0.4f, 0.6f, 0.4f);
        drawSolid(0, 0, 1, 1, {0.8f, 0.6f, 0.4f, 0.6f}, static_cast<BlendMode>(row.mode));
        renderer->endFrame();
        const Rgba got = texel(t, 3, 2, kWidth);
        Rgba want;
        for (int i = 0; i < 4; ++i) want[i] = static_cast<int>(row.expected[i] * 255.0f + 0.5f);
        EXPECT_TRUE(near(got, want, 2))
            << "mode " << row.mode << ": " << show(got) << " want " << show(want);
    }
}

TEST_F(GlPixels, LinesAreOnePixelWideAndInTargetSpace) {
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    // A horizontal strip along the second row's centre and a vertical segment in column 6.
    const float rowY = 1.5f / kHeight;
    const float colX = 6.5f / kWidth;
    const Vertex strip[] = {{0, rowY, 0, 0, 1, 0, 0, 1}, {1, rowY, 0, 0, 1, 0, 0, 1}};
    const Vertex segment[] = {{colX, 0, 0, 0, 0, 1, 0, 1}, {colX, 1, 0, 0, 0, 1, 0, 1}};
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->bindShader(renderer->getSolidColorShader());
    renderer->setBlendMode(BlendMode::None);
    renderer->drawLineStrip(strip, 2);
    renderer->drawLines(segment, 2);
    renderer->endFrame();
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(renderer->readTexture(t, pixels));
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            Rgba want{0, 0, 0, 255};
            if (y == 1) want = {255, 0, 0, 255};
            if (x == 6) want = {0, 255, 0, 255};
            EXPECT_EQ(pixelAt(pixels, kWidth, x, y), want) << x << "," << y;
        }
    }
}

TEST_F(GlPixels, FullscreenAndOverscanQuadsCoverTheTarget) {
    const uint8_t gradient[] = {0, 0, 0, 255, 255, 255, 255, 255};  // black to white
    const uint32_t source = renderer->createTextureFromData(gradient, 2, 1, PixelFormat::RGBA8);
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->clearRenderTarget(1, 0, 0, 1);
    renderer->setUniformTexture(0, "texMain", source, 0, TextureAddressMode::Clamp);
    renderer->setBlendMode(BlendMode::None);
    renderer->drawFullscreenQuad(renderer->getTexturedColorShader());
    renderer->endFrame();
    EXPECT_EQ(texel(t, 0, 0, kWidth), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(texel(t, kWidth - 1, kHeight - 1, kWidth), (Rgba{255, 255, 255, 255}));
    const int middle = texel(t, kWidth / 2, 0, kWidth)[0];
    EXPECT_GT(middle, 100);
    EXPECT_LT(middle, 200);

    // The overscan quad grows past every edge, so that no edge pixel keeps the clear colour,
    // and its coordinates run 0..1 over the grown quad: the left column reads a little more
    // of the black end than the full-target quad's left column did.
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->clearRenderTarget(1, 0, 0, 1);
    renderer->setUniformTexture(0, "texMain", source, 0, TextureAddressMode::Clamp);
    renderer->drawMilkDropOverscanQuad(renderer->getTexturedColorShader());
    renderer->endFrame();
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(renderer->readTexture(t, pixels));
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const Rgba c = pixelAt(pixels, kWidth, x, y);
            EXPECT_EQ(c[0], c[1]) << x << "," << y;  // grey: the red clear is covered
        }
    }
}

TEST_F(GlPixels, TextureFormatsSampleAsTheirChannels) {
    const uint8_t r8[] = {200};
    const uint8_t rg8[] = {50, 150};
    const uint16_t rgba16[] = {65535, 0, 32768, 65535};
    const float rgba32f[] = {0.25f, 0.5f, 0.75f, 1.0f};
    struct Case {
        PixelFormat format;
        const void* data;
        Rgba expected;
    };
    const Case cases[] = {
        {PixelFormat::R8, r8, {200, 0, 0, 255}},
        {PixelFormat::RG8, rg8, {50, 150, 0, 255}},
        {PixelFormat::RGBA16, rgba16, {255, 0, 128, 255}},
        {PixelFormat::RGBA32F, rgba32f, {64, 128, 191, 255}},
    };
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    for (const Case& c : cases) {
        const uint32_t source = renderer->createTextureFromData(c.data, 1, 1, c.format);
        ASSERT_TRUE(renderer->textureExists(source));
        renderer->beginFrame();
        renderer->setRenderTarget(t);
        drawTextured(source, TextureAddressMode::Default, 0, 0, 1, 1);
        renderer->endFrame();
        EXPECT_TRUE(near(texel(t, 2, 2, kWidth), c.expected, 1))
            << static_cast<int>(c.format) << ": " << show(texel(t, 2, 2, kWidth));
    }
}

// A checkerboard of single texels drawn four and eight times smaller, each pixel's centre on
// a black texel's centre: an image with its mip chain shows the grey of its smaller levels,
// a texture of one level its black texels.
TEST_F(GlPixels, ImagesFilterBetweenTheirMipLevelsAndOneLevelTexturesDoNot) {
    constexpr uint32_t kSide = 32;
    std::vector<uint8_t> board(std::size_t{kSide} * kSide * 4);
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            const uint8_t v = (x + y) % 2 == 0 ? 0 : 255;
            uint8_t* texel = &board[(std::size_t{y} * kSide + x) * 4];
            texel[0] = texel[1] = texel[2] = v;
            texel[3] = 255;
        }
    }
    const uint32_t image =
        renderer->createTextureFromData(board.data(), kSide, kSide, PixelFormat::RGBA8);
    const uint32_t plain = renderer->createTexture(kSide, kSide, PixelFormat::RGBA8);
    renderer->updateTexture(plain, board.data(), kSide, kSide);
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    // Pixel (i, j) samples texel (4i + 0.5, 8j + 0.5).
    const float u0 = 0.5f / kSide - 0.5f * 4 / kSide;
    const float v0 = 0.5f / kSide - 0.5f * 8 / kSide;
    for (uint32_t source : {image, plain}) {
        renderer->beginFrame();
        renderer->setRenderTarget(t);
        drawTextured(source, TextureAddressMode::Default, u0, v0, u0 + 1, v0 + 1);
        renderer->endFrame();
        const Rgba c = texel(t, 3, 2, kWidth);
        if (source == image) {
            EXPECT_TRUE(near(c, {128, 128, 128, 255}, 8)) << show(c);
        } else {
            EXPECT_TRUE(uniform(t, {0, 0, 0, 255}, 0)) << show(c);
        }
    }
}

// An uneven composite grid over a patterned source: a stage that reads only the texture
// coordinate draws the same picture from one quad, and one that reads the grid's colours
// draws the grid itself.
TEST_F(GlPixels, CompositeGridsOfStagesThatReadOnlyTheirTexCoordAreOneQuad) {
    constexpr uint32_t kW = 64;
    constexpr uint32_t kH = 48;
    const std::vector<uint8_t> pattern = scattered(kW, kH);
    const uint32_t source =
        renderer->createTextureFromData(pattern.data(), kW, kH, PixelFormat::RGBA8);
    const float edges[] = {0.0f, 0.1f, 0.45f, 0.5f, 0.55f, 0.9f, 1.0f};
    constexpr uint32_t kSide = 7;
    std::vector<visualizer::CompositeVertex> grid;
    for (float y : edges) {
        for (float x : edges) {
            grid.push_back({x, y, x, y, x, y, 0.3f + 0.7f * x, 0.5f, 1.0f - y, 1.0f});
        }
    }
    const std::vector<uint16_t> indices = gridCells(kSide, kSide);
    const std::string head =
        "#version 430 core\nlayout(binding = 0) uniform sampler2D texMain;\n"
        "in vec2 v_texCoord;\nlayout(location = 3) in vec2 v_radAng;\n"
        "layout(location = 2) in vec4 v_color;\nout vec4 fragColor;\n";
    const uint32_t texCoordOnly = renderer->compileShader(
        "", head + "void main() { fragColor = texture(texMain, v_texCoord); }\n",
        visualizer::ShaderLanguage::GLSL);
    const uint32_t tinted = renderer->compileShader(
        "", head + "void main() { fragColor = texture(texMain, v_texCoord) * v_color; }\n",
        visualizer::ShaderLanguage::GLSL);
    ASSERT_NE(texCoordOnly, 0u);
    ASSERT_NE(tinted, 0u);
    auto draw = [&](uint32_t shader, bool asGrid) {
        const uint32_t target = renderer->createTexture(kW, kH, PixelFormat::RGBA8);
        renderer->beginFrame();
        renderer->setRenderTarget(target);
        renderer->bindShader(shader);
        renderer->setUniformTexture(0, "texMain", source, 0, TextureAddressMode::Clamp);
        renderer->setBlendMode(BlendMode::None);
        const auto count = static_cast<uint32_t>(grid.size());
        const auto indexCount = static_cast<uint32_t>(indices.size());
        if (asGrid) {
            renderer->drawCompositeGrid(grid.data(), count, indices.data(), indexCount);
        } else {
            renderer->drawCompositeMesh(grid.data(), count, indices.data(), indexCount);
        }
        renderer->endFrame();
        std::vector<uint8_t> pixels;
        EXPECT_TRUE(renderer->readTexture(target, pixels));
        return pixels;
    };
    const std::vector<uint8_t> mesh = draw(texCoordOnly, false);
    const std::vector<uint8_t> quad = draw(texCoordOnly, true);
    EXPECT_EQ(renderer->compositeQuads(), 1u);
    ASSERT_EQ(quad.size(), mesh.size());
    int apart = 0;
    for (std::size_t i = 0; i < mesh.size(); ++i) {
        const int d = std::abs(int{mesh[i]} - int{quad[i]});
        EXPECT_LE(d, 1) << "value " << i;
        if (d != 0) ++apart;
    }
    EXPECT_LE(apart, static_cast<int>(mesh.size() / 200));
    EXPECT_EQ(draw(tinted, true), draw(tinted, false));
    EXPECT_EQ(renderer->compositeQuads(), 1u);
}

// A translated stage reads the engine's block as uniform words when every read names a
// field; one that indexes an array by a computed number reads it as storage. Fields at both
// ends of the block and inside its arrays come through the same in either form.
TEST_F(GlPixels, TranslatedStagesReadTheEngineBlockAlikeInEitherForm) {
    const std::string head =
        "#version 430 core\n"
        "layout(std430, binding = 1) readonly buffer MilkDropUniformsBlock {\n"
        "    layout(offset = 0) float time;\n"
        "    layout(offset = 44) float q[32];\n"
        "    layout(offset = 204) float rand_frame[4];\n"
        "    layout(offset = 412) float blur_rescale_bias_w;\n"
        "    layout(offset = 452) int wrap;\n"
        "} _md_u;\n"
        "in vec2 v_texCoord;\nout vec4 fragColor;\n";
    const std::string wordsText =
        head +
        "void main() { fragColor = vec4(_md_u.time, _md_u.q[31], _md_u.rand_frame[3] + "
        "_md_u.blur_rescale_bias_w, float(_md_u.wrap) * 0.25); }\n";
    const std::string storageText =
        head +
        "void main() { int k = 31 + int(v_texCoord.x * 0.0);\n"
        "fragColor = vec4(_md_u.time, _md_u.q[k], _md_u.rand_frame[k - 28] + "
        "_md_u.blur_rescale_bias_w, float(_md_u.wrap) * 0.25); }\n";
    using visualizer::gl::storageBlockAsUniformWords;
    ASSERT_NE(storageBlockAsUniformWords(wordsText, "MilkDropUniformsBlock", "_md_u"), "");
    ASSERT_EQ(storageBlockAsUniformWords(storageText, "MilkDropUniformsBlock", "_md_u"), "");
    const uint32_t words = renderer->compileShader("", wordsText, visualizer::ShaderLanguage::GLSL);
    const uint32_t storage =
        renderer->compileShader("", storageText, visualizer::ShaderLanguage::GLSL);
    ASSERT_NE(words, 0u);
    ASSERT_NE(storage, 0u);
    alignas(16) unsigned char block[464] = {};
    auto put = [&block](std::size_t offset, auto value) {
        std::memcpy(block + offset, &value, sizeof value);
    };
    put(0, 0.2f);
    put(44 + 31 * 4, 0.4f);
    put(204 + 3 * 4, 0.5f);
    put(412, 0.1f);
    put(452, int32_t{3});
    put(448, 9.0f);  // neighbours that a lane off by one would read
    put(456, 9.0f);
    put(164, 9.0f);
    for (uint32_t shader : {words, storage}) {
        const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
        renderer->beginFrame();
        renderer->setRenderTarget(t);
        renderer->setUniformBlock(0, "u", block, sizeof block);
        renderer->setBlendMode(BlendMode::None);
        renderer->drawFullscreenQuad(shader);
        renderer->endFrame();
        EXPECT_EQ(texel(t, 1, 1, kWidth), (Rgba{51, 102, 153, 191})) << "shader " << shader;
    }
}

TEST_F(GlPixels, VolumeTexturesFillSliceBySlice) {
    // Two slices of 1 x 1: red then green; a fragment stage samples the middle of slice 1.
    const uint8_t voxels[] = {255, 0, 0, 255, 0, 255, 0, 255};
    const uint32_t volume = renderer->createTexture3D(1, 1, 2, PixelFormat::RGBA8, voxels);
    const uint32_t shader = renderer->compileShader(
        "",
        "#version 430 core\nlayout(binding = 7) uniform sampler3D vol;\nin vec2 v_texCoord;\n"
        "out vec4 c;\nvoid main() { c = texture(vol, vec3(0.5, 0.5, 0.75)); }\n",
        visualizer::ShaderLanguage::GLSL);
    ASSERT_NE(shader, 0u);
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->setUniformTexture(0, "vol", volume, 7, TextureAddressMode::Default);
    renderer->drawFullscreenQuad(shader);
    renderer->endFrame();
    EXPECT_EQ(texel(t, 0, 0, kWidth), (Rgba{0, 255, 0, 255}));
}

// Blur level 1's first pass made at the width of the level's result (where the sizes halve
// exactly) against the pass at half the source's width that the vertical pass then samples
// between each two columns: the level comes out the same to rounding, edges included.
TEST_F(GlPixels, BlurLevelOneMadeAtItsResultsWidthIsThePictureOfTheHalfWidthPass) {
    constexpr uint32_t kW = 256;
    constexpr uint32_t kH = 64;
    const std::vector<uint8_t> pattern = scattered(kW, kH);
    // One level, as the engine's frame textures have.
    const uint32_t source = renderer->createTexture(kW, kH, PixelFormat::RGBA8);
    renderer->updateTexture(source, pattern.data(), kW, kH);
    auto level = [&](uint32_t firstWidth) {
        const uint32_t first = renderer->createTexture(firstWidth, kH / 2, PixelFormat::RGBA8);
        const uint32_t result = renderer->createTexture(kW / 4, kH / 4, PixelFormat::RGBA8);
        auto pass = [&](uint32_t shader, uint32_t target, uint32_t input, const float* params) {
            renderer->setRenderTarget(target);
            renderer->setUniformBlock(0, "blurParams", params, 4 * sizeof(float));
            renderer->setUniformTexture(0, "texSrc", input, 0, TextureAddressMode::Clamp);
            renderer->drawFullscreenQuad(shader);
        };
        const float horizontal[4] = {1.0f / kW, 1.0f / kH, 1.0f, 0.0f};
        const float vertical[4] = {1.0f / static_cast<float>(firstWidth), 2.0f / kH, 0.0f, 0.0f};
        renderer->beginFrame();
        pass(renderer->getBlur1HShader(), first, source, horizontal);
        pass(renderer->getBlur1VShader(), result, first, vertical);
        renderer->endFrame();
        std::vector<uint8_t> pixels;
        EXPECT_TRUE(renderer->readTexture(result, pixels));
        return pixels;
    };
    const std::vector<uint8_t> halfWidth = level(kW / 2);
    const std::vector<uint8_t> resultWidth = level(kW / 4);
    ASSERT_EQ(resultWidth.size(), halfWidth.size());
    int apart = 0;
    for (std::size_t i = 0; i < halfWidth.size(); ++i) {
        if (i % 4 == 3) continue;
        const int d = std::abs(int{halfWidth[i]} - int{resultWidth[i]});
        EXPECT_LE(d, 1) << "texel " << i / 4;
        if (d > 0) ++apart;
    }
    // The half-width pass rounds each of the two columns it mixes, this one their mean.
    EXPECT_LE(apart, static_cast<int>(halfWidth.size() / 4)) << apart << " values apart";
}

// A warped grid drawn per pixel, or as one triangle when its texture coordinates are affine,
// against the same grid drawn as its triangles, with the built-in warp stage (which reads only
// the alpha of its colour) over a patterned source: the two pictures agree to rounding, and a
// mesh that is not an even grid is drawn as triangles.
TEST_F(GlPixels, WarpGridsDrawThePictureOfTheirTriangles) {
    constexpr uint32_t kW = 160;
    constexpr uint32_t kH = 120;
    constexpr uint32_t kColumns = 17;
    constexpr uint32_t kRows = 13;
    const std::vector<uint8_t> pattern = scattered(kW, kH);
    const uint32_t source =
        renderer->createTextureFromData(pattern.data(), kW, kH, PixelFormat::RGBA8);
    struct Warp {
        const char* name;
        float (*u)(float x, float y);
        float (*v)(float x, float y);
        bool affine;
    };
    const Warp warps[] = {
        {"bent by the warp amount",
         [](float x, float y) { return 0.5f + (x - 0.5f) * 0.9f + 0.04f * std::sin(7.0f * y); },
         [](float x, float y) { return 0.5f + (y - 0.5f) * 1.1f + 0.03f * std::cos(5.0f * x); },
         false},
        {"zoomed, turned and shifted",
         [](float x, float y) { return 0.52f + (x - 0.5f) * 0.87f - (y - 0.5f) * 0.21f; },
         [](float x, float y) { return 0.47f + (x - 0.5f) * 0.21f + (y - 0.5f) * 0.87f; }, true},
    };
    const std::vector<uint16_t> indices = gridCells(kColumns, kRows);
    alignas(16) unsigned char block[464] = {};
    const float decay = 1.0f;
    const int32_t wrap = 1;
    std::memcpy(block + 264, &decay, sizeof decay);
    std::memcpy(block + 452, &wrap, sizeof wrap);
    auto draw = [&](const std::vector<Vertex>& mesh, bool asGrid) {
        const uint32_t target = renderer->createTexture(kW, kH, PixelFormat::RGBA8);
        renderer->beginFrame();
        renderer->setRenderTarget(target);
        renderer->bindShader(renderer->getWarpShader());
        renderer->setUniformBlock(0, "u", block, sizeof block);
        renderer->setUniformTexture(0, "texMain", source, 0, TextureAddressMode::Default);
        renderer->setBlendMode(BlendMode::None);
        if (asGrid) {
            renderer->drawGrid(mesh.data(), kColumns, kRows, indices.data(),
                               static_cast<uint32_t>(indices.size()));
        } else {
            renderer->drawMesh(mesh.data(), static_cast<uint32_t>(mesh.size()), indices.data(),
                               static_cast<uint32_t>(indices.size()));
        }
        renderer->endFrame();
        std::vector<uint8_t> pixels;
        EXPECT_TRUE(renderer->readTexture(target, pixels));
        return pixels;
    };
    auto differences = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        std::array<int, 2> counts{};  // values one apart, values further apart
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            const int d = std::abs(int{a[i]} - int{b[i]});
            if (d == 1) ++counts[0];
            if (d > 1) ++counts[1];
        }
        return counts;
    };
    for (const Warp& warp : warps) {
        // As the engine lays out its grid: rows from the bottom up, shifted by half a pixel.
        std::vector<Vertex> grid;
        for (uint32_t r = 0; r < kRows; ++r) {
            for (uint32_t c = 0; c < kColumns; ++c) {
                const float x = static_cast<float>(c) / (kColumns - 1);
                const float y = 1.0f - static_cast<float>(r) / (kRows - 1);
                const float grey = 0.4f + 0.6f * x * y;
                grid.push_back(Vertex{x + 0.5f / kW, y + 0.5f / kH, warp.u(x, y), warp.v(x, y),
                                      grey, grey, grey, 0.75f});
            }
        }
        const uint64_t perPixelBefore = renderer->gridDraws();
        const uint64_t affineBefore = renderer->affineGridDraws();
        const std::vector<uint8_t> triangles = draw(grid, false);
        const std::vector<uint8_t> perPixel = draw(grid, true);
        EXPECT_EQ(renderer->gridDraws() - perPixelBefore, warp.affine ? 0u : 1u) << warp.name;
        EXPECT_EQ(renderer->affineGridDraws() - affineBefore, warp.affine ? 1u : 0u) << warp.name;
        ASSERT_EQ(perPixel.size(), triangles.size());
        const std::array<int, 2> apart = differences(perPixel, triangles);
        EXPECT_EQ(apart[1], 0) << warp.name;
        EXPECT_LE(apart[0], static_cast<int>(triangles.size() / 200))
            << warp.name << ": " << apart[0] << " values";

        std::vector<Vertex> uneven = grid;
        uneven[kColumns + 3].x += 2.0f / kW;
        const std::vector<uint8_t> unevenTriangles = draw(uneven, false);
        EXPECT_EQ(draw(uneven, true), unevenTriangles) << warp.name;
        EXPECT_EQ(renderer->gridDraws() - perPixelBefore, warp.affine ? 0u : 1u) << warp.name;
        EXPECT_EQ(renderer->affineGridDraws() - affineBefore, warp.affine ? 1u : 0u) << warp.name;
    }
}

}  // namespace
}  // namespace vtest
