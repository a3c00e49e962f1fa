// Draw submission: the state each draw needs (program, blending, textures and their
// sampling, the engine's block), the vertex and index data streamed for it, and the draws.

#include <GL/glcorearb.h>

#include <cstring>
#include <type_traits>

#include "engine/foundation/logger.h"
#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/gl_renderer.h"
#include "visualizer/gl/gl_rules.h"

namespace visualizer::gl {

namespace {

constexpr std::size_t kStreamAlignment = 256;

// Two triangles sharing the diagonal from (x1, y0) to (x0, y1), in white. The texture coordinates
// run 0 to 1 between the given edges whatever those are, so moving the edges outward enlarges the
// picture instead of revealing more of the texture.
void quadVertices(Vertex (&out)[6], float x0, float y0, float x1, float y1) {
    const float corners[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x0, y1, 0, 1},
                                 {x1, y0, 1, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
    for (int i = 0; i < 6; ++i) {
        out[i] = Vertex{corners[i][0], corners[i][1], corners[i][2], corners[i][3], 1, 1, 1, 1};
    }
}

}  // namespace

// Only notes the id; drawRecords looks the program up at each draw, and an id the table does not
// have makes that draw do nothing.
void GlRenderer::bindShader(uint32_t id) { boundShader_ = id; }

void GlRenderer::setBlendMode(BlendMode mode) { blendMode_ = mode; }

// The shader and the name are ignored: the slot is the texture unit itself, and the binding holds
// for whichever program draws next. An unknown texture leaves the unit as it was.
void GlRenderer::setUniformTexture(uint32_t, const std::string&, uint32_t texture, int32_t slot,
                                   TextureAddressMode mode) {
    if (slot < 0 || slot >= boundUnits_ || !ensurePass()) return;
    Texture* bound = textures_.find(texture);
    if (bound == nullptr) return;
    const auto unit = static_cast<GLuint>(slot);
    glBindTextureUnit(unit, bound->name);
    // drawRecords compares this with the pass width to choose the blur program.
    if (unit == 0) unitZeroWidth_ = bound->width;
    // The default keeps the unit's address mode, except at unit 0, which wraps.
    const uint32_t bit = 1u << unit;
    // For example, slot 3 set to Clamp and then bound again with Default still clamps, while slot
    // 0 bound with Default goes back to wrapping.
    if (mode == TextureAddressMode::Wrap || (mode == TextureAddressMode::Default && slot == 0)) {
        clampedUnits_ &= ~bit;
    } else if (mode == TextureAddressMode::Clamp) {
        clampedUnits_ |= bit;
    }
    // A texture of one level samples the same without mip filtering, which a software
    // rasteriser does at a fraction of the cost.
    const bool clamped = (clampedUnits_ & bit) != 0;
    const bool mips = bound->levels > 1;
    // Indices into samplers_: wrapping is 0 with mips and 5 without, clamping 2 and 6. A clamped
    // texture of one level therefore takes sampler 6.
    const int sampler = clamped ? (mips ? 2 : 6) : (mips ? 0 : 5);
    glBindSampler(unit, samplers_[static_cast<std::size_t>(sampler)]);
    unitShapes_[unit] =
        TextureShape::of(bound->kind, bound->internalFormat, bound->width, bound->height,
                         bound->depth, bound->levels, static_cast<uint8_t>(sampler));
}

void GlRenderer::setUniformBlock(uint32_t, const std::string&, const void* data, std::size_t size) {
    if (data == nullptr || size == 0 || !ensurePass()) return;
    // A block of 100 bytes is bound as 464, the 364 after it zeroed by stream(); a block of 600
    // keeps its own size.
    const std::size_t bound = size > kMinBlockBytes ? size : kMinBlockBytes;
    const StreamRing::Span span = stream(data, size, blockAlignment_, bound);
    if (span.buffer == 0) return;
    bindBlock(span.buffer, span.offset, bound);
    // Kept for drawRecords, which picks the composite variant by it. It is worked out from the
    // caller's bytes and size, without the padding.
    blockFeatures_ = compositeFeatures(data, size);
}

void GlRenderer::bindBlock(GLuint buffer, std::size_t offset, std::size_t size) {
    // Built-in stages and translated ones in their uniform form read the block as a uniform
    // buffer, translated stages the renderer could not rewrite as a storage buffer: the same
    // bytes under both.
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 1, buffer, static_cast<GLintptr>(offset),
                      static_cast<GLsizeiptr>(size));
    // The two targets have separate sets of indexed binding points, so index 1 of one does not
    // displace index 1 of the other.
    glBindBufferRange(GL_UNIFORM_BUFFER, 1, buffer, static_cast<GLintptr>(offset),
                      static_cast<GLsizeiptr>(size));
}

// Copies the data, so the caller may reuse its memory on return. `reserve` must be at least
// `size`, since only `reserve` bytes are allocated for the copy.
StreamRing::Span GlRenderer::stream(const void* data, std::size_t size, std::size_t alignment,
                                    std::size_t reserve) {
    StreamRing::Span span = ring_.allocate(reserve, alignment);
    if (span.buffer != 0) {
        std::memcpy(span.data, data, size);
        if (reserve > size) std::memset(static_cast<uint8_t*>(span.data) + size, 0, reserve - size);
        return span;
    }
    ++fallbacksThisFrame_;
    ++fallbacksTotal_;
    GLuint spare = 0;
    glCreateBuffers(1, &spare);
    // Deleting it now would unbind it before the draw that reads it; it goes at endFrame.
    spareBuffers_.push_back(spare);
    glNamedBufferData(spare, static_cast<GLsizeiptr>(reserve), nullptr, GL_STREAM_DRAW);
    glNamedBufferSubData(spare, 0, static_cast<GLsizeiptr>(size), data);
    // Storage allocated without data has undefined contents, so the padding has to be written here
    // too.
    if (reserve > size) {
        const std::vector<uint8_t> zeros(reserve - size, 0);
        glNamedBufferSubData(spare, static_cast<GLintptr>(size),
                             static_cast<GLsizeiptr>(zeros.size()), zeros.data());
    }
    // Offset 0 meets any alignment. There is no mapped pointer, so callers may rely only on the
    // buffer and the offset.
    return {spare, 0, nullptr};
}

// Shared by the mesh and line draws: settles the pending clear, chooses the program, asks the
// rehearsal whether to draw, and only then sets state and streams the data. The vertex array must
// describe Record's layout, as only its buffers and stride are set here.
template <typename Record>
void GlRenderer::drawRecords(GLuint vao, const Record* vertices, uint32_t count,
                             const uint16_t* indices, uint32_t indexCount, GLenum mode) {
    if (!ensurePass() || vertices == nullptr || count == 0) return;
    const std::shared_ptr<GlProgram> program = programs_.find(boundShader_);
    if (!program) return;
    bool covers = false;
    // Only plain vertices are tested for covering the target; composite meshes and lines count as
    // not covering it.
    if constexpr (std::is_same_v<Record, Vertex>) {
        covers = mode == GL_TRIANGLES &&
                 quadCoversTarget(vertices, count, indices, indexCount, passWidth_, passHeight_);
    }
    clearBeforeDraw(covers, *program);
    std::shared_ptr<GlProgram> drawn = program;
    // Negative features mean the pass's block is unknown, and the general program then draws.
    if (boundShader_ == builtIn_[1] && blockFeatures_ >= 0) {
        drawn = compositeVariant(blockFeatures_, program);
    } else if (boundShader_ == builtIn_[2] && quarterBlurProgram_ && passWidth_ > 0 &&
               unitZeroWidth_ == 4 * passWidth_) {
        // Blur level 1 made at its result's width (blurTextureSizes).
        drawn = quarterBlurProgram_;
    }
    const bool indexed = indices != nullptr && indexCount > 0;
    const VertexLayout layout =
        std::is_same_v<Record, Vertex> ? VertexLayout::Plain : VertexLayout::Composite;
    // Indexed records are triangles, whatever the mode.
    if (!admitDraw(drawn, *drawn, layout, indexed ? GL_TRIANGLES : mode, indexed)) return;
    // A draw the rehearsal leaves out has returned by now, so it takes no stream space.
    glUseProgram(drawn->name());
    applyBlend();
    const std::size_t bytes = std::size_t{count} * sizeof(Record);
    const StreamRing::Span vertexSpan = stream(vertices, bytes, kStreamAlignment, bytes);
    if (vertexSpan.buffer == 0) return;
    glVertexArrayVertexBuffer(vao, 0, vertexSpan.buffer, static_cast<GLintptr>(vertexSpan.offset),
                              sizeof(Record));
    glBindVertexArray(vao);
    if (indices != nullptr && indexCount > 0) {
        const std::size_t indexBytes = std::size_t{indexCount} * sizeof(uint16_t);
        const StreamRing::Span indexSpan =
            stream(indices, indexBytes, kStreamAlignment, indexBytes);
        // The last argument of glDrawElements is a byte offset into the bound element buffer, not
        // an address.
        if (indexSpan.buffer != 0) {
            glVertexArrayElementBuffer(vao, indexSpan.buffer);
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(indexCount), GL_UNSIGNED_SHORT,
                           reinterpret_cast<const void*>(indexSpan.offset));
        }
    } else {
        glDrawArrays(mode, 0, static_cast<GLsizei>(count));
    }
    drawDone();
}

// Blending is context state that outlasts a draw, so it is set for each one. The factors can stay
// stale while blending is off, because enabling it always sets them again.
void GlRenderer::applyBlend() {
    const BlendFactors blend = blendFactors(blendMode_);
    if (blend.enabled) {
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        glBlendFuncSeparate(blend.sourceColor, blend.destinationColor, blend.sourceAlpha,
                            blend.destinationAlpha);
    } else {
        glDisable(GL_BLEND);
    }
}

void GlRenderer::drawMesh(const Vertex* vertices, uint32_t count, const uint16_t* indices,
                          uint32_t indexCount) {
    drawRecords(vertexArray_, vertices, count, indices, indexCount, GL_TRIANGLES);
}

void GlRenderer::drawCompositeMesh(const CompositeVertex* vertices, uint32_t count,
                                   const uint16_t* indices, uint32_t indexCount) {
    drawRecords(compositeArray_, vertices, count, indices, indexCount, GL_TRIANGLES);
}

// n vertices give n - 1 joined segments.
void GlRenderer::drawLineStrip(const Vertex* vertices, uint32_t count) {
    drawRecords(vertexArray_, vertices, count, nullptr, 0, GL_LINE_STRIP);
}

// Each pair of vertices is a segment of its own, so 6 vertices give 3 lines.
void GlRenderer::drawLines(const Vertex* vertices, uint32_t count) {
    drawRecords(vertexArray_, vertices, count, nullptr, 0, GL_LINES);
}

// The shader stays bound afterwards, for later draws too.
void GlRenderer::drawFullscreenQuad(uint32_t shader) {
    bindShader(shader);
    Vertex quad[6];
    quadVertices(quad, 0.0f, 0.0f, 1.0f, 1.0f);
    drawMesh(quad, 6, nullptr, 0);
}

// The edges are computed from the renderer's size, not the open pass's. Like drawFullscreenQuad,
// it leaves the shader bound.
void GlRenderer::drawMilkDropOverscanQuad(uint32_t shader) {
    bindShader(shader);
    const QuadEdges edges = overscanEdgesFromEnvironment(width_, height_);
    Vertex quad[6];
    quadVertices(quad, edges.x0, edges.y0, edges.x1, edges.y1);
    drawMesh(quad, 6, nullptr, 0);
}
}  // namespace visualizer::gl
