#pragma once

// Rehearsed draws. A software rasteriser (Mesa's llvmpipe) compiles machine code for every
// program and every state it is drawn in at the first draw with them, on the drawing thread
// and per context: hundreds of milliseconds for a preset's shaders, which would land in the
// first frame of a new preset. That state is the draw's own (target format, blending, and
// the texture and sampler of each sampler slot its stage declares), not the size of what it
// covers; but a slot whose texture the driver takes no sampler for (a buffer texture) keeps
// the sampler of the draw before, so the renderer's stages declare none. A rehearsal records the
// state of each draw (program, target format, blending, vertex layout, what each sampled unit holds
// and how it samples) without drawing, and a stage of its own, on a thread and context of the
// device's share group, draws a copy of the same program (made from its program binary) in the same
// state into a few pixels: the compile happens there, and the driver's shader cache hands the code
// over, so that the render context's own draw of that state (a few pixels too, in a later
// rehearsal) costs a fraction of it. States the render context has drawn before are ready at once.
// The stage never draws with the render context's programs themselves: the driver keeps what it
// builds for a program in lists of the context that drew it, without a lock, and another
// thread's draws with the same program corrupt them.
//
// The stage draws with the engine's loop trial asked for: a state whose loops run out of
// their bound there (a shader that would loop for ever, which costs much however few its
// pixels, and which the trial of its preset's first frame gives up) is never drawn on the
// render context in a rehearsal: built on the stage is as far as its rehearsal goes.
//
// Threads: DrawRehearsal on the render thread only; RehearsalStage's jobs on its own thread
// (its own context current there), at a background priority. Finished batches come back through an
// inbox with its own mutex.

#include <GL/glcorearb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "visualizer/gl/gl_rules.h"

namespace visualizer::gl {

class GlDevice;
class GlProgram;

// The side of the targets rehearsed draws land in, on the stage and on the render context.
inline constexpr GLsizei kRehearsalSide = 4;

inline constexpr int kSamplerCount = 7;
// The renderer's sampler objects (made on the calling thread's context): linear with mip
// filtering and repeat, twice; linear clamped; nearest repeat; nearest clamped; then linear
// repeat and linear clamped without mip filtering, for textures of one level.
void makeSamplers(std::array<GLuint, kSamplerCount>& samplers);
inline constexpr uint8_t kNearestClampedSampler = 4;

// The internal format of a framebuffer's first colour attachment; RGBA8 for the default
// framebuffer or one whose attachment says nothing.
GLenum framebufferFormat(GLuint framebuffer);

// The attribute layout of the renderer's vertex records (Vertex, or CompositeVertex) on a
// vertex array of the calling thread's context, read from binding 0.
void describeVertexLayout(GLuint array, bool composite);

// What a sampled texture unit holds, as far as the driver's compiled code depends on it: its
// kind, format, whether each side is a power of two, whether it has more than one level, and
// how it is sampled (not its size, which the scaler changes).
struct TextureShape {
    GLenum kind = 0;  // 0: nothing bound
    GLenum internalFormat = 0;
    uint8_t powerOfTwo = 0;  // bit 0: width, 1: height, 2: depth
    bool mipmapped = false;
    uint8_t sampler = 0;  // index into the renderer's samplers
    bool operator==(const TextureShape&) const = default;

    static TextureShape of(GLenum kind, GLenum internalFormat, uint32_t width, uint32_t height,
                           uint32_t depth, int32_t levels, uint8_t sampler);
};

enum class VertexLayout : uint8_t { Plain, Composite, None };

// One draw's state.
struct DrawState {
    std::shared_ptr<const GlProgram> owner;  // keeps `program` alive (it may be its grid form)
    GLuint program = 0;
    GLenum targetFormat = GL_RGBA8;
    BlendFactors blend{false, GL_ONE, GL_ZERO, GL_ONE, GL_ZERO};
    VertexLayout layout = VertexLayout::Plain;
    GLenum mode = GL_TRIANGLES;
    bool indexed = false;
    uint32_t units = 0;  // bit n: unit n is sampled
    std::array<TextureShape, 32> textures{};

    uint64_t key() const;
};

// A linked program's binary, to be made again on another context.
struct ProgramImage {
    GLuint program = 0;
    GLenum format = 0;
    std::vector<uint8_t> bytes;  // empty when the driver gave none
};
// The image of a program of the calling thread's share group.
ProgramImage imageOf(GLuint program);

// The thread and context that draw rehearsed states, with programs, textures and targets of
// their own of the same shapes.
class RehearsalStage {
public:
    // Makes its context at once (null stage on failure: see start()).
    static std::unique_ptr<RehearsalStage> start(std::shared_ptr<GlDevice> device);
    ~RehearsalStage();
    RehearsalStage(const RehearsalStage&) = delete;
    RehearsalStage& operator=(const RehearsalStage&) = delete;

    // Makes its copies of the programs from their images, draws each state once with its
    // program's copy, in order, then calls `done` on the stage's thread with, for each,
    // whether its loops ran out of their bound. A state whose program's copy could not be
    // made is not drawn.
    void post(std::vector<DrawState> states, std::vector<ProgramImage> images,
              std::function<void(std::vector<bool>)> done);

private:
    struct Resources;
    explicit RehearsalStage(std::shared_ptr<GlDevice> device);
    void main();
    void draw(const DrawState& state, GLuint program);
    // Draws it into a cleared target and reads it back: whether a pixel ran out of its bound.
    bool drawRunsOut(const DrawState& state, GLuint program);

    std::shared_ptr<GlDevice> device_;
    void* context_ = nullptr;  // EGLContext
    std::unique_ptr<Resources> resources_;
    bool current_ = false;  // the stage's thread only
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded
    bool stopping_ = false;                   // guarded
    std::thread thread_;
};

// The render thread's side: which states are ready on its context, which are being drawn by
// the stage, and the budget of a rehearsal's own draws.
class DrawRehearsal {
public:
    explicit DrawRehearsal(std::shared_ptr<GlDevice> device);
    ~DrawRehearsal();
    DrawRehearsal(const DrawRehearsal&) = delete;
    DrawRehearsal& operator=(const DrawRehearsal&) = delete;

    void begin(float budgetMs);
    // True when every draw since begin() is ready on the render context. Posts the states
    // met for the first time to the stage.
    bool end();
    bool active() const { return active_; }

    // A draw in a rehearsal: true when the caller is to draw it now (into its small target),
    // the stage having compiled it and the budget allowing; call drawn() right after. With a
    // budget of 0 nothing is drawn and a draw the stage has compiled counts as ready, as does
    // one whose loops ran out of their bound there whatever the budget. With kRehearseHere
    // every draw not ready yet is drawn now, none handed to the stage.
    bool admit(const DrawState& state);
    void drawn();
    // Something the rehearsal's draws will draw with is still being built: the rehearsal is
    // not over (its end() is false).
    void notYet() { allReady_ = false; }
    // A real draw outside a rehearsal: its state is ready on the render context from now on.
    void noteDrawn(const DrawState& state);

    // Rehearsal draws made on the render context so far, states the stage has drawn, and
    // real draws in a state the render context had not drawn in before.
    uint64_t foregroundDraws() const { return foregroundDraws_; }
    uint64_t stageDraws() const { return stageDraws_; }
    uint64_t freshDraws() const { return freshDraws_; }

private:
    enum class Phase : uint8_t { Staged, Compiled, Ready };
    struct Entry {
        std::weak_ptr<const GlProgram> owner;
        Phase phase = Phase::Staged;
        bool runsOut = false;
    };
    struct Staged {
        uint64_t key = 0;
        GLuint program = 0;
        bool runsOut = false;
    };
    struct Inbox {
        std::mutex mutex;
        std::vector<Staged> compiled;  // guarded
    };
    Entry* find(uint64_t key, const DrawState& state);
    void collect();
    void prune();

    std::shared_ptr<GlDevice> device_;
    std::unique_ptr<RehearsalStage> stage_;
    bool stageFailed_ = false;
    std::unordered_map<uint64_t, Entry> entries_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::vector<DrawState> toStage_;
    bool active_ = false;
    bool allReady_ = true;
    float budgetMs_ = 0.0f;
    double spentMs_ = 0.0;
    std::chrono::steady_clock::time_point drawStart_;
    uint64_t foregroundDraws_ = 0;
    uint64_t stageDraws_ = 0;
    uint64_t freshDraws_ = 0;
};

}  // namespace visualizer::gl
