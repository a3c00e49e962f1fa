// The renderer's textures and targets: making, filling, copying and reading textures, and
// the passes that draws land in (a target, its clear and what its units are bound to).

#include <GL/glcorearb.h>

#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/gl_renderer.h"
#include "visualizer/gl/png_writer.h"

namespace visualizer::gl {

// ---- Textures --------------------------------------------------------------------------

uint32_t GlRenderer::createTexture(uint32_t width, uint32_t height, PixelFormat format) {
    return textures_.create(width, height, format);
}

uint32_t GlRenderer::createTextureFromData(const void* pixels, uint32_t width, uint32_t height,
                                           PixelFormat format) {
    return textures_.createFromData(pixels, width, height, format);
}

uint32_t GlRenderer::createTexture3D(uint32_t width, uint32_t height, uint32_t depth,
                                     PixelFormat format, const void* voxels) {
    return textures_.create3D(width, height, depth, format, voxels);
}

void GlRenderer::updateTexture(uint32_t id, const void* pixels, uint32_t width, uint32_t height) {
    // The texture may be the open pass's target with its clear still owed. Flushed later, that
    // clear would wipe the upload.
    flushClear();
    Texture* texture = textures_.find(id);
    // An upload larger than the texture is refused whole, while a smaller one fills the corner at
    // the origin of level 0 and leaves the remaining texels as they were.
    if (texture == nullptr || texture->kind != GL_TEXTURE_2D || pixels == nullptr || width == 0 ||
        height == 0 || width > texture->width || height > texture->height) {
        return;
    }
    // GL converts the RGBA bytes to the texture's own format; no pass needs to close.
    glTextureSubImage2D(texture->name, 0, 0, 0, static_cast<GLsizei>(width),
                        static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

void GlRenderer::destroyTexture(uint32_t id) {
    // A pending clear may name this texture's framebuffer, so it has to run while the texture
    // still exists.
    flushClear();
    Texture* texture = textures_.find(id);
    if (texture == nullptr) return;
    if (target_ == Target::Texture && targetId_ == id) {
        // Later draws must not land anywhere until the next target change.
        passOpen_ = false;
        // Both changes are needed: ensurePass looks at passOpen_ before the target, so Discard
        // alone would let an open pass go on drawing.
        target_ = Target::Discard;
    }
    textures_.destroy(id);
}

void GlRenderer::generateMipmaps(uint32_t id) {
    flushClear();
    Texture* texture = textures_.find(id);
    if (texture == nullptr || texture->levels <= 1) return;
    glGenerateTextureMipmap(texture->name);
    // Waits until the GL has completed the level generation along with every earlier command of
    // the context.
    glFinish();
}

bool GlRenderer::textureExists(uint32_t id) { return textures_.find(id) != nullptr; }

void GlRenderer::copyTexture(uint32_t source, uint32_t destination) {
    // A pending clear may belong to the source or the destination. It runs before the rehearsal
    // test, so it is carried out even when the copy is skipped.
    flushClear();
    if (rehearsing()) return;
    Texture* from = textures_.find(source);
    Texture* to = textures_.find(destination);
    // glCopyImageSubData moves texels without converting them, hence the demand for one format.
    // Pairs of different formats go through the drawing branch of blitTexture.
    if (from == nullptr || to == nullptr || from == to || from->kind != GL_TEXTURE_2D ||
        to->kind != GL_TEXTURE_2D || from->internalFormat != to->internalFormat) {
        return;
    }
    // The caller promises a large enough destination; a smaller one takes what fits.
    const uint32_t w = from->width < to->width ? from->width : to->width;
    // Taking the smaller side on each axis keeps the region inside both images: 640x480 into
    // 512x512 copies 512x480 texels from the origin.
    const uint32_t h = from->height < to->height ? from->height : to->height;
    glCopyImageSubData(from->name, GL_TEXTURE_2D, 0, 0, 0, 0, to->name, GL_TEXTURE_2D, 0, 0, 0, 0,
                       static_cast<GLsizei>(w), static_cast<GLsizei>(h), 1);
}

void GlRenderer::clearTexture(uint32_t id) {
    flushClear();
    if (rehearsing()) return;
    Texture* texture = textures_.find(id);
    if (texture == nullptr) return;
    const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // Only level 0 turns opaque black; smaller levels keep their contents until generateMipmaps
    // rebuilds them.
    glClearTexImage(texture->name, 0, GL_RGBA, GL_FLOAT, black);
}

void GlRenderer::blitTexture(uint32_t source, uint32_t destination) {
    flushClear();
    if (rehearsing()) return;
    Texture* from = textures_.find(source);
    Texture* to = textures_.find(destination);
    if (from == nullptr || to == nullptr || from == to || from->kind != GL_TEXTURE_2D ||
        to->kind != GL_TEXTURE_2D) {
        return;
    }
    // With equal size and format the texels are moved as they are, which needs no draw and leaves
    // an open pass open. Anything else is resampled by a draw below.
    if (from->width == to->width && from->height == to->height &&
        from->internalFormat == to->internalFormat) {
        copyTexture(source, destination);
        return;
    }
    if (!resampleProgram_) return;
    // The draw below replaces the framebuffer, viewport, blending, program and unit 0 of any open
    // pass. Closing that pass first makes the next draw go through ensurePass, which binds its
    // target again and keeps what was drawn.
    interruptPass();
    glBindFramebuffer(GL_FRAMEBUFFER, textures_.framebufferOf(*to));
    glViewport(0, 0, static_cast<GLsizei>(to->width), static_cast<GLsizei>(to->height));
    glDisable(GL_BLEND);
    glUseProgram(resampleProgram_->name());
    glBindTextureUnit(0, from->name);
    glBindSampler(0, samplers_[2]);
    glBindVertexArray(emptyArray_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

bool GlRenderer::dumpTexturePNG(uint32_t id, const std::string& path) {
    flushClear();
    Texture* texture = textures_.find(id);
    if (texture == nullptr || texture->kind != GL_TEXTURE_2D || texture->width == 0 ||
        texture->height == 0 || texture->internalFormat != GL_RGBA8) {
        return false;
    }
    std::vector<uint8_t> pixels;
    if (!readTexture(id, pixels)) return false;
    // Alpha is every fourth byte, starting at index 3. It is made opaque so that the picture shows
    // its colours whatever alpha the draws left behind.
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return writePng(path, pixels.data(), texture->width, texture->height);
}

bool GlRenderer::readTexture(uint32_t id, std::vector<uint8_t>& pixels) {
    flushClear();
    Texture* texture = textures_.find(id);
    if (texture == nullptr || texture->kind != GL_TEXTURE_2D) return false;
    // Four bytes for each texel, since GL converts the texture's own format to RGBA bytes. The
    // product starts from std::size_t so that it is not computed in 32 bits.
    pixels.assign(std::size_t{texture->width} * texture->height * 4, 0);
    // Reading waits for every draw into the texture submitted so far.
    glGetTextureImage(texture->name, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      static_cast<GLsizei>(pixels.size()), pixels.data());
    return true;
}

// ---- Targets and passes ------------------------------------------------------------------

void GlRenderer::changeTarget(uint32_t id) {
    // The old pass may still owe its clear, and passFramebuffer_ still names its target here. The
    // next ensurePass overwrites the pending state, so a clear not flushed now would be lost.
    flushClear();
    passOpen_ = false;
    // Each target change ends the overlay, so target 0 then means the upscale source or the plain
    // output until the flag is set again.
    overlayPass_ = false;
    if (id == 0) {
        target_ = Target::Output;
        targetId_ = 0;
        return;
    }
    Texture* texture = textures_.find(id);
    if (texture != nullptr && texture->kind == GL_TEXTURE_2D) {
        target_ = Target::Texture;
        targetId_ = id;
    } else {
        // An unknown or refused texture: draws go nowhere rather than into the frame output.
        target_ = Target::Discard;
        targetId_ = 0;
    }
}

// Only records what the next pass shall do. ensurePass opens that pass at the first draw and turns
// loadExisting_ being false into a pending clear to opaque black.
void GlRenderer::setRenderTarget(uint32_t id) {
    changeTarget(id);
    clearColor_ = {0.0f, 0.0f, 0.0f, 1.0f};
    loadExisting_ = false;
}

void GlRenderer::setRenderTargetPreserve(uint32_t id) {
    changeTarget(id);
    // The clear colour is left alone because a pass that loads its target does not use it.
    loadExisting_ = true;
}

void GlRenderer::clearRenderTarget(float r, float g, float b, float a) {
    clearColor_ = {r, g, b, a};
    loadExisting_ = false;
    // A pass opened here gets the new colour as a pending clear, which still waits for the first
    // draw or the next flushClear.
    ensurePass();
    loadExisting_ = true;
}

void GlRenderer::interruptPass() {
    // The flush comes first because the reopened pass loads the target: an owed clear has to be in
    // the pixels by then.
    flushClear();
    // Without an open pass loadExisting_ must stay as it is, or a target waiting for its first
    // clear would skip it.
    if (passOpen_) {
        passOpen_ = false;
        loadExisting_ = true;
    }
}

// Opens the pass lazily, so draws call it before touching GL state. False means there is nowhere
// to draw, outside a frame or on a discarded or vanished target, and the draw has to be dropped.
bool GlRenderer::ensurePass() {
    if (passOpen_) return true;
    if (!inFrame_ || target_ == Target::Discard) return false;
    GLuint framebuffer = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    if (target_ == Target::Texture) {
        Texture* texture = textures_.find(targetId_);
        if (texture == nullptr) return false;
        framebuffer = textures_.framebufferOf(*texture);
        w = texture->width;
        h = texture->height;
        passFormat_ = texture->internalFormat;
    } else if (overlayPass_ && overlayWidth_ != 0) {
        framebuffer = overlayFramebuffer_;
        w = overlayWidth_;
        h = overlayHeight_;
        passFormat_ = GL_RGBA8;
    } else if (upscaleEnabled_ && upscaleFramebuffer_ != 0 && !overlayPass_) {
        framebuffer = upscaleFramebuffer_;
        w = upscaleSourceWidth_;
        h = upscaleSourceHeight_;
        passFormat_ = GL_RGBA8;
    } else {
        // An overlay pass without a size of its own also ends here, since the upscale branch
        // excludes overlays: it is drawn straight onto the output.
        if (!hasOutput()) return false;
        framebuffer = outputFramebuffer_;
        w = outputWidth_;
        h = outputHeight_;
        passFormat_ = hostOutput_ ? hostFormat_ : GL_RGBA8;
    }
    if (rehearsing()) {
        // The draws decide as over the real target (its size); they land in a few pixels.
        framebuffer = rehearsalFramebuffer(passFormat_);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, kRehearsalSide, kRehearsalSide);
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    }
    passWidth_ = w;
    passHeight_ = h;
    // Cleared at the pass's first draw, or not at all when that draw covers every pixel.
    passFramebuffer_ = framebuffer;
    clearPending_ = !loadExisting_;
    // A copy, so that the colour this pass owes does not follow later changes of clearColor_.
    pendingClearColor_ = clearColor_;
    // The wish to load holds for one opening only; interruptPass sets it again for a pass that has
    // to resume.
    loadExisting_ = false;
    // A new pass starts without textures or block; every unit samples linearly with wrapping.
    glBindTextures(0, boundUnits_, nullptr);
    std::array<GLuint, kBoundUnits> defaults;
    defaults.fill(samplers_[0]);
    glBindSamplers(0, boundUnits_, defaults.data());
    clampedUnits_ = 0;
    // Kept in step with the bindings just reset: admitDraw describes a draw's textures from these
    // shapes, and stale ones would describe a state that is not bound.
    unitShapes_.fill(TextureShape{});
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, 0);
    blockFeatures_ = -1;
    unitZeroWidth_ = 0;
    passOpen_ = true;
    return true;
}

void GlRenderer::flushClear() {
    if (!clearPending_) return;
    clearPending_ = false;
    // The framebuffer is cleared by name, so this works whichever one is bound at the moment.
    glClearNamedFramebufferfv(passFramebuffer_, GL_COLOR, 0, pendingClearColor_.data());
}
}  // namespace visualizer::gl
