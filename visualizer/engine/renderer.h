#pragma once

// The GPU back end the engine, its passes and the overlay draw through. Every GPU object is
// an id the renderer owns (0 means none; as a render target 0 is the frame output); callers
// hold only ids and give them back through destroyTexture / destroyShader.
//
// Threads: compileShader and destroyShader may be called from any thread (an implementation
// guards its shader table); every other operation, and the overlay callback inside
// endFrame, belongs to the render thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "visualizer/shaders/shader_language.h"

namespace visualizer {

// The rehearsal budget that has every draw built and drawn on the render thread at once
// (Renderer::beginRehearsal).
inline constexpr float kRehearseHere = std::numeric_limits<float>::infinity();

// Eight floats, tightly packed: target-space position (0..1, top-left origin, y down),
// texture coordinate (top-left texel at 0, 0) and colour.
struct Vertex {
    float x = 0.0f, y = 0.0f;
    float u = 0.0f, v = 0.0f;
    float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
};
static_assert(sizeof(Vertex) == 32);

// Ten floats, tightly packed: as Vertex with the composite grid's polar coordinates.
struct CompositeVertex {
    float x = 0.0f, y = 0.0f;
    float u = 0.0f, v = 0.0f;
    float rad = 0.0f, ang = 0.0f;
    float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
};
static_assert(sizeof(CompositeVertex) == 40);

// Any other value is an 8-bit RGBA format of 4 bytes per pixel.
enum class PixelFormat : uint8_t {
    RGBA8 = 0,
    RGBA16 = 1,
    RGBA16F = 2,
    RGBA32F = 3,
    R8 = 4,
    RG8 = 5
};

// Bytes per pixel of uploaded data of a format.
constexpr int32_t bytesPerPixel(PixelFormat format) {
    switch (format) {
        case PixelFormat::RGBA16:
        case PixelFormat::RGBA16F:
            return 8;
        case PixelFormat::RGBA32F:
            return 16;
        case PixelFormat::R8:
            return 1;
        case PixelFormat::RG8:
            return 2;
        default:
            return 4;
    }
}

// Values above 6 draw like None.
enum class BlendMode : uint8_t {
    None = 0,
    Alpha = 1,
    Additive = 2,
    Multiply = 3,
    InverseMultiply = 4,
    Screen = 5,
    SourceColor = 6,
};

enum class TextureAddressMode : uint8_t { Default = 0, Wrap = 1, Clamp = 2 };

// Draws over the finished output inside endFrame: renderer, output width, output height.
using OverlayPass = std::function<void(class Renderer&, uint32_t, uint32_t)>;

class Renderer {
public:
    // Releases every texture, shader and pending GPU object of the renderer.
    virtual ~Renderer() = default;

    // Records the render size; true when there is a GPU device to draw with.
    virtual bool init(uint32_t width, uint32_t height) = 0;
    virtual void resize(uint32_t width, uint32_t height) = 0;

    // A render target: one mip level, contents undefined until cleared or drawn. Always a
    // new id.
    virtual uint32_t createTexture(uint32_t width, uint32_t height, PixelFormat format) = 0;
    // A sampled, mip-mapped texture from tightly packed rows, top row first. Always a new
    // id, even when the GPU refuses it.
    virtual uint32_t createTextureFromData(const void* pixels, uint32_t width, uint32_t height,
                                           PixelFormat format) = 0;
    // Replaces the top-left region of level 0 with RGBA8 data; ignored for unknown ids,
    // null data, an empty region or one larger than the texture.
    virtual void updateTexture(uint32_t id, const void* pixels, uint32_t width,
                               uint32_t height) = 0;
    virtual void destroyTexture(uint32_t id) = 0;
    // Rebuilds levels 1..n from level 0 and waits until the GPU has done so.
    virtual void generateMipmaps(uint32_t id) = 0;
    virtual bool textureExists(uint32_t id) = 0;
    // Voxels (when not null) are rows tightly packed, slices one after another.
    virtual uint32_t createTexture3D(uint32_t width, uint32_t height, uint32_t depth,
                                     PixelFormat format, const void* voxels) = 0;

    // Ends the open pass; later draws go to this target, cleared to opaque black when its
    // pass opens.
    virtual void setRenderTarget(uint32_t id) = 0;
    // As setRenderTarget, keeping the target's contents.
    virtual void setRenderTargetPreserve(uint32_t id) = 0;
    // Right after a target change and before any draw: opens the pass and clears to this
    // colour. Once a pass is open it clears nothing.
    virtual void clearRenderTarget(float r, float g, float b, float a) = 0;
    virtual void copyTexture(uint32_t source, uint32_t destination) = 0;
    virtual void clearTexture(uint32_t id) = 0;
    // A plain copy when sizes and formats agree, else a resampling of the whole source.
    virtual void blitTexture(uint32_t source, uint32_t destination) = 0;
    virtual bool dumpTexturePNG(uint32_t id, const std::string& path) = 0;

    // Both texts joined by a line break; one may hold both stages. 0 on failure or for a
    // language that is not the renderer's own.
    virtual uint32_t compileShader(const std::string& vertexSource,
                                   const std::string& fragmentSource, ShaderLanguage language) = 0;
    virtual void destroyShader(uint32_t id) = 0;
    // The shader drawn into a few pixels away from the drawing thread, with `block` for its
    // uniform block and no texture bound: whether any pixel came out red. Threads: like
    // compileShader. A back end that cannot draw there says false.
    virtual bool trialDrawIsRed(uint32_t shader, const void* block, std::size_t size) {
        (void)shader;
        (void)block;
        (void)size;
        return false;
    }
    virtual void bindShader(uint32_t id) = 0;
    // The named setters serve back ends that address uniforms by name.
    virtual void setUniformFloat(uint32_t shader, const std::string& name, float value) = 0;
    virtual void setUniformFloat4(uint32_t shader, const std::string& name, float x, float y,
                                  float z, float w) = 0;
    virtual void setUniformMatrix4(uint32_t shader, const std::string& name,
                                   const float* values) = 0;
    virtual void setUniformTexture(uint32_t shader, const std::string& name, uint32_t texture,
                                   int32_t slot, TextureAddressMode mode) = 0;
    // Copies the bytes: the caller may change or free them right after the call.
    virtual void setUniformBlock(uint32_t shader, const std::string& name, const void* data,
                                 std::size_t size) = 0;
    virtual void setBlendMode(BlendMode mode) = 0;

    // Indexed when indices are given and indexCount > 0, else a plain triangle list.
    virtual void drawMesh(const Vertex* vertices, uint32_t count, const uint16_t* indices,
                          uint32_t indexCount) = 0;
    virtual void drawCompositeMesh(const CompositeVertex* vertices, uint32_t count,
                                   const uint16_t* indices, uint32_t indexCount) = 0;
    // The composite grid, which tiles the target. A back end may draw it as fewer triangles
    // for a stage that reads nothing of it that varies other than in step with the position.
    virtual void drawCompositeGrid(const CompositeVertex* vertices, uint32_t count,
                                   const uint16_t* indices, uint32_t indexCount) {
        drawCompositeMesh(vertices, count, indices, indexCount);
    }
    // The warp grid: columns x rows vertices, row by row, evenly spaced along both axes, each
    // cell the two triangles (a, a + 1, a + columns) and (a + 1, a + columns + 1, a + columns)
    // that `indices` lists. A back end may interpolate the grid per pixel instead of drawing
    // its triangles, for the same picture; any other mesh given here is drawn as triangles.
    virtual void drawGrid(const Vertex* vertices, uint32_t columns, uint32_t rows,
                          const uint16_t* indices, uint32_t indexCount) {
        drawMesh(vertices, columns * rows, indices, indexCount);
    }
    virtual void drawLineStrip(const Vertex* vertices, uint32_t count) = 0;
    virtual void drawLines(const Vertex* vertices, uint32_t count) = 0;
    virtual void drawFullscreenQuad(uint32_t shader) = 0;
    virtual void drawMilkDropOverscanQuad(uint32_t shader) = 0;

    virtual void beginFrame() = 0;
    virtual void endFrame() = 0;
    // An empty callback disables the pass.
    virtual void setOverlayPass(OverlayPass pass) = 0;
    // Blocks until all work submitted so far has finished on the GPU.
    virtual void waitForGPU() = 0;
    virtual float getLastGpuFrameMs() = 0;
    virtual uint32_t getWidth() = 0;
    virtual uint32_t getHeight() = 0;

    virtual ShaderLanguage preferredShaderLanguage() = 0;
    virtual bool usesGLES() { return false; }
    virtual bool linksVaryingsByName() { return false; }
    // GPU time of chosen draws, so that a preset whose own shaders hold the GPU for seconds
    // can be found without timing the built-in stages around them. Draws between
    // beginTimedDraws and endTimedDraws inside one frame are timed, the spans of a frame
    // summed; `tag` names what the frame's spans timed (the first span's tag holds).
    virtual void beginTimedDraws(uint32_t tag) { (void)tag; }
    virtual void endTimedDraws() {}
    // The timed draws of one earlier frame whose GPU work has finished, oldest frame first and
    // each frame once; false when no such frame is left. Never waits for the GPU, so a frame
    // still running is handed back at a later call.
    virtual bool takeTimedDraws(uint32_t& tag, float& ms) {
        (void)tag;
        (void)ms;
        return false;
    }
    // Rehearsed draws, inside a frame. Between beginRehearsal and endRehearsal the draws change
    // no target: a back end whose driver builds code for a program and the state it draws in
    // at the first such draw (a software rasteriser compiles it on the drawing thread, for up
    // to seconds) builds it now instead, away from the render thread where it can, so that
    // the real draws later find it ready. Its own work on the render thread stays within
    // `budgetMs` but for one step; with a budget of 0 it does none, and the draws count as
    // ready once built away from it, as do draws whose loops run out of their bound there (a
    // shader that would loop for ever). endRehearsal is true once every draw rehearsed since
    // beginRehearsal is ready; rehearsing the same draws in later frames moves the rest on.
    // A budget of kRehearseHere builds and draws every one on the render thread at once, none
    // away from it: for the engine's own programs, whose loops are bounded.
    virtual void beginRehearsal(float budgetMs) { (void)budgetMs; }
    virtual bool endRehearsal() { return true; }
    // Whether rehearsals do anything at all: a back end without them has every draw ready.
    virtual bool rehearsesDraws() { return false; }
    // A texture's level 0 as 8-bit RGBA, once the GPU has finished the draws into it (this
    // waits for them); false when the back end cannot read it back.
    virtual bool readTexture(uint32_t id, std::vector<uint8_t>& pixels) {
        (void)id;
        (void)pixels;
        return false;
    }
    // Whether draws with the shader can read the texture bound at this slot. A back end that
    // cannot tell says true; the engine skips a pass whose output no shader reads.
    virtual bool shaderReadsTextureSlot(uint32_t shader, int32_t slot) {
        (void)shader;
        (void)slot;
        return true;
    }

    // Built-in shaders; 0 when one could not be built. Never destroyed by callers.
    virtual uint32_t getWarpShader() = 0;
    virtual uint32_t getCompositeShader() = 0;
    virtual uint32_t getBlur1HShader() = 0;
    virtual uint32_t getBlur1VShader() = 0;
    virtual uint32_t getBlur2HShader() = 0;
    virtual uint32_t getBlur2VShader() = 0;
    virtual uint32_t getBlur3HShader() = 0;
    virtual uint32_t getBlur3VShader() = 0;
    virtual uint32_t getSolidColorShader() = 0;
    virtual uint32_t getTexturedColorShader() = 0;
    virtual uint32_t getInvertedTexturedColorShader() = 0;
    virtual uint32_t getColorGradeShader() = 0;
};

}  // namespace visualizer
