// The software rasteriser's fast paths, each drawing the picture of the general draw at a
// fraction of its cost on llvmpipe: no clear under an opaque draw over the whole target, a
// warp grid interpolated per pixel in one full-target draw instead of its thousands of small
// triangles (and drawn as one triangle when its texture coordinates are affine, as a warp of
// zoom, rotation, stretch and shift makes them), a composite grid that only carries its
// texture coordinate drawn as one quad, and the built-in composite stage in a variant
// without the switches that are off.

#include <GL/glcorearb.h>

#include <cstring>

#include "visualizer/gl/builtin_shaders.h"
#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/gl_renderer.h"
#include "visualizer/gl/gl_rules.h"

namespace visualizer::gl {

void GlRenderer::clearBeforeDraw(bool coversTarget, const GlProgram& program) {
    // Nothing of the clear would show under an opaque draw over every pixel, and on a software
    // rasteriser a clear costs about a third of a full-target draw.
    if (clearPending_ && coversTarget && blendMode_ == BlendMode::None && !program.mayDiscard() &&
        program.placesVertices()) {
        clearPending_ = false;
        return;
    }
    flushClear();
}

std::size_t GlRenderer::compositeVariantCount() const {
    return compositeVariants_ ? compositeVariants_->count() : 0;
}

std::shared_ptr<GlProgram> GlRenderer::compositeVariant(int features,
                                                        std::shared_ptr<GlProgram> general) {
    bool building = false;
    std::shared_ptr<GlProgram> program =
        compositeVariants_->get(features, std::move(general), building);
    // A rehearsal of a draw that will draw with the variant once it is built is not over.
    if (building && rehearsing()) rehearsal_->notYet();
    return program;
}

void GlRenderer::drawGrid(const Vertex* vertices, uint32_t columns, uint32_t rows,
                          const uint16_t* indices, uint32_t indexCount) {
    const uint32_t count = columns * rows;
    if (!ensurePass() || vertices == nullptr || count == 0) return;
    const std::shared_ptr<GlProgram> program = programs_.find(boundShader_);
    const GlProgram* grid = program ? program->grid() : nullptr;
    GridLayout layout = program && passWidth_ > 0 && passHeight_ > 0
                            ? gridLayout(vertices, columns, rows, indices, indexCount,
                                         grid != nullptr && program->gridAlphaOnly())
                            : GridLayout{};
    const bool rehearsal = rehearsing();
    const bool coversTarget = gridCoversTarget(layout, columns, rows, passWidth_, passHeight_);
    // A rehearsal's triangles below ready the state of the affine grid's one triangle.
    if (coversTarget && !rehearsal && drawAffineGrid(*program, vertices, columns, rows, layout)) {
        return;
    }
    const bool covers = coversTarget && grid != nullptr;
    // Which form a frame draws depends on its vertices (their colours may differ from one
    // frame to the next): a rehearsal readies both.
    if (!covers || (rehearsal && grid != nullptr)) drawMesh(vertices, count, indices, indexCount);
    if (!covers) {
        if (!rehearsal || grid == nullptr || columns < 2 || rows < 2) return;
        // Where the draw lands does not matter in a rehearsal; its state does.
        layout = {true, 0.0f, 0.0f, 1.0f / static_cast<float>(columns - 1),
                  1.0f / static_cast<float>(rows - 1)};
    }
    struct GridBlock {
        float origin[4];
        float cells[4];
        float colour[4];
    };
    const Vertex& first = vertices[0];
    const GridBlock block{
        {layout.x0, layout.y0, 1.0f / layout.dx, 1.0f / layout.dy},
        {static_cast<float>(columns - 1), static_cast<float>(rows - 1),
         1.0f / static_cast<float>(passWidth_), 1.0f / static_cast<float>(passHeight_)},
        {first.r, first.g, first.b, first.a}};
    const StreamRing::Span blockSpan = ring_.allocate(sizeof block, blockAlignment_);
    if (blockSpan.buffer == 0) {
        drawMesh(vertices, count, indices, indexCount);
        return;
    }
    const GLuint planes = gridPlaneTexture(columns, rows, !rehearsal);
    if (planes == 0) {
        drawMesh(vertices, count, indices, indexCount);
        return;
    }
    clearBeforeDraw(true, *program);
    const auto planesWidth = static_cast<uint32_t>(4 * (columns - 1));
    unitShapes_[kGridPlanesUnit] = TextureShape::of(GL_TEXTURE_2D, GL_RGB32F, planesWidth, rows - 1,
                                                    0, 1, kNearestClampedSampler);
    if (!admitDraw(program, *grid, VertexLayout::None, GL_TRIANGLES, false)) return;
    // What a rehearsal's few pixels read of them does not matter.
    if (!rehearsal) {
        gridPlaneData_.resize(std::size_t{columns - 1} * (rows - 1) * kGridPlaneFloats);
        gridPlanes(vertices, columns, rows, gridPlaneData_.data());
        glTextureSubImage2D(planes, 0, 0, 0, static_cast<GLsizei>(planesWidth),
                            static_cast<GLsizei>(rows - 1), GL_RGB, GL_FLOAT,
                            gridPlaneData_.data());
    }
    glBindTextureUnit(kGridPlanesUnit, planes);
    glBindSampler(kGridPlanesUnit, samplers_[kNearestClampedSampler]);
    std::memcpy(blockSpan.data, &block, sizeof block);
    glBindBufferRange(GL_UNIFORM_BUFFER, kGridBlockBinding, blockSpan.buffer,
                      static_cast<GLintptr>(blockSpan.offset), sizeof block);
    glUseProgram(grid->name());
    applyBlend();
    glBindVertexArray(emptyArray_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    drawDone();
    if (!rehearsal) ++gridDraws_;
}

bool GlRenderer::drawAffineGrid(const GlProgram& program, const Vertex* vertices, uint32_t columns,
                                uint32_t rows, const GridLayout& layout) {
    // Within the rasteriser's subpixel step, the finest place it tells apart.
    const float tolerance =
        1.0f / (256.0f * static_cast<float>(passWidth_ > passHeight_ ? passWidth_ : passHeight_));
    const AffineTexCoords affine = affineTexCoords(vertices, columns, rows, layout, tolerance);
    if (!affine.valid) return false;
    // The full-target triangle of fullTargetVertexText, in target space.
    static constexpr float kCorners[3][2] = {{0.0f, 0.0f}, {2.0f, 0.0f}, {0.0f, 2.0f}};
    static constexpr uint16_t kIndices[3] = {0, 1, 2};
    const Vertex& first = vertices[0];
    Vertex triangle[3];
    for (int i = 0; i < 3; ++i) {
        const float x = kCorners[i][0];
        const float y = kCorners[i][1];
        triangle[i] = Vertex{x,
                             y,
                             affine.u[0] + affine.u[1] * x + affine.u[2] * y,
                             affine.v[0] + affine.v[1] * x + affine.v[2] * y,
                             first.r,
                             first.g,
                             first.b,
                             first.a};
    }
    clearBeforeDraw(true, program);
    drawMesh(triangle, 3, kIndices, 3);
    ++affineGrids_;
    return true;
}

GLuint GlRenderer::gridPlaneTexture(uint32_t columns, uint32_t rows, bool written) {
    // A texture for each grid a frame writes, a set for each stream slot: a frame never
    // writes one that a draw still to be rasterised reads (the rasteriser would wait for it).
    std::vector<GridPlanes>& slot =
        gridPlaneTextures_[static_cast<std::size_t>(ring_.currentSlot())];
    const std::size_t index = gridPlanesWritten_;
    if (written) ++gridPlanesWritten_;
    if (index == slot.size()) slot.emplace_back();
    GridPlanes& planes = slot[index];
    if (planes.texture != 0 && planes.columns == columns && planes.rows == rows) {
        return planes.texture;
    }
    if (planes.texture != 0) glDeleteTextures(1, &planes.texture);
    planes = GridPlanes{};
    const uint64_t width = 4 * uint64_t{columns - 1};
    if (width > static_cast<uint64_t>(maxTextureSize_) ||
        rows - 1 > static_cast<uint32_t>(maxTextureSize_)) {
        return 0;
    }
    glCreateTextures(GL_TEXTURE_2D, 1, &planes.texture);
    glTextureStorage2D(planes.texture, 1, GL_RGB32F, static_cast<GLsizei>(width),
                       static_cast<GLsizei>(rows - 1));
    planes.columns = columns;
    planes.rows = rows;
    return planes.texture;
}

void GlRenderer::drawCompositeGrid(const CompositeVertex* vertices, uint32_t count,
                                   const uint16_t* indices, uint32_t indexCount) {
    if (!ensurePass()) return;
    const std::shared_ptr<GlProgram> program = programs_.find(boundShader_);
    if (!program) return;
    // The grid tiles the target.
    clearBeforeDraw(true, *program);
    std::array<CompositeVertex, 4> quad;
    if (program->texCoordOnly() && compositeGridAsQuad(vertices, count, quad)) {
        static constexpr uint16_t kQuad[6] = {0, 1, 2, 1, 3, 2};
        drawRecords(compositeArray_, quad.data(), 4, kQuad, 6, GL_TRIANGLES);
        if (!rehearsing()) ++compositeQuads_;
        return;
    }
    drawCompositeMesh(vertices, count, indices, indexCount);
}
}  // namespace visualizer::gl
