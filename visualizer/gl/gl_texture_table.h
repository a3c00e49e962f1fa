#pragma once

// The renderer's texture ids and the GL textures behind them: immutable storage of a fixed
// size, format and level count, and the framebuffer a texture gets the first time it is a
// target. Ids count up from 1 and are never used again; a size the device cannot make takes
// an id that names nothing.
//
// Threads: the render thread only, with the renderer's context current.

#include <GL/glcorearb.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "visualizer/engine/renderer.h"

namespace visualizer::gl {

class TextureTable {
public:
    struct Texture {
        GLuint name = 0;
        GLenum kind = GL_TEXTURE_2D;
        uint32_t width = 0, height = 0, depth = 0;
        GLenum internalFormat = GL_RGBA8;
        int32_t levels = 1;
        GLuint framebuffer = 0;  // made when the texture is first a target
    };

    // The largest side of a 2D texture the device makes.
    void setMaxSide(GLint side) { maxSide_ = side; }

    // A texture of one level, its contents undefined.
    uint32_t create(uint32_t width, uint32_t height, PixelFormat format);
    // A texture with its whole mip chain, level 0 from `pixels` (when given) and the rest made
    // from it.
    uint32_t createFromData(const void* pixels, uint32_t width, uint32_t height,
                            PixelFormat format);
    uint32_t create3D(uint32_t width, uint32_t height, uint32_t depth, PixelFormat format,
                      const void* voxels);

    Texture* find(uint32_t id);
    // Deletes the texture and its framebuffer.
    void destroy(uint32_t id);
    GLuint framebufferOf(Texture& texture);
    std::size_t size() const { return textures_.size(); }
    void releaseAll();

private:
    uint32_t store(const Texture& texture);

    GLint maxSide_ = 0;
    std::unordered_map<uint32_t, Texture> textures_;
    uint32_t next_ = 1;
};

}  // namespace visualizer::gl
