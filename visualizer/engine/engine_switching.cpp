// Preset switching: the host's requests recorded by the navigation part and performed on the render
// thread, the quiet period, activation with or without a blended transition, automatic
// advance, the preset folder and the queries.

#include "engine/foundation/logger.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/switch_rules.h"
#include "visualizer/presets/preset_parser.h"
#include "visualizer/presets/texture_rules.h"

namespace visualizer {

namespace {

constexpr const char* kVizTag = "Viz";

}  // namespace

void MilkDropEngine::setPresetDirectory(const std::string& presetDir) {
    // The look-ahead thread reads the deck's paths, and its entries hold the indices of the
    // folder scanned before: neither may meet the new scan.
    builder_.cancelLookahead();
    nav_.deck().scanDirectory(presetDir);
    const PresetSideFolders folders = presetSideFolders(presetDir);
    images_.setFolders(folders.textures, folders.sprites);
    vizLog(1, "[MilkDrop] Preset directory: %s (%d presets found)", presetDir.c_str(),
           nav_.deck().presetCount());
}

void MilkDropEngine::startFirstPreset() {
    const int32_t restore = nav_.restoreIndex();
    if (restore >= 0) {
        nav_.request(PresetNavigation::Kind::Index, restore);
        return;
    }
    if (!nav_.restoreName().empty()) {
        vizLog(1, "Restore preset '%s' is no longer in the deck — starting fresh",
               nav_.restoreName().c_str());
    }
    nav_.request(PresetNavigation::Kind::Next);
}

bool MilkDropEngine::loadPresetFromFile(const std::string& path) {
    return switcher_.loadFile(path);
}

void MilkDropEngine::applyNavRequest() { switcher_.applyRequest(); }

bool MilkDropEngine::tryActivatePending() {
    applyNavRequest();
    if (switcher_.startQueuedIfDue()) return false;
    PendingPreset& pending = builder_.pending();
    if (pending.inFlight() && pending.ready() && !pending.prepared() &&
        rehearsal_.mayShow(pending.state(), hasActivePreset, renderer(), *config_.clock)) {
        activatePendingPreset();
        return true;
    }
    return false;
}

void MilkDropEngine::autoAdvanceStep(double dt) {
    PendingPreset& pending = builder_.pending();
    if (pending.inFlight() && pending.prepared() && pending.ready() && switching_.autoAdvance() &&
        presetElapsed >= switching_.presetDuration() &&
        rehearsal_.mayShow(pending.state(), hasActivePreset, renderer(), *config_.clock)) {
        nav_.deck().navigateNext();
        activatePendingPreset();
    }
    if (!switching_.autoAdvance()) return;
    presetElapsed = static_cast<float>(presetElapsed + dt);
    if (!pending.inFlight() &&
        presetElapsed >= switching_.presetDuration() - kPrepareAheadSeconds) {
        switcher_.prepareNext();
    }
}

void MilkDropEngine::activatePendingPreset() {
    PendingPreset& pending = builder_.pending();
    pending.join();
    bool transition = false;
    if (switching_.transitionsEnabled() && pending.blend() > 0.0f && hasShownPreset &&
        clock_.frameCount() >= 2) {
        beginTransition(pending.blend());
        transition = true;
    }
    hasShownPreset = true;
    // The custom element contexts are built on the replaced preset's memory: they go first.
    sprite_.clear();
    customWaves_.clear();
    customShapes_.clear();
    // Replaced without a transition: its shaders to the deferred deletes, its memory freed.
    if (!transition) builder_.retire(current);
    current = pending.takeForShow();
    hasActivePreset = true;

    if ((current.builtWidth == 0 || current.builtHeight == 0) && renderWidth != 0 &&
        renderHeight != 0) {
        logInfo(kVizTag, "Rebuilding preset contexts after late init (%ux%u)", renderWidth,
                renderHeight);
        current.builtWidth = renderWidth;
        current.builtHeight = renderHeight;
        setupExpressionContexts(current);
        contextsNeedSize = false;
    }
    complexityScore = computeComplexityScore(current.preset);
    mesh_.adopt(current);
    for (const ExternalTexBinding& binding : current.warpTextures)
        loadExternalTexture(binding.name);
    for (const ExternalTexBinding& binding : current.compTextures)
        loadExternalTexture(binding.name);
    {
        // The custom elements' init code counts as the preset's first frame of work.
        const xev::BudgetScope setUpWork(openEquationFrame(current));
        customShapes_.setUp(current);
        customWaves_.setUp(current);
        sprite_.setUp(current, images_);
    }
    presetElapsed = 0.0f;
    randoms_.drawPresetValues(rng_);
    pending.shown();

    vizLog(1,
           "Activated '%s' (warp=%d comp=%d complexity=%d spriteEnabled=%d spriteName='%s' "
           "aotInit=%d aotFrame=%d aotPixel=%d)",
           nav_.deck().getPresetNameAt(nav_.deck().currentIndex()).c_str(),
           current.warpShaderId != 0 ? 1 : 0, current.compShaderId != 0 ? 1 : 0, complexityScore,
           current.preset.sprite.enabled ? 1 : 0, current.preset.sprite.name.c_str(),
           current.aotInit ? 1 : 0, current.aotFrame ? 1 : 0, current.aotPixel ? 1 : 0);
    closeEquationFrame();
    if (switching_.lookaheadEnabled()) startLookahead();
}

void MilkDropEngine::announceLoad() {
    const std::string name = nav_.deck().getPresetNameAt(nav_.deck().currentIndex());
    vizLog(0, "Loading preset: %s", name.c_str());
    if (presetChangedCallback && !name.empty() && name != lastNotifiedName) {
        lastNotifiedName = name;
        presetChangedCallback(name);
    }
}

}  // namespace visualizer
