#include "visualizer/gl/gl_renderer.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/foundation/logger.h"
#include "visualizer/gl/builtin_shaders.h"
#include "visualizer/gl/gl_device.h"
#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/gl_rules.h"
#include "visualizer/gl/legacy_metal_port.h"
#include "visualizer/gl/png_writer.h"

namespace visualizer::gl {

namespace {

constexpr const char* kTag = "GL";
// The storage-buffer block is bound at least this large, so that a shader declaring the
// whole engine block never reads past a smaller block's range.
constexpr std::size_t kMinBlockBytes = 464;
constexpr std::size_t kStreamAlignment = 256;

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

void quadVertices(Vertex (&out)[6], float x0, float y0, float x1, float y1) {
    const float corners[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x0, y1, 0, 1},
                                 {x1, y0, 1, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
    for (int i = 0; i < 6; ++i) {
        out[i] = Vertex{corners[i][0], corners[i][1], corners[i][2], corners[i][3], 1, 1, 1, 1};
    }
}

}  // namespace

GlRenderer::GlRenderer() = default;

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
    {
        std::lock_guard<std::mutex> lock(shaderMutex_);
        shaders_.clear();
    }
    upscaleProgram_.reset();
    resampleProgram_.reset();
    overlay_ = nullptr;
    device_.reset();
}

void GlRenderer::releaseAll() {
    releaseRehearsal();
    {
        std::lock_guard<std::mutex> lock(variantInbox_->mutex);
        variantInbox_->closed = true;
        for (const auto& [features, program] : variantInbox_->built) glDeleteProgram(program);
        variantInbox_->built.clear();
    }
    for (auto& variant : compositeVariants_) variant.reset();
    for (auto& [id, texture] : textures_) {
        if (texture.framebuffer != 0) glDeleteFramebuffers(1, &texture.framebuffer);
        glDeleteTextures(1, &texture.name);
    }
    textures_.clear();
    ring_.release();
    glDeleteQueries(StreamRing::kSlots, timerQueries_.data());
    for (TimedFrame& frame : timed_) {
        glDeleteQueries(static_cast<GLsizei>(frame.queries.size()), frame.queries.data());
        frame = TimedFrame{};
    }
    timedResults_.clear();
    glDeleteSamplers(kSamplerCount, samplers_.data());
    const GLuint arrays[] = {vertexArray_, compositeArray_, emptyArray_};
    glDeleteVertexArrays(3, arrays);
    const GLuint framebuffers[] = {hostOutput_ ? 0u : outputFramebuffer_, upscaleFramebuffer_};
    glDeleteFramebuffers(2, framebuffers);
    const GLuint outputs[] = {outputTexture_, upscaleSource_};
    glDeleteTextures(2, outputs);
    for (std::vector<GridPlanes>& slot : gridPlaneTextures_) {
        for (const GridPlanes& planes : slot) glDeleteTextures(1, &planes.texture);
        slot.clear();
    }
    glFinish();
}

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
    device_ = std::move(device);
    if (!setUpContext(context)) {
        device_->makeCurrent(EGL_NO_CONTEXT);
        device_->destroyContext(context);
        device_.reset();
        return false;
    }
    return true;
}

bool GlRenderer::initOnCurrentContext() {
    if (device_) return true;
    const EGLContext context = eglGetCurrentContext();
    if (context == EGL_NO_CONTEXT) {
        logError(kTag, "No current GL context to run on");
        return false;
    }
    device_ = GlDevice::acquireSharing(eglGetCurrentDisplay(), context);
    if (!device_) return false;
    hostContext_ = true;
    if (!setUpContext(context)) {
        device_.reset();
        hostContext_ = false;
        return false;
    }
    return true;
}

void GlRenderer::setHostOutput(GLuint framebuffer, uint32_t width, uint32_t height) {
    const bool host = width != 0 && height != 0;
    if (host == hostOutput_ && framebuffer == hostFramebuffer_ && width == hostWidth_ &&
        height == hostHeight_) {
        return;
    }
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

bool GlRenderer::setUpContext(EGLContext context) {
    GLint units = 0;
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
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
    blockAlignment_ = alignUp(static_cast<std::size_t>(std::max(storageAlignment, 1)),
                              static_cast<std::size_t>(std::max(uniformAlignment, 1)));
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DITHER);

    glCreateVertexArrays(1, &vertexArray_);
    glCreateVertexArrays(1, &compositeArray_);
    glCreateVertexArrays(1, &emptyArray_);
    gridForms_ = units > kGridPlanesUnit;
    describeVertexLayout(vertexArray_, false);
    describeVertexLayout(compositeArray_, true);
    makeSamplers(samplers_);
    glCreateQueries(GL_TIME_ELAPSED, StreamRing::kSlots, timerQueries_.data());
    GLint timestampBits = 0;
    glGetQueryiv(GL_TIMESTAMP, GL_QUERY_COUNTER_BITS, &timestampBits);
    timestamps_ = timestampBits > 0;
    for (TimedFrame& frame : timed_) {
        glCreateQueries(GL_TIMESTAMP, static_cast<GLsizei>(frame.queries.size()),
                        frame.queries.data());
    }

    for (int i = 0; i < kBuiltinCount; ++i) {
        builtIn_[static_cast<std::size_t>(i)] =
            compileShader("", builtinFragmentText(i), ShaderLanguage::GLSL);
        if (builtIn_[static_cast<std::size_t>(i)] == 0) {
            logError(kTag, "Built-in shader %d did not build", i);
        }
    }
    upscaleProgram_ = buildInternal(fullTargetVertexText(), upscaleFragmentText());
    resampleProgram_ = buildInternal(fullTargetVertexText(), resampleFragmentText());
    collectGlErrors("set-up");
    return true;
}

bool GlRenderer::makeCurrent() {
    if (hostContext_) return device_ && eglGetCurrentContext() == context_;
    return device_ && device_->makeCurrent(context_);
}

std::shared_ptr<GlProgram> GlRenderer::buildInternal(const std::string& vertex,
                                                     const std::string& fragment) {
    GLuint program = 0;
    std::string log;
    device_->run([&] { program = buildProgram(vertex, fragment, log); });
    if (program == 0) {
        logError(kTag, "Shader compile error: %s", log.c_str());
        return nullptr;
    }
    return std::make_shared<GlProgram>(device_, program);
}

bool GlRenderer::drawsInSoftware() const {
    return device_ && softwareRasteriser(device_->rendererName());
}

bool GlRenderer::init(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    return device_ != nullptr;
}

void GlRenderer::resize(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    if (upscaleEnabled_) enableUpscale(upscaleWidth_, upscaleHeight_, upscaleSharpness_);
}

// ---- Textures --------------------------------------------------------------------------

GlRenderer::Texture* GlRenderer::findTexture(uint32_t id) {
    const auto it = textures_.find(id);
    return it == textures_.end() ? nullptr : &it->second;
}

uint32_t GlRenderer::storeTexture(Texture texture) {
    const uint32_t id = nextTexture_++;
    if (texture.name != 0) textures_.emplace(id, texture);
    return id;
}

uint32_t GlRenderer::createTexture(uint32_t width, uint32_t height, PixelFormat format) {
    Texture texture;
    const auto limit = static_cast<uint32_t>(maxTextureSize_);
    if (device_ && width != 0 && height != 0 && width <= limit && height <= limit) {
        texture.width = width;
        texture.height = height;
        texture.internalFormat = formatInfo(format).internalFormat;
        glCreateTextures(GL_TEXTURE_2D, 1, &texture.name);
        glTextureStorage2D(texture.name, 1, texture.internalFormat, static_cast<GLsizei>(width),
                           static_cast<GLsizei>(height));
    }
    return storeTexture(texture);
}

uint32_t GlRenderer::createTextureFromData(const void* pixels, uint32_t width, uint32_t height,
                                           PixelFormat format) {
    Texture texture;
    const auto limit = static_cast<uint32_t>(maxTextureSize_);
    if (device_ && width != 0 && height != 0 && width <= limit && height <= limit) {
        const FormatInfo info = formatInfo(format);
        texture.width = width;
        texture.height = height;
        texture.internalFormat = info.internalFormat;
        texture.levels = fullMipLevels(width, height);
        glCreateTextures(GL_TEXTURE_2D, 1, &texture.name);
        glTextureStorage2D(texture.name, texture.levels, info.internalFormat,
                           static_cast<GLsizei>(width), static_cast<GLsizei>(height));
        if (pixels != nullptr) {
            glTextureSubImage2D(texture.name, 0, 0, 0, static_cast<GLsizei>(width),
                                static_cast<GLsizei>(height), info.uploadFormat, info.uploadType,
                                pixels);
            if (texture.levels > 1) glGenerateTextureMipmap(texture.name);
        }
    }
    return storeTexture(texture);
}

uint32_t GlRenderer::createTexture3D(uint32_t width, uint32_t height, uint32_t depth,
                                     PixelFormat format, const void* voxels) {
    Texture texture;
    GLint limit = 0;
    if (device_) glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &limit);
    const auto side = static_cast<uint32_t>(limit);
    if (device_ && width != 0 && height != 0 && depth != 0 && width <= side && height <= side &&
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
    return storeTexture(texture);
}

void GlRenderer::updateTexture(uint32_t id, const void* pixels, uint32_t width, uint32_t height) {
    flushClear();
    Texture* texture = findTexture(id);
    if (texture == nullptr || texture->kind != GL_TEXTURE_2D || pixels == nullptr || width == 0 ||
        height == 0 || width > texture->width || height > texture->height) {
        return;
    }
    // GL converts the RGBA bytes to the texture's own format; no pass needs to close.
    glTextureSubImage2D(texture->name, 0, 0, 0, static_cast<GLsizei>(width),
                        static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

void GlRenderer::destroyTexture(uint32_t id) {
    flushClear();
    Texture* texture = findTexture(id);
    if (texture == nullptr) return;
    if (target_ == Target::Texture && targetId_ == id) {
        // Later draws must not land anywhere until the next target change.
        passOpen_ = false;
        target_ = Target::Discard;
    }
    if (texture->framebuffer != 0) glDeleteFramebuffers(1, &texture->framebuffer);
    glDeleteTextures(1, &texture->name);
    textures_.erase(id);
}

void GlRenderer::generateMipmaps(uint32_t id) {
    flushClear();
    Texture* texture = findTexture(id);
    if (texture == nullptr || texture->levels <= 1) return;
    glGenerateTextureMipmap(texture->name);
    glFinish();
}

bool GlRenderer::textureExists(uint32_t id) { return findTexture(id) != nullptr; }

GLuint GlRenderer::framebufferOf(Texture& texture) {
    if (texture.framebuffer == 0) {
        glCreateFramebuffers(1, &texture.framebuffer);
        glNamedFramebufferTexture(texture.framebuffer, GL_COLOR_ATTACHMENT0, texture.name, 0);
    }
    return texture.framebuffer;
}

void GlRenderer::copyTexture(uint32_t source, uint32_t destination) {
    flushClear();
    if (rehearsal_ && rehearsal_->active()) return;
    Texture* from = findTexture(source);
    Texture* to = findTexture(destination);
    if (from == nullptr || to == nullptr || from == to || from->kind != GL_TEXTURE_2D ||
        to->kind != GL_TEXTURE_2D || from->internalFormat != to->internalFormat) {
        return;
    }
    // The caller promises a large enough destination; a smaller one takes what fits.
    const uint32_t w = from->width < to->width ? from->width : to->width;
    const uint32_t h = from->height < to->height ? from->height : to->height;
    glCopyImageSubData(from->name, GL_TEXTURE_2D, 0, 0, 0, 0, to->name, GL_TEXTURE_2D, 0, 0, 0, 0,
                       static_cast<GLsizei>(w), static_cast<GLsizei>(h), 1);
}

void GlRenderer::clearTexture(uint32_t id) {
    flushClear();
    if (rehearsal_ && rehearsal_->active()) return;
    Texture* texture = findTexture(id);
    if (texture == nullptr) return;
    const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glClearTexImage(texture->name, 0, GL_RGBA, GL_FLOAT, black);
}

void GlRenderer::blitTexture(uint32_t source, uint32_t destination) {
    flushClear();
    if (rehearsal_ && rehearsal_->active()) return;
    Texture* from = findTexture(source);
    Texture* to = findTexture(destination);
    if (from == nullptr || to == nullptr || from == to || from->kind != GL_TEXTURE_2D ||
        to->kind != GL_TEXTURE_2D) {
        return;
    }
    if (from->width == to->width && from->height == to->height &&
        from->internalFormat == to->internalFormat) {
        copyTexture(source, destination);
        return;
    }
    if (!resampleProgram_) return;
    interruptPass();
    glBindFramebuffer(GL_FRAMEBUFFER, framebufferOf(*to));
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
    Texture* texture = findTexture(id);
    if (texture == nullptr || texture->kind != GL_TEXTURE_2D || texture->width == 0 ||
        texture->height == 0 || texture->internalFormat != GL_RGBA8) {
        return false;
    }
    std::vector<uint8_t> pixels;
    if (!readTexture(id, pixels)) return false;
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return writePng(path, pixels.data(), texture->width, texture->height);
}

bool GlRenderer::readTexture(uint32_t id, std::vector<uint8_t>& pixels) {
    flushClear();
    Texture* texture = findTexture(id);
    if (texture == nullptr || texture->kind != GL_TEXTURE_2D) return false;
    pixels.assign(std::size_t{texture->width} * texture->height * 4, 0);
    // Reading waits for every draw into the texture submitted so far.
    glGetTextureImage(texture->name, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      static_cast<GLsizei>(pixels.size()), pixels.data());
    return true;
}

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
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return writePng(path, pixels.data(), width, height);
}

// ---- Targets and passes ------------------------------------------------------------------

void GlRenderer::changeTarget(uint32_t id) {
    flushClear();
    passOpen_ = false;
    overlayPass_ = false;
    if (id == 0) {
        target_ = Target::Output;
        targetId_ = 0;
        return;
    }
    Texture* texture = findTexture(id);
    if (texture != nullptr && texture->kind == GL_TEXTURE_2D) {
        target_ = Target::Texture;
        targetId_ = id;
    } else {
        // An unknown or refused texture: draws go nowhere rather than into the frame output.
        target_ = Target::Discard;
        targetId_ = 0;
    }
}

void GlRenderer::setRenderTarget(uint32_t id) {
    changeTarget(id);
    clearColor_ = {0.0f, 0.0f, 0.0f, 1.0f};
    loadExisting_ = false;
}

void GlRenderer::setRenderTargetPreserve(uint32_t id) {
    changeTarget(id);
    loadExisting_ = true;
}

void GlRenderer::clearRenderTarget(float r, float g, float b, float a) {
    clearColor_ = {r, g, b, a};
    loadExisting_ = false;
    ensurePass();
    loadExisting_ = true;
}

void GlRenderer::interruptPass() {
    flushClear();
    if (passOpen_) {
        passOpen_ = false;
        loadExisting_ = true;
    }
}

bool GlRenderer::ensurePass() {
    if (passOpen_) return true;
    if (!inFrame_ || target_ == Target::Discard) return false;
    GLuint framebuffer = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    if (target_ == Target::Texture) {
        Texture* texture = findTexture(targetId_);
        if (texture == nullptr) return false;
        framebuffer = framebufferOf(*texture);
        w = texture->width;
        h = texture->height;
        passFormat_ = texture->internalFormat;
    } else if (upscaleEnabled_ && upscaleFramebuffer_ != 0 && !overlayPass_) {
        framebuffer = upscaleFramebuffer_;
        w = upscaleSourceWidth_;
        h = upscaleSourceHeight_;
        passFormat_ = GL_RGBA8;
    } else {
        if (!hasOutput()) return false;
        framebuffer = outputFramebuffer_;
        w = outputWidth_;
        h = outputHeight_;
        passFormat_ = hostOutput_ ? hostFormat_ : GL_RGBA8;
    }
    if (rehearsal_ && rehearsal_->active()) {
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
    pendingClearColor_ = clearColor_;
    loadExisting_ = false;
    // A new pass starts without textures or block; every unit samples linearly with wrapping.
    glBindTextures(0, boundUnits_, nullptr);
    std::array<GLuint, kBoundUnits> defaults;
    defaults.fill(samplers_[0]);
    glBindSamplers(0, boundUnits_, defaults.data());
    clampedUnits_ = 0;
    unitShapes_.fill(TextureShape{});
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, 0);
    blockFeatures_ = -1;
    passOpen_ = true;
    return true;
}

// ---- Shaders -----------------------------------------------------------------------------

uint32_t GlRenderer::compileShader(const std::string& vertexSource,
                                   const std::string& fragmentSource, ShaderLanguage language) {
    if (language == ShaderLanguage::MSL) {
        // Metal comes only from the legacy translator (translator mode 1): carried over to
        // a GLSL fragment stage, or nothing to compile.
        const std::string ported =
            portLegacyMetalSource(vertexSource.empty() ? fragmentSource : vertexSource);
        return ported.empty() ? 0 : compileShader("", ported, ShaderLanguage::GLSL);
    }
    if (language != ShaderLanguage::GLSL || !device_) return 0;
    const std::string text = vertexSource + "\n" + fragmentSource;
    if (std::shared_ptr<GlProgram> cached = shader_cache::find(device_.get(), text)) {
        std::lock_guard<std::mutex> lock(shaderMutex_);
        const uint32_t id = nextShader_++;
        shaders_.emplace(id, std::move(cached));
        return id;
    }
    // One text alone holds both stages when it selects them by macro; otherwise it is a
    // fragment stage, linked with the vertex stage its inputs name.
    std::string vertexText = vertexSource;
    std::string fragmentText = fragmentSource;
    bool ownVertexStage = true;
    if (vertexSource.empty() || fragmentSource.empty()) {
        const std::string& only = vertexSource.empty() ? fragmentSource : vertexSource;
        CombinedStages stages = splitCombinedStages(only);
        if (stages.combined) {
            vertexText = std::move(stages.vertex);
            fragmentText = std::move(stages.fragment);
        } else {
            fragmentText = only;
            vertexText = vertexStageText(vertexStageFor(fragmentText));
            ownVertexStage = false;
        }
    }
    // The software rasteriser loads a storage buffer per fragment and a uniform buffer once
    // per draw; the renderer binds the engine's block as both.
    if (std::string words =
            storageBlockAsUniformWords(fragmentText, "MilkDropUniformsBlock", "_md_u");
        !words.empty()) {
        fragmentText = std::move(words);
    }
    GLuint name = 0;
    GLuint gridName = 0;
    uint32_t units = 0;
    std::string log;
    // A warp stage gets its grid form too, unless it samples the unit of the grid's planes.
    const GridForm gridForm = gridForms_ && vertexStageFor(fragmentText) == VertexStage::Warp
                                  ? gridVariantText(fragmentText)
                                  : GridForm{};
    const std::string& gridText = gridForm.text;
    std::string gridLog;
    bool texCoordOnly = false;
    device_->run([&] {
        name = buildProgram(vertexText, fragmentText, log);
        if (name != 0) units = sampledUnitsOf(name);
        // The linker drops the vertex inputs that feed no fragment input it kept.
        texCoordOnly = name != 0 && glGetAttribLocation(name, "a_color") < 0 &&
                       glGetAttribLocation(name, "a_radAng") < 0;
        if (name != 0 && !gridText.empty() && (units >> kGridPlanesUnit & 1u) == 0) {
            gridName = buildProgram(fullTargetVertexText(), gridText, gridLog);
        }
    });
    if (name == 0) {
        logError(kTag, "Shader compile error: %s", log.c_str());
        return 0;
    }
    // The stage still draws, as triangles.
    if (!gridText.empty() && gridName == 0 && !gridLog.empty()) {
        logWarn(kTag, "Warp stage drawn as triangles, its grid form did not build: %s",
                gridLog.c_str());
    }
    if (!log.empty()) logWarn(kTag, "Shader compile warning: %s", log.c_str());
    GlProgram::Traits traits;
    traits.sampledUnits = units;
    traits.mayDiscard = fragmentText.find("discard") != std::string::npos;
    traits.placesVertices = !ownVertexStage;
    traits.gridAlphaOnly = gridForm.alphaOnly;
    traits.texCoordOnly = texCoordOnly && !ownVertexStage;
    auto program = std::make_shared<GlProgram>(
        device_, name, traits,
        gridName != 0 ? std::make_unique<GlProgram>(device_, gridName, traits) : nullptr);
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(shaderMutex_);
        id = nextShader_++;
        shaders_.emplace(id, program);
    }
    shader_cache::store(device_.get(), text, program);
    return id;
}

void GlRenderer::destroyShader(uint32_t id) {
    std::shared_ptr<GlProgram> dropped;
    {
        std::lock_guard<std::mutex> lock(shaderMutex_);
        const auto it = shaders_.find(id);
        if (it == shaders_.end()) return;
        dropped = std::move(it->second);
        shaders_.erase(it);
    }
    // The program itself goes (on the worker) outside the table's lock.
}

bool GlRenderer::trialDrawIsRed(uint32_t shader, const void* block, std::size_t size) {
    const std::shared_ptr<GlProgram> program = lookUpShader(shader);
    // A stage with a vertex stage of its own may place nothing over the trial's pixels.
    if (!program || !program->placesVertices() || !device_ || block == nullptr) return false;
    bool red = false;
    device_->run([&] { red = gl::trialDrawIsRed(program->name(), block, size, kMinBlockBytes); });
    return red;
}

std::shared_ptr<GlProgram> GlRenderer::lookUpShader(uint32_t id) {
    std::lock_guard<std::mutex> lock(shaderMutex_);
    const auto it = shaders_.find(id);
    return it == shaders_.end() ? nullptr : it->second;
}

std::size_t GlRenderer::liveShaderCount() {
    std::lock_guard<std::mutex> lock(shaderMutex_);
    return shaders_.size();
}

bool GlRenderer::shaderReadsTextureSlot(uint32_t shader, int32_t slot) {
    const std::shared_ptr<GlProgram> program = lookUpShader(shader);
    if (!program || slot < 0 || slot > 31) return true;
    return (program->sampledUnits() >> static_cast<unsigned>(slot) & 1u) != 0;
}

GLuint GlRenderer::programName(uint32_t shader) {
    std::shared_ptr<GlProgram> program = lookUpShader(shader);
    return program ? program->name() : 0;
}

void GlRenderer::bindShader(uint32_t id) { boundShader_ = id; }

void GlRenderer::setBlendMode(BlendMode mode) { blendMode_ = mode; }

void GlRenderer::setUniformTexture(uint32_t, const std::string&, uint32_t texture, int32_t slot,
                                   TextureAddressMode mode) {
    if (slot < 0 || slot >= boundUnits_ || !ensurePass()) return;
    Texture* bound = findTexture(texture);
    if (bound == nullptr) return;
    const auto unit = static_cast<GLuint>(slot);
    glBindTextureUnit(unit, bound->name);
    // The default keeps the unit's address mode, except at unit 0, which wraps.
    const uint32_t bit = 1u << unit;
    if (mode == TextureAddressMode::Wrap || (mode == TextureAddressMode::Default && slot == 0)) {
        clampedUnits_ &= ~bit;
    } else if (mode == TextureAddressMode::Clamp) {
        clampedUnits_ |= bit;
    }
    // A texture of one level samples the same without mip filtering, which a software
    // rasteriser does at a fraction of the cost.
    const bool clamped = (clampedUnits_ & bit) != 0;
    const bool mips = bound->levels > 1;
    const int sampler = clamped ? (mips ? 2 : 6) : (mips ? 0 : 5);
    glBindSampler(unit, samplers_[static_cast<std::size_t>(sampler)]);
    unitShapes_[unit] =
        TextureShape::of(bound->kind, bound->internalFormat, bound->width, bound->height,
                         bound->depth, bound->levels, static_cast<uint8_t>(sampler));
}

void GlRenderer::setUniformBlock(uint32_t, const std::string&, const void* data, std::size_t size) {
    if (data == nullptr || size == 0 || !ensurePass()) return;
    const std::size_t bound = size > kMinBlockBytes ? size : kMinBlockBytes;
    const StreamRing::Span span = stream(data, size, blockAlignment_, bound);
    if (span.buffer == 0) return;
    bindBlock(span.buffer, span.offset, bound);
    blockFeatures_ = compositeFeatures(data, size);
}

void GlRenderer::bindBlock(GLuint buffer, std::size_t offset, std::size_t size) {
    // Built-in stages and translated ones in their uniform form read the block as a uniform
    // buffer, translated stages the renderer could not rewrite as a storage buffer: the same
    // bytes under both.
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 1, buffer, static_cast<GLintptr>(offset),
                      static_cast<GLsizeiptr>(size));
    glBindBufferRange(GL_UNIFORM_BUFFER, 1, buffer, static_cast<GLintptr>(offset),
                      static_cast<GLsizeiptr>(size));
}

std::size_t GlRenderer::compositeVariantCount() const {
    return static_cast<std::size_t>(std::count_if(compositeVariants_.begin(),
                                                  compositeVariants_.end(),
                                                  [](const auto& v) { return v != nullptr; }));
}

std::shared_ptr<GlProgram> GlRenderer::compositeVariant(int features,
                                                        std::shared_ptr<GlProgram> general) {
    {
        std::lock_guard<std::mutex> lock(variantInbox_->mutex);
        for (const auto& [built, program] : variantInbox_->built) {
            if (program != 0) {
                compositeVariants_[static_cast<std::size_t>(built)] = std::make_shared<GlProgram>(
                    device_, program, GlProgram::Traits{~0u, false, true});
            } else {
                variantFailed_[static_cast<std::size_t>(built)] = true;
            }
        }
        variantInbox_->built.clear();
    }
    const auto slot = static_cast<std::size_t>(features);
    if (compositeVariants_[slot]) return compositeVariants_[slot];
    if (variantFailed_[slot]) return general;
    // A rehearsal of a draw that will draw with the variant once it is built is not over.
    if (rehearsal_ && rehearsal_->active()) rehearsal_->notYet();
    if (!variantRequested_[slot]) {
        variantRequested_[slot] = true;
        std::shared_ptr<VariantInbox> inbox = variantInbox_;
        device_->post([inbox, features] {
            std::string log;
            const std::string& fragment = compositeVariantText(features);
            const GLuint program =
                buildProgram(vertexStageText(vertexStageFor(fragment)), fragment, log);
            std::lock_guard<std::mutex> lock(inbox->mutex);
            if (inbox->closed) {
                if (program != 0) glDeleteProgram(program);
                return;
            }
            // A failed build keeps the general stage in use.
            inbox->built.emplace_back(features, program);
        });
    }
    return general;
}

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
    if (reserve > size) {
        const std::vector<uint8_t> zeros(reserve - size, 0);
        glNamedBufferSubData(spare, static_cast<GLintptr>(size),
                             static_cast<GLsizeiptr>(zeros.size()), zeros.data());
    }
    return {spare, 0, nullptr};
}

// ---- Draws -------------------------------------------------------------------------------

void GlRenderer::flushClear() {
    if (!clearPending_) return;
    clearPending_ = false;
    glClearNamedFramebufferfv(passFramebuffer_, GL_COLOR, 0, pendingClearColor_.data());
}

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

template <typename Record>
void GlRenderer::drawRecords(GLuint vao, const Record* vertices, uint32_t count,
                             const uint16_t* indices, uint32_t indexCount, GLenum mode) {
    if (!ensurePass() || vertices == nullptr || count == 0) return;
    const std::shared_ptr<GlProgram> program = lookUpShader(boundShader_);
    if (!program) return;
    bool covers = false;
    if constexpr (std::is_same_v<Record, Vertex>) {
        covers = mode == GL_TRIANGLES &&
                 quadCoversTarget(vertices, count, indices, indexCount, passWidth_, passHeight_);
    }
    clearBeforeDraw(covers, *program);
    std::shared_ptr<GlProgram> drawn = program;
    if (boundShader_ == builtIn_[1] && blockFeatures_ >= 0) {
        drawn = compositeVariant(blockFeatures_, program);
    }
    const bool indexed = indices != nullptr && indexCount > 0;
    const VertexLayout layout =
        std::is_same_v<Record, Vertex> ? VertexLayout::Plain : VertexLayout::Composite;
    // Indexed records are triangles, whatever the mode.
    if (!admitDraw(drawn, *drawn, layout, indexed ? GL_TRIANGLES : mode, indexed)) return;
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

void GlRenderer::drawGrid(const Vertex* vertices, uint32_t columns, uint32_t rows,
                          const uint16_t* indices, uint32_t indexCount) {
    const uint32_t count = columns * rows;
    if (!ensurePass() || vertices == nullptr || count == 0) return;
    const std::shared_ptr<GlProgram> program = lookUpShader(boundShader_);
    const GlProgram* grid = program ? program->grid() : nullptr;
    GridLayout layout =
        grid != nullptr && passWidth_ > 0 && passHeight_ > 0
            ? gridLayout(vertices, columns, rows, indices, indexCount, program->gridAlphaOnly())
            : GridLayout{};
    const bool covers = gridCoversTarget(layout, columns, rows, passWidth_, passHeight_);
    const bool rehearsing = rehearsal_ && rehearsal_->active();
    // Which form a frame draws depends on its vertices (their colours may differ from one
    // frame to the next): a rehearsal readies both.
    if (!covers || (rehearsing && grid != nullptr)) drawMesh(vertices, count, indices, indexCount);
    if (!covers) {
        if (!rehearsing || grid == nullptr || columns < 2 || rows < 2) return;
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
    const GLuint planes = gridPlaneTexture(columns, rows, !rehearsing);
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
    if (!rehearsing) {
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
    if (!rehearsing) ++gridDraws_;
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

void GlRenderer::drawMesh(const Vertex* vertices, uint32_t count, const uint16_t* indices,
                          uint32_t indexCount) {
    drawRecords(vertexArray_, vertices, count, indices, indexCount, GL_TRIANGLES);
}

void GlRenderer::drawCompositeMesh(const CompositeVertex* vertices, uint32_t count,
                                   const uint16_t* indices, uint32_t indexCount) {
    drawRecords(compositeArray_, vertices, count, indices, indexCount, GL_TRIANGLES);
}

void GlRenderer::drawCompositeGrid(const CompositeVertex* vertices, uint32_t count,
                                   const uint16_t* indices, uint32_t indexCount) {
    if (!ensurePass()) return;
    const std::shared_ptr<GlProgram> program = lookUpShader(boundShader_);
    if (!program) return;
    // The grid tiles the target.
    clearBeforeDraw(true, *program);
    std::array<CompositeVertex, 4> quad;
    if (program->texCoordOnly() && compositeGridAsQuad(vertices, count, quad)) {
        static constexpr uint16_t kQuad[6] = {0, 1, 2, 1, 3, 2};
        drawRecords(compositeArray_, quad.data(), 4, kQuad, 6, GL_TRIANGLES);
        if (!rehearsal_ || !rehearsal_->active()) ++compositeQuads_;
        return;
    }
    drawCompositeMesh(vertices, count, indices, indexCount);
}

void GlRenderer::drawLineStrip(const Vertex* vertices, uint32_t count) {
    drawRecords(vertexArray_, vertices, count, nullptr, 0, GL_LINE_STRIP);
}

void GlRenderer::drawLines(const Vertex* vertices, uint32_t count) {
    drawRecords(vertexArray_, vertices, count, nullptr, 0, GL_LINES);
}

void GlRenderer::drawFullscreenQuad(uint32_t shader) {
    bindShader(shader);
    Vertex quad[6];
    quadVertices(quad, 0.0f, 0.0f, 1.0f, 1.0f);
    drawMesh(quad, 6, nullptr, 0);
}

void GlRenderer::drawMilkDropOverscanQuad(uint32_t shader) {
    bindShader(shader);
    const QuadEdges edges = overscanEdgesFromEnvironment(width_, height_);
    Vertex quad[6];
    quadVertices(quad, edges.x0, edges.y0, edges.x1, edges.y1);
    drawMesh(quad, 6, nullptr, 0);
}

// ---- Frames ------------------------------------------------------------------------------

void GlRenderer::ensureOutput() {
    if (hostOutput_) {
        // The host's framebuffer is the output; upscaling, when on, sharpens into it.
        outputFramebuffer_ = hostFramebuffer_;
        outputWidth_ = hostWidth_;
        outputHeight_ = hostHeight_;
        return;
    }
    const uint32_t w = upscaleEnabled_ ? upscaleWidth_ : width_;
    const uint32_t h = upscaleEnabled_ ? upscaleHeight_ : height_;
    if (outputTexture_ != 0 && w == outputWidth_ && h == outputHeight_) return;
    if (outputFramebuffer_ != 0) glDeleteFramebuffers(1, &outputFramebuffer_);
    if (outputTexture_ != 0) glDeleteTextures(1, &outputTexture_);
    outputFramebuffer_ = 0;
    outputTexture_ = 0;
    outputWidth_ = w;
    outputHeight_ = h;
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
    if (!device_) return;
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

void GlRenderer::disableUpscale() {
    upscaleEnabled_ = false;
    if (upscaleFramebuffer_ != 0) glDeleteFramebuffers(1, &upscaleFramebuffer_);
    if (upscaleSource_ != 0) glDeleteTextures(1, &upscaleSource_);
    upscaleFramebuffer_ = 0;
    upscaleSource_ = 0;
    upscaleSourceWidth_ = 0;
    upscaleSourceHeight_ = 0;
}

void GlRenderer::readGpuTime(int slot) {
    const auto index = static_cast<std::size_t>(slot);
    if (!timerPending_[index]) return;
    GLint available = 0;
    glGetQueryObjectiv(timerQueries_[index], GL_QUERY_RESULT_AVAILABLE, &available);
    if (available == 0) return;
    GLuint64 ns = 0;
    glGetQueryObjectui64v(timerQueries_[index], GL_QUERY_RESULT, &ns);
    timerPending_[index] = false;
    if (ns > 0) lastGpuMs_.store(static_cast<float>(ns) / 1.0e6f, std::memory_order_relaxed);
}

bool GlRenderer::readTimedFrame(TimedFrame& frame, TimedResult& result) {
    const auto count = static_cast<std::size_t>(2 * frame.spans);
    for (std::size_t i = 0; i < count; ++i) {
        GLint available = 0;
        glGetQueryObjectiv(frame.queries[i], GL_QUERY_RESULT_AVAILABLE, &available);
        if (available == 0) return false;
    }
    GLuint64 total = 0;
    for (std::size_t i = 0; i < count; i += 2) {
        GLuint64 begin = 0;
        GLuint64 end = 0;
        glGetQueryObjectui64v(frame.queries[i], GL_QUERY_RESULT, &begin);
        glGetQueryObjectui64v(frame.queries[i + 1], GL_QUERY_RESULT, &end);
        if (end > begin) total += end - begin;
    }
    result = {frame.tag, static_cast<float>(static_cast<double>(total) / 1.0e6)};
    return true;
}

void GlRenderer::beginTimedDraws(uint32_t tag) {
    if (!inFrame_ || !timestamps_) return;
    TimedFrame& frame = timed_[static_cast<std::size_t>(ring_.currentSlot())];
    if (frame.open || frame.spans == kTimedSpans) return;
    if (frame.spans == 0) frame.tag = tag;
    // A software rasteriser runs a pass tile by tile, so a timestamp among a pass's draws is
    // taken once per tile and says little. Flushed on both sides it is a pass of its own,
    // run after every pass before it has finished and before any pass after it starts.
    glFlush();
    glQueryCounter(frame.queries[static_cast<std::size_t>(2 * frame.spans)], GL_TIMESTAMP);
    glFlush();
    frame.open = true;
}

void GlRenderer::closeTimedSpan(TimedFrame& frame) {
    glFlush();
    glQueryCounter(frame.queries[static_cast<std::size_t>(2 * frame.spans + 1)], GL_TIMESTAMP);
    glFlush();
    frame.open = false;
    ++frame.spans;
}

void GlRenderer::endTimedDraws() {
    if (!inFrame_) return;
    TimedFrame& frame = timed_[static_cast<std::size_t>(ring_.currentSlot())];
    if (frame.open) closeTimedSpan(frame);
}

bool GlRenderer::takeTimedDraws(uint32_t& tag, float& ms) {
    if (!device_) return false;
    if (timedResults_.empty()) {
        // The oldest ended frame only: the GPU finishes frames in order, so when that one
        // is still running, so are the younger ones.
        TimedFrame* oldest = nullptr;
        for (TimedFrame& frame : timed_) {
            if (frame.ended && (oldest == nullptr || frame.frame < oldest->frame)) {
                oldest = &frame;
            }
        }
        TimedResult result;
        if (oldest == nullptr || !readTimedFrame(*oldest, result)) return false;
        oldest->ended = false;
        timedResults_.push_back(result);
    }
    tag = timedResults_.front().tag;
    ms = timedResults_.front().ms;
    timedResults_.erase(timedResults_.begin());
    return true;
}

void GlRenderer::beginFrame() {
    if (!device_) return;
    if (inFrame_) endFrame();
    if (lastFrameFallbacks_ > 0 && !warnedFallback_) {
        warnedFallback_ = true;
        logWarn(kTag,
                "Streaming slot exhausted (%llu draws fell back, %llu bytes used of %zu) -- "
                "consider raising kStreamSlotBytes",
                static_cast<unsigned long long>(lastFrameFallbacks_),
                static_cast<unsigned long long>(lastFrameBytes_), StreamRing::kSlotBytes);
    }
    const int previous =
        static_cast<int>((frameCounter_ + StreamRing::kSlots - 1) % StreamRing::kSlots);
    if (frameCounter_ > 0) readGpuTime(previous);
    streamWaits_ += ring_.beginFrame(frameCounter_);
    const int slot = ring_.currentSlot();
    // The slot's fence has signalled, so its query from four frames ago is ready too.
    readGpuTime(slot);
    TimedFrame& timed = timed_[static_cast<std::size_t>(slot)];
    if (timed.ended) {
        // The oldest frame in flight, which the engine has not taken yet: kept for it, as
        // the slot's queries are about to be used again.
        TimedResult result;
        if (readTimedFrame(timed, result)) timedResults_.push_back(result);
        if (timedResults_.size() > StreamRing::kSlots) timedResults_.erase(timedResults_.begin());
    }
    timed.frame = frameCounter_;
    timed.tag = 0;
    timed.spans = 0;
    timed.open = false;
    timed.ended = false;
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
    clearColor_ = {0.0f, 0.0f, 0.0f, 1.0f};
    glBeginQuery(GL_TIME_ELAPSED, timerQueries_[static_cast<std::size_t>(slot)]);
    timerPending_[static_cast<std::size_t>(slot)] = true;
}

void GlRenderer::upscalePass() {
    if (!upscaleEnabled_ || upscaleSource_ == 0 || !hasOutput() || !upscaleProgram_) {
        return;
    }
    const float block[4] = {static_cast<float>(upscaleSourceWidth_),
                            static_cast<float>(upscaleSourceHeight_), upscaleSharpness_, 0.0f};
    const StreamRing::Span span = stream(block, sizeof block, blockAlignment_, kMinBlockBytes);
    if (span.buffer == 0) return;
    glBindFramebuffer(GL_FRAMEBUFFER, outputFramebuffer_);
    glViewport(0, 0, static_cast<GLsizei>(outputWidth_), static_cast<GLsizei>(outputHeight_));
    glDisable(GL_BLEND);
    glUseProgram(upscaleProgram_->name());
    glBindTextureUnit(0, upscaleSource_);
    glBindSampler(0, samplers_[2]);
    bindBlock(span.buffer, span.offset, kMinBlockBytes);
    glBindVertexArray(emptyArray_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

void GlRenderer::endFrame() {
    flushClear();
    if (!inFrame_) return;
    passOpen_ = false;
    upscalePass();
    if (overlay_ && hasOutput()) {
        target_ = Target::Output;
        targetId_ = 0;
        overlayPass_ = true;
        loadExisting_ = true;
        blendMode_ = BlendMode::Alpha;
        ensurePass();
        overlay_(*this, outputWidth_, outputHeight_);
        passOpen_ = false;
        overlayPass_ = false;
    }
    TimedFrame& timed = timed_[static_cast<std::size_t>(ring_.currentSlot())];
    if (timed.open) closeTimedSpan(timed);
    timed.ended = timed.spans > 0;
    // Headless there is nothing to present: the output stays for the host to read.
    glEndQuery(GL_TIME_ELAPSED);
    ring_.endFrame();
    // GL keeps their contents until the frame's commands that read them have run.
    if (!spareBuffers_.empty()) {
        glDeleteBuffers(static_cast<GLsizei>(spareBuffers_.size()), spareBuffers_.data());
        spareBuffers_.clear();
    }
    glFlush();
    lastFrameFallbacks_ = fallbacksThisFrame_;
    lastFrameBytes_ = ring_.bytesThisFrame();
    inFrame_ = false;
    target_ = Target::Output;
    collectGlErrors("frame");
}

void GlRenderer::waitForGPU() {
    if (device_) glFinish();
}

void GlRenderer::collectGlErrors(const char* where) {
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        ++glErrors_;
        logError(kTag, "%s in %s", errorName(error), where);
    }
}

}  // namespace visualizer::gl
