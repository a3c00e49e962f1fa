#pragma once

// Rehearsals of the presets to come. A software rasteriser compiles code for each program and
// state at the first draw with them, which would make the first frame of every new preset
// take hundreds of milliseconds. So the draws of a preset's first frame (its blur levels, its
// warp, its composite) are rehearsed before it shows, one preset a frame at the end of the
// frames before: the look-ahead's presets while the one on screen runs, and a preset that came
// unannounced (picked by index, by a key, from a file) while its predecessor stays on screen
// a few frames longer, and the first preset behind black frames. The renderer does the dear part
// away from the render thread and its own part within a small budget a frame
// (Renderer::beginRehearsal); what every preset draws with is drawn on the render thread at once,
// in the first frame that shows a preset.
//
// Threads: render thread only; the look-ahead's entries are read once their `ready` flag says
// they are built.

#include <cstdint>

#include "visualizer/engine/pending_preset.h"
#include "visualizer/engine/preset_lookahead.h"
#include "visualizer/engine/render_targets.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/engine/steady_clock.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

class PresetRehearsal {
public:
    // The engine's own passes and resources that a rehearsal draws with.
    class Draws {
    public:
        // The textures the state's shaders name, loaded as its activation would load them.
        virtual void loadTextures(const PresetState& state) = 0;
        // Blur levels 1 to 3 that draws with the shader read (0: none).
        virtual int blurLevelsRead(uint32_t shader) = 0;
        // Levels 1 .. last of the blur, from the feedback as the last blur step made them.
        virtual void drawBlurLevels(int last) = 0;
        // The state's warp into the bound target and its composite over the output.
        virtual void drawPasses(const PresetState& state) = 0;
        // The sprite's image as a texture; false when there is none.
        virtual bool spriteTexture(const SpriteData& data, uint32_t& texture) = 0;
        // Makes one missing spare texture for a transition; false once none is missing.
        virtual bool makeSpareTransitionTexture() = 0;

    protected:
        ~Draws() = default;
    };

    // What the frame's end rehearses among.
    struct Upcoming {
        PendingPreset& pending;
        PresetLookahead& lookahead;
        const PresetState& onScreen;
        bool presetShown = false;  // a preset is on screen
        bool transitionActive = false;
        bool transitionsEnabled = true;
    };

    // Whether the built preset `waiting` may show now: its draws rehearsed, or its wait for
    // them over, or nothing to rehearse with.
    bool mayShow(PresetState& waiting, bool presetShown, Renderer* renderer,
                 const SteadyClock& clock);
    // At the end of a frame: one rehearsal of the pending preset, else of the look-ahead's.
    void rehearseUpcoming(const Upcoming& upcoming, Renderer* renderer,
                          const RenderTargets& targets, Draws& draws, const SteadyClock& clock);

private:
    friend class PresetRehearsalTestView;

    // The draws of a preset's first frame rehearsed within `budgetMs`; true once they are
    // ready, or once the preset has waited too long to show for them (`waiting`: it waits to
    // show; a look-ahead's preset does not).
    bool rehearse(PresetState& state, bool waiting, float budgetMs, bool transitionsEnabled,
                  Renderer& r, const RenderTargets& targets, Draws& draws,
                  const SteadyClock& clock);
    // Inside a rehearsal: the draws of the custom elements, the sprite and a transition's
    // fade, with the programs and states they draw with.
    void rehearseElementDraws(const PresetState& state, Renderer& r, const RenderTargets& targets,
                              Draws& draws);
    // Those draws for the preset on screen in a rehearsal of their own, with the three blur
    // levels unless the budget is kRehearseHere.
    void rehearseElements(const PresetState& onScreen, float budgetMs, Renderer& r,
                          const RenderTargets& targets, Draws& draws);

    // Off: presets show as soon as they are built (frames counted from a request, in tests).
    bool enabled_ = true;
    // Whether the element draws have been found ready in a rehearsal of their own, and
    // whether the first one, on the render thread at once, has been made.
    bool elementDrawsReady_ = false;
    bool elementDrawsTried_ = false;
};

}  // namespace visualizer
