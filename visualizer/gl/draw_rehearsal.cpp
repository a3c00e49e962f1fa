/*
 * Draw states are tried out in advance, so that the driver has compiled for them before a frame
 * needs them. The render thread opens a rehearsal with begin, asks admit about each state and
 * closes with end. States it has not met are gathered and posted as one job to a background
 * thread, which draws each with copies of the programs and tiny textures of its own. Results
 * return through a locked inbox that the next begin empties. After that, admit lets a state be
 * drawn once on the render context while the time budget lasts, and drawn must follow each such
 * draw to charge its time.
 */
#include "visualizer/gl/draw_rehearsal.h"

#include <EGL/egl.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>

#include "engine/foundation/logger.h"
#include "engine/foundation/thread.h"
#include "visualizer/engine/milkdrop_uniforms.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/gl/builtin_shaders.h"
#include "visualizer/gl/gl_device.h"
#include "visualizer/gl/gl_program.h"

namespace visualizer::gl {

namespace {

constexpr const char* kTag = "GL";
// Enough for any block a stage reads, the engine's 464 bytes and the grid's block: zeros but
// for the engine's loop trial.
constexpr GLsizeiptr kBlockBytes = 1024;
// Textures of their own kept by the stage, by shape; the oldest goes beyond this.
constexpr std::size_t kStageTextures = 12;
// Entries kept before those of programs that are gone are dropped.
constexpr std::size_t kEntriesBeforePrune = 1024;

// Folds one value into a running hash. The result depends on the order of the calls, so the
// sequence in DrawState::key is part of what a key means. Overflow of the unsigned arithmetic
// wraps and is harmless.
uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h * 0x100000001b3ULL;
}

// One triangle or one line, which stays within the three vertices and three indices that the
// stage's buffers hold.
GLsizei verticesFor(GLenum mode) { return mode == GL_TRIANGLES ? 3 : 2; }

}  // namespace

// The index alone decides what a sampler does: 3 and 4 are nearest, 2, 4 and 6 clamp, and those
// below 5 use mipmaps. Sampler 4 is thus nearest, clamped and mipmapped, while 5 is linear,
// repeating and stays on the base level. TextureShape::sampler is such an index, so the numbering
// must stay in step with whoever fills it in. The caller owns the names and needs a current
// context.
void makeSamplers(std::array<GLuint, kSamplerCount>& samplers) {
    glCreateSamplers(kSamplerCount, samplers.data());
    for (std::size_t i = 0; i < samplers.size(); ++i) {
        const bool nearest = i == 3 || i == 4;
        const bool clamp = i == 2 || i == 4 || i == 6;
        const bool mips = i < 5;
        // Nearest is tested first because both nearest samplers are also below 5 and would
        // otherwise get the linear mipmap filter.
        glSamplerParameteri(samplers[i], GL_TEXTURE_MIN_FILTER,
                            nearest ? GL_NEAREST_MIPMAP_NEAREST
                            : mips  ? GL_LINEAR_MIPMAP_LINEAR
                                    : GL_LINEAR);
        glSamplerParameteri(samplers[i], GL_TEXTURE_MAG_FILTER, nearest ? GL_NEAREST : GL_LINEAR);
        const GLint wrap = clamp ? GL_CLAMP_TO_EDGE : GL_REPEAT;
        glSamplerParameteri(samplers[i], GL_TEXTURE_WRAP_S, wrap);
        glSamplerParameteri(samplers[i], GL_TEXTURE_WRAP_T, wrap);
        // The third axis of volume textures always repeats.
        glSamplerParameteri(samplers[i], GL_TEXTURE_WRAP_R, GL_REPEAT);
    }
}

// The default framebuffer has no texture or renderbuffer to ask, so it is taken as RGBA8. The same
// answer covers a missing attachment or a query that yields nothing, so the result is a sized
// format that immutable storage accepts, not zero.
GLenum framebufferFormat(GLuint framebuffer) {
    if (framebuffer == 0) return GL_RGBA8;
    GLint type = GL_NONE;
    GLint name = 0;
    glGetNamedFramebufferAttachmentParameteriv(framebuffer, GL_COLOR_ATTACHMENT0,
                                               GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
    glGetNamedFramebufferAttachmentParameteriv(framebuffer, GL_COLOR_ATTACHMENT0,
                                               GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
    GLint format = 0;
    // Textures and renderbuffers are numbered separately, so the attachment's type decides which
    // query may be given its name.
    if (type == GL_TEXTURE && name != 0) {
        GLint level = 0;
        glGetNamedFramebufferAttachmentParameteriv(framebuffer, GL_COLOR_ATTACHMENT0,
                                                   GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL, &level);
        glGetTextureLevelParameteriv(static_cast<GLuint>(name), level, GL_TEXTURE_INTERNAL_FORMAT,
                                     &format);
    } else if (type == GL_RENDERBUFFER && name != 0) {
        glGetNamedRenderbufferParameteriv(static_cast<GLuint>(name),
                                          GL_RENDERBUFFER_INTERNAL_FORMAT, &format);
    }
    return format > 0 ? static_cast<GLenum>(format) : GL_RGBA8;
}

// Offsets are in bytes. A plain record is 2 + 2 + 4 floats with the colour at 16, 32 bytes in all.
// A composite record puts two more floats at 16, as attribute 3, which moves the colour to 24 and
// makes 40 bytes. Any change to the vertex structs has to be repeated here.
void describeVertexLayout(GLuint array, bool composite) {
    glVertexArrayAttribFormat(array, 0, 2, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribFormat(array, 1, 2, GL_FLOAT, GL_FALSE, 8);
    glVertexArrayAttribFormat(array, 2, 4, GL_FLOAT, GL_FALSE, composite ? 24 : 16);
    const GLuint attributes = composite ? 4 : 3;
    if (composite) glVertexArrayAttribFormat(array, 3, 2, GL_FLOAT, GL_FALSE, 16);
    for (GLuint a = 0; a < attributes; ++a) {
        // All attributes read from binding point 0, so one glVertexArrayVertexBuffer call, which
        // also gives the stride, supplies the whole record.
        glVertexArrayAttribBinding(array, a, 0);
        glEnableVertexArrayAttrib(array, a);
    }
}

TextureShape TextureShape::of(GLenum kind, GLenum internalFormat, uint32_t width, uint32_t height,
                              uint32_t depth, int32_t levels, uint8_t sampler) {
    // Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
    // Zero would pass that test too and is ruled out first.
    const auto pot = [](uint32_t n) { return n != 0 && (n & (n - 1)) == 0; };
    TextureShape shape;
    shape.kind = kind;
    shape.internalFormat = internalFormat;
    // One bit an axis, width lowest: 256 by 100 by 1 gives 1 | 0 | 4 = 5. The sizes themselves are
    // dropped, so textures of many sizes share one shape and one rehearsal.
    shape.powerOfTwo =
        static_cast<uint8_t>((pot(width) ? 1 : 0) | (pot(height) ? 2 : 0) | (pot(depth) ? 4 : 0));
    shape.mipmapped = levels > 1;
    shape.sampler = sampler;
    return shape;
}

// States with equal keys are treated as the same draw everywhere in DrawRehearsal, so any field
// the compiled code depends on has to be mixed in here.
uint64_t DrawState::key() const {
    uint64_t h = 0x14650fb0739d0383ULL;
    // The owner's address goes in beside the program's name, because GL hands out the names of
    // deleted programs again. A state whose owner has been reset therefore gives a different key.
    h = mix(h, reinterpret_cast<uintptr_t>(owner.get()));
    h = mix(h, program);
    h = mix(h, targetFormat);
    h = mix(h, blend.enabled ? 1 : 0);
    h = mix(h, (uint64_t{blend.sourceColor} << 32) | blend.destinationColor);
    h = mix(h, (uint64_t{blend.sourceAlpha} << 32) | blend.destinationAlpha);
    // The three fields do not overlap: the index flag is bit 0, the mode fills bits 8 to 39 and
    // the layout starts at bit 40.
    h = mix(h, (static_cast<uint64_t>(layout) << 40) | (uint64_t{mode} << 8) | (indexed ? 1 : 0));
    h = mix(h, units);
    for (uint32_t u = 0; u < 32; ++u) {
        // Leftovers in the slots of unused units do not change the key. The mask itself was mixed
        // in above, so the same texture on another unit still counts as another state.
        if ((units >> u & 1u) == 0) continue;
        const TextureShape& t = textures[u];
        h = mix(h, (uint64_t{t.kind} << 32) | t.internalFormat);
        h = mix(h, (uint64_t{t.powerOfTwo} << 16) | (uint64_t{t.mipmapped} << 8) | t.sampler);
    }
    return h;
}

// ---- The stage ------------------------------------------------------------------------------

struct RehearsalStage::Resources {
    std::array<GLuint, 3> arrays{};  // by VertexLayout
    GLuint plainVertices = 0;
    GLuint compositeVertices = 0;
    GLuint indices = 0;
    GLuint block = 0;
    GLuint gridBlock = 0;  // a grid of one cell over the whole target
    std::array<GLuint, kSamplerCount> samplers{};
    std::map<GLenum, std::pair<GLuint, GLuint>> targets;  // format: texture, framebuffer
    struct Own {
        TextureShape shape;
        GLuint texture = 0;
    };
    std::list<Own> textures;  // most recently used first

    // Runs once on the stage's thread with its context current. The three switches are set here
    // and not in draw, because the context is the stage's own and nothing else in it turns them
    // back on.
    void make() {
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glDisable(GL_DITHER);
        // The third array is given no attributes. It serves draws whose vertices come from the
        // vertex index, for which an array must still be bound.
        glCreateVertexArrays(3, arrays.data());
        describeVertexLayout(arrays[0], false);
        describeVertexLayout(arrays[1], true);
        // A triangle over the whole target, for both records: the stages place it at once.
        const Vertex plain[3] = {{0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 1},
                                 {2, 0, 2, 0, 0.5f, 0.5f, 0.5f, 1},
                                 {0, 2, 0, 2, 0.5f, 0.5f, 0.5f, 1}};
        const CompositeVertex composite[3] = {{0, 0, 0, 0, 0.5f, 0, 0.5f, 0.5f, 0.5f, 1},
                                              {2, 0, 2, 0, 0.5f, 0, 0.5f, 0.5f, 0.5f, 1},
                                              {0, 2, 0, 2, 0.5f, 0, 0.5f, 0.5f, 0.5f, 1}};
        const uint16_t order[3] = {0, 1, 2};
        glCreateBuffers(1, &plainVertices);
        glNamedBufferData(plainVertices, sizeof plain, plain, GL_STATIC_DRAW);
        glCreateBuffers(1, &compositeVertices);
        glNamedBufferData(compositeVertices, sizeof composite, composite, GL_STATIC_DRAW);
        glCreateBuffers(1, &indices);
        glNamedBufferData(indices, sizeof order, order, GL_STATIC_DRAW);
        const std::vector<uint8_t> zeros(kBlockBytes, 0);
        glCreateBuffers(1, &block);
        glNamedBufferData(block, kBlockBytes, zeros.data(), GL_STATIC_DRAW);
        const float trial = 1.0f;
        // This one float is written over the zeros and is what drawRunsOut relies on: it makes a
        // shader show loops that used up their bound. Its place comes from the C++ struct, which
        // must match the block that the shaders declare.
        glNamedBufferSubData(block, offsetof(MilkDropUniforms, loop_trial), sizeof trial, &trial);
        // Origin 0, a step of 1; one column and row; a target of kRehearsalSide; white.
        const float side = 1.0f / static_cast<float>(kRehearsalSide);
        const float grid[12] = {0, 0, 1, 1, 1, 1, side, side, 1, 1, 1, 1};
        glCreateBuffers(1, &gridBlock);
        glNamedBufferData(gridBlock, kBlockBytes, zeros.data(), GL_STATIC_DRAW);
        glNamedBufferSubData(gridBlock, 0, sizeof grid, grid);
        makeSamplers(samplers);
    }

    // Needs the stage's context current: vertex arrays and framebuffers belong to a single
    // context, even where textures and buffers are shared. main calls it after the last job and
    // before letting the context go.
    void release() {
        for (auto& [format, target] : targets) {
            glDeleteFramebuffers(1, &target.second);
            glDeleteTextures(1, &target.first);
        }
        targets.clear();
        for (const Own& own : textures) glDeleteTextures(1, &own.texture);
        textures.clear();
        glDeleteVertexArrays(3, arrays.data());
        const GLuint buffers[] = {plainVertices, compositeVertices, indices, block, gridBlock};
        glDeleteBuffers(5, buffers);
        glDeleteSamplers(kSamplerCount, samplers.data());
    }

    // Returns the framebuffer for a format, making it on first use and keeping it until release.
    // New storage has undefined contents and a reused target holds the last draw, so drawRunsOut
    // clears it before each draw.
    GLuint target(GLenum format) {
        auto it = targets.find(format);
        if (it != targets.end()) return it->second.second;
        GLuint texture = 0;
        GLuint framebuffer = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &texture);
        glTextureStorage2D(texture, 1, format, kRehearsalSide, kRehearsalSide);
        glCreateFramebuffers(1, &framebuffer);
        glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
        targets.emplace(format, std::make_pair(texture, framebuffer));
        return framebuffer;
    }

    // A texture of the stage's own of the same kind, format, size and levels: what the
    // compiled code depends on of a bound texture (its contents do not matter).
    GLuint texture(const TextureShape& wanted) {
        // Samplers are bound separately from textures, so shapes that differ just in their sampler
        // share one texture. The list stores shapes with this zero too, otherwise the comparison
        // below would miss them.
        TextureShape shape = wanted;
        shape.sampler = 0;
        for (auto it = textures.begin(); it != textures.end(); ++it) {
            if (it->shape == shape) {
                // Moves the node to the front without copying it, which keeps the back of the list
                // the least recently used and the next to go.
                textures.splice(textures.begin(), textures, it);
                return textures.front().texture;
            }
        }
        if (textures.size() >= kStageTextures) {
            glDeleteTextures(1, &textures.back().texture);
            textures.pop_back();
        }
        // Sides of 4 for a power of two and 3 otherwise, with every level when it has more
        // than one.
        const auto side = [&](int bit) { return (shape.powerOfTwo >> bit & 1) != 0 ? 4 : 3; };
        const GLsizei w = side(0);
        const GLsizei h = side(1);
        // A longest side of 4 has levels 4, 2 and 1; a longest side of 3 has just 3 and 1.
        const GLsizei levels = shape.mipmapped ? (std::max(w, h) == 4 ? 3 : 2) : 1;
        GLuint name = 0;
        glCreateTextures(shape.kind, 1, &name);
        if (shape.kind == GL_TEXTURE_3D) {
            glTextureStorage3D(name, levels, shape.internalFormat, w, h, side(2));
        } else {
            glTextureStorage2D(name, levels, shape.internalFormat, w, h);
        }
        textures.push_front({shape, name});
        return name;
    }
};

// Must run where the program lives, with that context current. If the driver offers no binary, the
// bytes stay empty; the stage then cannot link a copy and hands the program's states back undrawn.
ProgramImage imageOf(GLuint program) {
    ProgramImage image;
    image.program = program;
    GLint length = 0;
    glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
    if (length <= 0) return image;
    image.bytes.resize(static_cast<std::size_t>(length));
    GLsizei written = 0;
    glGetProgramBinary(program, length, &written, &image.format, image.bytes.data());
    // The driver may write less than it announced, and nothing at all on an error, so the buffer
    // is cut to what was written.
    image.bytes.resize(static_cast<std::size_t>(std::max(written, 0)));
    return image;
}

// Returns null when the stage cannot work, and the caller then compiles on its own context. Call
// it with a context current on this thread, as the query below asks that context.
std::unique_ptr<RehearsalStage> RehearsalStage::start(std::shared_ptr<GlDevice> device) {
    if (!device) return nullptr;
    // Without program images there is nothing for the stage to draw with: what it builds
    // reaches the render context through the driver's shader cache, which images need too.
    GLint formats = 0;
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    if (formats <= 0) {
        logInfo(kTag, "No program images: rehearsed draws compile on the render context");
        return nullptr;
    }
    std::unique_ptr<RehearsalStage> stage(new RehearsalStage(std::move(device)));
    const EGLContext context = stage->device_->makeRenderContext();
    if (context == EGL_NO_CONTEXT) {
        logWarn(kTag, "No context for rehearsed draws (EGL error 0x%x)", eglGetError());
        return nullptr;
    }
    // The context and resources are in place before the thread starts, since main uses both
    // without a lock.
    stage->context_ = context;
    stage->resources_ = std::make_unique<Resources>();
    stage->thread_ = std::thread([raw = stage.get()] { raw->main(); });
    return stage;
}

RehearsalStage::RehearsalStage(std::shared_ptr<GlDevice> device) : device_(std::move(device)) {}

// The job being drawn is finished first, because join waits for it. Callbacks of jobs dropped from
// the queue are not called. The context is destroyed after the join, when main has already
// released it.
RehearsalStage::~RehearsalStage() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            // What is still queued is not drawn: its programs stay with the render thread.
            jobs_.clear();
        }
        wake_.notify_all();
        thread_.join();
    }
    if (context_ != nullptr) device_->destroyContext(static_cast<EGLContext>(context_));
}

// Returns without waiting. The callback runs on the stage's thread, with one result for each state
// in the order given, so whatever it touches must be guarded against the render thread.
void RehearsalStage::post(std::vector<DrawState> states, std::vector<ProgramImage> images,
                          std::function<void(std::vector<bool>)> done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(
            [this, states = std::move(states), images = std::move(images), done = std::move(done)] {
                // False covers two cases: the loops ended within their bound, or the state was not
                // drawn because there was no context or no copy of its program.
                std::vector<bool> runsOut(states.size(), false);
                // Without a context the states are handed back undrawn: the render context then
                // compiles them itself.
                if (current_) {
                    // The stage's own copy of each program, from the render context's image of it.
                    std::unordered_map<GLuint, GLuint> copies;
                    for (const ProgramImage& image : images) {
                        const GLuint copy = glCreateProgram();
                        glProgramBinary(copy, image.format, image.bytes.data(),
                                        static_cast<GLsizei>(image.bytes.size()));
                        // A driver may refuse an image, and reports that as a failed link. The
                        // program is then left out of the map and its states are skipped below.
                        GLint linked = GL_FALSE;
                        glGetProgramiv(copy, GL_LINK_STATUS, &linked);
                        if (linked == GL_TRUE) {
                            copies.emplace(image.program, copy);
                        } else {
                            glDeleteProgram(copy);
                        }
                    }
                    for (std::size_t i = 0; i < states.size(); ++i) {
                        const auto copy = copies.find(states[i].program);
                        if (copy != copies.end()) runsOut[i] = drawRunsOut(states[i], copy->second);
                    }
                    // A program still in use would be marked for deletion but kept alive, so it is
                    // let go before the copies are deleted. Copies last for this one job.
                    glUseProgram(0);
                    glBindTextures(0, 32, nullptr);
                    glBindVertexArray(0);
                    for (const auto& [program, copy] : copies) glDeleteProgram(copy);
                }
                // Called even when nothing could be drawn: the render thread's entries wait as
                // staged until an answer arrives.
                done(std::move(runsOut));
            });
    }
    wake_.notify_one();
}

void RehearsalStage::main() {
    // What it compiles is for presets to come: the frames of the one on screen go first.
    platform::ThreadConfig background;
    background.name = "viz-rehearsal";
    background.priority = -1;
    platform::applyThreadPriority(background);
    platform::setCurrentThreadName(background.name);
    // Failure does not end the thread, because posted jobs still have to be answered. current_
    // tells them, and the release at the end, that no GL call may be made.
    current_ = device_->makeCurrent(static_cast<EGLContext>(context_));
    if (current_) {
        resources_->make();
    } else {
        logWarn(kTag, "The context for rehearsed draws cannot be made current");
    }
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Stopping is tested before the queue, so a stage being destroyed starts no further
            // job.
            if (stopping_) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run with the mutex free, so the render thread can post while a slow compile is under
        // way.
        job();
    }
    if (current_) resources_->release();
    device_->makeCurrent(EGL_NO_CONTEXT);
    eglReleaseThread();
}

// Draws once and tells whether any pixel shows the mark of loops that ran out. Clearing first
// keeps a red pixel of an earlier draw from being read as this one's, and gives blending a known
// background.
bool RehearsalStage::drawRunsOut(const DrawState& state, GLuint program) {
    Resources& r = *resources_;
    const float clear[4] = {0, 0, 0, 0};
    glClearNamedFramebufferfv(r.target(state.targetFormat), GL_COLOR, 0, clear);
    draw(state, program);
    // The stage's block asks for the loop trial: a pixel whose loops spent their whole bound
    // is red (and only red), any other is whatever the shader makes of zeros.
    std::array<float, 4 * kRehearsalSide * kRehearsalSide> pixels{};
    // Reading back waits for the draw to finish, so the state has really been compiled and run by
    // the time its result is reported. Asking for floats lets one test serve normalised and
    // floating-point targets alike.
    glGetTextureImage(r.targets[state.targetFormat].first, 0, GL_RGBA, GL_FLOAT,
                      static_cast<GLsizei>(pixels.size() * sizeof(float)), pixels.data());
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        // Pure red such as (1, 0, 0) counts; white (1, 1, 1) does not, nor does a faint red of
        // 0.3. Alpha is ignored.
        if (pixels[i] > 0.5f && pixels[i + 1] == 0.0f && pixels[i + 2] == 0.0f) return true;
    }
    return false;
}

// Sets the program, blending, textures, buffers and array afresh, so the order of the states in a
// job does not decide what is bound. The program is the stage's copy; the name in the state
// belongs to the render context.
void RehearsalStage::draw(const DrawState& state, GLuint program) {
    Resources& r = *resources_;
    glBindFramebuffer(GL_FRAMEBUFFER, r.target(state.targetFormat));
    glViewport(0, 0, kRehearsalSide, kRehearsalSide);
    glUseProgram(program);
    if (state.blend.enabled) {
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        glBlendFuncSeparate(state.blend.sourceColor, state.blend.destinationColor,
                            state.blend.sourceAlpha, state.blend.destinationAlpha);
    } else {
        glDisable(GL_BLEND);
    }
    // Takes away the textures of the draw before, so a unit this state does not use is empty.
    glBindTextures(0, 32, nullptr);
    for (uint32_t u = 0; u < 32; ++u) {
        if ((state.units >> u & 1u) == 0) continue;
        const TextureShape& shape = state.textures[u];
        // A unit in use with kind 0 has no texture to imitate and stays unbound.
        if (shape.kind == 0) continue;
        glBindTextureUnit(u, r.texture(shape));
        glBindSampler(u, r.samplers[std::min<std::size_t>(shape.sampler, kSamplerCount - 1)]);
    }
    // The same buffer is bound as storage and as uniform block, so a stage finds its block at
    // binding 1 whichever way it declares it.
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 1, r.block, 0, kBlockBytes);
    glBindBufferRange(GL_UNIFORM_BUFFER, 1, r.block, 0, kBlockBytes);
    glBindBufferRange(GL_UNIFORM_BUFFER, kGridBlockBinding, r.gridBlock, 0, kBlockBytes);
    const GLuint array = r.arrays[static_cast<std::size_t>(state.layout)];
    glBindVertexArray(array);
    if (state.layout == VertexLayout::Plain) {
        glVertexArrayVertexBuffer(array, 0, r.plainVertices, 0, sizeof(Vertex));
    } else if (state.layout == VertexLayout::Composite) {
        glVertexArrayVertexBuffer(array, 0, r.compositeVertices, 0, sizeof(CompositeVertex));
    }
    // Index and vertex buffers are attached to the array at each draw. A layout without vertex
    // data is drawn unindexed even if the state asks for indices.
    if (state.indexed && state.layout != VertexLayout::None) {
        glVertexArrayElementBuffer(array, r.indices);
        glDrawElements(state.mode, verticesFor(state.mode), GL_UNSIGNED_SHORT, nullptr);
    } else {
        glDrawArrays(state.mode, 0, verticesFor(state.mode));
    }
}

// ---- The render thread's side ---------------------------------------------------------------

DrawRehearsal::DrawRehearsal(std::shared_ptr<GlDevice> device) : device_(std::move(device)) {}

DrawRehearsal::~DrawRehearsal() {
    // The stage first: it lets go of nothing, and nothing it still had queued runs.
    stage_.reset();
    entries_.clear();
}

// Swapping the list out keeps the lock short, so the stage's thread hardly waits.
void DrawRehearsal::collect() {
    std::vector<Staged> compiled;
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        compiled.swap(inbox_->compiled);
    }
    for (const Staged& staged : compiled) {
        ++stageDraws_;
        const auto it = entries_.find(staged.key);
        // The entry may have been dropped while the stage was drawing; its result then has no use.
        if (it == entries_.end()) continue;
        it->second.runsOut = staged.runsOut;
        // An entry that became ready in the meantime, through a real draw or a rehearsal on this
        // context, is not put back to compiled.
        if (it->second.phase == Phase::Staged) it->second.phase = Phase::Compiled;
    }
}

// Looks a state up and drops an entry left by an earlier program. A staged entry is spared because
// its answer is still on its way: if it were erased and staged again, collect would credit the new
// program with the old result. Once it is compiled, the next lookup removes it.
DrawRehearsal::Entry* DrawRehearsal::find(uint64_t key, const DrawState& state) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    // A name and an address of a program that is gone may have come back with another.
    if (it->second.owner.lock() != state.owner && it->second.phase != Phase::Staged) {
        entries_.erase(it);
        return nullptr;
    }
    return &it->second;
}

// The threshold is not a cap. Entries whose programs are alive, or whose answer is pending, stay,
// so the map can grow past it.
void DrawRehearsal::prune() {
    if (entries_.size() < kEntriesBeforePrune) return;
    std::erase_if(entries_, [](const auto& item) {
        return item.second.phase != Phase::Staged && item.second.owner.expired();
    });
}

// Results are collected before any state is asked about, so what the stage finished since the last
// rehearsal can be drawn in this one.
void DrawRehearsal::begin(float budgetMs) {
    collect();
    active_ = true;
    allReady_ = true;
    budgetMs_ = budgetMs;
    spentMs_ = 0.0;
}

// True obliges the caller to make the draw now and then call drawn. False can mean ready, waiting,
// over budget or as far as it goes; allReady_ is cleared just for those that a later rehearsal
// should take up again.
bool DrawRehearsal::admit(const DrawState& state) {
    const uint64_t key = state.key();
    Entry* entry = find(key, state);
    const bool here = budgetMs_ == kRehearseHere;
    if (entry == nullptr) {
        // The stage is started when the first unknown state turns up. A failed start is
        // remembered, so it is not attempted again for every state.
        if (!here && !stage_ && !stageFailed_) {
            stage_ = RehearsalStage::start(device_);
            stageFailed_ = !stage_;
        }
        Entry fresh;
        fresh.owner = state.owner;
        const bool staged = stage_ && !here;
        if (staged) {
            // This copy holds the program's owner, which keeps the program alive until end has
            // taken its image.
            toStage_.push_back(state);
        } else {
            // Without a stage, or asked to, the render context compiles it, in this rehearsal
            // or one of its own.
            fresh.phase = Phase::Compiled;
        }
        entry = &entries_.emplace(key, std::move(fresh)).first->second;
        if (staged) {
            allReady_ = false;
            return false;
        }
    }
    switch (entry->phase) {
        case Phase::Ready:
            return false;
        case Phase::Staged:
            // A rehearsal asked to run here does not wait for the stage, and draws the state
            // itself.
            if (here) break;
            allReady_ = false;
            return false;
        case Phase::Compiled:
            break;
    }
    // Nothing on this context without a budget, nor a draw whose loops run out of their
    // bound: compiled away from it is as far as it goes.
    if (budgetMs_ <= 0.0f || entry->runsOut) return false;
    // At least one draw a rehearsal, however dear, so that every rehearsal moves on.
    if (spentMs_ > 0.0 && spentMs_ >= budgetMs_) {
        allReady_ = false;
        return false;
    }
    // Marked ready before the draw has happened, so a caller that skips it leaves a state that
    // later rehearsals pass over.
    entry->phase = Phase::Ready;
    ++foregroundDraws_;
    drawStart_ = std::chrono::steady_clock::now();
    return true;
}

// Adds the wall time since admit returned true. It covers compiling inside the draw call but not
// work that goes on after the call returns, and includes anything else the caller does in between.
void DrawRehearsal::drawn() {
    spentMs_ +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - drawStart_)
            .count();
}

// Marks a state ready because it has been drawn outside admit. freshDraws_ counts the times this
// met a state that was not ready yet, the draws that rehearsal did not get to in time.
void DrawRehearsal::noteDrawn(const DrawState& state) {
    const uint64_t key = state.key();
    Entry* entry = find(key, state);
    if (entry == nullptr) {
        // Pruned at a point where no pointer to an entry is held, since erasing would leave it
        // dangling.
        prune();
        Entry fresh;
        fresh.owner = state.owner;
        fresh.phase = Phase::Ready;
        entries_.emplace(key, std::move(fresh));
        ++freshDraws_;
        return;
    }
    if (entry->phase != Phase::Ready) ++freshDraws_;
    entry->phase = Phase::Ready;
}

// Sends what admit gathered as one job and tells whether nothing is left for a later rehearsal. It
// must run with the render context current, because the images are taken here.
bool DrawRehearsal::end() {
    active_ = false;
    if (!toStage_.empty() && stage_) {
        std::vector<Staged> staged;
        staged.reserve(toStage_.size());
        std::vector<ProgramImage> images;
        for (const DrawState& state : toStage_) {
            // The key is taken while the state still has its owner, whose address is part of it.
            staged.push_back({state.key(), state.program, false});
            // Several states often share a program, and one image serves them all.
            const bool imaged = std::any_of(images.begin(), images.end(), [&](const auto& i) {
                return i.program == state.program;
            });
            if (!imaged) images.push_back(imageOf(state.program));
        }
        // The callback holds the inbox itself and not this object, so a late answer has somewhere
        // valid to go.
        std::shared_ptr<Inbox> inbox = inbox_;
        std::vector<DrawState> states = std::move(toStage_);
        // Owners are dropped before the states cross over, so that the last reference to a program
        // cannot be released on the stage's thread. The stage needs just the program's name, to
        // find its copy.
        for (DrawState& state : states) state.owner.reset();
        stage_->post(std::move(states), std::move(images),
                     [inbox, staged = std::move(staged)](std::vector<bool> runsOut) mutable {
                         for (std::size_t i = 0; i < staged.size(); ++i) {
                             // Both lists were filled from toStage_ in the same order, so equal
                             // indices mean the same state.
                             staged[i].runsOut = runsOut[i];
                         }
                         std::lock_guard<std::mutex> lock(inbox->mutex);
                         inbox->compiled.insert(inbox->compiled.end(), staged.begin(),
                                                staged.end());
                     });
    }
    toStage_.clear();
    return allReady_;
}

}  // namespace visualizer::gl
