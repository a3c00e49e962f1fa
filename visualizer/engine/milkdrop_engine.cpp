#include "visualizer/engine/milkdrop_engine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/foundation/logger.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/presets/aot_registry.h"
#include "visualizer/presets/image_loader.h"
#include "visualizer/presets/texture_rules.h"

namespace visualizer {

namespace {

constexpr const char* kVizTag = "Viz";

double asNumber(int32_t value) { return static_cast<double>(value); }

uint32_t wallClockSeed() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

bool milkdropEnvEnabled(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

MilkDropEngine::MilkDropEngine(const Config& config) : config_(config), rng_(wallClockSeed()) {
    if (config_.clock == nullptr) config_.clock = &systemSteadyClock();
    reaper_ = std::make_unique<player::ThreadReaper>();
    reaper_->start();
    randoms_.drawPresetValues(rng_);
}

MilkDropEngine::MilkDropEngine(std::unique_ptr<AudioAnalyzer> analyzer,
                               std::unique_ptr<Renderer> renderer, TranslatorMode mode,
                               VizLogObserver* observer)
    : feed_(std::move(analyzer)),
      ownedRenderer_(std::move(renderer)),
      config_{ownedRenderer_.get(), observer, &systemSteadyClock()},
      rng_(wallClockSeed()) {
    translatorMode = mode;
    reaper_ = std::make_unique<player::ThreadReaper>();
    reaper_->start();
    randoms_.drawPresetValues(rng_);
}

MilkDropEngine::~MilkDropEngine() {
    // Background work first: both numbers raised, the look-ahead joined and its entries
    // retired, the current compile joined (it retires its own state once superseded), then
    // the reaper finishes the superseded ones.
    pending_.supersede();
    cancelLookahead();
    pending_.join();
    retirePresetState(pending_.state());
    reaper_.reset();
    retirePresetState(outgoing);
    sprite_.clear();
    customWaves_.clear();
    customShapes_.clear();
    // The contexts go before the memory they were built on (the state's own order), and the
    // state's shaders join the queue the drain below empties.
    retirePresetState(current);
    drainGpuResourceDeletes();
    destroyEngineTextures();
    images_.destroyAll();
}

void MilkDropEngine::vizLog(int level, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    emitVizLog(level, line);
}

void MilkDropEngine::emitVizLog(int level, const char* line) {
    if (level == 3) {
        logError(kVizTag, "%s", line);
    } else if (level == 2) {
        logWarn(kVizTag, "%s", line);
    } else if (level == 1) {
        logInfo(kVizTag, "%s", line);
    } else {
        logDebug(kVizTag, "%s", line);
    }
    if (config_.observer != nullptr) config_.observer->onVizLog(level, line);
}

void MilkDropEngine::restartPresetClock() {
    if (current.startTime >= 0.0) current.startTime = 0.0;
    prevMeshVertices.clear();
}

void MilkDropEngine::resetForTest(uint32_t seed) {
    images_.chooseBySeed(seed);
    inputs.engineTime = 0.0;
    inputs.frameCount = 0;
    clock_.restart();
    presetElapsed = 0.0f;
    randoms_.useClassicGenerator(seed);
    rng_.seed(seed);
    feed_.reset();
    inputs.bands = {};
    if (current.frameContext) {
        // The custom elements' contexts are built on the preset's memory, which the set-up
        // replaces: they go first and are built again on the fresh memory, from their init.
        sprite_.clear();
        customWaves_.clear();
        customShapes_.clear();
        setupExpressionContexts(current);
        customShapes_.setUp(current);
        customWaves_.setUp(current);
        sprite_.setUp(current, images_);
        randoms_.rewindClassic();
        randoms_.drawPresetValues(rng_);
    }
    Renderer* r = renderer();
    if (r == nullptr) return;
    targets_.clearPicture(*r);
    for (uint32_t id : {transitionFrameTexture, transitionFeedbackTexture}) {
        if (id != 0) r->clearTexture(id);
    }
    blur_.levelsCleared();
    // The GPU may still be reading them: they go through the deferred deletes.
    enqueueGpuDeletes({}, {transitionBlurTextures[0], transitionBlurTextures[1],
                           transitionBlurTextures[2], transitionCompositeTexture});
    transitionBlurTextures = {};
    transitionCompositeTexture = 0;
    transitionActive = false;
    transitionProgress = 0.0f;
}

// Contexts and slot blocks -----------------------------------------------------------

void MilkDropEngine::setupExpressionContexts(PresetState& state) {
    // The old contexts and bindings go before the memory they were built on.
    state.aotPixel.reset();
    state.aotFrame.reset();
    state.aotInit.reset();
    state.vertexContext.reset();
    state.frameContext.reset();
    state.globalMemory.reset(expr_eval_memory_buffer_create());
    xev_memory_set_block_limit(state.globalMemory.get(), kPresetBufferBlocks);
    if (state.globalVariables) {
        std::fill_n(state.globalVariables.get(), kGlobalVariableCount, 0.0);
    } else {
        state.globalVariables = std::make_unique<double[]>(kGlobalVariableCount);
    }
    state.frameContext =
        ExpressionContext::create(state.globalMemory.get(), state.globalVariables.get());
    state.vertexContext =
        ExpressionContext::create(state.globalMemory.get(), state.globalVariables.get());
    registerFrameVars(*state.frameContext, state.frameVars);
    registerVertexVars(*state.vertexContext, state.vertexVars);

    // Init code run before the render size is known runs again once init() knows it.
    if (&state == &current) contextsNeedSize = renderWidth == 0;
    state.qAfterInit = {};
    writeFrameInputs(state, published_.read());
    // The init code's work is bounded as a frame's is, and running out counts as a frame.
    state.framesOverBudget = 0;
    state.givenUp = false;
    // Errors in the text stay unreported; a limit hit names the preset.
    auto compileBlock = [&](ExpressionContext& context, const std::string& code,
                            const char* block) {
        const int32_t index = context.compile(code);
        if (index < 0 && context.errorIsLimit()) {
            vizLog(2, "Preset '%s': %s equations not compiled: %s",
                   presetFileName(state.preset.path).c_str(), block, context.getError().c_str());
        }
        return index;
    };
    if (!state.preset.perFrameInitCode.empty()) {
        const int32_t init =
            compileBlock(*state.frameContext, state.preset.perFrameInitCode, "init");
        if (init >= 0) {
            const xev::BudgetScope initWork(openEquationFrame(state));
            state.frameContext->execute(init);
        }
        if (state.workBudget.ranOut) state.framesOverBudget = 1;
    }
    for (std::size_t i = 0; i < 32; ++i) state.qAfterInit[i] = *state.frameVars.q[i];
    state.frameCode =
        state.preset.perFrameCode.empty()
            ? -1
            : compileBlock(*state.frameContext, state.preset.perFrameCode, "per-frame");
    state.vertexCode =
        state.preset.perPixelCode.empty()
            ? -1
            : compileBlock(*state.vertexContext, state.preset.perPixelCode, "per-pixel");
    trySetupAot(presetFileName(state.preset.path), state);
}

void MilkDropEngine::publishInputs() { published_.publish(inputs); }

void MilkDropEngine::setFrameInputs(PresetState& state) { writeFrameInputs(state, inputs); }

void MilkDropEngine::writeFrameInputs(PresetState& state, const FrameInputs& in) {
    FrameVars& v = state.frameVars;
    if (v.time == nullptr) return;
    const PresetParams& p = state.preset.params;
    double time = 0.0;
    if (state.startTime >= 0.0) {
        time = std::max(0.0, static_cast<double>(static_cast<float>(in.engineTime) -
                                                 static_cast<float>(state.startTime)));
    }
    *v.time = time;
    *v.fps = in.fps;
    *v.frame = static_cast<double>(in.frameCount);
    *v.progress = in.presetDuration > 0.0 ? time / in.presetDuration : 0.0;
    double* bandSlots[] = {v.bass, v.mid, v.treb, v.bass_att, v.mid_att, v.treb_att};
    for (std::size_t i = 0; i < 6; ++i) *bandSlots[i] = in.bands[i];
    *v.zoom = p.zoom;
    *v.zoomexp = p.fzoomexponent;
    *v.rot = p.rot;
    *v.warp = p.warp;
    *v.cx = p.cx;
    *v.cy = p.cy;
    *v.dx = p.dx;
    *v.dy = p.dy;
    *v.sx = p.sx;
    *v.sy = p.sy;
    *v.decay = p.fdecay;
    *v.gammaadj = p.fgammaadj;
    *v.wrap = p.btexwrap != 0 ? 1.0 : 0.0;
    *v.wave_r = p.wave_r;
    *v.wave_g = p.wave_g;
    *v.wave_b = p.wave_b;
    *v.wave_a = p.fwavealpha;
    *v.wave_x = p.wave_x;
    *v.wave_y = p.wave_y;
    *v.wave_mode = asNumber(p.nwavemode);
    *v.wave_mystery = p.fwaveparam;
    *v.mv_x = p.nmotionvectorsx;
    *v.mv_y = p.nmotionvectorsy;
    *v.mv_dx = p.mv_dx;
    *v.mv_dy = p.mv_dy;
    *v.mv_l = p.mv_l;
    *v.mv_r = p.mv_r;
    *v.mv_g = p.mv_g;
    *v.mv_b = p.mv_b;
    *v.mv_a = p.mv_a;
    *v.fvideoechoalpha = p.fvideoechoalpha;
    *v.fvideoechozoom = p.fvideoechozoom;
    *v.nvideoechoorientation = asNumber(p.nvideoechoorientation);
    *v.ob_size = p.ob_size;
    *v.ob_r = p.ob_r;
    *v.ob_g = p.ob_g;
    *v.ob_b = p.ob_b;
    *v.ob_a = p.ob_a;
    *v.ib_size = p.ib_size;
    *v.ib_r = p.ib_r;
    *v.ib_g = p.ib_g;
    *v.ib_b = p.ib_b;
    *v.ib_a = p.ib_a;
    const double w = state.builtWidth;
    const double h = state.builtHeight;
    // A state built before the render size was known has no aspect yet.
    *v.aspectx = (w > 0 && h > w) ? h / w : 1.0;
    *v.aspecty = (h > 0 && w > h) ? w / h : 1.0;
    *v.pixelsx = w;
    *v.pixelsy = h;
    *v.meshx = static_cast<double>(state.meshColumns) - 1.0;
    *v.meshy = static_cast<double>(state.meshRows) - 1.0;
    for (std::size_t i = 0; i < 32; ++i) *v.q[i] = state.qAfterInit[i];
}

void MilkDropEngine::runFrameEquations(PresetState& state) {
    publishInputs();
    setFrameInputs(state);
    BlockRunner(equationPath).run(state.aotFrame.get(), state.frameContext.get(), state.frameCode);
}

// Native bindings ----------------------------------------------------------------------

bool MilkDropEngine::trySetupAot(const std::string& fileName, PresetState& state) {
    state.aotInit.reset();
    state.aotFrame.reset();
    state.aotPixel.reset();
    if (milkdropEnvEnabled("MILKDROP_DISABLE_AOT")) {
        vizLog(0, "AOT '%s' disabled by MILKDROP_DISABLE_AOT", fileName.c_str());
        return false;
    }
    const eel2_aot_preset_t* row = eel2_aot_find_preset(fileName.c_str());
    if (row == nullptr) {
        vizLog(0, "AOT '%s' unavailable", fileName.c_str());
        return false;
    }
    if (state.frameContext && row->exprs[kAotSlotInit].fn != nullptr) {
        state.aotInit =
            makeAotBinding(*row, kAotSlotInit, state.preset.perFrameInitCode, *state.frameContext);
    }
    if (state.frameContext && row->exprs[kAotSlotFrame].fn != nullptr) {
        state.aotFrame =
            makeAotBinding(*row, kAotSlotFrame, state.preset.perFrameCode, *state.frameContext);
    }
    if (state.vertexContext && row->exprs[kAotSlotPixel].fn != nullptr) {
        state.aotPixel =
            makeAotBinding(*row, kAotSlotPixel, state.preset.perPixelCode, *state.vertexContext);
    }
    const int bound = (state.aotInit ? 1 : 0) + (state.aotFrame ? 1 : 0) + (state.aotPixel ? 1 : 0);
    const std::pair<int, const std::string*> blocks[] = {
        {kAotSlotInit, &state.preset.perFrameInitCode},
        {kAotSlotFrame, &state.preset.perFrameCode},
        {kAotSlotPixel, &state.preset.perPixelCode}};
    int edited = 0;
    for (const auto& [slot, code] : blocks) {
        if (row->exprs[slot].fn != nullptr && !aotSlotMatches(*row, slot, *code)) ++edited;
    }
    if (edited > 0) {
        vizLog(1,
               "AOT '%s': %d block(s) edited since their native forms were made run in the "
               "evaluator",
               fileName.c_str(), edited);
    }
    if (bound == 0) {
        vizLog(0, "AOT '%s' lookup hit but binding failed", fileName.c_str());
        return false;
    }
    vizLog(0, "AOT '%s' bound=%d init=%d frame=%d pixel=%d", fileName.c_str(), bound,
           state.aotInit ? 1 : 0, state.aotFrame ? 1 : 0, state.aotPixel ? 1 : 0);
    return true;
}

// Textures ----------------------------------------------------------------------------------

std::string MilkDropEngine::currentPresetKey() const {
    return current.preset.path.empty() ? current.preset.name : current.preset.path;
}

uint32_t MilkDropEngine::loadExternalTexture(const std::string& name) {
    const std::string key = currentPresetKey();
    return images_.load(name, {key, current.preset.name});
}

std::string MilkDropEngine::pickRandomTexture(const std::string& slot, const std::string& hint) {
    return images_.pickRandom(slot, hint, current.preset.name);
}

void MilkDropEngine::computeComplexity(const Preset& preset) {
    complexityScore = computeComplexityScore(preset);
}

// Deferred GPU deletes and retiring ----------------------------------------------------------

void MilkDropEngine::enqueueGpuDeletes(const std::vector<uint32_t>& shaderIds,
                                       const std::vector<uint32_t>& textureIds) {
    std::lock_guard<std::mutex> lock(gpuDeleteMutex);
    for (uint32_t id : shaderIds) {
        if (id != 0) shaderDeletes_.push_back(id);
    }
    for (uint32_t id : textureIds) {
        if (id != 0) textureDeletes_.push_back(id);
    }
}

void MilkDropEngine::drainGpuResourceDeletes() {
    std::vector<uint32_t> shaderIds;
    std::vector<uint32_t> textureIds;
    {
        std::lock_guard<std::mutex> lock(gpuDeleteMutex);
        shaderIds.swap(shaderDeletes_);
        textureIds.swap(textureDeletes_);
    }
    if (config_.renderer == nullptr || (shaderIds.empty() && textureIds.empty())) return;
    config_.renderer->waitForGPU();
    for (uint32_t id : shaderIds) config_.renderer->destroyShader(id);
    for (uint32_t id : textureIds) config_.renderer->destroyTexture(id);
}

void MilkDropEngine::retirePresetState(PresetState& state) {
    enqueueGpuDeletes({state.warpShaderId, state.compShaderId}, {});
    // Its code never runs again; the contexts go before the memory they point into.
    state.releaseExpressions();
    state.warpShaderId = 0;
    state.compShaderId = 0;
}

}  // namespace visualizer
