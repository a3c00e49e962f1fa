#pragma once

// Everything needed to run one loaded preset: the record, its own `gmegabuf` and
// `reg00` to `reg99` block, its per-frame and per-vertex contexts with their slot blocks
// and native bindings, its warp mesh, its shader ids and external textures, and its clock.
//
// A state is touched by one thread at a time: the compile thread building it, then the
// render thread once it is published (a reaped one by the reaper thread). It owns its
// memory through RAII: contexts and bindings are released before the memory they point
// into, and a moved-from state owns nothing (its memory, register block and shader ids are
// cleared), so no buffer can be released twice. Shader ids are released only by retiring
// (`MilkDropEngine::retirePresetState`), which needs the engine's delete queue.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "visualizer/expr/expr_eval.h"
#include "visualizer/expr/work_budget.h"
#include "visualizer/presets/aot_binding.h"
#include "visualizer/presets/expression_context.h"
#include "visualizer/presets/frame_vars.h"
#include "visualizer/presets/preset.h"

namespace visualizer {

struct MeshVertex {
    float x = 0, y = 0;
    float u = 0, v = 0;
    float r = 1, g = 1, b = 1, a = 1;
};

struct ExternalTexBinding {
    std::string name;  // the sampler name without its prefix
    int32_t slot = 0;  // 9, 10, ... in the order the translation reports them
};

struct MemoryBufferDeleter {
    void operator()(expr_eval_mem_buffer buffer) const;
};
using OwnedMemoryBuffer = std::unique_ptr<xev_memory_buffer, MemoryBufferDeleter>;

inline constexpr int kGlobalVariableCount = 100;

struct PresetState {
    Preset preset;
    OwnedMemoryBuffer globalMemory;
    std::unique_ptr<double[]> globalVariables;  // kGlobalVariableCount doubles
    std::unique_ptr<ExpressionContext> frameContext;
    std::unique_ptr<ExpressionContext> vertexContext;
    int32_t frameCode = -1;
    int32_t vertexCode = -1;
    std::unique_ptr<AotBinding> aotInit;
    std::unique_ptr<AotBinding> aotFrame;
    std::unique_ptr<AotBinding> aotPixel;
    FrameVars frameVars;
    VertexVars vertexVars;
    std::array<double, 32> qAfterInit{};
    std::vector<MeshVertex> meshVertices;
    std::vector<uint16_t> meshIndices;
    uint32_t meshColumns = 0;
    uint32_t meshRows = 0;
    uint32_t builtWidth = 0;
    uint32_t builtHeight = 0;
    uint32_t warpShaderId = 0;
    uint32_t compShaderId = 0;
    std::vector<ExternalTexBinding> warpTextures;
    std::vector<ExternalTexBinding> compTextures;
    double warpTime = 0.0;
    double startTime = -1.0;
    // The work its equations may still do in the frame being rendered (or in its init code
    // while it is built), the frames that ran out of it so far, and whether the state was
    // given up for that (its equations no longer run).
    xev_work_budget workBudget;
    int32_t framesOverBudget = 0;
    bool givenUp = false;
    // The watch over its own shaders' GPU time: the tag its timed draws carry (0 until it
    // has drawn with them), the frames in a row in which they held the GPU far longer than
    // a frame may take, and the least time of those frames.
    uint32_t shaderWatchTag = 0;
    int32_t slowShaderFrames = 0;
    float slowShaderMs = 0.0f;
    // Which of its shaders answer the loop trial, whether one of them ran out of its bound in
    // the trial made as it was built, and whether they have been tried on screen.
    bool warpLoopTrial = false;
    bool compLoopTrial = false;
    bool loopsRanOutAtBuild = false;
    bool loopsTried = false;
    // Whether its first frames' draws have been rehearsed (see Renderer::beginRehearsal),
    // since when (steady clock, ns; 0: not yet begun), and whether its wait for them is over
    // with the rest to be built in the next frame.
    bool drawsRehearsed = false;
    int64_t rehearsalSinceNs = 0;
    bool rehearsalOverdue = false;

    PresetState() = default;
    PresetState(PresetState&& other) noexcept;
    PresetState& operator=(PresetState&& other) noexcept;
    PresetState(const PresetState&) = delete;
    PresetState& operator=(const PresetState&) = delete;
    ~PresetState();

    // Releases the bindings and contexts, then the memory they were built on.
    void releaseExpressions() noexcept;
};

// The warp mesh of a preset's requested size at a scale: at least 8 x 6 cells, at most
// what 16-bit indices can address.
void buildPresetMesh(int32_t meshX, int32_t meshY, float scale, PresetState& state);

// The grid (vertices per row, rows) of that mesh.
struct MeshGridSize {
    uint32_t columns = 0;
    uint32_t rows = 0;
};
MeshGridSize meshGridSize(int32_t meshX, int32_t meshY, float scale);

// A grid of columns x rows vertices over the unit square (row 0 at v = 1) and its two
// triangles per cell.
void buildMeshGrid(uint32_t columns, uint32_t rows, PresetState& state);

}  // namespace visualizer
