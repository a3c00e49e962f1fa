#include "visualizer/engine/shader_watch.h"

#include <algorithm>

#include "visualizer/engine/switch_rules.h"

namespace visualizer {

void ShaderWatch::timeDraw(PresetState& current, Renderer& renderer) {
    if (current.shaderWatchTag == 0) {
        // 0 stays "not timed yet" when the serial wraps.
        if (++serial_ == 0) ++serial_;
        current.shaderWatchTag = serial_;
    }
    renderer.beginTimedDraws(current.shaderWatchTag);
}

bool ShaderWatch::slowFramesGiveUp(PresetState& current, Renderer& renderer) {
    bool giveUp = false;
    uint32_t tag = 0;
    float ms = 0.0f;
    while (renderer.takeTimedDraws(tag, ms)) {
        // A frame of a preset no longer on screen, or one given up already, counts for none.
        if (giveUp || current.givenUp || tag == 0 || tag != current.shaderWatchTag) continue;
        // In a row: a software rasteriser compiles a shader's variants in the draws that
        // first need them, which a heavy preset on a loaded machine may pay for in a slow
        // frame or two; a shader that never ends is slow in every frame.
        if (!(ms >= kSlowShaderFrameMs)) {
            current.slowShaderFrames = 0;
            continue;
        }
        current.slowShaderMs =
            current.slowShaderFrames == 0 ? ms : std::min(current.slowShaderMs, ms);
        if (++current.slowShaderFrames < kSlowShaderFramesToGiveUp) continue;
        partLogf(log_, 2, "Preset '%s' given up: its shaders took %d ms a frame in %d frames",
                 current.preset.name.c_str(), static_cast<int>(current.slowShaderMs),
                 static_cast<int>(current.slowShaderFrames));
        giveUp = true;
    }
    return giveUp;
}

bool ShaderWatch::loopsRanOut(PresetState& current, Renderer* renderer, TrialDraws& draws) {
    current.loopsTried = true;
    const bool warp = current.warpLoopTrial && current.warpShaderId != 0;
    const bool comp = current.compLoopTrial && current.compShaderId != 0;
    if (current.givenUp || (!warp && !comp)) return false;
    if (current.loopsRanOutAtBuild) return giveUpForLoops(current);
    Renderer& r = *renderer;
    if (trialTexture_ == 0 || !r.textureExists(trialTexture_)) {
        trialTexture_ = r.createTexture(kLoopTrialSide, kLoopTrialSide, PixelFormat::RGBA8);
    }
    trialActive_ = true;
    bool ranOut = false;
    if (warp) {
        r.setRenderTarget(trialTexture_);
        r.setBlendMode(BlendMode::None);
        draws.drawWarp();
        ranOut = trialPixelRanOut(r);
    }
    if (comp && !ranOut) {
        r.setBlendMode(BlendMode::None);
        draws.drawComposite(trialTexture_);
        ranOut = trialPixelRanOut(r);
    }
    trialActive_ = false;
    return ranOut && giveUpForLoops(current);
}

bool ShaderWatch::giveUpForLoops(const PresetState& current) {
    partLogf(log_, 2, "Preset '%s' given up: its shaders' loops ran out of their bound",
             current.preset.name.c_str());
    return true;
}

void ShaderWatch::destroy(Renderer& renderer) {
    if (trialTexture_ != 0) renderer.destroyTexture(trialTexture_);
    trialTexture_ = 0;
}

bool ShaderWatch::trialPixelRanOut(Renderer& renderer) {
    // Ends the trial's pass: later draws go to the frame output until a pass picks a target.
    renderer.setRenderTarget(0);
    if (!renderer.readTexture(trialTexture_, trialPixels_)) return false;
    for (std::size_t i = 0; i + 3 < trialPixels_.size(); i += 4) {
        if (trialPixels_[i] > 127) return true;
    }
    return false;
}

}  // namespace visualizer
