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

MilkDropEngine::Config withSteadyClock(MilkDropEngine::Config config) {
    if (config.clock == nullptr) config.clock = &systemSteadyClock();
    return config;
}

uint32_t wallClockSeed() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::string qName(std::size_t i) { return "q" + std::to_string(i + 1); }
std::string tName(std::size_t i) { return "t" + std::to_string(i + 1); }

}  // namespace

bool milkdropEnvEnabled(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

MilkDropEngine::MilkDropEngine(const Config& config)
    : config_(withSteadyClock(config)), rng_(wallClockSeed()) {
    generateRandomValues();
}

MilkDropEngine::MilkDropEngine(std::unique_ptr<AudioAnalyzer> analyzer,
                               std::unique_ptr<Renderer> renderer, TranslatorMode mode,
                               VizLogObserver* observer)
    : feed_(std::move(analyzer)),
      ownedRenderer_(std::move(renderer)),
      config_{ownedRenderer_.get(), observer, &systemSteadyClock()},
      rng_(wallClockSeed()) {
    translatorMode = mode;
    generateRandomValues();
}

MilkDropEngine::~MilkDropEngine() {
    // Background work first (see PresetBuilder::stop).
    builder_.stop();
    builder_.retire(outgoing);
    sprite = SpriteContext{};
    for (WaveContext& wave : waves) wave.clear();
    for (ShapeContext& shape : shapes) shape.clear();
    // The contexts go before the memory they were built on (the state's own order), and the
    // state's shaders join the queue the drain below empties.
    builder_.retire(current);
    gpuDeletes_.drain(config_.renderer);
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
        sprite = SpriteContext{};
        for (WaveContext& wave : waves) wave.clear();
        for (ShapeContext& shape : shapes) shape.clear();
        setupExpressionContexts(current);
        setupShapeContexts();
        setupWaveContexts();
        setupSpriteContext();
        randoms_.rewindClassic();
        generateRandomValues();
    }
    Renderer* r = renderer();
    if (r == nullptr) return;
    targets_.clearPicture(*r);
    for (uint32_t id : {transitionFrameTexture, transitionFeedbackTexture}) {
        if (id != 0) r->clearTexture(id);
    }
    blurLevelsMade = 3;
    // The GPU may still be reading them: they go through the deferred deletes.
    gpuDeletes_.enqueue({}, {transitionBlurTextures[0], transitionBlurTextures[1],
                             transitionBlurTextures[2], transitionCompositeTexture});
    transitionBlurTextures = {};
    transitionCompositeTexture = 0;
    transitionActive = false;
    transitionProgress = 0.0f;
}

// Contexts and slot blocks -----------------------------------------------------------

void MilkDropEngine::setupExpressionContexts(PresetState& state) {
    // Init code run before the render size is known runs again once init() knows it.
    if (&state == &current) contextsNeedSize = renderWidth == 0;
    builder_.setUp(state);
}

void MilkDropEngine::setFrameInputs(PresetState& state) { writeFrameInputs(state, inputs); }

void MilkDropEngine::runBlock(AotBinding* binding, ExpressionContext* context,
                              int32_t index) noexcept {
    if (binding != nullptr && equationPath == EquationPath::Native) {
        binding->run();
        return;
    }
    expr_eval_code* program = context != nullptr ? context->program(index) : nullptr;
    if (program == nullptr) return;
    if (equationPath == EquationPath::Tree) {
        expr_eval_code_execute_tree(program);
    } else {
        expr_eval_code_execute(program);
    }
}

void MilkDropEngine::runFrameEquations(PresetState& state) {
    builder_.publishInputs(inputs);
    setFrameInputs(state);
    runBlock(state.aotFrame.get(), state.frameContext.get(), state.frameCode);
}

// Native bindings ----------------------------------------------------------------------

const eel2_aot_preset_t* MilkDropEngine::customRow() const {
    if (milkdropEnvEnabled("MILKDROP_DISABLE_AOT")) return nullptr;
    return eel2_aot_find_preset(presetFileName(current.preset.path).c_str());
}

// Custom shapes and waves ----------------------------------------------------------------

void MilkDropEngine::setupShapeContexts() {
    shapeWarningIssued = false;
    const eel2_aot_preset_t* row = customRow();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        ShapeContext& s = shapes[i];
        s.clear();
        const CustomShapeData& record = current.preset.shapes[i];
        if (!record.enabled) continue;
        s.context =
            ExpressionContext::create(current.globalMemory.get(), current.globalVariables.get());
        for (int k = 0; k < ShapeContext::kNamed; ++k) {
            s.slot[static_cast<std::size_t>(k)] = s.context->bindVariable(ShapeContext::kNames[k]);
        }
        for (std::size_t k = 0; k < 32; ++k) s.q[k] = s.context->bindVariable(qName(k));
        for (std::size_t k = 0; k < 8; ++k) s.t[k] = s.context->bindVariable(tName(k));
        const std::pair<ShapeContext::Var, double> starts[] = {
            {ShapeContext::kX, record.x},
            {ShapeContext::kY, record.y},
            {ShapeContext::kRad, record.rad},
            {ShapeContext::kAng, record.ang},
            {ShapeContext::kR, record.r},
            {ShapeContext::kG, record.g},
            {ShapeContext::kB, record.b},
            {ShapeContext::kA, record.a},
            {ShapeContext::kR2, record.r2},
            {ShapeContext::kG2, record.g2},
            {ShapeContext::kB2, record.b2},
            {ShapeContext::kA2, record.a2},
            {ShapeContext::kBorderR, record.border_r},
            {ShapeContext::kBorderG, record.border_g},
            {ShapeContext::kBorderB, record.border_b},
            {ShapeContext::kBorderA, record.border_a},
            {ShapeContext::kTexAng, record.tex_ang},
            {ShapeContext::kTexZoom, record.tex_zoom},
            {ShapeContext::kSides, asNumber(record.sides)},
            {ShapeContext::kAdditive, asNumber(record.additive)},
            {ShapeContext::kThick, asNumber(record.thickoutline)},
            {ShapeContext::kTextured, asNumber(record.textured)},
            {ShapeContext::kNumInst, asNumber(record.num_inst)},
        };
        for (const auto& [var, value] : starts) *s.slot[var] = value;
        if (!record.initCode.empty()) {
            s.initCode = s.context->compile(record.initCode);
            if (s.initCode >= 0) s.context->execute(s.initCode);
        }
        for (std::size_t k = 0; k < 8; ++k) s.tAfterInit[k] = *s.t[k];
        if (!record.perFrameCode.empty()) s.frameCode = s.context->compile(record.perFrameCode);
        if (row != nullptr && row->exprs[kAotSlotShapeFrame + i].fn != nullptr) {
            s.aotFrame = makeAotBinding(*row, kAotSlotShapeFrame + static_cast<int>(i),
                                        record.perFrameCode, *s.context);
            if (s.aotFrame) {
                applyDirectFrameRule(*s.aotFrame, s.slot.data(), ShapeContext::kNames,
                                     ShapeContext::kNamed, s.q, s.t);
            }
        }
    }
}

void MilkDropEngine::setupWaveContexts() {
    const eel2_aot_preset_t* row = customRow();
    for (std::size_t i = 0; i < waves.size(); ++i) {
        WaveContext& w = waves[i];
        w.clear();
        const CustomWaveData& record = current.preset.waves[i];
        if (!record.enabled) continue;
        w.frameContext =
            ExpressionContext::create(current.globalMemory.get(), current.globalVariables.get());
        w.pointContext =
            ExpressionContext::create(current.globalMemory.get(), current.globalVariables.get());
        for (int k = 0; k < WaveContext::kFrameNamed; ++k) {
            w.frameSlot[static_cast<std::size_t>(k)] =
                w.frameContext->bindVariable(WaveContext::kFrameNames[k]);
        }
        for (std::size_t k = 0; k < 32; ++k) w.frameQ[k] = w.frameContext->bindVariable(qName(k));
        for (std::size_t k = 0; k < 8; ++k) w.frameT[k] = w.frameContext->bindVariable(tName(k));
        for (int k = 0; k < WaveContext::kPointNamed; ++k) {
            w.pointSlot[static_cast<std::size_t>(k)] =
                w.pointContext->bindVariable(WaveContext::kFrameNames[k]);
        }
        for (std::size_t k = 0; k < 32; ++k) w.pointQ[k] = w.pointContext->bindVariable(qName(k));
        for (std::size_t k = 0; k < 8; ++k) w.pointT[k] = w.pointContext->bindVariable(tName(k));
        *w.frameSlot[WaveContext::kSamples] = asNumber(record.samples);
        *w.frameSlot[WaveContext::kUseDots] = asNumber(record.busedots);
        *w.frameSlot[WaveContext::kDrawThick] = asNumber(record.bdrawthick);
        *w.frameSlot[WaveContext::kAdditive] = asNumber(record.badditive);
        *w.frameSlot[WaveContext::kSpectrum] = asNumber(record.bspectrum);
        *w.frameSlot[WaveContext::kSep] = asNumber(record.sep);
        *w.frameSlot[WaveContext::kScaling] = record.scaling;
        *w.frameSlot[WaveContext::kSmoothing] = record.smoothing;
        *w.frameSlot[WaveContext::kR] = record.r;
        *w.frameSlot[WaveContext::kG] = record.g;
        *w.frameSlot[WaveContext::kB] = record.b;
        *w.frameSlot[WaveContext::kA] = record.a;
        if (!record.initCode.empty()) {
            w.initCode = w.frameContext->compile(record.initCode);
            if (w.initCode >= 0) w.frameContext->execute(w.initCode);
        }
        for (std::size_t k = 0; k < 8; ++k) w.tAfterInit[k] = *w.frameT[k];
        if (!record.perFrameCode.empty()) {
            w.frameCode = w.frameContext->compile(record.perFrameCode);
        }
        if (!record.perPointCode.empty()) {
            w.pointCode = w.pointContext->compile(record.perPointCode);
            if (w.pointCode == -1) {
                vizLog(3, "[CustomWave%d] COMPILE ERROR: %s", static_cast<int>(i),
                       w.pointContext->getError().c_str());
            }
        }
        if (row == nullptr) continue;
        if (row->exprs[kAotSlotWaveFrame + i].fn != nullptr) {
            w.aotFrame = makeAotBinding(*row, kAotSlotWaveFrame + static_cast<int>(i),
                                        record.perFrameCode, *w.frameContext);
            if (w.aotFrame) {
                applyDirectFrameRule(*w.aotFrame, w.frameSlot.data(), WaveContext::kFrameNames,
                                     WaveContext::kFrameNamed, w.frameQ, w.frameT);
            }
        }
        if (row->exprs[kAotSlotWavePoint + i].fn != nullptr) {
            w.aotPoint = makeAotBinding(*row, kAotSlotWavePoint + static_cast<int>(i),
                                        record.perPointCode, *w.pointContext);
            if (w.aotPoint) {
                applyDirectFrameRule(*w.aotPoint, w.pointSlot.data(), WaveContext::kFrameNames,
                                     WaveContext::kPointNamed, w.pointQ, w.pointT);
            }
        }
    }
}

// Sprite ----------------------------------------------------------------------------------

void MilkDropEngine::setupSpriteContext() {
    sprite = SpriteContext{};
    spriteActive = false;
    const SpriteData& data = current.preset.sprite;
    if (!data.enabled) return;
    vizLog(0, "Sprite: setting up '%s' (blend=%d burn=%d sx=%.2f sy=%.2f)", data.name.c_str(),
           data.blend, data.burn ? 1 : 0, data.sx, data.sy);
    if (!loadSpriteTexture(data, sprite.texture, sprite.width, sprite.height)) return;
    sprite.context =
        ExpressionContext::create(current.globalMemory.get(), current.globalVariables.get());
    for (int k = 0; k < SpriteContext::kNamed; ++k) {
        sprite.slot[static_cast<std::size_t>(k)] =
            sprite.context->bindVariable(SpriteContext::kNames[k]);
    }
    for (std::size_t k = 0; k < 32; ++k) sprite.q[k] = sprite.context->bindVariable(qName(k));
    *sprite.slot[SpriteContext::kX] = 0.5;
    *sprite.slot[SpriteContext::kY] = 0.5;
    *sprite.slot[SpriteContext::kSx] = 1.0;
    *sprite.slot[SpriteContext::kSy] = 1.0;
    *sprite.slot[SpriteContext::kRepeatX] = 1.0;
    *sprite.slot[SpriteContext::kRepeatY] = 1.0;
    *sprite.slot[SpriteContext::kA] = data.alpha;
    *sprite.slot[SpriteContext::kR] = 1.0;
    *sprite.slot[SpriteContext::kG] = 1.0;
    *sprite.slot[SpriteContext::kB] = 1.0;
    *sprite.slot[SpriteContext::kBlendMode] = data.blend;
    *sprite.slot[SpriteContext::kBurn] = data.burn ? 1.0 : 0.0;
    if (!data.code.empty()) sprite.frameCode = sprite.context->compile(data.code);
}

// Textures ----------------------------------------------------------------------------------

uint32_t MilkDropEngine::loadExternalTexture(const std::string& name) {
    const std::string key = current.preset.path.empty() ? current.preset.name : current.preset.path;
    return images_.load(name, {key, current.preset.name});
}

std::string MilkDropEngine::pickRandomTexture(const std::string& slot, const std::string& hint) {
    return images_.pickRandom(slot, hint, current.preset.name);
}

}  // namespace visualizer
