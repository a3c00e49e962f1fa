/*
 * Builds and tears down the engine, passes on its log lines, rewinds it to a repeatable state and
 * connects the preset on screen with the parts that work on it. Equation contexts come from the
 * builder, the per-frame block runs through a block runner, and textures come from the image
 * store. The frame inputs are the shared state: they are published to the builder and written into
 * the preset before its code runs. Teardown and reset both depend on their order, because contexts
 * point into preset memory and shaders are deleted through a queue.
 */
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
#include "visualizer/engine/diagnostics.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/presets/aot_registry.h"
#include "visualizer/presets/image_loader.h"
#include "visualizer/presets/texture_rules.h"

namespace visualizer {

namespace {

constexpr const char* kVizTag = "Viz";

// The builder and the switcher copy the clock pointer while the members are being initialised, so
// a null has to be replaced here; the constructor's body would be too late.
MilkDropEngine::Config withSteadyClock(MilkDropEngine::Config config) {
    if (config.clock == nullptr) config.clock = &systemSteadyClock();
    return config;
}

uint32_t wallClockSeed() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

MilkDropEngine::MilkDropEngine(const Config& config)
    : config_(withSteadyClock(config)), rng_(wallClockSeed()) {
    randoms_.drawPresetValues(rng_);
}

// The config borrows the raw pointer of the renderer owned here. That works because the owning
// member is declared before the config, and so is set earlier and released later.
MilkDropEngine::MilkDropEngine(std::unique_ptr<AudioAnalyzer> analyzer,
                               std::unique_ptr<Renderer> renderer, TranslatorMode mode,
                               VizLogObserver* observer)
    : feed_(std::move(analyzer)),
      ownedRenderer_(std::move(renderer)),
      config_{ownedRenderer_.get(), observer, &systemSteadyClock()},
      rng_(wallClockSeed()) {
    translatorMode = mode;
    randoms_.drawPresetValues(rng_);
}

MilkDropEngine::~MilkDropEngine() {
    // Background work first (see PresetBuilder::stop).
    builder_.stop();
    builder_.retire(outgoing);
    sprite_.clear();
    customWaves_.clear();
    customShapes_.clear();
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
    // Longer messages are cut to 1023 characters plus the terminator.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    emitVizLog(level, line);
}

// Any level other than 1, 2 or 3 is logged as debug, while the observer receives the number
// unchanged. The line goes through "%s", so a percent sign in it is not read as a format.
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
    // A negative start time is left as it is; one of 12.5, for example, becomes 0 to match the
    // rewound engine time.
    if (current.startTime >= 0.0) current.startTime = 0.0;
    prevMeshVertices.clear();
}

void MilkDropEngine::resetForTest(uint32_t seed) {
    // Comes before the sprite is set up below, since that set-up takes its images from this store.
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
        // The rewind stands between the set-up and the draw, so that random numbers used while
        // building contexts do not shift the preset values.
        randoms_.rewindClassic();
        randoms_.drawPresetValues(rng_);
    }
    Renderer* r = renderer();
    // Without a renderer the reset ends here and the transition fields keep their values.
    if (r == nullptr) return;
    targets_.clearPicture(*r);
    for (uint32_t id : {transitionFrameTexture, transitionFeedbackTexture}) {
        if (id != 0) r->clearTexture(id);
    }
    blur_.levelsCleared();
    // The GPU may still be reading them: they go through the deferred deletes.
    gpuDeletes_.enqueue({}, {transitionBlurTextures[0], transitionBlurTextures[1],
                             transitionBlurTextures[2], transitionCompositeTexture});
    // The queue now holds these textures. If the ids stayed, a second reset would queue them
    // again.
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

// The inputs must be in the state before the block runs, as its code reads them there. The
// equation path decides which of the bound native function and the compiled code is run.
void MilkDropEngine::runFrameEquations(PresetState& state) {
    builder_.publishInputs(inputs);
    setFrameInputs(state);
    BlockRunner(equationPath).run(state.aotFrame.get(), state.frameContext.get(), state.frameCode);
}

// Textures ----------------------------------------------------------------------------------

uint32_t MilkDropEngine::loadExternalTexture(const std::string& name) {
    // A preset without a file path is identified by its name instead.
    const std::string key = current.preset.path.empty() ? current.preset.name : current.preset.path;
    return images_.load(name, {key, current.preset.name});
}

std::string MilkDropEngine::pickRandomTexture(const std::string& slot, const std::string& hint) {
    return images_.pickRandom(slot, hint, current.preset.name);
}

}  // namespace visualizer
