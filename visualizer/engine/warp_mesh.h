#pragma once

// The warp mesh's grid size at the engine's mesh scale: the size a preset asks for, scaled
// and bounded, or the size of the state that last came on screen; and the indices of that
// grid.
//
// Threads: render thread only.

#include <cstdint>
#include <vector>

#include "visualizer/presets/preset_state.h"

namespace visualizer {

class WarpMesh {
public:
    // The grid the preset asks for at the mesh scale.
    void fitPreset(const Preset& preset);
    // The state's mesh at the grid's size.
    void build(PresetState& state);
    // The size and indices of a state that comes on screen with a mesh of its own.
    void adopt(const PresetState& state);
    // Bounded to 0.25 .. 2 (NaN: 0.25); false when that leaves the scale as it was.
    bool setScale(float scale);
    float scale() const noexcept { return scale_; }

private:
    friend class WarpMeshTestView;

    int32_t columns_ = 49;
    int32_t rows_ = 37;
    float scale_ = 1.0f;
    std::vector<uint16_t> indices_;
};

}  // namespace visualizer
