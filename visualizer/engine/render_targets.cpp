/*
 * Owns the ids of the engine's textures and replaces, swaps, clears and frees them through the
 * renderer passed to each call. A slot holding 0 has no texture, and the helpers here keep that
 * rule, so creating again or destroying twice is harmless. Spares go through a cycle of their own:
 * makeSpare fills one empty slot per call, takeSpare empties a slot and gives its texture to the
 * caller, and fitSpares hands the whole set over when the render size changes.
 */
#include "visualizer/engine/render_targets.h"

#include <utility>

#include "visualizer/engine/blur_sizes.h"
#include "visualizer/engine/noise_generator.h"

namespace visualizer {

namespace {

// Replaces the texture in the slot with a fresh, cleared render target.
void recreateTarget(Renderer& renderer, uint32_t& slot, uint32_t width, uint32_t height) {
    if (slot != 0) renderer.destroyTexture(slot);
    slot = renderer.createTexture(width, height, PixelFormat::RGBA8);
    renderer.clearTexture(slot);
}

void releaseTarget(Renderer& renderer, uint32_t& slot) {
    if (slot != 0) renderer.destroyTexture(slot);
    // Zeroed so that a later release or create does not destroy the same id again.
    slot = 0;
}

}  // namespace

void RenderTargets::createFrame(Renderer& r, uint32_t width, uint32_t height) {
    recreateTarget(r, frame_, width, height);
    recreateTarget(r, feedback_, width, height);
}

void RenderTargets::createBlur(Renderer& r, uint32_t width, uint32_t height) {
    const BlurSizes sizes = blurTextureSizes(width, height);
    for (std::size_t level = 0; level < 3; ++level) {
        recreateTarget(r, blurTemp_[level], sizes.temp[level].width, sizes.temp[level].height);
        recreateTarget(r, blur_[level], sizes.result[level].width, sizes.result[level].height);
    }
}

void RenderTargets::createNoise(Renderer& r) {
    const NoiseTextures noise = NoiseGenerator::generate();
    // These point into noise, which must therefore outlive the uploads below. The order matches
    // both sizes and the first four NoiseSlot values, so all three have to change together.
    const std::vector<uint8_t>* images[4] = {&noise.noiseLQ, &noise.noiseLQLite, &noise.noiseMQ,
                                             &noise.noiseHQ};
    const uint32_t sizes[4] = {256, 32, 256, 256};
    for (std::size_t i = 0; i < 4; ++i) {
        releaseTarget(r, noise_[i]);
        noise_[i] =
            r.createTextureFromData(images[i]->data(), sizes[i], sizes[i], PixelFormat::RGBA8);
    }
    releaseTarget(r, noise_[kNoiseVolLQ]);
    noise_[kNoiseVolLQ] =
        r.createTexture3D(32, 32, 32, PixelFormat::RGBA8, noise.noiseVolLQ.data());
    releaseTarget(r, noise_[kNoiseVolHQ]);
    noise_[kNoiseVolHQ] =
        r.createTexture3D(32, 32, 32, PixelFormat::RGBA8, noise.noiseVolHQ.data());
}

void RenderTargets::resizeFrameKeeping(Renderer& r, uint32_t width, uint32_t height) {
    for (uint32_t* slot : {&frame_, &feedback_}) {
        // The new texture is made before the old one goes, because the blit reads the old picture.
        // It is cleared first so that it has defined contents even when there was no picture to
        // carry over.
        const uint32_t fresh = r.createTexture(width, height, PixelFormat::RGBA8);
        r.clearTexture(fresh);
        if (*slot != 0) {
            r.blitTexture(*slot, fresh);
            r.destroyTexture(*slot);
        }
        *slot = fresh;
    }
}

// Only the ids trade places and no pixels move, so an id read from frame() before the swap names
// the feedback texture after it.
void RenderTargets::swapFrameAndFeedback() noexcept { std::swap(frame_, feedback_); }

void RenderTargets::clearPicture(Renderer& r) {
    for (uint32_t id : {frame_, feedback_}) {
        if (id != 0) r.clearTexture(id);
    }
    for (std::size_t level = 0; level < 3; ++level) {
        if (blur_[level] != 0) r.clearTexture(blur_[level]);
        if (blurTemp_[level] != 0) r.clearTexture(blurTemp_[level]);
    }
}

void RenderTargets::destroy(Renderer& r) {
    releaseTarget(r, frame_);
    releaseTarget(r, feedback_);
    for (std::size_t level = 0; level < 3; ++level) {
        releaseTarget(r, blur_[level]);
        releaseTarget(r, blurTemp_[level]);
    }
    for (uint32_t& id : spares_) releaseTarget(r, id);
    for (uint32_t& id : noise_) releaseTarget(r, id);
}

void RenderTargets::fitSpares(uint32_t width, uint32_t height, std::vector<uint32_t>& retired) {
    if (spareWidth_ == width && spareHeight_ == height) return;
    // Nothing is destroyed here; ownership passes to the caller's list. All six slots are
    // appended, an empty one as 0.
    retired.insert(retired.end(), spares_.begin(), spares_.end());
    spares_ = {};
    spareWidth_ = width;
    spareHeight_ = height;
}

uint32_t RenderTargets::takeSpare(Renderer& r, int slot, uint32_t width, uint32_t height) {
    // Emptying the slot makes the caller the owner and lets makeSpare refill it later. The width
    // and height serve only the fallback, as a spare is returned without comparing its size.
    const uint32_t spare = std::exchange(spares_[static_cast<std::size_t>(slot)], 0u);
    return spare != 0 ? spare : r.createTexture(width, height, PixelFormat::RGBA8);
}

bool RenderTargets::makeSpare(Renderer& r, uint32_t width, uint32_t height,
                              std::vector<uint32_t>& retired) {
    if (width == 0 || height == 0) return false;
    fitSpares(width, height, retired);
    const BlurSizes sizes = blurTextureSizes(width, height);
    // Stops after the first empty slot it fills, so calling once per frame spreads the cost of the
    // set over several frames.
    for (int slot = 0; slot < kSpareSlots; ++slot) {
        uint32_t& spare = spares_[static_cast<std::size_t>(slot)];
        if (spare != 0) continue;
        const bool blur = slot >= kSpareBlur0 && slot < kSpareComposite;
        // Slots 2, 3 and 4 become levels 0, 1 and 2. For slots 0 and 1 the subtraction wraps to a
        // huge number, so level may be used only where blur is true.
        const std::size_t level = static_cast<std::size_t>(slot - kSpareBlur0);
        spare = r.createTexture(blur ? sizes.result[level].width : width,
                                blur ? sizes.result[level].height : height, PixelFormat::RGBA8);
        // Written once now, so that its memory is there before a transition writes it.
        if (spare != 0) r.clearTexture(spare);
        return true;
    }
    return false;
}

}  // namespace visualizer
