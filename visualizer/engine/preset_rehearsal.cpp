#include "visualizer/engine/preset_rehearsal.h"

#include <algorithm>

#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/switch_rules.h"

namespace visualizer {

bool PresetRehearsal::mayShow(PresetState& waiting, bool presetShown, Renderer* renderer,
                              const SteadyClock& clock) {
    // The first preset waits too, behind black frames that cost next to nothing: its first
    // picture would otherwise build every program and state of the engine and the preset on
    // the render thread, many times a steady frame.
    if (!enabled_ || waiting.drawsRehearsed) return true;
    if (renderer == nullptr || !renderer->rehearsesDraws()) return true;
    // The wait runs on the clock from the first look at the built preset, not in rehearsal
    // frames: a host that only asks, drawing nothing meanwhile, sees it show all the same.
    const int64_t now = clock.nowNs();
    if (waiting.rehearsalSinceNs == 0) waiting.rehearsalSinceNs = now;
    if (now - waiting.rehearsalSinceNs < kRehearsalLimitNs) return false;
    // Out of time: the stage runs behind every other thread of a loaded machine. With nothing
    // on screen yet, the next frame builds what it has not on the render context, behind
    // black, and the preset shows after it, so that its first picture does not cost that build
    // (nor start its clock before it). A host that draws no frame meanwhile sees it shown at
    // its next call; a preset on screen would stall the same either way.
    if (presetShown || waiting.rehearsalOverdue) return true;
    waiting.rehearsalOverdue = true;
    return false;
}

void PresetRehearsal::rehearseElementDraws(const PresetState& state, Renderer& r,
                                           const RenderTargets& targets, Draws& draws) {
    // A few pixels' worth: where they land does not matter, a rehearsal draws nothing.
    static constexpr Vertex kTriangle[3] = {
        {0, 0, 0, 0, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 1, 1, 1}, {0, 1, 0, 1, 1, 1, 1, 1}};
    static constexpr uint16_t kOrder[3] = {0, 1, 2};
    const uint32_t solid = r.getSolidColorShader();
    const uint32_t textured = r.getTexturedColorShader();
    // The shapes, waves, waveform and borders, into the frame.
    r.setRenderTargetPreserve(targets.frame());
    for (BlendMode mode : {BlendMode::Alpha, BlendMode::Additive}) {
        r.setBlendMode(mode);
        r.bindShader(solid);
        r.drawMesh(kTriangle, 3, nullptr, 0);
        r.drawMesh(kTriangle, 3, kOrder, 3);
        r.drawLineStrip(kTriangle, 3);
        r.drawLines(kTriangle, 2);
        r.bindShader(textured);
        r.setUniformTexture(textured, "texMain", targets.feedback(), 0,
                            TextureAddressMode::Default);
        r.drawMesh(kTriangle, 3, nullptr, 0);
        r.drawMesh(kTriangle, 3, kOrder, 3);
    }
    // The sprite, burnt into the frame or over the output, as its blend starts.
    uint32_t spriteTexture = 0;
    if (state.preset.sprite.enabled && draws.spriteTexture(state.preset.sprite, spriteTexture)) {
        const SpriteBlend blend = spriteBlendOf(state.preset.sprite.blend);
        const uint32_t shader = blend.invert ? r.getInvertedTexturedColorShader() : textured;
        for (uint32_t target : {targets.frame(), 0u}) {
            r.setRenderTargetPreserve(target);
            r.bindShader(shader);
            r.setUniformTexture(shader, "texMain", spriteTexture, 0, TextureAddressMode::Default);
            r.setBlendMode(blend.mode);
            r.drawMesh(kTriangle, 3, kOrder, 3);
        }
    }
    // A transition's fade of the outgoing picture over the output.
    r.setRenderTargetPreserve(0);
    r.bindShader(textured);
    r.setUniformTexture(textured, "texMain", targets.frame(), 0, TextureAddressMode::Default);
    r.setBlendMode(BlendMode::Alpha);
    r.drawMesh(kTriangle, 3, kOrder, 3);
    r.setBlendMode(BlendMode::None);
}

bool PresetRehearsal::rehearse(PresetState& state, bool waiting, float budgetMs,
                               bool transitionsEnabled, Renderer& r, const RenderTargets& targets,
                               Draws& draws, const SteadyClock& clock) {
    if (state.drawsRehearsed) return true;
    const int64_t now = clock.nowNs();
    // The limit is on a preset's wait to show: a look-ahead's rehearsal holds nothing up, and
    // one cut short there (the stage's background thread slowed down by a loaded machine)
    // would leave its preset's first frame to build the code itself.
    if (!waiting) {
        state.rehearsalSinceNs = 0;
    } else if (state.rehearsalSinceNs == 0) {
        state.rehearsalSinceNs = now;
    }
    // Its textures, as its activation would load them, so that their units hold what they
    // will hold.
    draws.loadTextures(state);
    const uint32_t warp = state.warpShaderId != 0 ? state.warpShaderId : r.getWarpShader();
    const uint32_t comp = state.compShaderId != 0 ? state.compShaderId : r.getCompositeShader();
    const int levels = std::max(draws.blurLevelsRead(warp), draws.blurLevelsRead(comp));
    r.beginRehearsal(budgetMs);
    if (levels > 0) draws.drawBlurLevels(levels);
    r.setRenderTarget(targets.frame());
    r.setBlendMode(BlendMode::None);
    draws.drawPasses(state);
    rehearseElementDraws(state, r, targets, draws);
    r.setRenderTarget(0);
    const bool ready = r.endRehearsal();
    // The textures a transition into it takes, made ahead too.
    const bool sparesMade = !transitionsEnabled || !draws.makeSpareTransitionTexture();
    // A rehearsal that never ends (a driver that never finishes) holds nothing up for long.
    if ((ready && sparesMade) || (waiting && now - state.rehearsalSinceNs >= kRehearsalLimitNs)) {
        state.drawsRehearsed = true;
    }
    return state.drawsRehearsed;
}

void PresetRehearsal::rehearseElements(const PresetState& onScreen, float budgetMs, Renderer& r,
                                       const RenderTargets& targets, Draws& draws) {
    r.beginRehearsal(budgetMs);
    rehearseElementDraws(onScreen, r, targets, draws);
    // The blur levels are the engine's own as well, the same for every preset that reads
    // them: rehearsed while the preset on screen stays, so that a preset that reads a level no
    // preset before it read does not wait for them behind the stage's other work (or show
    // without them). Not in the first frame, whose render context would build them at once.
    const bool here = budgetMs == kRehearseHere;
    if (!here) draws.drawBlurLevels(3);
    r.setRenderTarget(0);
    elementDrawsReady_ = r.endRehearsal() && !here;
}

void PresetRehearsal::rehearseUpcoming(const Upcoming& upcoming, Renderer* renderer,
                                       const RenderTargets& targets, Draws& draws,
                                       const SteadyClock& clock) {
    if (!enabled_ || renderer == nullptr || !renderer->rehearsesDraws()) return;
    Renderer& r = *renderer;
    // What every preset draws with is the engine's own and the same for all presets: it is
    // drawn at once in the first frame that shows one, where the engine's programs are built
    // anyway. Built away from the render thread, some of its states (the textured ones) still
    // cost the render context a compile of tens of milliseconds, a dear frame each during the
    // first preset's stay.
    if (!elementDrawsTried_ && upcoming.presetShown) {
        elementDrawsTried_ = true;
        rehearseElements(upcoming.onScreen, kRehearseHere, r, targets, draws);
        return;
    }
    // The preset waiting to show first, then the look-ahead's next and previous.
    PendingPreset& pending = upcoming.pending;
    if (pending.inFlight() && pending.ready() && !pending.state().drawsRehearsed) {
        rehearse(pending.state(), true,
                 pending.state().rehearsalOverdue ? kRehearseHere : kRehearsalBudgetMs,
                 upcoming.transitionsEnabled, r, targets, draws, clock);
        return;
    }
    // A transition's frames draw two presets already: the rest waits for it to end.
    if (upcoming.transitionActive) return;
    for (PresetLookahead::Entry& entry : upcoming.lookahead.entries()) {
        if (entry.ready.load(std::memory_order_acquire) && !entry.state.drawsRehearsed) {
            rehearse(entry.state, false, kRehearsalBudgetMs, upcoming.transitionsEnabled, r,
                     targets, draws, clock);
            return;
        }
    }
    // Nothing to come yet: what every preset draws with (the blur levels included), and a
    // transition's textures.
    if (!elementDrawsReady_ && upcoming.presetShown) {
        rehearseElements(upcoming.onScreen, kRehearsalBudgetMs, r, targets, draws);
    } else if (upcoming.transitionsEnabled) {
        draws.makeSpareTransitionTexture();
    }
}

}  // namespace visualizer
