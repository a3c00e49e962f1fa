/*
 * Compiles and links GL programs from shader text, inspects the result and indexes it for reuse.
 * buildProgram sends both texts through compileStage, links them and waits for completion;
 * sampledUnitsOf and trialDrawIsRed then query or draw with the finished name, on whichever
 * context is current. A GlProgram owns such a name until its destructor gives it up, directly or
 * through a job posted to the device. The shader_cache functions share one mutex-guarded map keyed
 * by device and source text, whose weak references never keep a program alive.
 */
#include "visualizer/gl/gl_program.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "visualizer/gl/gl_device.h"

namespace visualizer::gl {

// Takes ownership of the program name: the destructor deletes it, so no other owner may. The grid
// form is owned outright and goes with this object.
GlProgram::GlProgram(std::shared_ptr<GlDevice> device, GLuint program, Traits traits,
                     std::unique_ptr<GlProgram> grid)
    : device_(std::move(device)), program_(program), traits_(traits), grid_(std::move(grid)) {}

GlProgram::~GlProgram() {
    // The posted job may run after this object is gone, so it captures a copy of the name instead
    // of reading the member.
    const GLuint program = program_;
    if (!device_ || program == 0) return;
    // Deleted on the render context that drew with it where the last reference goes there:
    // llvmpipe (Mesa 22.3) crashed a later draw of a render context after programs it had
    // drawn with were deleted on the worker's context. The last reference may also go on a
    // thread without a context; the worker always has one.
    if (device_->sharesCurrentContext()) {
        glDeleteProgram(program);
        return;
    }
    device_->post([program] { glDeleteProgram(program); });
}

namespace {

std::string infoLog(GLuint object, bool isProgram) {
    GLint length = 0;
    if (isProgram) {
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    } else {
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    }
    // GL counts the terminating null in the length, so 1 also means an empty log.
    if (length <= 1) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    if (isProgram) {
        glGetProgramInfoLog(object, length, nullptr, text.data());
    } else {
        glGetShaderInfoLog(object, length, nullptr, text.data());
    }
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
    return text;
}

// Appends the stage's log even when it compiled, so warnings reach the caller too. A shader that
// failed is deleted here, which leaves the caller owning a shader only when the result is not 0.
GLuint compileStage(GLenum kind, const std::string& text, std::string& log) {
    const GLuint shader = glCreateShader(kind);
    const char* source = text.c_str();
    const auto length = static_cast<GLint>(text.size());
    glShaderSource(shader, 1, &source, &length);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    const std::string stageLog = infoLog(shader, false);
    if (!stageLog.empty()) {
        if (!log.empty()) log += '\n';
        log += kind == GL_VERTEX_SHADER ? "vertex: " : "fragment: ";
        log += stageLog;
    }
    if (ok != GL_TRUE) {
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// The device is compared by address and never dereferenced. The same text on two devices makes two
// entries, as a program name means nothing outside its share group.
struct CacheKey {
    const GlDevice* device;
    std::string text;
    bool operator==(const CacheKey& other) const {
        return device == other.device && text == other.text;
    }
};

struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const {
        const uint64_t h1 = std::hash<const GlDevice*>()(key.device);
        const uint64_t h2 = std::hash<std::string>()(key.text);
        // The shifts and the added constant make the mix depend on the order of the two hashes; a
        // plain xor would give 0 whenever they were equal.
        return static_cast<std::size_t>(h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2)));
    }
};

struct Cache {
    std::mutex mutex;
    // A slot whose program has died stays until find() meets it or store() writes over it, so the
    // map's size is no count of live programs.
    std::unordered_map<CacheKey, std::weak_ptr<GlProgram>, CacheKeyHash> slots;
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

GLuint buildProgram(const std::string& vertexText, const std::string& fragmentText,
                    std::string& log) {
    log.clear();
    // Both stages are compiled before either result is tested, so one failed build reports the
    // errors of both.
    const GLuint vertex = compileStage(GL_VERTEX_SHADER, vertexText, log);
    const GLuint fragment = compileStage(GL_FRAGMENT_SHADER, fragmentText, log);
    if (vertex == 0 || fragment == 0) {
        if (vertex != 0) glDeleteShader(vertex);
        if (fragment != 0) glDeleteShader(fragment);
        return 0;
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    // A shader that is still attached is only marked by glDeleteShader and would live as long as
    // the program. Detached first, it goes at once, and the linked program keeps its own
    // executable.
    glDetachShader(program, vertex);
    glDetachShader(program, fragment);
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    const std::string linkLog = infoLog(program, true);
    if (!linkLog.empty()) {
        if (!log.empty()) log += '\n';
        log += "link: " + linkLog;
    }
    if (ok != GL_TRUE) {
        glDeleteProgram(program);
        return 0;
    }
    // Objects made in one context are only safe to use in another once the commands that
    // made them have completed.
    glFinish();
    return program;
}

// Needs a current context and a block of at least `size` readable bytes. The bindings are left at
// 0 and the viewport, blending and test switches as set here, not as the caller had them, so a
// caller that depends on that state must set it again.
bool trialDrawIsRed(GLuint program, const void* block, std::size_t size,
                    std::size_t minBlockBytes) {
    constexpr GLsizei kSide = 4;
    constexpr GLuint kBlockBinding = 1;
    // One triangle over the whole target, in the renderer's vertex layout: the position at
    // location 0, 0..1 across the target; every other input keeps its default value.
    static constexpr float kCorners[] = {0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 2.0f};
    // With a size of 16 and a minimum of 256, for example, the buffer has 256 bytes, the last 240
    // of them zero. A block larger than the minimum keeps its full size.
    std::vector<unsigned char> bytes(std::max(size, minBlockBytes), 0);
    std::memcpy(bytes.data(), block, size);
    GLuint texture = 0;
    GLuint framebuffer = 0;
    GLuint buffers[2] = {};
    GLuint array = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, kSide, kSide);
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
    glCreateBuffers(2, buffers);
    glNamedBufferStorage(buffers[0], sizeof kCorners, kCorners, 0);
    glNamedBufferStorage(buffers[1], static_cast<GLsizeiptr>(bytes.size()), bytes.data(), 0);
    glCreateVertexArrays(1, &array);
    glVertexArrayVertexBuffer(array, 0, buffers[0], 0, 2 * sizeof(float));
    glVertexArrayAttribFormat(array, 0, 2, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(array, 0, 0);
    glEnableVertexArrayAttrib(array, 0);

    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, kSide, kSide);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glUseProgram(program);
    glBindVertexArray(array);
    // The renderer binds the block as both kinds; a stage reads it as one or the other.
    glBindBufferBase(GL_UNIFORM_BUFFER, kBlockBinding, buffers[1]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kBlockBinding, buffers[1]);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    unsigned char pixels[kSide * kSide * 4] = {};
    // A row is 4 * 4 = 16 bytes, a multiple of every pack alignment GL allows, so the 64 bytes
    // arrive without padding whatever the context's setting. The call also waits for the draw.
    glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, pixels);

    glBindBufferBase(GL_UNIFORM_BUFFER, kBlockBinding, 0);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kBlockBinding, 0);
    glBindVertexArray(0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteVertexArrays(1, &array);
    glDeleteBuffers(2, buffers);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    // A draw the program could not make leaves the pixels black, which says "not red"; its
    // error is not left for the worker's next job to find.
    while (glGetError() != GL_NO_ERROR) {
    }
    // Steps from one red byte to the next; 128 and above counts as red, whatever the other
    // channels hold.
    for (std::size_t i = 0; i < sizeof pixels; i += 4) {
        if (pixels[i] > 127) return true;
    }
    return false;
}

uint32_t sampledUnitsOf(GLuint program) {
    static constexpr GLenum kSamplers[] = {
        GL_SAMPLER_1D,
        GL_SAMPLER_2D,
        GL_SAMPLER_3D,
        GL_SAMPLER_CUBE,
        GL_SAMPLER_1D_SHADOW,
        GL_SAMPLER_2D_SHADOW,
        GL_SAMPLER_1D_ARRAY,
        GL_SAMPLER_2D_ARRAY,
        GL_SAMPLER_2D_RECT,
        GL_SAMPLER_BUFFER,
        GL_SAMPLER_2D_MULTISAMPLE,
        GL_SAMPLER_CUBE_MAP_ARRAY,
        GL_INT_SAMPLER_2D,
        GL_INT_SAMPLER_3D,
        GL_UNSIGNED_INT_SAMPLER_2D,
        GL_UNSIGNED_INT_SAMPLER_3D,
    };
    GLint count = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    uint32_t units = 0;
    for (GLuint i = 0; i < static_cast<GLuint>(count); ++i) {
        GLint size = 0;
        GLenum type = 0;
        char name[256];
        glGetActiveUniform(program, i, sizeof name, nullptr, &size, &type, name);
        if (std::find(std::begin(kSamplers), std::end(kSamplers), type) == std::end(kSamplers)) {
            continue;
        }
        const GLint location = glGetUniformLocation(program, name);
        GLint unit = -1;
        // The unit is the uniform's current value, so the mask holds only until somebody assigns
        // the sampler another unit.
        if (location >= 0) glGetUniformiv(program, location, &unit);
        // Samplers on units 0 and 3 give 1 | 8 = 9. An array of samplers, or one without a
        // location (unit still -1), gives up with every bit set, and units above 31 must not reach
        // the shift below.
        if (size != 1 || unit < 0 || unit > 31) return ~0u;
        units |= 1u << static_cast<unsigned>(unit);
    }
    return units;
}

namespace shader_cache {

std::shared_ptr<GlProgram> find(const GlDevice* device, const std::string& text) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto it = c.slots.find(CacheKey{device, text});
    if (it == c.slots.end()) return nullptr;
    // lock() takes a strong reference while the mutex is held, so the program cannot expire
    // between the test and the return.
    std::shared_ptr<GlProgram> program = it->second.lock();
    if (!program) c.slots.erase(it);
    return program;
}

void store(const GlDevice* device, const std::string& text,
           const std::shared_ptr<GlProgram>& program) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Assigning over a slot drops only a weak reference; a program displaced this way lives on
    // with its holders.
    c.slots[CacheKey{device, text}] = program;
}

std::size_t liveCount() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::size_t live = 0;
    // Expired slots are skipped but not removed. Programs can die on other threads while this
    // counts, so the result is a snapshot.
    for (const auto& [key, program] : c.slots) live += program.expired() ? 0 : 1;
    return live;
}

}  // namespace shader_cache

}  // namespace visualizer::gl
