/*
 * Turns the items of a draw list into pixel-space triangles, each mesh drawn with its own uniform
 * block and one of three programs. paint sets the frame's time, makes sure the programs exist and
 * then walks the list from back to front; the draw methods fill the shared vertex buffer and hand
 * it to submit, which sets the state and draws. Because that buffer is reused, each shape must be
 * submitted before the next one is built. The mesh only has to cover the shape: rounded corners,
 * soft edges and bar edges are worked out per pixel in the shaders.
 */
#include "visualizer/osd/osd_painter.h"

#include <algorithm>

#include "visualizer/osd/osd_shaders.h"

namespace visualizer::osd {
namespace {

// Margin in pixels around a shape's mesh. The shader fades an edge over at least 0.75 pixel on its
// outer side, and without the margin the mesh would cut that fade off.
constexpr float kPad = 2.0f;

// Appends to the buffer without clearing it, so many quads can share one draw. The s and t values
// are simply passed on: text uses them as texture coordinates, the seek bars as the pixel
// positions of their edges.
void quad(std::vector<Vertex>& out, float x0, float y0, float x1, float y1, float s0, float t0,
          float s1, float t1, const OsdColor& c) {
    // Two triangles that share the diagonal from top right to bottom left; six plain corners,
    // since submit draws without an index list.
    const float corners[6][4] = {{x0, y0, s0, t0}, {x1, y0, s1, t0}, {x0, y1, s0, t1},
                                 {x1, y0, s1, t0}, {x1, y1, s1, t1}, {x0, y1, s0, t1}};
    for (const auto& p : corners) {
        out.push_back(Vertex{p[0], p[1], p[2], p[3], c.r, c.g, c.b, c.a});
    }
}

void setViewport(OsdUniforms& block, int width, int height) {
    block.viewport[0] = static_cast<float>(width);
    block.viewport[1] = static_cast<float>(height);
}

void setColor(OsdUniforms& block, const OsdColor& c) {
    block.color[0] = c.r;
    block.color[1] = c.g;
    block.color[2] = c.b;
    block.color[3] = c.a;
}

}  // namespace

bool OsdPainter::ready() const {
    std::lock_guard<std::mutex> lock(resourceMutex_);
    return ready_;
}

bool OsdPainter::failed() const {
    std::lock_guard<std::mutex> lock(resourceMutex_);
    return failed_;
}

bool OsdPainter::ensureResources(Renderer& renderer) {
    // The lock is held through the compilation, so a second caller waits here and then finds
    // ready_ or failed_ set instead of compiling the same programs again.
    std::lock_guard<std::mutex> lock(resourceMutex_);
    if (ready_) {
        return true;
    }
    if (failed_) {
        return false;
    }
    const ShaderLanguage language = renderer.preferredShaderLanguage();
    const OsdShaderSet* set = shaderSetFor(language);
    if (set == nullptr) {
        failed_ = true;
        return false;
    }
    // Each program is tried only if the one before it succeeded. A skipped one keeps its initial
    // 0, so the test of all three below also catches an early failure.
    roundShader_ = renderer.compileShader(set->roundVertex, set->roundFragment, language);
    if (roundShader_ != 0) {
        textShader_ = renderer.compileShader(set->textVertex, set->textFragment, language);
    }
    if (textShader_ != 0) {
        barsShader_ = renderer.compileShader(set->barsVertex, set->barsFragment, language);
    }
    if (roundShader_ != 0 && textShader_ != 0 && barsShader_ != 0) {
        ready_ = true;
    } else {
        failed_ = true;
    }
    return ready_;
}

// Draws whatever vertices_ holds at this moment, so the caller fills it first. The block is passed
// by address and size and must keep the layout that the shaders declare.
void OsdPainter::submit(Renderer& renderer, uint32_t program, const OsdUniforms& block,
                        uint32_t texture, bool textured) {
    renderer.bindShader(program);
    renderer.setBlendMode(BlendMode::Alpha);
    renderer.setUniformBlock(program, "u", &block, sizeof block);
    if (textured) {
        renderer.setUniformTexture(program, "tex", texture, 0, TextureAddressMode::Default);
    }
    renderer.drawMesh(vertices_.data(), static_cast<uint32_t>(vertices_.size()), nullptr, 0);
}

bool OsdPainter::paint(Renderer& renderer, const OsdDrawList& list, uint64_t nowMs) {
    nowMs_ = nowMs;
    const bool empty = list.backdrops.empty() && list.rects.empty() && list.images.empty() &&
                       list.seekprints.empty() && list.texts.empty();
    // At an opacity of 0.001 even white adds less than one step of an 8-bit channel (1/255, about
    // 0.004), so the whole pass can be skipped.
    if (empty || list.alpha <= 0.001f) {
        return false;
    }
    if (!ensureResources(renderer)) {
        return false;
    }
    // Bound for shapes that have no picture, so that the round program's sampler has a texture
    // even when flags[0] is 0 and it is not read. If creation gives 0, the next paint tries again.
    if (whiteTexture_ == 0) {
        const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        whiteTexture_ = renderer.createTextureFromData(white, 1, 1, PixelFormat::RGBA8);
    }
    const int width = list.viewportWidth;
    const int height = list.viewportHeight;
    // The order of these loops is the stacking order: shapes are blended over what is already
    // there, so backdrops lie lowest and texts on top.
    for (const OsdBackdrop& backdrop : list.backdrops) {
        drawBackdrop(renderer, backdrop, list.alpha, width, height);
    }
    for (const OsdRect& rect : list.rects) {
        drawRoundedRect(renderer, rect, list.alpha, width, height);
    }
    for (const OsdImage& image : list.images) {
        drawImage(renderer, image, list.alpha, width, height);
    }
    for (const OsdSeekprint& seek : list.seekprints) {
        drawSeekprint(renderer, seek, list.alpha, width, height);
    }
    // The background texts appear together once all are rasterised, never one by one.
    bool allReady = true;
    if (textProvider_ != nullptr) {
        // The loop goes on after the first text that is not ready, so every missing text is
        // requested in this same frame rather than one per frame. A substitute of another size has
        // a texture and therefore counts as ready.
        for (const OsdText& text : list.texts) {
            if (text.text.empty() || text.synchronous) {
                continue;
            }
            if (textProvider_->acquireRun(renderer, text.text, text.size, text.bold, text.color)
                    .texture == 0) {
                allReady = false;
            }
        }
    }
    for (const OsdText& text : list.texts) {
        if (!text.text.empty() && (text.synchronous || allReady)) {
            drawText(renderer, text, list.alpha, width, height);
        }
    }
    return true;
}

void OsdPainter::drawRoundedRect(Renderer& renderer, const OsdRect& rect, float alpha, int width,
                                 int height) {
    drawRoundedQuad(renderer, rect.x, rect.y, rect.w, rect.h, rect.radius, rect.color, alpha, 0.0f,
                    kPad, width, height, 0);
}

void OsdPainter::drawBackdrop(Renderer& renderer, const OsdBackdrop& backdrop, float alpha,
                              int width, int height) {
    // The shape's edge is where it is half covered and it fades over `soft` either side, so
    // the shape is the box grown by half the softness.
    const float soft = 0.5f * backdrop.softness;
    // With softness 20 and a box from x 50 to 150, soft is 10 and the shape runs from 40 to 160.
    // Its left edge is clear at 30, half covered at 40 and full at 50. The padding of 12 starts
    // the mesh at 28, outside the fade.
    drawRoundedQuad(renderer, backdrop.x - soft, backdrop.y - soft, backdrop.w + 2.0f * soft,
                    backdrop.h + 2.0f * soft, soft, OsdColor{0.0f, 0.0f, 0.0f, backdrop.opacity},
                    alpha, soft, kPad + soft, width, height, 0);
}

void OsdPainter::drawRoundedQuad(Renderer& renderer, float x, float y, float w, float h,
                                 float radius, const OsdColor& color, float alpha, float softness,
                                 float pad, int width, int height, uint32_t texture) {
    vertices_.clear();
    quad(vertices_, x - pad, y - pad, x + w + pad, y + h + pad, 0.0f, 0.0f, 1.0f, 1.0f, OsdColor{});
    OsdUniforms block;
    setViewport(block, width, height);
    // The rectangle is given without the padding: the shader measures its distance to this shape,
    // while the mesh around it is larger. The vertex colour is left at its default because the
    // round program takes its colour from the block.
    block.rect[0] = x;
    block.rect[1] = y;
    block.rect[2] = x + w;
    block.rect[3] = y + h;
    block.params[0] = radius;
    block.params[1] = alpha;
    block.params[2] = softness;
    setColor(block, color);
    block.flags[0] = texture != 0 ? 1.0f : 0.0f;
    submit(renderer, roundShader_, block, texture != 0 ? texture : whiteTexture_, true);
}

void OsdPainter::drawImage(Renderer& renderer, const OsdImage& image, float alpha, int width,
                           int height) {
    // The fade restarts when a different non-zero texture appears. Going to 0 is remembered too,
    // so the same picture fades in again after the art was cleared.
    if (artTexture != lastArtTexture_) {
        lastArtTexture_ = artTexture;
        if (artTexture != 0) {
            artChangedAtMs_ = nowMs_;
        }
    }
    float fade = 0.0f;
    if (artTexture != 0) {
        // The times are unsigned, so a clock that has not passed the start would wrap to a huge
        // value without this test. After 140 of the 280 ms, fade is 0.5 and the placeholder below
        // has opacity 0.07.
        const uint64_t elapsed = nowMs_ > artChangedAtMs_ ? nowMs_ - artChangedAtMs_ : 0;
        fade = std::clamp(static_cast<float>(elapsed) / static_cast<float>(kArtFadeMs), 0.0f, 1.0f);
    }
    const float placeholder = (1.0f - fade) * 0.14f;
    if (placeholder > 0.003f) {
        drawRoundedQuad(renderer, image.x, image.y, image.w, image.h, image.radius,
                        white(placeholder), alpha, 0.0f, kPad, width, height, 0);
    }
    if (artTexture == 0 || fade <= 0.003f) {
        return;
    }
    // The shadow sits 2% of the height lower, 4 pixels for a picture of 200, and comes in with the
    // picture. Its mesh is padded by shadowSize as well because the blur reaches that far beyond
    // the edge.
    if (image.shadowSize > 0.0f && image.shadowOpacity > 0.0f) {
        drawRoundedQuad(renderer, image.x, image.y + 0.02f * image.h, image.w, image.h,
                        image.radius, OsdColor{0.0f, 0.0f, 0.0f, image.shadowOpacity * fade}, alpha,
                        image.shadowSize, kPad + image.shadowSize, width, height, 0);
    }
    drawRoundedQuad(renderer, image.x, image.y, image.w, image.h, image.radius, white(fade), alpha,
                    0.0f, kPad, width, height, artTexture);
}

void OsdPainter::drawSeekprint(Renderer& renderer, const OsdSeekprint& seek, float alpha, int width,
                               int height) {
    const float p = std::clamp(seek.progress, 0.0f, 1.0f);
    // An empty bar list takes the plain track too, which also keeps the division by the bar count
    // below from dividing by zero.
    if (seek.plain || seek.bars.empty()) {
        drawRoundedQuad(renderer, seek.x, seek.y, seek.w, seek.h, seek.h / 2.0f, white(0.22f),
                        alpha, 0.0f, kPad, width, height, 0);
        // A played part of half a pixel or less is left out. Slightly longer ones may be narrower
        // than their radius asks for; the shader limits the radius to half the shorter side.
        if (p * seek.w > 0.5f) {
            drawRoundedQuad(renderer, seek.x, seek.y, p * seek.w, seek.h, seek.h / 2.0f,
                            white(0.9f), alpha, 0.0f, kPad, width, height, 0);
        }
        return;
    }
    const auto n = static_cast<float>(seek.bars.size());
    const float pitch = seek.w / n;
    // The lower limits keep bars and gaps visible when many share a small width. With 100 bars in
    // 400 pixels the pitch is 4, the gap 0.888 is raised to 1 and the minimum height 1.776 to 2.
    const float barWidth = std::max(seek.barFill * pitch, 1.0f);
    const float baseline = seek.y + 0.65f * seek.h;
    const float gap = std::max(0.222f * pitch, 1.0f);
    const float minHeight = std::max(0.444f * pitch, 2.0f);
    const float span = seek.bars.size() >= 3 ? n - 1.0f : 1.0f;
    vertices_.clear();
    for (size_t i = 0; i < seek.bars.size(); ++i) {
        float level = std::min(seek.bars[i], 1.0f);
        if (level <= 0.04f) {
            level = 0.04f;
        }
        // Gives 1 for a played bar, 0 for one still to come and a fraction for the bar being
        // reached. With 5 bars, span is 4: at p = 0.6, bar 2 gets min(2.4 - 2 + 1, 1) = 1, bar 3
        // gets 0.4 and bar 4 gets 0.
        float played = std::min(p * span - static_cast<float>(i) + 1.0f, 1.0f);
        if (played <= 0.0f) {
            played = 0.0f;
        }
        const float left = seek.x + static_cast<float>(i) * pitch;
        const float right = left + barWidth;
        const float top = baseline - std::max(0.65f * seek.h * level, minHeight);
        // All four corners carry the same left and right edge, so the shader receives them
        // unchanged at each pixel. The extra pixel on either side leaves room for the antialiased
        // edges.
        quad(vertices_, left - 1.0f, top, right + 1.0f, baseline, left, right, left, right,
             white(0.2f + 0.65f * played));
        const float reflection = std::max(0.55f * 0.35f * seek.h * level, gap);
        quad(vertices_, left - 1.0f, baseline + gap, right + 1.0f, baseline + gap + reflection,
             left, right, left, right, white(0.08f + 0.27f * played));
    }
    OsdUniforms block;
    setViewport(block, width, height);
    block.params[1] = alpha;
    // All bars and reflections go out in a single draw, which is why their brightness is in the
    // vertices and only the overall opacity is in the block.
    submit(renderer, barsShader_, block, 0, false);
}

void OsdPainter::drawText(Renderer& renderer, const OsdText& text, float alpha, int width,
                          int height) {
    if (text.text.empty() || textProvider_ == nullptr) {
        return;
    }
    const TextRun run =
        text.synchronous
            ? textProvider_->acquireRunSync(renderer, text.text, text.size, text.bold, text.color)
            : textProvider_->acquireRun(renderer, text.text, text.size, text.bold, text.color);
    if (run.texture == 0) {
        return;
    }
    // Alignment uses the advance of the run actually received, which may be a substitute of
    // another size. Centred on x = 500 with an advance of 120, the text starts at 440; a pad of 3
    // then puts the bitmap at 437.
    float left = text.x;
    if (text.align == OsdAlign::Centre) {
        left = text.x - run.advance / 2.0f;
    } else if (text.align == OsdAlign::Right) {
        left = text.x - run.advance;
    }
    const float x0 = left - static_cast<float>(run.pad);
    const float y0 = text.y - static_cast<float>(run.pad);
    vertices_.clear();
    quad(vertices_, x0, y0, x0 + static_cast<float>(run.width), y0 + static_cast<float>(run.height),
         0.0f, 0.0f, 1.0f, 1.0f, OsdColor{});
    OsdUniforms block;
    setViewport(block, width, height);
    block.params[1] = alpha;
    submit(renderer, textShader_, block, run.texture, true);
}

}  // namespace visualizer::osd
