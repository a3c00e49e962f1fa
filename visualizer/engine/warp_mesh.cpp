/*
 * Keeps the grid size and scale from which a state's mesh is built, and a copy of the indices of
 * the last mesh built or adopted.
 */
#include "visualizer/engine/warp_mesh.h"

#include <algorithm>

namespace visualizer {

void WarpMesh::fitPreset(const Preset& preset) {
    // Only the size changes here; indices_ stays that of the earlier mesh until build or adopt
    // runs.
    const MeshGridSize grid = meshGridSize(preset.meshX, preset.meshY, scale_);
    columns_ = static_cast<int32_t>(grid.columns);
    rows_ = static_cast<int32_t>(grid.rows);
}

void WarpMesh::build(PresetState& state) {
    buildMeshGrid(static_cast<uint32_t>(columns_), static_cast<uint32_t>(rows_), state);
    indices_ = state.meshIndices;
}

void WarpMesh::adopt(const PresetState& state) {
    columns_ = static_cast<int32_t>(state.meshColumns);
    rows_ = static_cast<int32_t>(state.meshRows);
    indices_ = state.meshIndices;
}

bool WarpMesh::setScale(float scale) {
    // NaN goes to the lower bound.
    const float clamped = scale >= 0.25f ? std::min(scale, 2.0f) : 0.25f;
    // Compared after bounding: at scale 2, a request for 5 returns false.
    if (clamped == scale_) return false;
    scale_ = clamped;
    return true;
}

}  // namespace visualizer
