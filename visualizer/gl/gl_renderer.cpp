// The renderer's context and device: its making and release, the frames and their output
// (upscaled when asked for), GPU time and GL errors.

#include <GL/glcorearb.h>

#include <algorithm>

#include "engine/foundation/logger.h"
#include "visualizer/gl/builtin_shaders.h"
#include "visualizer/gl/gl_device.h"
#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/gl_renderer.h"
#include "visualizer/gl/gl_rules.h"
#include "visualizer/gl/png_writer.h"

namespace visualizer::gl {

namespace {

constexpr const char* kTag = "GL";

const char* errorName(GLenum error) {
    switch (error) {
        case GL_INVALID_ENUM:
            return "GL_INVALID_ENUM";
        case GL_INVALID_VALUE:
            return "GL_INVALID_VALUE";
        case GL_INVALID_OPERATION:
            return "GL_INVALID_OPERATION";
        case GL_INVALID_FRAMEBUFFER_OPERATION:
            return "GL_INVALID_FRAMEBUFFER_OPERATION";
        case GL_OUT_OF_MEMORY:
            return "GL_OUT_OF_MEMORY";
        default:
            return "GL error";
    }
}

}  // namespace

GlRenderer::GlRenderer() = default;

// The GL objects are deleted while a context is current, and an own context is released from the
// thread before it is destroyed. A host's context is neither made current nor destroyed here.
GlRenderer::~GlRenderer() {
    if (device_ && hostContext_) {
        // The host's context is current and stays the host's.
        releaseAll();
    } else if (device_) {
        makeCurrent();
        releaseAll();
        device_->makeCurrent(EGL_NO_CONTEXT);
        device_->destroyContext(context_);
    }
    // Programs go after the context's other objects. Each GlProgram holds its own reference to the
    // device, so one still held elsewhere can be deleted after this renderer has let go.
    programs_.clear();
    upscaleProgram_.reset();
    resampleProgram_.reset();
    quarterBlurProgram_.reset();
    overlay_ = nullptr;
    device_.reset();
}

// Needs the renderer's context current. GL ignores the name 0 when deleting, so outputs and
// framebuffers that were never made need no test.
void GlRenderer::releaseAll() {
    releaseRehearsal();
    if (compositeVariants_) compositeVariants_->close();
    textures_.releaseAll();
    ring_.release();
    timer_.release();
    glDeleteSamplers(kSamplerCount, samplers_.data());
    const GLuint arrays[] = {vertexArray_, compositeArray_, emptyArray_};
    glDeleteVertexArrays(3, arrays);
    // With a host output, outputFramebuffer_ holds the host's own name, which must survive; 0 is
    // passed in its place.
    const GLuint framebuffers[] = {hostOutput_ ? 0u : outputFramebuffer_, upscaleFramebuffer_};
    glDeleteFramebuffers(2, framebuffers);
    const GLuint outputs[] = {outputTexture_, upscaleSource_};
    glDeleteTextures(2, outputs);
    for (std::vector<GridPlanes>& slot : gridPlaneTextures_) {
        for (const GridPlanes& planes : slot) glDeleteTextures(1, &planes.texture);
        slot.clear();
    }
    // Waits until the deletions and every earlier command have completed, before the caller gives
    // up the context.
    glFinish();
}

// Calling it again once a device is set does nothing and succeeds. Each failure leaves device_
// null, so a later call starts afresh.
bool GlRenderer::initDevice() {
    if (device_) return true;
    std::shared_ptr<GlDevice> device = GlDevice::acquire();
    if (!device) return false;
    const EGLContext context = device->makeRenderContext();
    if (context == EGL_NO_CONTEXT || !device->makeCurrent(context)) {
        logError(kTag, "No render context (EGL error 0x%x)", eglGetError());
        device->destroyContext(context);
        return false;
    }
    // Must be set before setUpContext, which hands device_ to the program table and the composite
    // variants.
    device_ = std::move(device);
    if (!setUpContext(context)) {
        device_->makeCurrent(EGL_NO_CONTEXT);
        device_->destroyContext(context);
        device_.reset();
        return false;
    }
    return true;
}

// Runs on the context the calling thread already has, so the host must have made it current. The
// device is acquired to share with it, and no render context is made.
bool GlRenderer::initOnCurrentContext() {
    if (device_) return true;
    const EGLContext context = eglGetCurrentContext();
    if (context == EGL_NO_CONTEXT) {
        logError(kTag, "No current GL context to run on");
        return false;
    }
    device_ = GlDevice::acquireSharing(eglGetCurrentDisplay(), context);
    if (!device_) return false;
    // From here makeCurrent only checks that the host's context is current, and the destructor
    // leaves that context alone.
    hostContext_ = true;
    if (!setUpContext(context)) {
        device_.reset();
        hostContext_ = false;
        return false;
    }
    return true;
}

// A width or height of 0 turns the host output off, and the renderer draws into its own texture
// again from the next ensureOutput.
void GlRenderer::setHostOutput(GLuint framebuffer, uint32_t width, uint32_t height) {
    const bool host = width != 0 && height != 0;
    if (host == hostOutput_ && framebuffer == hostFramebuffer_ && width == hostWidth_ &&
        height == hostHeight_) {
        return;
    }
    // hostOutput_ still tells the state before this call: only when it is false are the current
    // output objects the renderer's own to delete.
    if (!hostOutput_ && device_) {
        // The own output goes; ensureOutput makes it again when the host's goes.
        if (outputFramebuffer_ != 0) glDeleteFramebuffers(1, &outputFramebuffer_);
        if (outputTexture_ != 0) glDeleteTextures(1, &outputTexture_);
    }
    outputFramebuffer_ = 0;
    outputTexture_ = 0;
    outputWidth_ = 0;
    outputHeight_ = 0;
    hostOutput_ = host;
    hostFramebuffer_ = host ? framebuffer : 0;
    hostFormat_ = host && device_ ? framebufferFormat(hostFramebuffer_) : GL_RGBA8;
    hostWidth_ = host ? width : 0;
    hostHeight_ = host ? height : 0;
}

// Either side being 0 clears all three fields together, because endFrame tests the width alone:
// 800 by 0 is stored as 0 by 0.
void GlRenderer::setOverlayTarget(GLuint framebuffer, uint32_t width, uint32_t height) {
    const bool layer = width != 0 && height != 0;
    overlayFramebuffer_ = layer ? framebuffer : 0;
    overlayWidth_ = layer ? width : 0;
    overlayHeight_ = layer ? height : 0;
}

bool GlRenderer::setUpContext(EGLContext context) {
    GLint units = 0;
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
    // The only failure of the set-up, met before any object is made or context_ is set, so the
    // callers have just the context and device to undo.
    if (units < kRequiredTextureUnits) {
        logError(kTag, "The device has %d fragment texture units, the visualizer needs %d", units,
                 kRequiredTextureUnits);
        return false;
    }
    context_ = context;
    boundUnits_ = units < kBoundUnits ? units : kBoundUnits;
    GLint storageAlignment = 256;
    glGetIntegerv(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &storageAlignment);
    GLint uniformAlignment = 256;
    glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &uniformAlignment);
    // One offset must suit both kinds of binding, since a block is bound as uniform and as storage
    // buffer. Alignments of 16 and 64, for example, come to 64; the max with 1 keeps a zero out of
    // the rounding.
    blockAlignment_ = alignUp(static_cast<std::size_t>(std::max(storageAlignment, 1)),
                              static_cast<std::size_t>(std::max(uniformAlignment, 1)));
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize_);
    // Rows are taken as tightly packed in both directions. With GL's default of 4, a row of three
    // one-byte texels would be expected to take 4 bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DITHER);

    glCreateVertexArrays(1, &vertexArray_);
    glCreateVertexArrays(1, &compositeArray_);
    glCreateVertexArrays(1, &emptyArray_);
    // Units count from 0, so the planes' unit exists only when the device has more units than its
    // number. Decided before attach, which passes it to the table.
    gridForms_ = units > kGridPlanesUnit;
    describeVertexLayout(vertexArray_, false);
    describeVertexLayout(compositeArray_, true);
    makeSamplers(samplers_);
    timer_.create();
    textures_.setMaxSide(maxTextureSize_);
    // Must come before the shaders below: without a device the table's compile returns 0, and
    // buildInternal calls the device directly.
    programs_.attach(device_, gridForms_);
    compositeVariants_ = std::make_unique<CompositeVariants>(device_);

    for (int i = 0; i < kBuiltinCount; ++i) {
        builtIn_[static_cast<std::size_t>(i)] =
            compileShader("", builtinFragmentText(i), ShaderLanguage::GLSL);
        // A built-in that fails stays 0 and is logged; the set-up goes on and still succeeds.
        if (builtIn_[static_cast<std::size_t>(i)] == 0) {
            logError(kTag, "Built-in shader %d did not build", i);
        }
    }
    // Drawn in place of a built-in: on the renderer's vertex stage, every pixel written.
    quarterBlurProgram_ =
        programs_.buildInternal(vertexStageText(VertexStage::Plain), blurFirstQuarterText(),
                                GlProgram::Traits{~0u, false, true});
    // No traits are given, so the cautious defaults hold: every unit sampled, pixels possibly
    // discarded. The pointer is null when the build failed, which upscalePass tests for.
    upscaleProgram_ = programs_.buildInternal(fullTargetVertexText(), upscaleFragmentText());
    resampleProgram_ = programs_.buildInternal(fullTargetVertexText(), resampleFragmentText());
    // Empties the error flags here so that the first frame is not blamed for what the set-up
    // raised.
    collectGlErrors("set-up");
    return true;
}

// On a host's context this binds nothing; it reports whether that context is current on the
// calling thread.
bool GlRenderer::makeCurrent() {
    if (hostContext_) return device_ && eglGetCurrentContext() == context_;
    return device_ && device_->makeCurrent(context_);
}

bool GlRenderer::drawsInSoftware() const {
    return device_ && softwareRasteriser(device_->rendererName());
}

// Only records the render size. It reports false until initDevice or initOnCurrentContext has
// succeeded, so one of them has to come first.
bool GlRenderer::init(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    return device_ != nullptr;
}

void GlRenderer::resize(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    // The upscale source has the render size and must follow it. The output itself is resized by
    // ensureOutput at the next frame.
    if (upscaleEnabled_) enableUpscale(upscaleWidth_, upscaleHeight_, upscaleSharpness_);
}

// ---- Frames and their output --------------------------------------------------------------

void GlRenderer::ensureOutput() {
    if (hostOutput_) {
        // The host's framebuffer is the output; upscaling, when on, sharpens into it.
        outputFramebuffer_ = hostFramebuffer_;
        outputWidth_ = hostWidth_;
        outputHeight_ = hostHeight_;
        return;
    }
    // Rendering at 1280 by 720 and upscaling to 1920 by 1080 makes a 1920 by 1080 output; without
    // upscaling it is 1280 by 720.
    const uint32_t w = upscaleEnabled_ ? upscaleWidth_ : width_;
    const uint32_t h = upscaleEnabled_ ? upscaleHeight_ : height_;
    // Texture storage cannot be resized once allocated, so a new size means new objects; at the
    // same size the texture is kept.
    if (outputTexture_ != 0 && w == outputWidth_ && h == outputHeight_) return;
    if (outputFramebuffer_ != 0) glDeleteFramebuffers(1, &outputFramebuffer_);
    if (outputTexture_ != 0) glDeleteTextures(1, &outputTexture_);
    outputFramebuffer_ = 0;
    outputTexture_ = 0;
    outputWidth_ = w;
    outputHeight_ = h;
    // An empty size leaves both names 0, which readOutput takes as nothing to read.
    if (w == 0 || h == 0) return;
    glCreateTextures(GL_TEXTURE_2D, 1, &outputTexture_);
    glTextureStorage2D(outputTexture_, 1, GL_RGBA8, static_cast<GLsizei>(w),
                       static_cast<GLsizei>(h));
    glCreateFramebuffers(1, &outputFramebuffer_);
    glNamedFramebufferTexture(outputFramebuffer_, GL_COLOR_ATTACHMENT0, outputTexture_, 0);
}

void GlRenderer::enableUpscale(uint32_t outputWidth, uint32_t outputHeight, float sharpness) {
    upscaleEnabled_ = true;
    upscaleWidth_ = outputWidth;
    upscaleHeight_ = outputHeight;
    upscaleSharpness_ = sharpness;
    // Without a device only the settings are kept, as no texture can be made yet.
    if (!device_) return;
    // The source depends on the render size alone, so a change of sharpness or output size keeps
    // it.
    if (upscaleSource_ != 0 && upscaleSourceWidth_ == width_ && upscaleSourceHeight_ == height_) {
        return;
    }
    if (upscaleFramebuffer_ != 0) glDeleteFramebuffers(1, &upscaleFramebuffer_);
    if (upscaleSource_ != 0) glDeleteTextures(1, &upscaleSource_);
    upscaleFramebuffer_ = 0;
    upscaleSource_ = 0;
    upscaleSourceWidth_ = width_;
    upscaleSourceHeight_ = height_;
    if (width_ == 0 || height_ == 0) return;
    glCreateTextures(GL_TEXTURE_2D, 1, &upscaleSource_);
    glTextureStorage2D(upscaleSource_, 1, GL_RGBA8, static_cast<GLsizei>(width_),
                       static_cast<GLsizei>(height_));
    glCreateFramebuffers(1, &upscaleFramebuffer_);
    glNamedFramebufferTexture(upscaleFramebuffer_, GL_COLOR_ATTACHMENT0, upscaleSource_, 0);
}

// Makes no GL call when there is no source to delete. The output keeps its upscaled size until the
// next ensureOutput.
void GlRenderer::disableUpscale() {
    upscaleEnabled_ = false;
    if (upscaleFramebuffer_ != 0) glDeleteFramebuffers(1, &upscaleFramebuffer_);
    if (upscaleSource_ != 0) glDeleteTextures(1, &upscaleSource_);
    upscaleFramebuffer_ = 0;
    upscaleSource_ = 0;
    upscaleSourceWidth_ = 0;
    upscaleSourceHeight_ = 0;
}

void GlRenderer::beginFrame() {
    if (!device_) return;
    // A frame left open is finished first, so its timer and streaming slot are closed before the
    // next ones begin.
    if (inFrame_) endFrame();
    // Reports the figures endFrame saved for the last frame, once in the renderer's life, so that
    // a heavy scene does not fill the log.
    if (lastFrameFallbacks_ > 0 && !warnedFallback_) {
        warnedFallback_ = true;
        logWarn(kTag,
                "Streaming slot exhausted (%llu draws fell back, %llu bytes used of %zu) -- "
                "consider raising kStreamSlotBytes",
                static_cast<unsigned long long>(lastFrameFallbacks_),
                static_cast<unsigned long long>(lastFrameBytes_), StreamRing::kSlotBytes);
    }
    // The slot before the current one, computed without going below zero. With three slots, for
    // example, and the counter at 4, it is (4 + 3 - 1) % 3 = 0, the slot of frame 3.
    const int previous =
        static_cast<int>((frameCounter_ + StreamRing::kSlots - 1) % StreamRing::kSlots);
    // The first frame has no predecessor whose times could be read.
    if (frameCounter_ > 0) timer_.readSlot(previous);
    // The ring moves on first, because the timer is given the ring's current slot. Both get the
    // same frame number, so the counter rises only after them.
    ring_.beginFrame(frameCounter_);
    timer_.beginFrame(ring_.currentSlot(), frameCounter_);
    ++frameCounter_;
    fallbacksThisFrame_ = 0;
    gridPlanesWritten_ = 0;
    ensureOutput();
    inFrame_ = true;
    passOpen_ = false;
    overlayPass_ = false;
    target_ = Target::Output;
    targetId_ = 0;
    loadExisting_ = false;
    // Opaque black, where endFrame clears a separate overlay layer to transparent instead.
    clearColor_ = {0.0f, 0.0f, 0.0f, 1.0f};
}

void GlRenderer::upscalePass() {
    if (!upscaleEnabled_ || upscaleSource_ == 0 || !hasOutput() || !upscaleProgram_) {
        return;
    }
    if (drawsInSoftware()) {
        // On the processor the sharpening's five taps a pixel at the output's size cost more
        // than the whole picture at the render size; one linear tap a pixel is a fifth of it.
        glBlitNamedFramebuffer(
            upscaleFramebuffer_, outputFramebuffer_, 0, 0, static_cast<GLint>(upscaleSourceWidth_),
            static_cast<GLint>(upscaleSourceHeight_), 0, 0, static_cast<GLint>(outputWidth_),
            static_cast<GLint>(outputHeight_), GL_COLOR_BUFFER_BIT, GL_LINEAR);
        return;
    }
    // Four floats, 16 bytes: the source's width and height, the sharpness and one unused value.
    // The span is streamed with room for kMinBlockBytes, the range bound below.
    const float block[4] = {static_cast<float>(upscaleSourceWidth_),
                            static_cast<float>(upscaleSourceHeight_), upscaleSharpness_, 0.0f};
    const StreamRing::Span span = stream(block, sizeof block, blockAlignment_, kMinBlockBytes);
    // Without a buffer to read the block from, the pass is skipped.
    if (span.buffer == 0) return;
    glBindFramebuffer(GL_FRAMEBUFFER, outputFramebuffer_);
    glViewport(0, 0, static_cast<GLsizei>(outputWidth_), static_cast<GLsizei>(outputHeight_));
    // The sharpened picture replaces what the output held instead of mixing with it.
    glDisable(GL_BLEND);
    glUseProgram(upscaleProgram_->name());
    glBindTextureUnit(0, upscaleSource_);
    glBindSampler(0, samplers_[2]);
    bindBlock(span.buffer, span.offset, kMinBlockBytes);
    // A core context must have a vertex array bound to draw, even one without a vertex layout like
    // this.
    glBindVertexArray(emptyArray_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

void GlRenderer::endFrame() {
    // A clear still owed is carried out before the upscaling reads the picture.
    flushClear();
    if (!inFrame_) return;
    passOpen_ = false;
    // Upscaling comes before the overlay, which is therefore drawn at the output's full size and
    // not sharpened.
    upscalePass();
    // An overlay layer of its own is opened and cleared even when no overlay callback is set, so
    // it never shows an earlier frame's content. Without such a layer the overlay goes on top of
    // the finished picture, provided there is an output.
    if (overlayWidth_ != 0) {
        target_ = Target::Output;
        targetId_ = 0;
        overlayPass_ = true;
        // The layer needs a transparent clear so that the host can lay it over the picture; the
        // frame's own clear colour is put back afterwards.
        const std::array<float, 4> frameClear = clearColor_;
        clearColor_ = {0.0f, 0.0f, 0.0f, 0.0f};
        loadExisting_ = false;
        blendMode_ = BlendMode::Alpha;
        ensurePass();
        if (overlay_) overlay_(*this, overlayWidth_, overlayHeight_);
        // Cleared also when nothing was drawn into it.
        flushClear();
        clearColor_ = frameClear;
        passOpen_ = false;
        overlayPass_ = false;
    } else if (overlay_ && hasOutput()) {
        target_ = Target::Output;
        targetId_ = 0;
        overlayPass_ = true;
        // Keeps the picture just drawn under the overlay; the separate layer above starts from a
        // clear instead.
        loadExisting_ = true;
        blendMode_ = BlendMode::Alpha;
        ensurePass();
        overlay_(*this, outputWidth_, outputHeight_);
        passOpen_ = false;
        overlayPass_ = false;
    }
    // Headless there is nothing to present: the output stays for the host to read.
    timer_.endFrame(ring_.currentSlot());
    // Closed after the timer, which still asks the ring for its current slot.
    ring_.endFrame();
    // GL keeps their contents until the frame's commands that read them have run.
    if (!spareBuffers_.empty()) {
        glDeleteBuffers(static_cast<GLsizei>(spareBuffers_.size()), spareBuffers_.data());
        spareBuffers_.clear();
    }
    // Hands the commands to the driver without waiting for them; waitForGPU is the call that
    // waits.
    glFlush();
    // Kept for the warning in beginFrame, which resets this frame's count of fallbacks.
    lastFrameFallbacks_ = fallbacksThisFrame_;
    lastFrameBytes_ = ring_.bytesThisFrame();
    inFrame_ = false;
    target_ = Target::Output;
    collectGlErrors("frame");
}

// Returns tightly packed RGBA, four bytes a pixel. When there is no output it returns false and
// leaves all three arguments untouched. A host output is known only as a framebuffer and is read
// through it, while the own output is read straight from its texture.
bool GlRenderer::readOutput(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height) {
    flushClear();
    if (hostOutput_) {
        if (outputWidth_ == 0 || outputHeight_ == 0) return false;
        width = outputWidth_;
        height = outputHeight_;
        // Every byte is read back: no need to clear them first.
        pixels.resize(std::size_t{width} * height * 4);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, outputFramebuffer_);
        glReadnPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                      GL_UNSIGNED_BYTE, static_cast<GLsizei>(pixels.size()), pixels.data());
        return true;
    }
    if (outputTexture_ == 0) return false;
    width = outputWidth_;
    height = outputHeight_;
    pixels.resize(std::size_t{width} * height * 4);
    glGetTextureImage(outputTexture_, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      static_cast<GLsizei>(pixels.size()), pixels.data());
    return true;
}

bool GlRenderer::dumpOutputPNG(const std::string& path) {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    if (!readOutput(pixels, width, height)) return false;
    // Visits bytes 3, 7, 11 and so on, the alpha of each pixel, so that alpha left by blending
    // does not make the image translucent.
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return writePng(path, pixels.data(), width, height);
}

// ---- GPU time and errors ------------------------------------------------------------------

void GlRenderer::beginTimedDraws(uint32_t tag) {
    // Outside a frame the ring has no slot in use for the span, so the call is ignored, as is its
    // counterpart below.
    if (inFrame_) timer_.beginSpan(ring_.currentSlot(), tag);
}

void GlRenderer::endTimedDraws() {
    if (inFrame_) timer_.endSpan(ring_.currentSlot());
}

// beginFrame reads back the previous frame's slot, so the times handed out here belong to earlier
// draws, identified by their tag. False without a device or a result.
bool GlRenderer::takeTimedDraws(uint32_t& tag, float& ms) {
    return device_ && timer_.take(tag, ms);
}

void GlRenderer::waitForGPU() {
    if (device_) glFinish();
}

void GlRenderer::collectGlErrors(const char* where) {
    // GL can hold several error flags, and each call returns and clears one. Stopping at the first
    // would leave the others to be reported under the next place's name.
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        ++glErrors_;
        logError(kTag, "%s in %s", errorName(error), where);
    }
}
}  // namespace visualizer::gl
