// The engine's render targets, noise textures and warp mesh, and their lifetime.

#include <algorithm>
#include <cstdint>

#include "visualizer/engine/blur_sizes.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/viz_clock.h"

namespace visualizer {

namespace {

// Creates the engine's textures at start-up, rebuilds the size-dependent ones when the render size
// changes and destroys them at the end. init, resize and resizeSmooth keep renderWidth,
// renderHeight and the current preset's built size equal, and tell the blur chain its levels are
// clear after each rebuild; resizeOutput changes the renderer's size alone. A slot of 0 holds no
// texture, and release puts it back to 0, so releasing twice does nothing.
void release(Renderer& renderer, uint32_t& slot) {
    if (slot != 0) renderer.destroyTexture(slot);
    slot = 0;
}

}  // namespace

bool MilkDropEngine::init(uint32_t width, uint32_t height) {
    renderWidth = width;
    renderHeight = height;
    current.builtWidth = width;
    current.builtHeight = height;
    Renderer* r = renderer();
    if (r == nullptr || !r->init(width, height)) return false;
    targets_.createFrame(*r, width, height);
    targets_.createBlur(*r, width, height);
    // Cleared levels are what the next warp reads whatever the last blur step drew.
    blur_.levelsCleared();
    targets_.createNoise(*r);
    mesh_.build(current);
    if (contextsNeedSize && current.frameContext) {
        contextsNeedSize = false;
        setupExpressionContexts(current);
    }
    // Gives the first real-time frame a starting point; with the clock's last reading still 0, its
    // length would be the whole wall-clock reading.
    clock_.startAt(currentTimeSec());
    return true;
}

void MilkDropEngine::resize(uint32_t width, uint32_t height) {
    if (width == renderWidth && height == renderHeight) return;
    renderWidth = width;
    renderHeight = height;
    current.builtWidth = width;
    current.builtHeight = height;
    Renderer& r = *renderer();
    r.resize(width, height);
    targets_.createFrame(r, width, height);
    targets_.createBlur(r, width, height);
    blur_.levelsCleared();
}

void MilkDropEngine::resizeOutput(uint32_t width, uint32_t height) {
    renderer()->resize(width, height);
}

void MilkDropEngine::resizeSmooth(uint32_t width, uint32_t height) {
    if (width == renderWidth && height == renderHeight) return;
    Renderer& r = *renderer();
    // Goes through resizeFrameKeeping where resize calls createFrame; the blur levels are still
    // rebuilt and cleared below.
    targets_.resizeFrameKeeping(r, width, height);
    renderWidth = width;
    renderHeight = height;
    r.resize(width, height);
    current.builtWidth = width;
    current.builtHeight = height;
    targets_.createBlur(r, width, height);
    blur_.levelsCleared();
}

void MilkDropEngine::setMeshScale(float scale) {
    if (!mesh_.setScale(scale)) return;
    mesh_.fitPreset(current.preset);
    mesh_.build(current);
}

int32_t MilkDropEngine::getTotalShapeInstances() const {
    int64_t total = 0;
    for (const CustomShapeData& shape : current.preset.shapes) {
        // An enabled shape asking for 0 or fewer instances counts as one: enabled shapes of 0 and
        // 5 beside a disabled 8 give 6. The sum is 64-bit so that it can be capped at INT32_MAX
        // below.
        if (shape.enabled) total += std::max<int32_t>(1, shape.num_inst);
    }
    return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

void MilkDropEngine::destroyEngineTextures() {
    Renderer* r = renderer();
    if (r == nullptr) return;
    targets_.destroy(*r);
    release(*r, transitionFrameTexture);
    release(*r, transitionFeedbackTexture);
    for (uint32_t& id : transitionBlurTextures) release(*r, id);
    release(*r, transitionCompositeTexture);
    customWaves_.destroy(*r);
    watch_.destroy(*r);
}

}  // namespace visualizer
