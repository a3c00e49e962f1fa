// Preset switching: the host's requests recorded under navMutex and performed on the render
// thread, the quiet period, activation with or without a blended transition, automatic
// advance, the preset folder and the queries.

#include "engine/foundation/logger.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/switch_rules.h"
#include "visualizer/presets/preset_parser.h"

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
    cancelLookahead();
    deck.scanDirectory(presetDir);
    const PresetSideFolders folders = presetSideFolders(presetDir);
    texturesDir = folders.textures;
    spritesDir = folders.sprites;
    vizLog(1, "[MilkDrop] Preset directory: %s (%d presets found)", presetDir.c_str(),
           deck.presetCount());
}

void MilkDropEngine::startFirstPreset() {
    if (!restorePresetName.empty()) {
        const int32_t count = deck.presetCount();
        for (int32_t i = 0; i < count; ++i) {
            if (deck.getPresetNameAt(i) != restorePresetName) continue;
            std::lock_guard<std::mutex> lock(navMutex);
            navRequest = {3, i};
            return;
        }
        vizLog(1, "Restore preset '%s' is no longer in the deck — starting fresh",
               restorePresetName.c_str());
    }
    std::lock_guard<std::mutex> lock(navMutex);
    navRequest = {1, 0};
}

void MilkDropEngine::nextPreset() {
    std::lock_guard<std::mutex> lock(navMutex);
    navRequest = {1, 0};
}

void MilkDropEngine::previousPreset() {
    std::lock_guard<std::mutex> lock(navMutex);
    navRequest = {2, 0};
}

bool MilkDropEngine::loadPresetByIndex(int32_t index) {
    if (index < 0 || index >= deck.presetCount()) return false;
    std::lock_guard<std::mutex> lock(navMutex);
    navRequest = {3, index};
    return true;
}

bool MilkDropEngine::loadPresetByHash(uint64_t key) {
    const int32_t index = deck.pickPresetForKey(key);
    if (index < 0) return false;
    logInfo(kVizTag, "loadPresetByHash seed=0x%016llx -> '%s' (idx=%d)",
            static_cast<unsigned long long>(key), deck.getPresetNameAt(index).c_str(), index);
    if (index >= deck.presetCount()) return false;
    std::lock_guard<std::mutex> lock(navMutex);
    navRequest = {3, index};
    return true;
}

bool MilkDropEngine::loadPresetFromFile(const std::string& path) {
    Preset preset;
    if (!readPreset(path, preset)) return false;
    const int32_t count = deck.presetCount();
    for (int32_t i = 0; i < count; ++i) {
        if (deck.getPresetPathAt(i) == path) {
            deck.selectPreset(i);
            break;
        }
    }
    startAsyncPresetLoad(std::move(preset), 0.0f);
    return true;
}

std::string MilkDropEngine::getCurrentPresetName() const {
    return deck.getPresetNameAt(deck.currentIndex());
}

std::string MilkDropEngine::getCurrentPresetPath() const {
    return deck.getPresetPathAt(deck.currentIndex());
}

const std::string& MilkDropEngine::getPresetNameAt(int32_t index) {
    presetNameScratch_ = deck.getPresetNameAt(index);
    return presetNameScratch_;
}

void MilkDropEngine::applyNavRequest() {
    NavRequest request;
    {
        std::lock_guard<std::mutex> lock(navMutex);
        request = navRequest;
        navRequest.kind = 0;
    }
    switch (request.kind) {
        case 3:
            loadPresetByIndexOnRenderThread(request.index);
            break;
        case 2:
            previousPresetOnRenderThread();
            break;
        case 1:
            nextPresetOnRenderThread();
            break;
        default:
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
    if (pendingInFlight && pendingReady.load(std::memory_order_acquire) && !pendingPrepared &&
        mayShowPending()) {
        activatePendingPreset();
        return true;
    }
    return false;
}

void MilkDropEngine::restoreDeck(int32_t index) {
    if (index < 0) return;
    deck.selectPreset(index);
    deck.syncDeckPosition(index);
}

void MilkDropEngine::requestStep(bool forward) {
    std::lock_guard<std::mutex> lock(navMutex);
    if (navRequest.kind == 0) navRequest = {forward ? 1u : 2u, 0};
}

// The deck moves first and both the look-ahead and the file read follow the index it gives:
// at the end of a shuffle cycle the deck deals a new cycle whose first entry is not the one
// peeked before, and the preset shown must be the one the deck names.
void MilkDropEngine::nextPresetOnRenderThread() { stepPresetOnRenderThread(true); }

void MilkDropEngine::previousPresetOnRenderThread() { stepPresetOnRenderThread(false); }

void MilkDropEngine::stepPresetOnRenderThread(bool forward) {
    logDebug(kVizTag, forward ? ">> next (shufflePos=%d)" : ">> prev (shufflePos=%d)",
             deck.deckPosition());
    const int32_t before = deck.currentIndex();
    const int32_t index = forward ? deck.navigateNext() : deck.navigatePrevious();
    if (index >= 0 && tryConsumeLookahead(index, userSwitchBlend)) {
        logDebug(kVizTag, "Loading preset: %s (lookahead hit, shufflePos=%d)",
                 deck.getPresetNameAt(deck.currentIndex()).c_str(), deck.deckPosition());
        return;
    }
    if (index < 0 || index >= deck.presetCount()) return;
    Preset preset;
    if (!readPreset(deck.getPresetPathAt(index), preset)) {
        // The parser said why; the deck leaves the file out and the next frame steps past it.
        deck.giveUp(index);
        restoreDeck(before);
        requestStep(forward);
        return;
    }
    logDebug(kVizTag, "Loading preset: %s (compiled, shufflePos=%d)",
             deck.getPresetNameAt(index).c_str(), deck.deckPosition());
    requestPresetSwitch(std::move(preset), userSwitchBlend);
}

bool MilkDropEngine::loadPresetByIndexOnRenderThread(int32_t index) {
    if (index < 0 || index >= deck.presetCount()) return false;
    Preset preset;
    if (!readPreset(deck.getPresetPathAt(index), preset)) {
        deck.giveUp(index);
        return false;
    }
    deck.selectPreset(index);
    deck.syncDeckPosition(index);
    requestPresetSwitch(std::move(preset), userSwitchBlend);
    return true;
}

void MilkDropEngine::requestPresetSwitch(Preset&& preset, float blend) {
    const int64_t now = config_.clock->nowNs();
    const int64_t elapsed = now - lastSwitchRequest;
    lastSwitchRequest = now;
    if (!pendingInFlight || quietPeriodOver(elapsed)) {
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
    const int32_t index = deck.peekNext();
    if (index < 0 || index >= deck.presetCount()) return;
    Preset preset;
    if (!readPreset(deck.getPresetPathAt(index), preset)) {
        // Left out from now on, so that the next frame prepares the one after it.
        deck.giveUp(index);
        return;
    }
    if (startAsyncPresetLoad(std::move(preset), autoAdvanceBlend)) pendingPrepared = true;
}

void MilkDropEngine::autoAdvanceStep(double dt) {
    if (pendingInFlight && pendingPrepared && pendingReady.load(std::memory_order_acquire) &&
        autoAdvance && presetElapsed >= presetDuration && mayShowPending()) {
        deck.navigateNext();
        activatePendingPreset();
    }
    if (!autoAdvance) return;
    presetElapsed = static_cast<float>(presetElapsed + dt);
    if (!pendingInFlight && presetElapsed >= presetDuration - kPrepareAheadSeconds) {
        preparePendingPreset();
    }
}

void MilkDropEngine::activatePendingPreset() {
    if (compileThread.joinable()) compileThread.join();
    bool transition = false;
    if (transitionsEnabled && pendingBlend > 0.0f && hasShownPreset && frameCount >= 2) {
        beginTransition(pendingBlend);
        transition = true;
    }
    hasShownPreset = true;
    // The custom element contexts are built on the replaced preset's memory: they go first.
    sprite = SpriteContext{};
    for (WaveContext& wave : waves) wave.clear();
    for (ShapeContext& shape : shapes) shape.clear();
    // Replaced without a transition: its shaders to the deferred deletes, its memory freed.
    if (!transition) retirePresetState(current);
    current = std::move(pending);
    pending = PresetState{};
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
    computeComplexity(current.preset);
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
    pendingReady.store(false);
    pendingInFlight = false;
    pendingPrepared = false;

    vizLog(1,
           "Activated '%s' (warp=%d comp=%d complexity=%d spriteEnabled=%d spriteName='%s' "
           "aotInit=%d aotFrame=%d aotPixel=%d)",
           deck.getPresetNameAt(deck.currentIndex()).c_str(), current.warpShaderId != 0 ? 1 : 0,
           current.compShaderId != 0 ? 1 : 0, complexityScore,
           current.preset.sprite.enabled ? 1 : 0, current.preset.sprite.name.c_str(),
           current.aotInit ? 1 : 0, current.aotFrame ? 1 : 0, current.aotPixel ? 1 : 0);
    closeEquationFrame();
    if (lookaheadEnabled) startLookahead();
}

void MilkDropEngine::announceLoad() {
    const std::string name = deck.getPresetNameAt(deck.currentIndex());
    vizLog(0, "Loading preset: %s", name.c_str());
    if (presetChangedCallback && !name.empty() && name != lastNotifiedName) {
        lastNotifiedName = name;
        presetChangedCallback(name);
    }
}

}  // namespace visualizer
