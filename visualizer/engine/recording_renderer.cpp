/*
 * Stands in for a GPU back end by bookkeeping alone: calls turn into text lines, and textures and
 * shaders into entries of two maps keyed by id. Most methods build their line with format and pass
 * it to log, which appends it under the mutex; the shader calls take that mutex themselves because
 * they also change the shader table. Draw and uniform block calls keep a copy of their latest
 * data, so a test can look at it after the caller's buffers are gone. Timed draws follow their own
 * path: beginTimedDraws tags the frame, endFrame queues its result and takeTimedDraws hands the
 * results back in order.
 */
#include "visualizer/engine/recording_renderer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace visualizer {

namespace {

// Off while the renderer is not recording, so that quiet calls allocate nothing.
thread_local bool formatting = true;

// The attribute has the compiler check the arguments against the pattern: the pattern is parameter
// 1 and the values start at parameter 2.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    // The flag is per thread and shared by every renderer used on that thread. An empty string
    // needs no heap memory.
    if (!formatting) return {};
    char buffer[256];
    va_list args;
    va_start(args, pattern);
    // vsnprintf writes at most 255 characters and the terminating zero, so a longer line, say one
    // with a long uniform name or path, is cut short rather than overrunning the buffer.
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

}  // namespace

RecordingRenderer::RecordingRenderer() {
    // Built-in shaders take ids 1 to 12 from the same counter as compiled ones, so the first
    // shader compiled afterwards gets 13 and the two kinds cannot collide.
    for (uint32_t& id : builtIn_) {
        id = nextShader_++;
        shaders[id] = {"built-in", language};
    }
}

void RecordingRenderer::setRecording(bool on) {
    recording = on;
    formatting = on;
}

void RecordingRenderer::log(std::string line) {
    // The mutex is not recursive: a method that already holds it must append to calls directly
    // instead of coming through here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recording) return;
    calls.push_back(std::move(line));
}

int RecordingRenderer::count(const std::string& prefix) const {
    int n = 0;
    // Searching backwards from position 0 can match only at the start of the line. The prefix
    // "createTexture" also counts createTextureFromData and createTexture3D lines; ending it with
    // "(" singles out one call.
    for (const std::string& line : calls) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

std::size_t RecordingRenderer::uploadCount() const {
    // Read from the log, so uploads made while recording was off are not counted, and neither are
    // 3D textures.
    return static_cast<std::size_t>(count("createTextureFromData("));
}

const RecordingRenderer::Texture* RecordingRenderer::texture(uint32_t id) const {
    const auto it = textures.find(id);
    // The pointer leads into the map and stays valid while other textures come and go, until this
    // id is destroyed.
    return it == textures.end() ? nullptr : &it->second;
}

bool RecordingRenderer::isBuiltIn(uint32_t shader) const {
    for (uint32_t id : builtIn_) {
        if (id == shader) return true;
    }
    return false;
}

std::size_t RecordingRenderer::liveShaderCount() {
    // Locked because other threads may be compiling. The count includes the twelve built-in
    // shaders.
    std::lock_guard<std::mutex> lock(mutex_);
    return shaders.size();
}

bool RecordingRenderer::init(uint32_t width, uint32_t height) {
    log(format("init(%u,%u)", width, height));
    // The size is kept even when init is set to fail.
    width_ = width;
    height_ = height;
    return !failInit;
}

void RecordingRenderer::resize(uint32_t width, uint32_t height) {
    log(format("resize(%u,%u)", width, height));
    width_ = width;
    height_ = height;
}

uint32_t RecordingRenderer::createTexture(uint32_t width, uint32_t height, PixelFormat fmt) {
    // Ids start at 1 and only count up, so a destroyed texture's id does not come back and 0 stays
    // free to mean none.
    const uint32_t id = nextTexture_++;
    log(format("createTexture(%u,%u,%d)=%u", width, height, static_cast<int>(fmt), id));
    Texture& t = textures[id];
    t.width = width;
    t.height = height;
    t.format = fmt;
    t.renderTarget = true;
    return id;
}

uint32_t RecordingRenderer::createTextureFromData(const void* pixels, uint32_t width,
                                                  uint32_t height, PixelFormat fmt) {
    const uint32_t id = nextTexture_++;
    log(format("createTextureFromData(%u,%u,%d)=%u", width, height, static_cast<int>(fmt), id));
    Texture& t = textures[id];
    t.width = width;
    t.height = height;
    t.format = fmt;
    // Without data the entry is still made, but its pixels stay empty and updateTexture will then
    // leave it alone.
    if (pixels != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(pixels);
        // Widening to size_t before multiplying keeps a large image from overflowing 32 bits. A
        // 256 x 256 RGBA8 image copies 262144 bytes.
        t.pixels.assign(bytes,
                        bytes + static_cast<std::size_t>(width) * height * bytesPerPixel(fmt));
    }
    return id;
}

void RecordingRenderer::updateTexture(uint32_t id, const void* pixels, uint32_t width,
                                      uint32_t height) {
    log(format("updateTexture(%u,%u,%u)", id, width, height));
    const auto it = textures.find(id);
    if (it == textures.end() || pixels == nullptr || width == 0 || height == 0) return;
    Texture& t = it->second;
    // The region must fit and the texture must hold uploaded data; render targets have none, so
    // they are left unchanged.
    if (width > t.width || height > t.height || t.pixels.empty()) return;
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    for (uint32_t row = 0; row < height; ++row) {
        // Source rows are packed at the region's width while the destination steps by the
        // texture's width. For a 2 x 2 region in a texture 8 wide, row 1 is read from byte 8 and
        // written at byte 32.
        std::memcpy(&t.pixels[(static_cast<std::size_t>(row) * t.width) * 4],
                    bytes + static_cast<std::size_t>(row) * width * 4, std::size_t{width} * 4);
    }
}

void RecordingRenderer::destroyTexture(uint32_t id) {
    log(format("destroyTexture(%u)", id));
    // Erasing an unknown id does nothing, yet the id is still listed as destroyed, which lets a
    // test notice double or stray destroys.
    textures.erase(id);
    destroyedTextures.push_back(id);
}

void RecordingRenderer::generateMipmaps(uint32_t id) { log(format("generateMipmaps(%u)", id)); }

bool RecordingRenderer::textureExists(uint32_t id) { return textures.count(id) != 0; }

uint32_t RecordingRenderer::createTexture3D(uint32_t width, uint32_t height, uint32_t depth,
                                            PixelFormat fmt, const void* voxels) {
    const uint32_t id = nextTexture_++;
    log(format("createTexture3D(%u,%u,%u,%d)=%u", width, height, depth, static_cast<int>(fmt), id));
    Texture& t = textures[id];
    t.width = width;
    t.height = height;
    t.depth = depth;
    t.format = fmt;
    if (voxels != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(voxels);
        t.pixels.assign(
            bytes, bytes + static_cast<std::size_t>(width) * height * depth * bytesPerPixel(fmt));
    }
    return id;
}

void RecordingRenderer::setRenderTarget(uint32_t id) { log(format("setRenderTarget(%u)", id)); }

void RecordingRenderer::setRenderTargetPreserve(uint32_t id) {
    log(format("setRenderTargetPreserve(%u)", id));
}

void RecordingRenderer::clearRenderTarget(float r, float g, float b, float a) {
    log(format("clearRenderTarget(%g,%g,%g,%g)", r, g, b, a));
}

void RecordingRenderer::copyTexture(uint32_t source, uint32_t destination) {
    log(format("copyTexture(%u,%u)", source, destination));
}

void RecordingRenderer::clearTexture(uint32_t id) { log(format("clearTexture(%u)", id)); }

void RecordingRenderer::blitTexture(uint32_t source, uint32_t destination) {
    log(format("blitTexture(%u,%u)", source, destination));
}

bool RecordingRenderer::dumpTexturePNG(uint32_t id, const std::string& path) {
    log(format("dumpTexturePNG(%u,%s)", id, path.c_str()));
    return false;
}

uint32_t RecordingRenderer::compileShader(const std::string& vertexSource,
                                          const std::string& fragmentSource,
                                          ShaderLanguage shaderLanguage) {
    // Held from the id's creation to its log line, so ids, table and log agree when several
    // threads compile at once.
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t id = 0;
    // A refused compile uses up no id and is logged with "=0".
    if (!failCompile && shaderLanguage == language) {
        id = nextShader_++;
        shaders[id] = {vertexSource + "\n" + fragmentSource, shaderLanguage};
    }
    calls.push_back(format("compileShader(%d)=%u", static_cast<int>(shaderLanguage), id));
    return id;
}

void RecordingRenderer::destroyShader(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appended directly, since log would lock the same mutex again.
    calls.push_back(format("destroyShader(%u)", id));
    shaders.erase(id);
    destroyedShaders.push_back(id);
}

void RecordingRenderer::bindShader(uint32_t id) { log(format("bindShader(%u)", id)); }

void RecordingRenderer::setUniformFloat(uint32_t shader, const std::string& name, float value) {
    log(format("setUniformFloat(%u,%s,%g)", shader, name.c_str(), value));
}

void RecordingRenderer::setUniformFloat4(uint32_t shader, const std::string& name, float x, float y,
                                         float z, float w) {
    log(format("setUniformFloat4(%u,%s,%g,%g,%g,%g)", shader, name.c_str(), x, y, z, w));
}

void RecordingRenderer::setUniformMatrix4(uint32_t shader, const std::string& name, const float*) {
    log(format("setUniformMatrix4(%u,%s)", shader, name.c_str()));
}

void RecordingRenderer::setUniformTexture(uint32_t shader, const std::string& name,
                                          uint32_t texture, int32_t slot, TextureAddressMode mode) {
    log(format("setUniformTexture(%u,%s,%u,%d,%d)", shader, name.c_str(), texture, slot,
               static_cast<int>(mode)));
}

void RecordingRenderer::setUniformBlock(uint32_t shader, const std::string& name, const void* data,
                                        std::size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Copied because the caller may reuse its memory after the call. Null data leaves the previous
    // block in place.
    if (bytes != nullptr) lastBlock.assign(bytes, bytes + size);
    log(format("setUniformBlock(%u,%s,%zu)", shader, name.c_str(), size));
}

void RecordingRenderer::setBlendMode(BlendMode mode) {
    log(format("setBlendMode(%d)", static_cast<int>(mode)));
}

void RecordingRenderer::drawMesh(const Vertex* vertices, uint32_t count, const uint16_t* indices,
                                 uint32_t indexCount) {
    if (vertices != nullptr) lastMesh.assign(vertices, vertices + count);
    if (indices != nullptr) {
        lastMeshIndices.assign(indices, indices + indexCount);
    } else {
        // An unindexed draw must not leave the indices of an earlier mesh beside the new vertices.
        lastMeshIndices.clear();
    }
    log(format("drawMesh(%u,%u)", count, indices != nullptr ? indexCount : 0u));
}

void RecordingRenderer::drawCompositeMesh(const CompositeVertex*, uint32_t count,
                                          const uint16_t* indices, uint32_t indexCount) {
    log(format("drawCompositeMesh(%u,%u)", count, indices != nullptr ? indexCount : 0u));
}

void RecordingRenderer::drawLineStrip(const Vertex* vertices, uint32_t count) {
    if (vertices != nullptr) lastLineStrip.assign(vertices, vertices + count);
    log(format("drawLineStrip(%u)", count));
}

void RecordingRenderer::drawLines(const Vertex* vertices, uint32_t count) {
    if (vertices != nullptr) lastLines.assign(vertices, vertices + count);
    log(format("drawLines(%u)", count));
}

void RecordingRenderer::drawFullscreenQuad(uint32_t shader) {
    log(format("drawFullscreenQuad(%u)", shader));
}

void RecordingRenderer::drawMilkDropOverscanQuad(uint32_t shader) {
    log(format("drawMilkDropOverscanQuad(%u)", shader));
}

void RecordingRenderer::beginFrame() {
    log("beginFrame()");
    frameTag_ = 0;
}

void RecordingRenderer::endFrame() {
    log("endFrame()");
    // The time is taken from timedDrawsMs as it stands now, so changing it later affects only
    // frames not yet ended.
    if (frameTag_ != 0) finishedTimed_.emplace_back(frameTag_, timedDrawsMs);
    frameTag_ = 0;
    // Runs last and without the mutex held, so the overlay can call back into this renderer; its
    // lines follow "endFrame()".
    if (overlay_) overlay_(*this, width_, height_);
}

void RecordingRenderer::setOverlayPass(OverlayPass pass) {
    log("setOverlayPass()");
    overlay_ = std::move(pass);
}

bool RecordingRenderer::shaderReadsTextureSlot(uint32_t shader, int32_t slot) {
    const auto it = slotsRead.find(shader);
    // The range test also keeps the shift below within the mask's 32 bits.
    if (it == slotsRead.end() || slot < 0 || slot > 31) return true;
    // With a mask of 5 (bits 0 and 2), slot 2 gives 5 >> 2 = 1 and is read, while slot 1 gives 5
    // >> 1 = 2, whose lowest bit is 0, and is not.
    return (it->second >> static_cast<unsigned>(slot) & 1u) != 0;
}

void RecordingRenderer::beginTimedDraws(uint32_t tag) {
    // The first tag of the frame holds; later spans add to their own counts only. Tag 0 means no
    // tag, so a frame timed with nothing else queues no result.
    if (frameTag_ == 0) frameTag_ = tag;
    ++timedSpans[tag].begun;
    lastTimedTag = tag;
}

void RecordingRenderer::endTimedDraws() {
    // The end is credited to the latest tag begun, so a tag's begun and ended counts match when
    // its spans were closed in turn.
    if (lastTimedTag != 0) ++timedSpans[lastTimedTag].ended;
}

bool RecordingRenderer::takeTimedDraws(uint32_t& tag, float& ms) {
    // On false the caller's tag and ms are left untouched.
    if (finishedTimed_.empty()) return false;
    tag = finishedTimed_.front().first;
    ms = finishedTimed_.front().second;
    finishedTimed_.erase(finishedTimed_.begin());
    return true;
}

void RecordingRenderer::waitForGPU() {
    log("waitForGPU()");
    ++gpuWaits;
}

}  // namespace visualizer
