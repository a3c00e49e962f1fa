/*
 * Turns sizes and pixel formats into GL textures through direct state access, so no texture
 * binding is disturbed. The three create calls fill a local record, leave its GL name at 0 when a
 * side is zero or too large, and pass it to one shared step that hands out the id. Callers then go
 * from id to record with find, and from record to render target with framebufferOf. GL objects are
 * freed only by destroy and releaseAll, since the records have no destructor of their own.
 */
#include "visualizer/gl/gl_texture_table.h"

#include "visualizer/gl/gl_rules.h"

namespace visualizer::gl {

// The counter advances even when the name is 0, so a refused texture still uses up an id: after
// ids 1 and 2, a failed third create returns 3, find(3) gives null and destroy(3) does nothing.
uint32_t TextureTable::store(const Texture& texture) {
    const uint32_t id = next_++;
    if (texture.name != 0) textures_.emplace(id, texture);
    return id;
}

uint32_t TextureTable::create(uint32_t width, uint32_t height, PixelFormat format) {
    Texture texture;
    // Until setMaxSide is called the limit is 0, which refuses every size.
    const auto limit = static_cast<uint32_t>(maxSide_);
    if (width != 0 && height != 0 && width <= limit && height <= limit) {
        texture.width = width;
        texture.height = height;
        texture.internalFormat = formatInfo(format).internalFormat;
        glCreateTextures(GL_TEXTURE_2D, 1, &texture.name);
        glTextureStorage2D(texture.name, 1, texture.internalFormat, static_cast<GLsizei>(width),
                           static_cast<GLsizei>(height));
    }
    return store(texture);
}

uint32_t TextureTable::createFromData(const void* pixels, uint32_t width, uint32_t height,
                                      PixelFormat format) {
    Texture texture;
    const auto limit = static_cast<uint32_t>(maxSide_);
    if (width != 0 && height != 0 && width <= limit && height <= limit) {
        const FormatInfo info = formatInfo(format);
        texture.width = width;
        texture.height = height;
        texture.internalFormat = info.internalFormat;
        // Immutable storage fixes the level count here, before any upload; 256 x 64 takes 9
        // levels, the longer side halving from 256 to 1.
        texture.levels = fullMipLevels(width, height);
        glCreateTextures(GL_TEXTURE_2D, 1, &texture.name);
        glTextureStorage2D(texture.name, texture.levels, info.internalFormat,
                           static_cast<GLsizei>(width), static_cast<GLsizei>(height));
        if (pixels != nullptr) {
            glTextureSubImage2D(texture.name, 0, 0, 0, static_cast<GLsizei>(width),
                                static_cast<GLsizei>(height), info.uploadFormat, info.uploadType,
                                pixels);
            // Must follow the level 0 upload, which it reads to fill the smaller levels.
            if (texture.levels > 1) glGenerateTextureMipmap(texture.name);
        }
    }
    return store(texture);
}

uint32_t TextureTable::create3D(uint32_t width, uint32_t height, uint32_t depth, PixelFormat format,
                                const void* voxels) {
    Texture texture;
    GLint limit = 0;
    // No side of any size before the device is there (and its context current).
    if (maxSide_ > 0) glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &limit);
    // Stays 0 when the query was skipped, so the size test below fails and no GL call is made.
    const auto side = static_cast<uint32_t>(limit);
    if (width != 0 && height != 0 && depth != 0 && width <= side && height <= side &&
        depth <= side) {
        const FormatInfo info = formatInfo(format);
        texture.kind = GL_TEXTURE_3D;
        texture.width = width;
        texture.height = height;
        texture.depth = depth;
        texture.internalFormat = info.internalFormat;
        glCreateTextures(GL_TEXTURE_3D, 1, &texture.name);
        glTextureStorage3D(texture.name, 1, info.internalFormat, static_cast<GLsizei>(width),
                           static_cast<GLsizei>(height), static_cast<GLsizei>(depth));
        if (voxels != nullptr) {
            glTextureSubImage3D(texture.name, 0, 0, 0, 0, static_cast<GLsizei>(width),
                                static_cast<GLsizei>(height), static_cast<GLsizei>(depth),
                                info.uploadFormat, info.uploadType, voxels);
        }
    }
    return store(texture);
}

// The pointer survives later creates, as an unordered_map keeps its elements in place when it
// grows, but not the destroy of that id or releaseAll.
TextureTable::Texture* TextureTable::find(uint32_t id) {
    const auto it = textures_.find(id);
    return it == textures_.end() ? nullptr : &it->second;
}

void TextureTable::destroy(uint32_t id) {
    const auto it = textures_.find(id);
    if (it == textures_.end()) return;
    if (it->second.framebuffer != 0) glDeleteFramebuffers(1, &it->second.framebuffer);
    glDeleteTextures(1, &it->second.name);
    textures_.erase(it);
}

// Pass the table's own record, not a copy: the new framebuffer name is written into it, and
// destroy finds it there.
GLuint TextureTable::framebufferOf(Texture& texture) {
    if (texture.framebuffer == 0) {
        glCreateFramebuffers(1, &texture.framebuffer);
        glNamedFramebufferTexture(texture.framebuffer, GL_COLOR_ATTACHMENT0, texture.name, 0);
    }
    return texture.framebuffer;
}

void TextureTable::releaseAll() {
    for (auto& [id, texture] : textures_) {
        if (texture.framebuffer != 0) glDeleteFramebuffers(1, &texture.framebuffer);
        glDeleteTextures(1, &texture.name);
    }
    // The id counter keeps its value, so ids from before the release stay unknown rather than
    // naming newer textures.
    textures_.clear();
}

}  // namespace visualizer::gl
