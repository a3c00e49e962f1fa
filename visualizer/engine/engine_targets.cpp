// The engine's render targets, noise textures and warp mesh, and their lifetime.

#include <algorithm>
#include <cstdint>

#include "visualizer/engine/blur_sizes.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/noise_generator.h"
#include "visualizer/engine/viz_clock.h"

namespace visualizer {

namespace {

// Replaces the texture in the slot with a fresh, cleared render target.
void recreate(Renderer& renderer, uint32_t& slot, uint32_t width, uint32_t height) {
    if (slot != 0) renderer.destroyTexture(slot);
    slot = renderer.createTexture(width, height, PixelFormat::RGBA8);
    renderer.clearTexture(slot);
}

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
    createFrameTextures();
    createBlurTextures();
    createNoiseTextures();
    buildMesh(current);
    if (contextsNeedSize && current.frameContext) {
        contextsNeedSize = false;
        setupExpressionContexts(current);
    }
    lastFrameClock = currentTimeSec();
    return true;
}

void MilkDropEngine::createFrameTextures() {
    Renderer& r = *renderer();
    recreate(r, frameTexture, renderWidth, renderHeight);
    recreate(r, feedbackTexture, renderWidth, renderHeight);
}

void MilkDropEngine::createBlurTextures() {
    Renderer& r = *renderer();
    const BlurSizes sizes = blurTextureSizes(renderWidth, renderHeight);
    for (std::size_t level = 0; level < 3; ++level) {
        recreate(r, blurTempTextures[level], sizes.temp[level].width, sizes.temp[level].height);
        recreate(r, blurTextures[level], sizes.result[level].width, sizes.result[level].height);
    }
    // Cleared levels are what the next warp reads whatever the last blur step drew.
    blurLevelsMade = 3;
}

void MilkDropEngine::createNoiseTextures() {
    Renderer& r = *renderer();
    const NoiseTextures noise = NoiseGenerator::generate();
    const std::vector<uint8_t>* images[4] = {&noise.noiseLQ, &noise.noiseLQLite, &noise.noiseMQ,
                                             &noise.noiseHQ};
    const uint32_t sizes[4] = {256, 32, 256, 256};
    for (std::size_t i = 0; i < 4; ++i) {
        release(r, noiseTextures[i]);
        noiseTextures[i] =
            r.createTextureFromData(images[i]->data(), sizes[i], sizes[i], PixelFormat::RGBA8);
    }
    release(r, noiseTextures[kNoiseVolLQ]);
    noiseTextures[kNoiseVolLQ] =
        r.createTexture3D(32, 32, 32, PixelFormat::RGBA8, noise.noiseVolLQ.data());
    release(r, noiseTextures[kNoiseVolHQ]);
    noiseTextures[kNoiseVolHQ] =
        r.createTexture3D(32, 32, 32, PixelFormat::RGBA8, noise.noiseVolHQ.data());
}

void MilkDropEngine::buildMesh(PresetState& state) {
    buildMeshGrid(static_cast<uint32_t>(meshWidth), static_cast<uint32_t>(meshHeight), state);
    meshIndices = state.meshIndices;
}

void MilkDropEngine::applyPresetMeshSize(const Preset& preset) {
    const MeshGridSize grid = meshGridSize(preset.meshX, preset.meshY, meshScale);
    meshWidth = static_cast<int32_t>(grid.columns);
    meshHeight = static_cast<int32_t>(grid.rows);
}

void MilkDropEngine::resize(uint32_t width, uint32_t height) {
    if (width == renderWidth && height == renderHeight) return;
    renderWidth = width;
    renderHeight = height;
    current.builtWidth = width;
    current.builtHeight = height;
    renderer()->resize(width, height);
    createFrameTextures();
    createBlurTextures();
}

void MilkDropEngine::resizeOutput(uint32_t width, uint32_t height) {
    renderer()->resize(width, height);
}

void MilkDropEngine::resizeSmooth(uint32_t width, uint32_t height) {
    if (width == renderWidth && height == renderHeight) return;
    Renderer& r = *renderer();
    uint32_t* slots[2] = {&frameTexture, &feedbackTexture};
    for (uint32_t* slot : slots) {
        const uint32_t fresh = r.createTexture(width, height, PixelFormat::RGBA8);
        r.clearTexture(fresh);
        if (*slot != 0) {
            r.blitTexture(*slot, fresh);
            r.destroyTexture(*slot);
        }
        *slot = fresh;
    }
    renderWidth = width;
    renderHeight = height;
    r.resize(width, height);
    current.builtWidth = width;
    current.builtHeight = height;
    createBlurTextures();
}

void MilkDropEngine::setMeshScale(float scale) {
    // NaN goes to the lower bound.
    const float clamped = scale >= 0.25f ? std::min(scale, 2.0f) : 0.25f;
    if (clamped == meshScale) return;
    meshScale = clamped;
    applyPresetMeshSize(current.preset);
    buildMesh(current);
}

int32_t MilkDropEngine::getTotalShapeInstances() const {
    int64_t total = 0;
    for (const CustomShapeData& shape : current.preset.shapes) {
        if (shape.enabled) total += std::max<int32_t>(1, shape.num_inst);
    }
    return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

void MilkDropEngine::destroyEngineTextures() {
    Renderer* r = renderer();
    if (r == nullptr) return;
    release(*r, frameTexture);
    release(*r, feedbackTexture);
    release(*r, transitionFrameTexture);
    release(*r, transitionFeedbackTexture);
    for (std::size_t level = 0; level < 3; ++level) {
        release(*r, blurTextures[level]);
        release(*r, blurTempTextures[level]);
        release(*r, transitionBlurTextures[level]);
    }
    release(*r, transitionCompositeTexture);
    for (uint32_t& id : spareTransitionTextures) release(*r, id);
    for (uint32_t& id : noiseTextures) release(*r, id);
    release(*r, softwareWaveTexture);
    release(*r, loopTrialTexture);
}

}  // namespace visualizer
