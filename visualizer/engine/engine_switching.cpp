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

bool readPreset(const std::string& path, Preset& preset) {
    if (path.empty()) return false;
    return PresetParser::parseFile(path, preset, PresetParser::Milk2Preset::Preset2);
}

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
    Preset preset;
    if (!readPreset(path, preset)) return false;
    const int32_t count = nav_.deck().presetCount();
    for (int32_t i = 0; i < count; ++i) {
        if (nav_.deck().getPresetPathAt(i) == path) {
            nav_.deck().selectPreset(i);
            break;
        }
    }
    startAsyncPresetLoad(std::move(preset), 0.0f);
    return true;
}

void MilkDropEngine::applyNavRequest() {
    const PresetNavigation::Request request = nav_.take();
    switch (request.kind) {
        case PresetNavigation::Kind::Index:
            loadPresetByIndexOnRenderThread(request.index);
            break;
        case PresetNavigation::Kind::Previous:
            stepPresetOnRenderThread(false);
            break;
        case PresetNavigation::Kind::Next:
            stepPresetOnRenderThread(true);
            break;
        case PresetNavigation::Kind::None:
            break;
    }
}

bool MilkDropEngine::tryActivatePending() {
    applyNavRequest();
    if (hasQueuedSwitch) {
        if (quietPeriodOver(config_.clock->nowNs() - lastSwitchRequest)) {
            Preset preset = std::move(queuedPreset);
            queuedPreset = Preset{};
            hasQueuedSwitch = false;
            startAsyncPresetLoad(std::move(preset), queuedBlend);
            return false;
        }
    }
    PendingPreset& pending = builder_.pending();
    if (pending.inFlight() && pending.ready() && !pending.prepared() &&
        rehearsal_.mayShow(pending.state(), hasActivePreset, renderer(), *config_.clock)) {
        activatePendingPreset();
        return true;
    }
    return false;
}

// The deck moves first and both the look-ahead and the file read follow the index it gives:
// at the end of a shuffle cycle the deck deals a new cycle whose first entry is not the one
// peeked before, and the preset shown must be the one the deck names.
void MilkDropEngine::stepPresetOnRenderThread(bool forward) {
    logDebug(kVizTag, forward ? ">> next (shufflePos=%d)" : ">> prev (shufflePos=%d)",
             nav_.deck().deckPosition());
    const int32_t before = nav_.deck().currentIndex();
    const int32_t index = forward ? nav_.deck().navigateNext() : nav_.deck().navigatePrevious();
    if (index >= 0 && tryConsumeLookahead(index, switching_.userSwitchBlend())) {
        logDebug(kVizTag, "Loading preset: %s (lookahead hit, shufflePos=%d)",
                 nav_.deck().getPresetNameAt(nav_.deck().currentIndex()).c_str(),
                 nav_.deck().deckPosition());
        return;
    }
    if (index < 0 || index >= nav_.deck().presetCount()) return;
    Preset preset;
    if (!readPreset(nav_.deck().getPresetPathAt(index), preset)) {
        // The parser said why; the deck leaves the file out and the next frame steps past it.
        nav_.deck().giveUp(index);
        // Back on the preset it named before, and one more step that way unless the host has
        // asked for something.
        if (before >= 0) {
            nav_.deck().selectPreset(before);
            nav_.deck().syncDeckPosition(before);
        }
        nav_.requestIfIdle(forward ? PresetNavigation::Kind::Next
                                   : PresetNavigation::Kind::Previous);
        return;
    }
    logDebug(kVizTag, "Loading preset: %s (compiled, shufflePos=%d)",
             nav_.deck().getPresetNameAt(index).c_str(), nav_.deck().deckPosition());
    requestPresetSwitch(std::move(preset), switching_.userSwitchBlend());
}

bool MilkDropEngine::loadPresetByIndexOnRenderThread(int32_t index) {
    if (index < 0 || index >= nav_.deck().presetCount()) return false;
    Preset preset;
    if (!readPreset(nav_.deck().getPresetPathAt(index), preset)) {
        nav_.deck().giveUp(index);
        return false;
    }
    nav_.deck().selectPreset(index);
    nav_.deck().syncDeckPosition(index);
    requestPresetSwitch(std::move(preset), switching_.userSwitchBlend());
    return true;
}

void MilkDropEngine::requestPresetSwitch(Preset&& preset, float blend) {
    const int64_t now = config_.clock->nowNs();
    const int64_t elapsed = now - lastSwitchRequest;
    lastSwitchRequest = now;
    if (!builder_.pending().inFlight() || quietPeriodOver(elapsed)) {
        hasQueuedSwitch = false;
        startAsyncPresetLoad(std::move(preset), blend);
        return;
    }
    // While the user skips quickly only the last request is compiled.
    queuedPreset = std::move(preset);
    queuedBlend = blend;
    hasQueuedSwitch = true;
}

void MilkDropEngine::preparePendingPreset() {
    const int32_t index = nav_.deck().peekNext();
    if (index < 0 || index >= nav_.deck().presetCount()) return;
    Preset preset;
    if (!readPreset(nav_.deck().getPresetPathAt(index), preset)) {
        // Left out from now on, so that the next frame prepares the one after it.
        nav_.deck().giveUp(index);
        return;
    }
    if (startAsyncPresetLoad(std::move(preset), switching_.autoAdvanceBlend()))
        builder_.pending().setPrepared();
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
        preparePendingPreset();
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
    sprite = SpriteContext{};
    for (WaveContext& wave : waves) wave.clear();
    for (ShapeContext& shape : shapes) shape.clear();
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
    meshWidth = static_cast<int32_t>(current.meshColumns);
    meshHeight = static_cast<int32_t>(current.meshRows);
    meshIndices = current.meshIndices;
    for (const ExternalTexBinding& binding : current.warpTextures)
        loadExternalTexture(binding.name);
    for (const ExternalTexBinding& binding : current.compTextures)
        loadExternalTexture(binding.name);
    {
        // The custom elements' init code counts as the preset's first frame of work.
        const xev::BudgetScope setUpWork(openEquationFrame(current));
        setupShapeContexts();
        setupWaveContexts();
        setupSpriteContext();
    }
    presetElapsed = 0.0f;
    generateRandomValues();
    shapeWarningIssued = false;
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
