#pragma once

// The visualizer's renderer on OpenGL 4.5 core through EGL. Headless, the frame output is a
// texture of the output size that the host reads back (readOutput) or dumps; the upscale pass
// renders at the render size and sharpens into an output of its own size.
//
// Its parts, a file each: the context and device, the frames and their output
// (gl_renderer.cpp); textures, targets and passes (gl_renderer_textures.cpp over the texture
// table of gl_texture_table.h); programs (gl_renderer_programs.cpp over the program table of
// gl_program_table.h and the composite variants of gl_composite_variants.h); draw submission
// (gl_renderer_draws.cpp); the software rasteriser's fast paths (gl_renderer_fast_paths.cpp);
// rehearsed draws (gl_renderer_rehearsal.cpp over draw_rehearsal.h); GPU time (gpu_timer.h).
//
// Threads: compileShader, trialDrawIsRed and destroyShader from any thread except the GL
// worker (compiling and trial draws run on the worker, which holds a context of the same
// share group); getLastGpuFrameMs from any thread; every other call, and the overlay callback
// inside endFrame, on the render thread: the thread that called initDevice, or the one that
// last called makeCurrent. The program table has its own mutex, the process-wide program cache
// another, the inbox of built composite variants (filled on the GL worker) a third; no two are
// ever held together.

#include <EGL/egl.h>
#include <GL/glcorearb.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "visualizer/engine/renderer.h"
#include "visualizer/gl/draw_rehearsal.h"
#include "visualizer/gl/gl_composite_variants.h"
#include "visualizer/gl/gl_program_table.h"
#include "visualizer/gl/gl_texture_table.h"
#include "visualizer/gl/gpu_timer.h"
#include "visualizer/gl/stream_ring.h"

namespace visualizer::gl {

class GlDevice;
class GlProgram;
struct GridLayout;

class GlRenderer : public Renderer {
public:
    // The renderer needs slot 20 (the previous frame) and the noise and preset slots below it.
    static constexpr int kRequiredTextureUnits = 21;
    static constexpr int kBoundUnits = 32;

    GlRenderer();
    ~GlRenderer() override;
    GlRenderer(const GlRenderer&) = delete;
    GlRenderer& operator=(const GlRenderer&) = delete;

    // Makes a context on the process's GL device current on this thread, builds the fixed
    // objects and the built-in shaders; false when there is no usable device.
    bool initDevice();
    // Makes the renderer's context current on the calling thread (a new render thread).
    bool makeCurrent();
    // Runs on the host's context, current on the calling thread (an OpenGL 4.5 core context of
    // an EGL display): the renderer draws with it, and its compile worker shares its objects.
    // The host keeps the context current around every later call, the destructor included.
    bool initOnCurrentContext();
    // Frames from the next beginFrame on end in the host's framebuffer (a name of the host's
    // context, 0 its default one) of that size instead of the renderer's own output texture;
    // a size of 0 goes back to the own output. readOutput reads whichever was drawn last.
    void setHostOutput(GLuint framebuffer, uint32_t width, uint32_t height);
    // The overlay drawn into a layer of its own, a framebuffer of the host's at its own size
    // (0 by 0: none, the overlay is drawn over the output): cleared to transparent every frame,
    // premultiplied, for the host to lay over the picture it scales itself.
    void setOverlayTarget(GLuint framebuffer, uint32_t width, uint32_t height);

    // The upscale pass: the engine keeps drawing at the render size, endFrame sharpens the
    // frame into an output of this size.
    void enableUpscale(uint32_t outputWidth, uint32_t outputHeight, float sharpness);
    void disableUpscale();

    // The last finished frame output as RGBA rows, top row first.
    bool readOutput(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height);
    bool dumpOutputPNG(const std::string& path);
    // Level 0 of a 2D texture as 8-bit RGBA rows, top row first.
    bool readTexture(uint32_t id, std::vector<uint8_t>& pixels) override;

    // For tests and diagnostics.
    std::size_t liveTextureCount() const { return textures_.size(); }
    std::size_t liveShaderCount();
    GLuint programName(uint32_t shader);
    // GL errors seen at the ends of frames and of texture utilities so far.
    int glErrorCount() const { return glErrors_; }
    // Draws that found the frame's stream slot full and used a buffer of their own.
    uint64_t fallbackDraws() const { return fallbacksTotal_; }
    // Frame starts that had to wait for the GPU before reusing a stream slot.
    // Built-in composite variants in use so far.
    std::size_t compositeVariantCount() const;
    // Warp grids drawn per pixel so far (the rest of drawGrid's calls drew their triangles,
    // or one triangle: affineGridDraws).
    uint64_t gridDraws() const { return gridDraws_; }
    // Warp grids drawn as one triangle, their texture coordinates being affine, so far.
    uint64_t affineGridDraws() const { return affineGrids_; }
    // Composite grids drawn as one quad so far.
    uint64_t compositeQuads() const { return compositeQuads_; }
    // Whether the device draws on the processor (a software rasteriser): its frames cost
    // processor time.
    bool drawsInSoftware() const;
    // Rehearsal draws made on this renderer's context so far, and by the rehearsal stage;
    // real draws in a state this context had not drawn in before (each compiled then).
    uint64_t rehearsalDraws() const { return rehearsal_ ? rehearsal_->foregroundDraws() : 0; }
    uint64_t stagedDraws() const { return rehearsal_ ? rehearsal_->stageDraws() : 0; }
    uint64_t freshDraws() const { return rehearsal_ ? rehearsal_->freshDraws() : 0; }

    bool init(uint32_t width, uint32_t height) override;
    void resize(uint32_t width, uint32_t height) override;
    uint32_t createTexture(uint32_t width, uint32_t height, PixelFormat format) override;
    uint32_t createTextureFromData(const void* pixels, uint32_t width, uint32_t height,
                                   PixelFormat format) override;
    void updateTexture(uint32_t id, const void* pixels, uint32_t width, uint32_t height) override;
    void destroyTexture(uint32_t id) override;
    void generateMipmaps(uint32_t id) override;
    bool textureExists(uint32_t id) override;
    uint32_t createTexture3D(uint32_t width, uint32_t height, uint32_t depth, PixelFormat format,
                             const void* voxels) override;
    void setRenderTarget(uint32_t id) override;
    void setRenderTargetPreserve(uint32_t id) override;
    void clearRenderTarget(float r, float g, float b, float a) override;
    void copyTexture(uint32_t source, uint32_t destination) override;
    void clearTexture(uint32_t id) override;
    void blitTexture(uint32_t source, uint32_t destination) override;
    bool dumpTexturePNG(uint32_t id, const std::string& path) override;
    uint32_t compileShader(const std::string& vertexSource, const std::string& fragmentSource,
                           ShaderLanguage language) override;
    void destroyShader(uint32_t id) override;
    bool trialDrawIsRed(uint32_t shader, const void* block, std::size_t size) override;
    void bindShader(uint32_t id) override;
    void setUniformFloat(uint32_t, const std::string&, float) override {}
    void setUniformFloat4(uint32_t, const std::string&, float, float, float, float) override {}
    void setUniformMatrix4(uint32_t, const std::string&, const float*) override {}
    void setUniformTexture(uint32_t shader, const std::string& name, uint32_t texture, int32_t slot,
                           TextureAddressMode mode) override;
    void setUniformBlock(uint32_t shader, const std::string& name, const void* data,
                         std::size_t size) override;
    void setBlendMode(BlendMode mode) override;
    void drawMesh(const Vertex* vertices, uint32_t count, const uint16_t* indices,
                  uint32_t indexCount) override;
    void drawCompositeMesh(const CompositeVertex* vertices, uint32_t count, const uint16_t* indices,
                           uint32_t indexCount) override;
    // One quad when the bound stage reads only the texture coordinate and that is the position
    // plus an offset (compositeGridAsQuad), as the rasteriser's cost is in the triangles.
    void drawCompositeGrid(const CompositeVertex* vertices, uint32_t count, const uint16_t* indices,
                           uint32_t indexCount) override;
    // Interpolates the grid per pixel in one full-target draw when the bound program has a
    // grid form and the mesh is a grid (gridLayout): on a software rasteriser the mesh's
    // thousands of small triangles cost several times the pixels they cover.
    void drawGrid(const Vertex* vertices, uint32_t columns, uint32_t rows, const uint16_t* indices,
                  uint32_t indexCount) override;
    void drawLineStrip(const Vertex* vertices, uint32_t count) override;
    void drawLines(const Vertex* vertices, uint32_t count) override;
    void drawFullscreenQuad(uint32_t shader) override;
    void drawMilkDropOverscanQuad(uint32_t shader) override;
    void beginFrame() override;
    void endFrame() override;
    void setOverlayPass(OverlayPass pass) override { overlay_ = std::move(pass); }
    void waitForGPU() override;
    float getLastGpuFrameMs() override { return timer_.lastFrameMs(); }
    void beginTimedDraws(uint32_t tag) override;
    void endTimedDraws() override;
    bool takeTimedDraws(uint32_t& tag, float& ms) override;
    // Inside a frame: the draws go to a few pixels of a target of their own (see
    // draw_rehearsal.h), their textures and blending as they are.
    void beginRehearsal(float budgetMs) override;
    bool endRehearsal() override;
    bool rehearsesDraws() override { return true; }
    uint32_t getWidth() override { return width_; }
    uint32_t getHeight() override { return height_; }
    ShaderLanguage preferredShaderLanguage() override { return ShaderLanguage::GLSL; }
    bool shaderReadsTextureSlot(uint32_t shader, int32_t slot) override;
    uint32_t getWarpShader() override { return builtIn_[0]; }
    uint32_t getCompositeShader() override { return builtIn_[1]; }
    uint32_t getBlur1HShader() override { return builtIn_[2]; }
    uint32_t getBlur1VShader() override { return builtIn_[3]; }
    uint32_t getBlur2HShader() override { return builtIn_[4]; }
    uint32_t getBlur2VShader() override { return builtIn_[5]; }
    uint32_t getBlur3HShader() override { return builtIn_[6]; }
    uint32_t getBlur3VShader() override { return builtIn_[7]; }
    uint32_t getSolidColorShader() override { return builtIn_[8]; }
    uint32_t getTexturedColorShader() override { return builtIn_[9]; }
    uint32_t getInvertedTexturedColorShader() override { return builtIn_[10]; }
    uint32_t getColorGradeShader() override { return builtIn_[11]; }

private:
    using Texture = TextureTable::Texture;
    // The engine's block is bound at least this large, so that a shader declaring the whole
    // block never reads past a smaller block's range.
    static constexpr std::size_t kMinBlockBytes = 464;
    enum class Target { Output, Texture, Discard };

    // Context and device.
    bool setUpContext(EGLContext context);
    void releaseAll();
    void collectGlErrors(const char* where);
    // Frames and their output.
    void ensureOutput();
    void upscalePass();
    bool hasOutput() const { return hostOutput_ || outputFramebuffer_ != 0; }
    // Targets and passes.
    bool ensurePass();
    void interruptPass();
    void changeTarget(uint32_t id);
    // Runs the open pass's clear if it is still to come.
    void flushClear();
    // Draw submission. Streams the bytes (zero-padded to `reserve`) for this draw; a buffer
    // of their own, deleted at endFrame, when the frame's slot is full.
    StreamRing::Span stream(const void* data, std::size_t size, std::size_t alignment,
                            std::size_t reserve);
    template <typename Record>
    void drawRecords(GLuint vao, const Record* vertices, uint32_t count, const uint16_t* indices,
                     uint32_t indexCount, GLenum mode);
    // The blend state of the current mode.
    void applyBlend();
    void bindBlock(GLuint buffer, std::size_t offset, std::size_t size);
    // Fast paths. Before a draw of the program: the pending clear, or none when the draw
    // covers the target.
    void clearBeforeDraw(bool coversTarget, const GlProgram& program);
    // The program of the built-in composite variant for these features (a rehearsal of a
    // draw with it is not over until it is built); `general` until it is ready.
    std::shared_ptr<GlProgram> compositeVariant(int features, std::shared_ptr<GlProgram> general);
    // A texture of the current stream slot for a grid's planes, made for this grid's size: the
    // next one when `written` (the caller writes it), else the one the next written grid
    // will take; 0 when the size is beyond the device's textures.
    GLuint gridPlaneTexture(uint32_t columns, uint32_t rows, bool written);
    // A grid over the whole target whose texture coordinates are affine, as one triangle of
    // the bound program; false, drawing nothing, for any other.
    bool drawAffineGrid(const GlProgram& program, const Vertex* vertices, uint32_t columns,
                        uint32_t rows, const GridLayout& layout);
    // Rehearsals. Right before a draw with `drawn` (`owner`'s own program or one it holds):
    // false when a rehearsal has the draw left out; after the draw, drawDone().
    bool admitDraw(const std::shared_ptr<GlProgram>& owner, const GlProgram& drawn,
                   VertexLayout layout, GLenum mode, bool indexed);
    void drawDone();
    bool rehearsing() const { return rehearsal_ && rehearsal_->active(); }
    // The small target of a rehearsal in this format.
    GLuint rehearsalFramebuffer(GLenum format);
    void releaseRehearsal();

    // Context and device.
    std::shared_ptr<GlDevice> device_;
    EGLContext context_ = EGL_NO_CONTEXT;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    GLint boundUnits_ = kBoundUnits;
    std::size_t blockAlignment_ = 256;  // both the storage and the uniform buffer offset rule
    GLint maxTextureSize_ = 0;
    GLenum hostFormat_ = GL_RGBA8;  // the host framebuffer's
    int glErrors_ = 0;
    // The host's context and framebuffer, when the renderer runs on them.
    bool hostContext_ = false;
    bool hostOutput_ = false;
    GLuint hostFramebuffer_ = 0;
    uint32_t hostWidth_ = 0;
    uint32_t hostHeight_ = 0;
    GLuint overlayFramebuffer_ = 0;
    uint32_t overlayWidth_ = 0;
    uint32_t overlayHeight_ = 0;

    // Textures and programs.
    TextureTable textures_;
    ProgramTable programs_;
    std::unique_ptr<CompositeVariants> compositeVariants_;
    std::array<uint32_t, 12> builtIn_{};
    std::shared_ptr<GlProgram> upscaleProgram_;
    std::shared_ptr<GlProgram> resampleProgram_;
    // Blur level 1's horizontal stage into a target a quarter of its source's width.
    std::shared_ptr<GlProgram> quarterBlurProgram_;
    std::array<GLuint, kSamplerCount> samplers_{};

    // Frame and pass state.
    bool inFrame_ = false;
    bool passOpen_ = false;
    bool overlayPass_ = false;
    Target target_ = Target::Output;
    uint32_t targetId_ = 0;
    bool loadExisting_ = false;
    std::array<float, 4> clearColor_{0.0f, 0.0f, 0.0f, 1.0f};
    uint32_t boundShader_ = 0;
    BlendMode blendMode_ = BlendMode::None;
    uint32_t passWidth_ = 0, passHeight_ = 0;  // the size of the open pass's target
    GLuint passFramebuffer_ = 0;
    bool clearPending_ = false;
    std::array<float, 4> pendingClearColor_{0.0f, 0.0f, 0.0f, 1.0f};
    uint32_t clampedUnits_ = 0;                           // bit n: unit n of the open pass clamps
    std::array<TextureShape, kBoundUnits> unitShapes_{};  // what the open pass's units hold
    GLenum passFormat_ = GL_RGBA8;                        // the open pass's target format
    int blockFeatures_ = -1;      // of the open pass's block, -1 when unknown
    uint32_t unitZeroWidth_ = 0;  // of the open pass's texture at unit 0, 0 for none

    // Draw submission.
    GLuint vertexArray_ = 0;
    GLuint compositeArray_ = 0;
    GLuint emptyArray_ = 0;
    StreamRing ring_;
    std::vector<GLuint> spareBuffers_;  // streamed data that did not fit this frame's slot
    uint64_t frameCounter_ = 0;
    uint64_t fallbacksThisFrame_ = 0;
    uint64_t fallbacksTotal_ = 0;
    uint64_t lastFrameFallbacks_ = 0;
    std::size_t lastFrameBytes_ = 0;
    bool warnedFallback_ = false;
    GpuTimer timer_;

    // Fast paths: the grids drawn per pixel and their planes (gridPlanes), textures a stream
    // slot, one for each grid of a frame; the composite grids drawn as one quad.
    bool gridForms_ = false;  // warp stages get grid forms (drawGrid)
    struct GridPlanes {
        GLuint texture = 0;
        uint32_t columns = 0, rows = 0;
    };
    std::array<std::vector<GridPlanes>, StreamRing::kSlots> gridPlaneTextures_{};
    std::size_t gridPlanesWritten_ = 0;  // this frame
    std::vector<float> gridPlaneData_;
    uint64_t gridDraws_ = 0;
    uint64_t affineGrids_ = 0;
    uint64_t compositeQuads_ = 0;

    // Frame output and upscale.
    GLuint outputTexture_ = 0;
    GLuint outputFramebuffer_ = 0;
    uint32_t outputWidth_ = 0;
    uint32_t outputHeight_ = 0;
    bool upscaleEnabled_ = false;
    uint32_t upscaleWidth_ = 0;
    uint32_t upscaleHeight_ = 0;
    float upscaleSharpness_ = 0.0f;
    GLuint upscaleSource_ = 0;
    GLuint upscaleFramebuffer_ = 0;
    uint32_t upscaleSourceWidth_ = 0;
    uint32_t upscaleSourceHeight_ = 0;

    // Rehearsals: the bookkeeping, the targets on this context, and the pass state a
    // rehearsal interrupted.
    std::unique_ptr<DrawRehearsal> rehearsal_;
    std::vector<std::pair<GLenum, std::array<GLuint, 2>>> rehearsalTargets_;
    struct PassState {
        Target target = Target::Output;
        uint32_t targetId = 0;
        bool loadExisting = false;
        bool passOpen = false;
        std::array<float, 4> clearColor{};
        uint32_t boundShader = 0;
        BlendMode blendMode = BlendMode::None;
    };
    PassState beforeRehearsal_;

    OverlayPass overlay_;
};

}  // namespace visualizer::gl
