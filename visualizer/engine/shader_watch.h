#pragma once

// The watch on the preset on screen's own shaders. Their loops are bounded per pixel only, so
// a shader that spends its whole bound in every pixel still holds the GPU for seconds a frame.
// A shader with loops is first drawn into a few pixels that show whether its loops ran out of
// the bound there (once as it is built, with every input at zero, then before it first draws
// on screen, here, with the frame's own inputs); one that ran out in either is given up before
// it draws a frame. Any other shader's draws are timed on the GPU and the results read once
// the GPU has finished them (a frame or more later, never waiting); the preset is given up
// once a few of its frames in a row were that slow.
//
// Threads: render thread only. The watch logs why a preset is to be given up; the caller gives
// it up.

#include <cstdint>
#include <vector>

#include "visualizer/engine/part_log.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

class ShaderWatch {
public:
    // The preset's own passes, drawn into the trial's target.
    class TrialDraws {
    public:
        // The blend mode is None and the target bound.
        virtual void drawWarp() = 0;
        virtual void drawComposite(uint32_t target) = 0;

    protected:
        ~TrialDraws() = default;
    };

    explicit ShaderWatch(PartLog log) : log_(std::move(log)) {}

    // Times the draw that follows, with the shaders of `current`, the preset on screen; the
    // caller ends the span (Renderer::endTimedDraws) right after that draw.
    void timeDraw(PresetState& current, Renderer& renderer);
    // Reads the timed frames the GPU has finished; true when `current` has now been slow in
    // kSlowShaderFramesToGiveUp frames in a row and is to be given up.
    bool slowFramesGiveUp(PresetState& current, Renderer& renderer);
    // The loop trial of `current` before it first draws on screen; true when its loops ran out
    // (now or in the trial made as it was built) and it is to be given up. The renderer is
    // used only when there is something to try.
    bool loopsRanOut(PresetState& current, Renderer* renderer, TrialDraws& draws);
    // While the trial draws: the uniforms tell the shaders to show their loops' end.
    bool trialActive() const noexcept { return trialActive_; }
    // Destroys the trial's target.
    void destroy(Renderer& renderer);

private:
    friend class ShaderWatchTestView;

    // A pixel of the trial target that says its loops ran out. Waits for the GPU.
    bool trialPixelRanOut(Renderer& renderer);
    bool giveUpForLoops(const PresetState& current);

    PartLog log_;
    uint32_t serial_ = 0;
    bool trialActive_ = false;
    uint32_t trialTexture_ = 0;
    std::vector<uint8_t> trialPixels_;
};

}  // namespace visualizer
