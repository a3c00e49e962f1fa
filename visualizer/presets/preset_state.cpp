/*
 * Carries a loaded preset's state from one owner to another, tears down its expression memory in a
 * fixed order, and builds the grid it is warped with. Move construction goes through move
 * assignment, and both assignment and destruction go through releaseExpressions, so the release
 * order is kept in one place. For the mesh, the requested cells and scale become a bounded vertex
 * count, from which buildMeshGrid fills the state's vertices and 16-bit indices.
 */
#include "visualizer/presets/preset_state.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace visualizer {

// unique_ptr calls this only for a non-null buffer, which goes back to the expression library
// instead of to delete.
void MemoryBufferDeleter::operator()(expr_eval_mem_buffer buffer) const {
    expr_eval_memory_buffer_destroy(buffer);
}

// The members take their default initializers first, so the assignment finds null pointers to
// release and zero ids to overwrite.
PresetState::PresetState(PresetState&& other) noexcept { *this = std::move(other); }

PresetState& PresetState::operator=(PresetState&& other) noexcept {
    if (this == &other) return *this;
    // Must come before the members are taken over: assigning globalMemory first would free the old
    // buffer while the old contexts and bindings still point into it.
    releaseExpressions();
    preset = std::move(other.preset);
    globalMemory = std::move(other.globalMemory);
    globalVariables = std::move(other.globalVariables);
    frameContext = std::move(other.frameContext);
    vertexContext = std::move(other.vertexContext);
    frameCode = other.frameCode;
    vertexCode = other.vertexCode;
    aotInit = std::move(other.aotInit);
    aotFrame = std::move(other.aotFrame);
    aotPixel = std::move(other.aotPixel);
    // Plain copies stay valid because the contexts are held by pointer: the move hands over their
    // addresses without relocating them.
    frameVars = other.frameVars;
    vertexVars = other.vertexVars;
    qAfterInit = other.qAfterInit;
    meshVertices = std::move(other.meshVertices);
    meshIndices = std::move(other.meshIndices);
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    other.meshVertices.clear();
    other.meshIndices.clear();
    meshColumns = other.meshColumns;
    meshRows = other.meshRows;
    builtWidth = other.builtWidth;
    builtHeight = other.builtHeight;
    // Zeroing the source leaves one state holding each id, so it cannot be retired twice.
    warpShaderId = std::exchange(other.warpShaderId, 0u);
    compShaderId = std::exchange(other.compShaderId, 0u);
    warpTextures = std::move(other.warpTextures);
    compTextures = std::move(other.compTextures);
    other.warpTextures.clear();
    other.compTextures.clear();
    warpTime = other.warpTime;
    startTime = other.startTime;
    workBudget = std::exchange(other.workBudget, xev_work_budget{});
    framesOverBudget = std::exchange(other.framesOverBudget, 0);
    givenUp = std::exchange(other.givenUp, false);
    shaderWatchTag = std::exchange(other.shaderWatchTag, 0u);
    slowShaderFrames = std::exchange(other.slowShaderFrames, 0);
    slowShaderMs = std::exchange(other.slowShaderMs, 0.0f);
    warpLoopTrial = std::exchange(other.warpLoopTrial, false);
    compLoopTrial = std::exchange(other.compLoopTrial, false);
    loopsRanOutAtBuild = std::exchange(other.loopsRanOutAtBuild, false);
    loopsTried = std::exchange(other.loopsTried, false);
    drawsRehearsed = std::exchange(other.drawsRehearsed, false);
    rehearsalSinceNs = std::exchange(other.rehearsalSinceNs, int64_t{0});
    rehearsalOverdue = std::exchange(other.rehearsalOverdue, false);
    // The slot blocks point into contexts the source no longer has.
    other.frameVars = FrameVars{};
    other.vertexVars = VertexVars{};
    other.frameCode = -1;
    other.vertexCode = -1;
    return *this;
}

PresetState::~PresetState() { releaseExpressions(); }

// Each reset leaves a null pointer, so a second call does nothing. The slot blocks are not cleared
// here and must not be used afterwards.
void PresetState::releaseExpressions() noexcept {
    aotPixel.reset();
    aotFrame.reset();
    aotInit.reset();
    vertexContext.reset();
    frameContext.reset();
    globalMemory.reset();
    globalVariables.reset();
}

MeshGridSize meshGridSize(int32_t meshX, int32_t meshY, float scale) {
    // The largest grid whose (gx + 1) x (gy + 1) vertices fit 16-bit indices.
    static constexpr float kMaxCells = 255.0f;
    // Works in cells, while the result counts vertices, one more per axis. A width of 192 at scale
    // 1.5 gives 288, cut to 255 cells or 256 columns; a height of 0 gives 6 cells or 7 rows.
    auto cells = [](float product, float least) {
        // Clamped before the conversion: a NaN or huge scale never reaches an integer cast.
        if (!(product >= least)) return static_cast<uint32_t>(least);
        return static_cast<uint32_t>(std::trunc(std::min(product, kMaxCells)));
    };
    const float sx = static_cast<float>(meshX) * scale;
    const float sy = static_cast<float>(meshY) * scale;
    return {cells(sx, 8.0f) + 1, cells(sy, 6.0f) + 1};
}

void buildPresetMesh(int32_t meshX, int32_t meshY, float scale, PresetState& state) {
    const MeshGridSize grid = meshGridSize(meshX, meshY, scale);
    buildMeshGrid(grid.columns, grid.rows, state);
}

void buildMeshGrid(uint32_t columns, uint32_t rows, PresetState& state) {
    // Two vertices per axis make at least one cell and keep the divisors below from being zero.
    state.meshColumns = std::max<uint32_t>(columns, 2);
    state.meshRows = std::max<uint32_t>(rows, 2);
    state.meshVertices.assign(static_cast<std::size_t>(state.meshColumns) * state.meshRows, {});
    for (uint32_t r = 0; r < state.meshRows; ++r) {
        for (uint32_t c = 0; c < state.meshColumns; ++c) {
            MeshVertex& v = state.meshVertices[r * state.meshColumns + c];
            v.x = v.u = static_cast<float>(c) / static_cast<float>(state.meshColumns - 1);
            v.y = v.v = 1.0f - static_cast<float>(r) / static_cast<float>(state.meshRows - 1);
        }
    }
    state.meshIndices.clear();
    state.meshIndices.reserve(static_cast<std::size_t>(state.meshColumns - 1) *
                              (state.meshRows - 1) * 6);
    for (uint32_t r = 0; r + 1 < state.meshRows; ++r) {
        for (uint32_t c = 0; c + 1 < state.meshColumns; ++c) {
            // Needs columns x rows to be at most 65,536: a 256 x 256 grid ends exactly at index
            // 65,535.
            const auto a = static_cast<uint16_t>(r * state.meshColumns + c);
            const auto b = static_cast<uint16_t>((r + 1) * state.meshColumns + c);
            // Both triangles share the diagonal from a + 1 to b and wind the same way. With 3
            // columns, the first cell has a = 0 and b = 3, giving 0, 1, 3 and 1, 4, 3.
            for (uint16_t index : {a, static_cast<uint16_t>(a + 1), b, static_cast<uint16_t>(a + 1),
                                   static_cast<uint16_t>(b + 1), b}) {
                state.meshIndices.push_back(index);
            }
        }
    }
}

}  // namespace visualizer
