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

#include <algorithm>

#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/switch_rules.h"

namespace visualizer {

bool MilkDropEngine::mayShowPending() {
    // The first preset waits too, behind black frames that cost next to nothing: its first
    // picture would otherwise build every program and state of the engine and the preset on
    // the render thread, many times a steady frame.
    if (!rehearseBeforeShowing || pending_.state().drawsRehearsed) return true;
    Renderer* r = renderer();
    if (r == nullptr || !r->rehearsesDraws()) return true;
    // The wait runs on the clock from the first look at the built preset, not in rehearsal
    // frames: a host that only asks, drawing nothing meanwhile, sees it show all the same.
    const int64_t now = config_.clock->nowNs();
    if (pending_.state().rehearsalSinceNs == 0) pending_.state().rehearsalSinceNs = now;
    if (now - pending_.state().rehearsalSinceNs < kRehearsalLimitNs) return false;
    // Out of time: the stage runs behind every other thread of a loaded machine. With nothing
    // on screen yet, the next frame builds what it has not on the render context, behind
    // black, and the preset shows after it, so that its first picture does not cost that build
    // (nor start its clock before it). A host that draws no frame meanwhile sees it shown at
    // its next call; a preset on screen would stall the same either way.
    if (hasActivePreset || pending_.state().rehearsalOverdue) return true;
    pending_.state().rehearsalOverdue = true;
    return false;
}

void MilkDropEngine::rehearseElementDraws(const PresetState& state) {
    Renderer& r = *renderer();
    // A few pixels' worth: where they land does not matter, a rehearsal draws nothing.
    static constexpr Vertex kTriangle[3] = {
        {0, 0, 0, 0, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 1, 1, 1}, {0, 1, 0, 1, 1, 1, 1, 1}};
    static constexpr uint16_t kOrder[3] = {0, 1, 2};
    const uint32_t solid = r.getSolidColorShader();
    const uint32_t textured = r.getTexturedColorShader();
    // The shapes, waves, waveform and borders, into the frame.
    r.setRenderTargetPreserve(targets_.frame());
    for (BlendMode mode : {BlendMode::Alpha, BlendMode::Additive}) {
        r.setBlendMode(mode);
        r.bindShader(solid);
        r.drawMesh(kTriangle, 3, nullptr, 0);
        r.drawMesh(kTriangle, 3, kOrder, 3);
        r.drawLineStrip(kTriangle, 3);
        r.drawLines(kTriangle, 2);
        r.bindShader(textured);
        r.setUniformTexture(textured, "texMain", targets_.feedback(), 0,
                            TextureAddressMode::Default);
        r.drawMesh(kTriangle, 3, nullptr, 0);
        r.drawMesh(kTriangle, 3, kOrder, 3);
    }
    // The sprite, burnt into the frame or over the output, as its blend starts.
    uint32_t spriteTexture = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    if (state.preset.sprite.enabled &&
        images_.loadSprite(state.preset.sprite, spriteTexture, width, height)) {
        const SpriteBlend blend = spriteBlendOf(state.preset.sprite.blend);
        const uint32_t shader = blend.invert ? r.getInvertedTexturedColorShader() : textured;
        for (uint32_t target : {targets_.frame(), 0u}) {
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
    r.setUniformTexture(textured, "texMain", targets_.frame(), 0, TextureAddressMode::Default);
    r.setBlendMode(BlendMode::Alpha);
    r.drawMesh(kTriangle, 3, kOrder, 3);
    r.setBlendMode(BlendMode::None);
}

bool MilkDropEngine::rehearsePreset(PresetState& state, bool waiting, float budgetMs) {
    if (state.drawsRehearsed) return true;
    Renderer& r = *renderer();
    const int64_t now = config_.clock->nowNs();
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
    for (const ExternalTexBinding& binding : state.warpTextures) loadExternalTexture(binding.name);
    for (const ExternalTexBinding& binding : state.compTextures) loadExternalTexture(binding.name);
    const uint32_t warp = state.warpShaderId != 0 ? state.warpShaderId : r.getWarpShader();
    const uint32_t comp = state.compShaderId != 0 ? state.compShaderId : r.getCompositeShader();
    const int levels = std::max(BlurChain::levelsRead(r, warp), BlurChain::levelsRead(r, comp));
    r.beginRehearsal(budgetMs);
    if (levels > 0) blur_.redraw(passContext(), targets_.feedback(), 0, levels);
    r.setRenderTarget(targets_.frame());
    r.setBlendMode(BlendMode::None);
    warp_.draw(passContext(), state, targets_.feedback(), targets_.blur().data(), nullptr, nullptr);
    composite_.render(passContext(), 0, 0, state, targets_.frame(), targets_.feedback(),
                      targets_.blur().data(), nullptr, nullptr);
    rehearseElementDraws(state);
    r.setRenderTarget(0);
    const bool ready = r.endRehearsal();
    // The textures a transition into it takes, made ahead too.
    const bool sparesMade = !transitionsEnabled || !makeSpareTransitionTexture();
    // A rehearsal that never ends (a driver that never finishes) holds nothing up for long.
    if ((ready && sparesMade) || (waiting && now - state.rehearsalSinceNs >= kRehearsalLimitNs)) {
        state.drawsRehearsed = true;
    }
    return state.drawsRehearsed;
}

void MilkDropEngine::rehearseElements(float budgetMs) {
    Renderer& r = *renderer();
    r.beginRehearsal(budgetMs);
    rehearseElementDraws(current);
    // The blur levels are the engine's own as well, the same for every preset that reads
    // them: rehearsed while the preset on screen stays, so that a preset that reads a level no
    // preset before it read does not wait for them behind the stage's other work (or show
    // without them). Not in the first frame, whose render context would build them at once.
    const bool here = budgetMs == kRehearseHere;
    if (!here) blur_.redraw(passContext(), targets_.feedback(), 0, 3);
    r.setRenderTarget(0);
    elementDrawsReady = r.endRehearsal() && !here;
}

void MilkDropEngine::rehearseUpcoming() {
    Renderer* r = renderer();
    if (!rehearseBeforeShowing || r == nullptr || !r->rehearsesDraws()) return;
    // What every preset draws with is the engine's own and the same for all presets: it is
    // drawn at once in the first frame that shows one, where the engine's programs are built
    // anyway. Built away from the render thread, some of its states (the textured ones) still
    // cost the render context a compile of tens of milliseconds, a dear frame each during the
    // first preset's stay.
    if (!elementDrawsTried && hasActivePreset) {
        elementDrawsTried = true;
        rehearseElements(kRehearseHere);
        return;
    }
    // The preset waiting to show first, then the look-ahead's next and previous.
    if (pending_.inFlight() && pending_.ready() && !pending_.state().drawsRehearsed) {
        rehearsePreset(pending_.state(), true,
                       pending_.state().rehearsalOverdue ? kRehearseHere : kRehearsalBudgetMs);
        return;
    }
    // A transition's frames draw two presets already: the rest waits for it to end.
    if (transitionActive) return;
    for (PresetLookahead::Entry& entry : lookahead_.entries()) {
        if (entry.ready.load(std::memory_order_acquire) && !entry.state.drawsRehearsed) {
            rehearsePreset(entry.state, false, kRehearsalBudgetMs);
            return;
        }
    }
    // Nothing to come yet: what every preset draws with (the blur levels included), and a
    // transition's textures.
    if (!elementDrawsReady && hasActivePreset) {
        rehearseElements(kRehearsalBudgetMs);
    } else if (transitionsEnabled) {
        makeSpareTransitionTexture();
    }
}

}  // namespace visualizer
