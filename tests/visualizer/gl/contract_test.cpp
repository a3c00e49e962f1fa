/*
 * Drives the renderer through its public calls and checks what they promise by reading back ids,
 * pixels, log lines and counters. The usual path is to create a texture, open a frame, choose a
 * target, draw quads with the fixture's helpers, end the frame and compare single texels or the
 * whole target. Choosing a target opens a new pass, so many expectations hinge on whether earlier
 * contents were cleared or kept. Target 0 is the frame's output, which is read with readOutput and
 * can also be upscaled or overlaid. Several tests expect exact ids and live counts, so they need a
 * renderer on which nothing else has been created.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"
#include "tests/visualizer/gl/gl_fixture.h"
#include "visualizer/presets/image_loader.h"

namespace vtest {
namespace {

constexpr std::array<float, 4> kRed{1, 0, 0, 1};
constexpr std::array<float, 4> kGreen{0, 1, 0, 1};
// What a cleared target reads back as; alpha is 255, so a cleared texel differs from a transparent
// one.
constexpr Rgba kBlack{0, 0, 0, 255};

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class GlContract : public GlTest {};

// Textures and shaders count separately: both kinds have an id 1 here. The expected numbers follow
// from the order of the calls, so adding a create or compile call in the middle shifts all the
// later ones of its kind.
TEST_F(GlContract, IdsCountPerKindFromOneAndAreNeverReused) {
    // The twelve built-in shaders are the first shader ids, in getter order.
    EXPECT_EQ(renderer->getWarpShader(), 1u);
    EXPECT_EQ(renderer->getColorGradeShader(), 12u);
    // The first texture gets 1 although shader ids 1 to 12 are already taken.
    const uint32_t first = renderer->createTexture(4, 4, PixelFormat::RGBA8);
    EXPECT_EQ(first, 1u);
    renderer->destroyTexture(first);
    EXPECT_FALSE(renderer->textureExists(first));
    // Id 1 has just been freed, yet the next texture is 2, so a stale id held by a caller can't
    // come to name a different texture.
    EXPECT_EQ(renderer->createTexture(4, 4, PixelFormat::RGBA8), 2u);
    // A refused texture still takes an id, names nothing, and does not stop the counter.
    const uint32_t refused = renderer->createTexture(0, 4, PixelFormat::RGBA8);
    EXPECT_EQ(refused, 3u);
    EXPECT_FALSE(renderer->textureExists(refused));
    // Creating from null data with no size is refused in the same way and uses up id 4.
    EXPECT_EQ(renderer->createTextureFromData(nullptr, 0, 0, PixelFormat::RGBA8), 4u);
    const uint32_t odd =
        static_cast<uint32_t>(renderer->createTexture3D(2, 2, 2, PixelFormat::R8, nullptr));
    // Volumes draw from the same counter as flat textures. Null data is no reason for refusal
    // here: the texture exists, unlike the two refused ones before it.
    EXPECT_EQ(odd, 5u);
    EXPECT_TRUE(renderer->textureExists(odd));

    const uint32_t shader = renderer->compileShader(
        "", "#version 430 core\nout vec4 c;\nvoid main() { c = vec4(1); }\n",
        visualizer::ShaderLanguage::GLSL);
    // The built-in shaders hold 1 to 12, so the first compiled one is 13.
    EXPECT_EQ(shader, 13u);
    renderer->destroyShader(shader);
    // The same source compiled again after its shader was destroyed gets 14, neither the freed 13
    // nor a remembered id.
    EXPECT_EQ(renderer->compileShader("",
                                      "#version 430 core\nout vec4 c;\nvoid main() { c = "
                                      "vec4(1); }\n",
                                      visualizer::ShaderLanguage::GLSL),
              14u);
    EXPECT_FALSE(renderer->usesGLES());
    EXPECT_FALSE(renderer->linksVaryingsByName());
    EXPECT_EQ(renderer->preferredShaderLanguage(), visualizer::ShaderLanguage::GLSL);
}

// The first frame reopens a target with its contents kept, the second reopens it with a clear. In
// both, the half that the last draw leaves uncovered shows which of the two happened.
TEST_F(GlContract, PassesClearWhenTheyOpenUnlessPreserved) {
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    drawSolid(0, 0, 1, 1, kRed);
    // The second pass draws only the left half, so the red expected at the right edge can come
    // only from the first pass. With setRenderTarget here that edge would be black.
    renderer->setRenderTargetPreserve(t);
    drawSolid(0, 0, 0.5f, 1, kGreen);
    renderer->endFrame();
    EXPECT_EQ(texel(t, 0, 0, kWidth), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(texel(t, kWidth - 1, 0, kWidth), (Rgba{255, 0, 0, 255}));

    // Without preserve the target is cleared to opaque black before the first draw, and a
    // second change to the same target clears it again.
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    drawSolid(0, 0, 0.5f, 1, kGreen);
    // This texel was red at the end of the previous frame, so black proves the clear. It is read
    // while the frame is still open, so the read has to see the draws recorded so far.
    EXPECT_EQ(texel(t, kWidth - 1, 0, kWidth), kBlack);
    renderer->setRenderTarget(t);
    // Only the right half is drawn now; the green put on the left by the pass before must be gone,
    // although the target is the same texture.
    drawSolid(0.5f, 0, 1, 1, kRed);
    renderer->endFrame();
    EXPECT_EQ(texel(t, 0, 0, kWidth), kBlack);
    EXPECT_EQ(texel(t, kWidth - 1, 0, kWidth), (Rgba{255, 0, 0, 255}));
}

// A pass whose first draw is an opaque quad over the whole target skips its clear; every
// other first draw, a blended quad over the whole target among them, sees the clear.
TEST_F(GlContract, FirstDrawsOverTheWholeTargetSeeTheClearWhenTheyBlend) {
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    drawSolid(0, 0, 1, 1, kRed);
    renderer->setRenderTarget(t);
    // Half-transparent green over cleared black gives 0.5 * 255, about 128, in green and nothing
    // in red. Were the clear skipped for this full-size quad, the red of the previous pass would
    // show through as about 128.
    drawSolid(0, 0, 1, 1, {0, 1, 0, 0.5f}, BlendMode::Alpha);
    renderer->endFrame();
    EXPECT_TRUE(uniform(t, {0, 128, 0, 255})) << show(texel(t, 0, 0, kWidth));

    renderer->beginFrame();
    renderer->setRenderTarget(t);
    drawSolid(0, 0, 1, 1, kRed);
    renderer->setRenderTarget(t);
    // Without blending the quad replaces what is there, its alpha included: blue 255 with alpha
    // 0.5 stored as 128. No red can remain, whether or not a clear ran first.
    drawSolid(0, 0, 1, 1, {0, 0, 1, 0.5f});
    renderer->endFrame();
    EXPECT_TRUE(uniform(t, {0, 0, 255, 128})) << show(texel(t, 0, 0, kWidth));
}

// A clear asked for before the first draw sets the colour the pass opens with; after a draw it is
// ignored. The second frame builds on the blue which the first one leaves.
TEST_F(GlContract, ClearRenderTargetOnlyBeforeTheFirstDraw) {
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    renderer->clearRenderTarget(0, 0, 1, 1);  // nothing drawn afterwards: still cleared
    renderer->endFrame();
    EXPECT_TRUE(uniform(t, {0, 0, 255, 255}));

    renderer->beginFrame();
    // Keeps the blue of the previous frame, so the right edge can tell three outcomes apart: blue
    // if kept, green if the later clear ran, black if the pass was cleared on opening.
    renderer->setRenderTargetPreserve(t);
    drawSolid(0, 0, 0.5f, 1, kRed);
    renderer->clearRenderTarget(0, 1, 0, 1);  // a pass is open: clears nothing
    drawSolid(0, 0, 0.25f, 1, kRed);
    renderer->endFrame();
    EXPECT_EQ(texel(t, 0, 0, kWidth), (Rgba{255, 0, 0, 255}));
    // This is the deciding check: the left texel is drawn red again after the ignored clear, but
    // nothing ever covers the right edge.
    EXPECT_EQ(texel(t, kWidth - 1, 0, kWidth), (Rgba{0, 0, 255, 255}));
}

// An upload to another texture and a PNG dump of the target itself both fall between two draws of
// one pass. The pass has to carry on afterwards without being cleared or losing what was drawn.
TEST_F(GlContract, UploadsAndDumpsInsideAPassKeepItsContents) {
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    const uint32_t other = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    TempDir dir;
    // Sixteen bytes, enough for the 2 by 2 RGBA pixels uploaded below.
    const std::vector<uint8_t> white(4 * 4, 255);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    drawSolid(0, 0, 1, 1, kRed);
    renderer->updateTexture(other, white.data(), 2, 2);
    EXPECT_TRUE(renderer->dumpTexturePNG(t, dir.file("mid.png")));
    drawSolid(0, 0, 0.5f, 1, kGreen);
    renderer->endFrame();
    // Only the draw before the interruption covered this edge; black here would mean that the pass
    // was opened afresh with a clear.
    EXPECT_EQ(texel(t, kWidth - 1, 0, kWidth), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(texel(t, 0, 0, kWidth), (Rgba{0, 255, 0, 255}));
}

// The first half sends bad draws to a target cleared to black, the second sends good draws to bad
// targets. The stray quads are red in both, so red in a result shows that one of them landed.
TEST_F(GlContract, DrawsThatDrawNothing) {
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    // The id returned is not 0, yet it names no texture. That matters below, because 0 as a target
    // means the frame's output.
    const uint32_t refused = renderer->createTexture(0, 0, PixelFormat::RGBA8);
    const uint32_t doomed = renderer->compileShader(
        "", "#version 430 core\nout vec4 c;\nvoid main() { c = vec4(1); }\n",
        visualizer::ShaderLanguage::GLSL);
    // The compile has to succeed, or the draw with this id would not be testing a destroyed
    // shader.
    ASSERT_NE(doomed, 0u);
    renderer->destroyShader(doomed);
    const auto v = quad(0, 0, 1, 1, kRed);

    // Outside a frame nothing is recorded.
    renderer->setRenderTarget(t);
    renderer->bindShader(renderer->getSolidColorShader());
    renderer->drawMesh(v.data(), 6, nullptr, 0);
    renderer->beginFrame();
    renderer->setRenderTarget(t);
    // Gives the target a known background; black at the end then means that none of the draws in
    // this frame, nor the one before it, took effect.
    renderer->clearRenderTarget(0, 0, 0, 1);
    renderer->bindShader(doomed);
    renderer->drawMesh(v.data(), 6, nullptr, 0);  // destroyed shader
    renderer->bindShader(renderer->getSolidColorShader());
    renderer->drawMesh(nullptr, 6, nullptr, 0);
    renderer->drawMesh(v.data(), 0, nullptr, 0);
    renderer->endFrame();
    EXPECT_TRUE(uniform(t, kBlack));

    // A refused texture as target: the draws go nowhere, not into the frame output.
    renderer->beginFrame();
    // Paints the output green first, so that a fallback from a bad target to the output would turn
    // it red.
    renderer->setRenderTarget(0);
    drawSolid(0, 0, 1, 1, kGreen);
    renderer->setRenderTargetPreserve(refused);
    drawSolid(0, 0, 1, 1, kRed);
    // An id that was never handed out, as opposed to the refused one above. The two ways of
    // choosing a target are each tried with a bad id.
    renderer->setRenderTarget(987);
    drawSolid(0, 0, 1, 1, kRed);
    renderer->endFrame();
    std::vector<uint8_t> out;
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_TRUE(renderer->readOutput(out, w, h));
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(pixelAt(out, w, x, y), (Rgba{0, 255, 0, 255}));
    }
}

TEST_F(GlContract, IndexedAndPlainTriangleLists) {
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    const auto v = quad(0, 0, 1, 1, kRed);
    // The quad is two triangles of three vertices, with two corners repeated; entries 0, 1, 2 and
    // 4 are its four distinct corners.
    const std::vector<Vertex> corners{v[0], v[1], v[2], v[4]};
    // The second triangle 1, 3, 2 picks v[1], v[4] and v[2], which completes the rectangle without
    // the repeated vertices.
    const uint16_t indices[] = {0, 1, 2, 1, 3, 2};
    // One drawMesh call and whether it covers the whole target. Indices count only when both the
    // pointer and the count are set; otherwise the vertices are read in threes.
    struct Case {
        const Vertex* vertices;
        uint32_t count;
        const uint16_t* indices;
        uint32_t indexCount;
        bool fills;
    };
    const Case cases[] = {
        {v.data(), 6, nullptr, 6, true},  // null indices: plain list
        {v.data(), 6, indices, 0, true},  // indices, count 0: plain list
        {corners.data(), 4, indices, 6, true},
        {corners.data(), 4, nullptr, 0, false},  // 4 plain vertices: one triangle only
    };
    for (const Case& c : cases) {
        renderer->beginFrame();
        // The clear on opening matters for the last case: the three before it fill the target with
        // red, and without it the single triangle would seem to fill it too.
        renderer->setRenderTarget(t);
        renderer->bindShader(renderer->getSolidColorShader());
        renderer->setBlendMode(BlendMode::None);
        renderer->drawMesh(c.vertices, c.count, c.indices, c.indexCount);
        renderer->endFrame();
        EXPECT_EQ(uniform(t, {255, 0, 0, 255}), c.fills) << c.count << " " << c.indexCount;
    }
}

// Five updates that must be ignored come first: too wide, too tall, null data, zero width and an
// unknown id. The source is white and the texture blue, so a partial write would show as well.
TEST_F(GlContract, UpdateTextureReplacesOnlyAFittingTopLeftRegion) {
    std::vector<uint8_t> blue(kWidth * kHeight * 4);
    // Bytes 2 and 3 of each pixel are blue and alpha, which makes the whole image opaque blue.
    for (std::size_t i = 0; i < blue.size(); i += 4) blue[i + 2] = blue[i + 3] = 255;
    const uint32_t t =
        renderer->createTextureFromData(blue.data(), kWidth, kHeight, PixelFormat::RGBA8);
    const std::vector<uint8_t> big((kWidth + 1) * kHeight * 4, 255);
    renderer->updateTexture(t, big.data(), kWidth + 1, kHeight);
    renderer->updateTexture(t, big.data(), kWidth, kHeight + 1);
    renderer->updateTexture(t, nullptr, 2, 2);
    renderer->updateTexture(t, big.data(), 0, 2);
    renderer->updateTexture(999, big.data(), 2, 2);
    EXPECT_TRUE(uniform(t, {0, 0, 255, 255}));
    const uint8_t red2x1[] = {255, 0, 0, 255, 255, 0, 0, 255};
    // Two pixels in one row: (0,0) and (1,0) turn red, while their neighbours (2,0) and (0,1) stay
    // blue. This pins both the extent of the region and its corner.
    renderer->updateTexture(t, red2x1, 2, 1);
    EXPECT_EQ(texel(t, 0, 0, kWidth), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(texel(t, 1, 0, kWidth), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(texel(t, 2, 0, kWidth), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(texel(t, 0, 1, kWidth), (Rgba{0, 0, 255, 255}));

    // A render target takes the same RGBA bytes in the same order.
    const uint32_t target = renderer->createTexture(2, 1, PixelFormat::RGBA8);
    // Eight different values, so a swapped channel or pixel can't go unnoticed.
    const uint8_t mixed[] = {10, 20, 30, 40, 50, 60, 70, 80};
    renderer->updateTexture(target, mixed, 2, 1);
    EXPECT_EQ(texel(target, 0, 0, 2), (Rgba{10, 20, 30, 40}));
    EXPECT_EQ(texel(target, 1, 0, 2), (Rgba{50, 60, 70, 80}));
}

// Copying keeps the pixel size and fills only the area of the source, whereas blitting stretches
// the source over the whole destination.
TEST_F(GlContract, CopyBlitAndClear) {
    const uint8_t quadrants[] = {255, 0, 0,   255, 0,   255, 0,   255,   // red, green
                                 0,   0, 255, 255, 255, 255, 255, 255};  // blue, white
    const uint32_t source = renderer->createTexture(2, 2, PixelFormat::RGBA8);
    renderer->updateTexture(source, quadrants, 2, 2);

    const uint32_t larger = renderer->createTexture(3, 3, PixelFormat::RGBA8);
    // Gives the 3 by 3 texture a known background, so the row and column beyond the 2 by 2 copy
    // can be recognised as untouched.
    renderer->clearTexture(larger);
    EXPECT_TRUE(uniform(larger, kBlack));
    renderer->copyTexture(source, larger);
    EXPECT_EQ(texel(larger, 1, 1, 3), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(texel(larger, 2, 2, 3), kBlack);  // outside the copied region
    renderer->copyTexture(source, 4242);        // unknown ids are ignored

    const uint32_t same = renderer->createTexture(2, 2, PixelFormat::RGBA8);
    renderer->blitTexture(source, same);
    // The lower left texel is blue in the source too, so a blit at equal size neither flips nor
    // shifts rows.
    EXPECT_EQ(texel(same, 0, 1, 2), (Rgba{0, 0, 255, 255}));

    // Enlarging keeps each quadrant's colour at its corner; shrinking to one pixel averages.
    const uint32_t big = renderer->createTexture(8, 8, PixelFormat::RGBA8);
    renderer->blitTexture(source, big);
    EXPECT_EQ(texel(big, 0, 0, 8), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(texel(big, 7, 0, 8), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(texel(big, 0, 7, 8), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(texel(big, 7, 7, 8), (Rgba{255, 255, 255, 255}));
    const uint32_t tiny = renderer->createTexture(1, 1, PixelFormat::RGBA8);
    renderer->blitTexture(big, tiny);
    // Each colour channel is 255 in two of the four quadrants, so its mean is 510 / 4 = 127.5. The
    // tolerance of 3 leaves room for filtering and rounding; picking one source pixel would give 0
    // or 255 instead.
    EXPECT_TRUE(near(texel(tiny, 0, 0, 1), {128, 128, 128, 255}, 3)) << show(texel(tiny, 0, 0, 1));

    renderer->clearTexture(big);
    EXPECT_TRUE(uniform(big, kBlack));
}

TEST_F(GlContract, ChannelOrderAndOrientationByReadback) {
    // Row 0 of the data is the top row; target space has y growing downwards.
    const uint8_t quadrants[] = {255, 0, 0,   255, 0,   255, 0,   255,   // top: red, green
                                 0,   0, 255, 255, 255, 255, 255, 255};  // bottom: blue, white
    const uint32_t data = renderer->createTextureFromData(quadrants, 2, 2, PixelFormat::RGBA8);
    renderer->beginFrame();
    renderer->setRenderTarget(0);
    // Clamp keeps a filtered sample at the edge from mixing in the opposite side, which would
    // spoil the exact corner colours.
    drawTextured(data, TextureAddressMode::Clamp, 0, 0, 1, 1);
    // Checks the direction of y for geometry alone: the texture could look upright through a flip
    // in its own coordinates, but this quad has to land at the bottom right by position.
    drawSolid(0.75f, 0.75f, 1, 1, {1, 1, 0, 1});  // bottom-right corner, yellow
    renderer->endFrame();
    std::vector<uint8_t> out;
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_TRUE(renderer->readOutput(out, w, h));
    EXPECT_EQ(pixelAt(out, w, 0, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixelAt(out, w, w - 1, 0), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(pixelAt(out, w, 0, h - 1), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(pixelAt(out, w, w - 1, h - 1), (Rgba{255, 255, 0, 255}));

    // The same picture through a PNG file and back.
    TempDir dir;
    ASSERT_TRUE(renderer->dumpOutputPNG(dir.file("out.png")));
    visualizer::ImageData image;
    ASSERT_TRUE(visualizer::loadImage(dir.file("out.png"), image));
    ASSERT_EQ(image.width, static_cast<int32_t>(w));
    ASSERT_EQ(image.height, static_cast<int32_t>(h));
    // Compares every byte, alpha included. That works because the output is opaque and dumps are
    // written opaque.
    EXPECT_EQ(image.pixels, out);
}

TEST_F(GlContract, PngDumpsAreOpaqueAndOnlyOf8BitTextures) {
    TempDir dir;
    std::vector<uint8_t> pixels(3 * 2 * 4);
    // Twenty-four bytes with the values 0 to 230: all different and without wrapping round in a
    // byte.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 10);
    const uint32_t t = renderer->createTextureFromData(pixels.data(), 3, 2, PixelFormat::RGBA8);
    ASSERT_TRUE(renderer->dumpTexturePNG(t, dir.file("t.png")));
    visualizer::ImageData image;
    ASSERT_TRUE(visualizer::loadImage(dir.file("t.png"), image));
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 2);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Every fourth byte is alpha, such as 30 in the first pixel, and has to come back as 255;
        // the colours return unchanged and are not multiplied by the alpha.
        EXPECT_EQ(image.pixels[i], i % 4 == 3 ? 255 : pixels[i]) << i;
    }
    const uint32_t half = renderer->createTexture(2, 2, PixelFormat::RGBA16F);
    const uint32_t volume = renderer->createTexture3D(2, 2, 2, PixelFormat::RGBA8, nullptr);
    // Each refusal has its own cause: a half-float format, a volume, an unknown id and, for a
    // texture that dumped well before, a folder that isn't there and is not created.
    EXPECT_FALSE(renderer->dumpTexturePNG(half, dir.file("h.png")));
    EXPECT_FALSE(renderer->dumpTexturePNG(volume, dir.file("v.png")));
    EXPECT_FALSE(renderer->dumpTexturePNG(777, dir.file("u.png")));
    EXPECT_FALSE(renderer->dumpTexturePNG(t, dir.file("missing/folder/t.png")));
}

TEST_F(GlContract, WrapRepeatsAndClampHoldsTheEdge) {
    // Four texels: two red, two blue; drawn with u from 1 to 2 over the target.
    const uint8_t texels[] = {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255};
    const uint32_t t = renderer->createTextureFromData(texels, 4, 1, PixelFormat::RGBA8);
    const uint32_t target = renderer->createTexture(kWidth, 1, PixelFormat::RGBA8);
    // The colours expected near the left and right ends. With u from 1 to 2, repeating starts
    // again at the red texels and ends at the blue ones, while clamping holds the last blue texel
    // throughout. Default has to behave as Wrap does.
    struct Case {
        TextureAddressMode mode;
        Rgba left, right;
    };
    const Case cases[] = {
        {TextureAddressMode::Wrap, {255, 0, 0, 255}, {0, 0, 255, 255}},
        {TextureAddressMode::Default, {255, 0, 0, 255}, {0, 0, 255, 255}},
        {TextureAddressMode::Clamp, {0, 0, 255, 255}, {0, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        renderer->beginFrame();
        renderer->setRenderTarget(target);
        drawTextured(t, c.mode, 1, 0, 2, 1);
        renderer->endFrame();
        // Sampled one pixel in from each end, because filtering right at the seam may blend red
        // with blue when the texture repeats.
        EXPECT_EQ(texel(target, 1, 0, kWidth), c.left) << static_cast<int>(c.mode);
        EXPECT_EQ(texel(target, kWidth - 2, 0, kWidth), c.right) << static_cast<int>(c.mode);
    }
}

TEST_F(GlContract, OverlayDrawsOverTheFinishedOutputAndUpscaleSharpensIntoIt) {
    int calls = 0;
    uint32_t seenW = 0;
    uint32_t seenH = 0;
    // The callback runs from endFrame and captures locals by reference, so it must be removed
    // before they go out of scope. It sets neither a target nor a blend mode: the renderer has
    // both ready when it calls.
    renderer->setOverlayPass([&](visualizer::Renderer& r, uint32_t w, uint32_t h) {
        ++calls;
        seenW = w;
        seenH = h;
        // The overlay draws with alpha blending over what the frame left.
        const auto v = quad(0, 0, 0.5f, 1, {0, 0, 1, 0.5f});
        r.bindShader(r.getSolidColorShader());
        r.drawMesh(v.data(), 6, nullptr, 0);
    });
    renderer->beginFrame();
    renderer->setRenderTarget(0);
    drawSolid(0, 0, 1, 1, kRed);
    renderer->endFrame();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenW, kWidth);
    EXPECT_EQ(seenH, kHeight);
    std::vector<uint8_t> out;
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_TRUE(renderer->readOutput(out, w, h));
    // Half blue over red: 255 * 0.5 = 127.5 in each of the two channels, which may round either
    // way, hence the tolerance of 1.
    EXPECT_TRUE(near(pixelAt(out, w, 0, 0), {128, 0, 128, 255}, 1)) << show(pixelAt(out, w, 0, 0));
    EXPECT_EQ(pixelAt(out, w, w - 1, 0), (Rgba{255, 0, 0, 255}));

    renderer->enableUpscale(2 * kWidth, 2 * kHeight, 0.5f);
    // Removes the callback; the count staying at 1 after the next frame shows that it is no longer
    // called.
    renderer->setOverlayPass(nullptr);
    renderer->beginFrame();
    renderer->setRenderTarget(0);
    drawSolid(0, 0, 1, 1, kGreen);
    renderer->endFrame();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(renderer->readOutput(out, w, h));
    ASSERT_EQ(w, 2 * kWidth);
    ASSERT_EQ(h, 2 * kHeight);
    for (uint32_t y = 0; y < h; ++y) {
        // A flat colour has no edges, so scaling and sharpening must leave it exactly as it was,
        // at the borders too.
        for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(pixelAt(out, w, x, y), (Rgba{0, 255, 0, 255}));
    }
    // Upscaling changes the size of the output alone; the size at which frames are drawn stays the
    // same.
    EXPECT_EQ(renderer->getWidth(), kWidth);
}

// With a layer of its own the overlay is laid out for the layer's size and drawn into it alone,
// over transparent and premultiplied (for the host to lay over the picture it scales itself),
// every frame afresh; the picture is left as the frame drew it.
TEST_F(GlContract, AnOverlayLayerHoldsTheOverlayAloneOverTransparentPremultiplied) {
    // Twice the picture's size, so the width passed to the callback tells which of the two the
    // overlay was laid out for.
    const uint32_t lw = 2 * kWidth;
    const uint32_t lh = 2 * kHeight;
    GLuint layer = 0;
    GLuint framebuffer = 0;
    // The layer belongs to the caller, here the test, which creates and deletes it. These calls
    // name their objects directly and bind nothing, so they leave the renderer's bindings alone.
    glCreateTextures(GL_TEXTURE_2D, 1, &layer);
    glTextureStorage2D(layer, 1, GL_RGBA8, static_cast<GLsizei>(lw), static_cast<GLsizei>(lh));
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, layer, 0);
    ASSERT_EQ(glCheckNamedFramebufferStatus(framebuffer, GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    uint32_t seenW = 0;
    bool draw = true;
    renderer->setOverlayPass([&](visualizer::Renderer& r, uint32_t w, uint32_t) {
        seenW = w;
        // The callback still runs but draws nothing, which is how the second round tests that the
        // layer is cleared anyway.
        if (!draw) return;
        const auto v = quad(0, 0, 0.5f, 1, {1, 1, 1, 0.5f});
        r.bindShader(r.getSolidColorShader());
        r.drawMesh(v.data(), 6, nullptr, 0);
    });
    renderer->setOverlayTarget(framebuffer, lw, lh);
    // Reads the whole layer as GL stores it. The quad spans the full height, so the checks on the
    // left and right edges don't depend on which row comes first.
    const auto layerPixels = [&] {
        std::vector<uint8_t> pixels(std::size_t{lw} * lh * 4);
        glGetTextureImage(layer, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(pixels.size()),
                          pixels.data());
        return pixels;
    };
    // The order matters: the second round is meaningful only because the first left white in the
    // layer.
    for (const bool drawn : {true, false}) {
        draw = drawn;
        renderer->beginFrame();
        renderer->setRenderTarget(0);
        drawSolid(0, 0, 1, 1, kRed);
        renderer->endFrame();
        EXPECT_EQ(seenW, lw);
        std::vector<uint8_t> out;
        uint32_t w = 0;
        uint32_t h = 0;
        ASSERT_TRUE(renderer->readOutput(out, w, h));
        EXPECT_EQ(pixelAt(out, w, 0, 0), (Rgba{255, 0, 0, 255})) << "the picture is the frame's";
        const std::vector<uint8_t> pixels = layerPixels();
        const Rgba left = pixelAt(pixels, lw, 0, 0);
        const Rgba right = pixelAt(pixels, lw, lw - 1, lh - 1);
        if (drawn) {
            // White at alpha 0.5, premultiplied, is 128 in all four channels; without
            // premultiplying the colours would be 255 with alpha 128.
            EXPECT_TRUE(near(left, {128, 128, 128, 128}, 1)) << show(left);
        } else {
            EXPECT_EQ(left, (Rgba{0, 0, 0, 0})) << "cleared again when nothing is drawn";
        }
        EXPECT_EQ(right, (Rgba{0, 0, 0, 0}));
    }
    // Without the layer the overlay is drawn over the picture again.
    draw = true;
    // Detaches the layer, which must happen before its framebuffer is deleted at the end of the
    // test.
    renderer->setOverlayTarget(0, 0, 0);
    renderer->beginFrame();
    renderer->setRenderTarget(0);
    drawSolid(0, 0, 1, 1, kRed);
    renderer->endFrame();
    EXPECT_EQ(seenW, kWidth);
    std::vector<uint8_t> out;
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_TRUE(renderer->readOutput(out, w, h));
    // Half white over red keeps red at 255 and lifts green and blue to 127.5, so the picture
    // itself now carries the overlay.
    EXPECT_TRUE(near(pixelAt(out, w, 0, 0), {255, 128, 128, 255}, 1))
        << show(pixelAt(out, w, 0, 0));
    renderer->setOverlayPass(nullptr);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &layer);
}

// Where frames are drawn on the processor the picture is scaled up linearly (sharpening at the
// output's size costs more than the picture itself): a step between two greys comes out as a
// ramp within them, never with the halo a sharpened edge has beyond either side.
TEST_F(GlContract, ASoftwareRasteriserScalesUpLinearly) {
    if (!renderer->drawsInSoftware()) GTEST_SKIP() << "a GPU sharpens";
    // Four times the size puts several output pixels between two neighbouring source centres,
    // enough for a ramp to be seen.
    renderer->enableUpscale(4 * kWidth, 4 * kHeight, 0.5f);
    renderer->beginFrame();
    renderer->setRenderTarget(0);
    drawSolid(0, 0, 0.5f, 1, {0.25f, 0.25f, 0.25f, 1});
    drawSolid(0.5f, 0, 1, 1, {0.75f, 0.75f, 0.75f, 1});
    renderer->endFrame();
    std::vector<uint8_t> out;
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_TRUE(renderer->readOutput(out, w, h));
    ASSERT_EQ(w, 4 * kWidth);
    const uint8_t dark = pixelAt(out, w, 0, 0)[0];
    const uint8_t light = pixelAt(out, w, w - 1, 0)[0];
    // 0.25 * 255 = 63.75 and 0.75 * 255 = 191.25, so the far ends must still be about 64 and 191.
    // They then serve as the limits for all pixels between.
    EXPECT_TRUE(near({dark, dark, dark, 255}, {64, 64, 64, 255}, 1)) << int{dark};
    EXPECT_TRUE(near({light, light, light, 255}, {191, 191, 191, 255}, 1)) << int{light};
    int between = 0;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t previous = 0;
        for (uint32_t x = 0; x < w; ++x) {
            // One channel is enough, as the picture is grey.
            const uint8_t v = pixelAt(out, w, x, y)[0];
            ASSERT_GE(v, dark) << x << "," << y;
            ASSERT_LE(v, light) << x << "," << y;
            ASSERT_GE(v, previous) << x << "," << y;
            previous = v;
            // Counts pixels more than 2 levels away from both greys. A linear step of 127 at four
            // times the size passes through about 80, 112, 143 and 175 in each row, so one per row
            // on average is a low bar; repeated source pixels would give none.
            if (v > dark + 2 && v + 2 < light) ++between;
        }
    }
    // Interpolated, not the nearest source pixel repeated.
    EXPECT_GE(between, static_cast<int>(h));
}

// A frame with more vertex data than its streaming slot holds must still be drawn in full, and the
// frames after it must return to normal. The warning is expected once although two frames
// overflow.
TEST_F(GlContract, StreamedDataBeyondASlotStillDrawsAndWarnsOnce) {
    GlLogCapture log;
    const uint32_t t = renderer->createTexture(kWidth, kHeight, PixelFormat::RGBA8);
    // 129 vertices, then a frame needing more than one 4 MiB slot in total.
    std::vector<Vertex> many;
    // The loop adds six vertices at a time, so it stops at 390, the first multiple of 6 that
    // reaches 387.
    while (many.size() < 129 * 3) {
        const auto v = quad(0, 0, 1, 1, kRed);
        many.insert(many.end(), v.begin(), v.end());
    }
    // With eight 4-byte floats a vertex takes 32 bytes, so one such draw is 150,000 * 32 =
    // 4,800,000 bytes, already more than 4 MiB (4,194,304).
    std::vector<Vertex> huge(3 * 50'000);
    for (std::size_t i = 0; i < huge.size(); i += 3) {
        // Every triangle is the same green one with its right angle at the top left corner, so
        // texel (0,0) shows whether the oversized draws appeared over the red.
        huge[i] = {0, 0, 0, 0, 0, 1, 0, 1};
        huge[i + 1] = {1, 0, 0, 0, 0, 1, 0, 1};
        huge[i + 2] = {0, 1, 0, 0, 0, 1, 0, 1};
    }
    for (int frame = 0; frame < 10; ++frame) {
        renderer->beginFrame();
        renderer->setRenderTarget(t);
        renderer->bindShader(renderer->getSolidColorShader());
        renderer->drawMesh(many.data(), static_cast<uint32_t>(many.size()), nullptr, 0);
        if (frame == 2 || frame == 5) {
            renderer->drawMesh(huge.data(), static_cast<uint32_t>(huge.size()), nullptr, 0);
            renderer->drawMesh(huge.data(), static_cast<uint32_t>(huge.size()), nullptr, 0);
        }
        renderer->endFrame();
        const Rgba topLeft = texel(t, 0, 0, kWidth);
        // Green in frames 2 and 5 proves that the large draws weren't dropped; red in the others
        // proves that nothing of them lingers.
        const Rgba want = (frame == 2 || frame == 5) ? Rgba{0, 255, 0, 255} : Rgba{255, 0, 0, 255};
        EXPECT_EQ(topLeft, want) << frame;
    }
    EXPECT_GE(renderer->fallbackDraws(), 2u);
    EXPECT_EQ(log.count("Streaming slot exhausted"), 1);
}

TEST_F(GlContract, GpuTimeArrivesAFrameLate) {
    const uint32_t t = renderer->createTexture(64, 64, PixelFormat::RGBA8);
    EXPECT_EQ(renderer->getLastGpuFrameMs(), 0.0f);
    for (int frame = 0; frame < 6; ++frame) {
        renderer->beginFrame();
        renderer->setRenderTarget(t);
        drawSolid(0, 0, 1, 1, kRed);
        renderer->endFrame();
        // Waiting lets the timing of this frame be finished by the time a later frame collects it.
        // Only a value above zero is expected in the end, as the actual time depends on the
        // machine.
        renderer->waitForGPU();
    }
    EXPECT_GT(renderer->getLastGpuFrameMs(), 0.0f);
}

// Each frame's timed spans are summed under the tag of its first span and handed back once,
// oldest frame first, when the GPU has finished the frame, also when its slot came round
// again before it was asked for; a frame without spans hands back nothing.
TEST_F(GlContract, TimedDrawsArriveOncePerFrameInFrameOrder) {
    const uint32_t t = renderer->createTexture(64, 64, PixelFormat::RGBA8);
    uint32_t tag = 0;
    float ms = -1.0f;
    EXPECT_FALSE(renderer->takeTimedDraws(tag, ms));
    for (uint32_t frame = 1; frame <= 6; ++frame) {
        renderer->beginFrame();
        renderer->setRenderTarget(t);
        drawSolid(0, 0, 1, 1, kRed);
        // Odd frames carry two spans and even ones none, so six frames must give exactly three
        // results.
        if (frame % 2 == 1) {
            renderer->beginTimedDraws(frame);
            drawSolid(0, 0, 1, 1, kGreen);
            renderer->endTimedDraws();
            drawSolid(0, 0, 1, 1, kRed);
            // A second span in the same frame under another tag: its time joins the first span's,
            // and 101, 103 and 105 must not turn up among the tags.
            renderer->beginTimedDraws(frame + 100);
            drawSolid(0, 0, 1, 1, kGreen);
            // Left open: the frame's end closes it.
        }
        renderer->endFrame();
    }
    // Nothing was taken or waited for during the loop, so results from all six frames have had to
    // be kept until now.
    renderer->waitForGPU();
    std::vector<uint32_t> tags;
    while (renderer->takeTimedDraws(tag, ms)) {
        tags.push_back(tag);
        // Zero is allowed, since a short span may be below the timer's resolution.
        EXPECT_GE(ms, 0.0f) << tag;
    }
    EXPECT_EQ(tags, (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(renderer->glErrorCount(), 0);
}

// Live counts must follow creation and destruction exactly. The twelve built-in shaders are
// included in the shader count and remain, while the texture count falls to zero.
TEST_F(GlContract, DestroyingEverythingEmptiesTheTables) {
    std::vector<uint32_t> textures;
    for (int i = 0; i < 5; ++i)
        textures.push_back(renderer->createTexture(4, 4, PixelFormat::RGBA8));
    // Volumes are destroyed through the same call as flat textures, so they share one list here.
    textures.push_back(renderer->createTexture3D(2, 2, 2, PixelFormat::RGBA8, nullptr));
    const uint32_t shader = renderer->compileShader(
        "", "#version 430 core\nout vec4 c;\nvoid main() { c = vec4(0.5); }\n",
        visualizer::ShaderLanguage::GLSL);
    ASSERT_NE(shader, 0u);
    EXPECT_EQ(renderer->liveShaderCount(), 13u);
    for (uint32_t id : textures) renderer->destroyTexture(id);
    renderer->destroyShader(shader);
    renderer->destroyShader(shader);  // twice: the second is unknown
    EXPECT_EQ(renderer->liveTextureCount(), 0u);
    // Had the repeated destroy been counted, this would be 11.
    EXPECT_EQ(renderer->liveShaderCount(), 12u);
}

}  // namespace
}  // namespace vtest
