#pragma once

// The renderer operations the preset code calls. Shader compilation may be called from any
// thread; texture operations from the render thread.

#include <cstdint>
#include <string>

namespace visualizer {

class Renderer {
public:
    virtual ~Renderer() = default;
    virtual uint32_t compileShader(const std::string& source, const std::string& second,
                                   int32_t language) = 0;
    // Format 0: mipmapped 8-bit RGBA. 0 on failure.
    virtual uint32_t createTextureFromData(const uint8_t* pixels, int32_t width, int32_t height,
                                           int32_t format) = 0;
    virtual void generateMipmaps(uint32_t id) = 0;
    virtual void destroyTexture(uint32_t id) = 0;
    virtual void destroyShader(uint32_t id) = 0;
    // Blocks until the GPU has finished the work it was given.
    virtual void waitIdle() = 0;
};

}  // namespace visualizer
