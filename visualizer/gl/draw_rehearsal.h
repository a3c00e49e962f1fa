#pragma once

// Rehearsed draws. A software rasteriser (Mesa's llvmpipe) compiles machine code for every
// program and every state it is drawn in at the first draw with them, on the drawing thread
// and per context: hundreds of milliseconds for a preset's shaders, which would land in the
// first frame of a new preset. A rehearsal records the state of each draw (program, target
// format, blending, vertex layout, what each sampled unit holds and how it samples) without
// drawing, and a stage of its own, on a thread and context of the device's share group, draws
// the same program in the same state into a few pixels: the compile happens there, and the
// driver's shader cache hands the code over, so that the render context's own draw of that
// state (a few pixels too, in a later rehearsal) costs little. States the render context has
// drawn before are ready at once.
//
// Threads: DrawRehearsal on the render thread only; RehearsalStage's jobs on its own thread
// (its own context current there). Finished batches come back through an inbox with its own
// mutex.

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

// The thread and context that draw rehearsed states, with textures of their own of the same
// shapes, into small targets of their own.
class RehearsalStage {
public:
    // Makes its context at once (null stage on failure: see start()).
    static std::unique_ptr<RehearsalStage> start(std::shared_ptr<GlDevice> device);
    ~RehearsalStage();
    RehearsalStage(const RehearsalStage&) = delete;
    RehearsalStage& operator=(const RehearsalStage&) = delete;

    // Draws each state once, in order, then calls `done` on the stage's thread.
    void post(std::vector<DrawState> states, std::function<void()> done);

private:
    struct Resources;
    explicit RehearsalStage(std::shared_ptr<GlDevice> device);
    void main();
    void draw(const DrawState& state);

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
    // budget of 0 nothing is drawn and a draw the stage has compiled counts as ready.
    bool admit(const DrawState& state);
    void drawn();
    // A real draw outside a rehearsal: its state is ready on the render context from now on.
    void noteDrawn(const DrawState& state);

    // Rehearsal draws made on the render context so far, and states the stage has drawn.
    uint64_t foregroundDraws() const { return foregroundDraws_; }
    uint64_t stageDraws() const { return stageDraws_; }

private:
    enum class Phase : uint8_t { Staged, Compiled, Ready };
    struct Entry {
        std::weak_ptr<const GlProgram> owner;
        Phase phase = Phase::Staged;
        std::shared_ptr<const GlProgram> hold;  // while the stage may draw with it
    };
    struct Inbox {
        std::mutex mutex;
        std::vector<uint64_t> compiled;  // guarded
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
};

}  // namespace visualizer::gl
