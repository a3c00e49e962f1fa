// Background preset compilation: one compile thread per switch, superseded by a ticket and
// joined on the reaper, and the look-ahead thread that prepares the deck's next and
// previous presets, made stale by a generation number.

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "engine/foundation/logger.h"
#include "engine/foundation/thread.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/switch_rules.h"
#include "visualizer/expr/compile_bounds.h"
#include "visualizer/presets/aot_registry.h"
#include "visualizer/presets/preset_parser.h"
#include "visualizer/presets/texture_rules.h"
#include "visualizer/shaders/shader_translation.h"

namespace visualizer {

namespace {

constexpr const char* kVizTag = "Viz";

// The renderer's constant answers, taken on the render thread.
class SnapshotTarget : public ShaderTarget {
public:
    SnapshotTarget(ShaderLanguage language, bool gles, bool byName)
        : language_(language), gles_(gles), byName_(byName) {}
    ShaderLanguage preferredShaderLanguage() const override { return language_; }
    bool usesGLES() const override { return gles_; }
    bool linksVaryingsByName() const override { return byName_; }

private:
    ShaderLanguage language_;
    bool gles_;
    bool byName_;
};

int64_t wholeMs(int64_t ns) { return ns / 1'000'000; }

// What a preset's equations may take to compile on a background thread. Presets compile in
// milliseconds and the compiler is linear in its text: the longest block takes a few
// hundred milliseconds optimised, seconds under the sanitizers.
constexpr int64_t kExpressionCompileBudgetMs = 5000;

// The bounds of one preset's expression stage: the budget on the engine's clock from now,
// and a stop as soon as `stillWanted` says no.
xev_compile_bounds expressionBounds(const SteadyClock& clock, std::function<bool()> stillWanted) {
    xev_compile_bounds bounds;
    bounds.nowNs = [&clock] { return clock.nowNs(); };
    bounds.deadlineNs = clock.nowNs() + kExpressionCompileBudgetMs * 1'000'000;
    bounds.cancelled = [wanted = std::move(stillWanted)] { return !wanted(); };
    return bounds;
}

std::string afterLastSlash(const std::string& path) {
    const std::size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

MilkDropEngine::BuildSettings MilkDropEngine::buildSettings() {
    BuildSettings s;
    s.width = renderWidth;
    s.height = renderHeight;
    s.meshScale = mesh_.scale();
    s.translatorMode = translatorMode;
    s.halfPrecision = halfPrecisionShaders;
    s.iterationScale = iterationScale;
    if (Renderer* r = renderer()) {
        s.language = r->preferredShaderLanguage();
        s.gles = r->usesGLES();
        s.varyingsByName = r->linksVaryingsByName();
    }
    // The build's set-up reads the frame inputs through the published copy.
    publishInputs();
    return s;
}

bool MilkDropEngine::startThread(std::thread& into, std::function<void()> body) {
    try {
        into = threadStarter ? threadStarter(std::move(body)) : std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        vizLog(3, "Thread constructor failed");
        return false;
    }
}

void MilkDropEngine::buildShader(PresetState& state, bool isWarp, const BuildSettings& settings,
                                 BuildTimes* times) {
    const std::string& text = isWarp ? state.preset.warpShader : state.preset.compShader;
    if (text.empty()) return;
    const SnapshotTarget target(settings.language, settings.gles, settings.varyingsByName);
    TranslationSettings translation;
    translation.translatorMode = settings.translatorMode;
    translation.halfPrecision = settings.halfPrecision;
    translation.iterationScale = settings.iterationScale;
    std::vector<std::string> extra;
    const SteadyClock& clock = *config_.clock;
    const int64_t t0 = clock.nowNs();
    const std::string source = translateShader(text, isWarp, &extra, target, translation);
    const int64_t t1 = clock.nowNs();
    uint32_t id = 0;
    int64_t t2 = t1;
    if (!source.empty() && renderer() != nullptr) {
        // The legacy translator writes Metal whatever the renderer prefers; the renderer is
        // told so.
        const ShaderLanguage written = settings.translatorMode == TranslatorMode::Legacy
                                           ? ShaderLanguage::MSL
                                           : settings.language;
        id = renderer()->compileShader(source, "", written);
        t2 = clock.nowNs();
    }
    std::vector<ExternalTexBinding>& bindings = isWarp ? state.warpTextures : state.compTextures;
    if (!source.empty()) {
        for (std::size_t k = 0; k < extra.size(); ++k) {
            bindings.push_back({extractTextureBaseName(extra[k]),
                                extraTextureUnit(translation.translatorMode, k)});
        }
    }
    (isWarp ? state.warpShaderId : state.compShaderId) = id;
    const bool loopTrial = id != 0 && answersLoopTrial(source);
    (isWarp ? state.warpLoopTrial : state.compLoopTrial) = loopTrial;
    // Tried here already, away from the render thread: a shader whose loops run out of their
    // bound with every input at zero never reaches it, not even to be tried there, where the
    // driver would first have to build it for the drawing context.
    if (loopTrial) {
        MilkDropUniforms block{};
        block.texsize_x = static_cast<float>(settings.width);
        block.texsize_y = static_cast<float>(settings.height);
        block.aspect_x = 1.0f;
        block.aspect_y = 1.0f;
        block.loop_trial = 1.0f;
        if (renderer()->trialDrawIsRed(id, &block, sizeof block)) state.loopsRanOutAtBuild = true;
    }
    if (times == nullptr) return;
    (isWarp ? times->warpTranslate : times->compTranslate) = wholeMs(t1 - t0);
    (isWarp ? times->warpCompile : times->compCompile) = wholeMs(t2 - t1);
    (isWarp ? times->warpLen : times->compLen) = source.size();
    (isWarp ? times->warpHash : times->compHash) = compileTextHash(source);
}

void MilkDropEngine::buildExpressions(PresetState& state, const BuildSettings& settings) {
    buildPresetMesh(state.preset.meshX, state.preset.meshY, settings.meshScale, state);
    state.builtWidth = settings.width;
    state.builtHeight = settings.height;
    // Fresh memory and registers, both contexts, the init code once, the programs and the
    // native forms.
    setupExpressionContexts(state);
}

void MilkDropEngine::reportExpressionStop(const xev_compile_bounds& bounds, const Preset& preset) {
    const std::string name = afterLastSlash(preset.path);
    if (bounds.stopped == xev_compile_stop::Cancelled) {
        vizLog(1, "Preset '%s': equations compile cancelled", name.c_str());
    } else if (bounds.stopped == xev_compile_stop::OutOfTime) {
        // The blocks not compiled by then stay without equations, as after a compile error.
        vizLog(2, "Preset '%s': equations not compiled within %d ms; given up", name.c_str(),
               static_cast<int>(kExpressionCompileBudgetMs));
    }
}

bool MilkDropEngine::startAsyncPresetLoad(Preset&& preset, float blend) {
    cancelLookahead();
    dropPending();
    const int32_t ticket = pending_.open(blend);
    // The compile builds into a state of its own: a superseded one never writes into its
    // successor's, so shader ids never cross states.
    auto state = std::make_unique<PresetState>();
    state->preset = std::move(preset);
    const BuildSettings settings = buildSettings();
    auto body = [this, ticket, settings, owned = std::shared_ptr<PresetState>(std::move(state))] {
        std::unique_ptr<PresetState> mine = std::make_unique<PresetState>(std::move(*owned));
        runPendingCompile(ticket, std::move(mine), settings);
    };
    std::thread compile;
    if (!startThread(compile, std::move(body))) {
        // Nothing will ever publish into the slot: leave it idle for the next request.
        pending_.abandon();
        return false;
    }
    pending_.adopt(std::move(compile));
    announceLoad();
    return true;
}

void MilkDropEngine::runPendingCompile(int32_t ticket, std::unique_ptr<PresetState> state,
                                       BuildSettings settings) {
    const SteadyClock& clock = *config_.clock;
    auto isCurrent = [&] { return pending_.isCurrent(ticket); };
    BuildTimes times;
    buildShader(*state, true, settings, &times);
    if (isCurrent()) buildShader(*state, false, settings, &times);
    const int64_t shadersDone = clock.nowNs();
    if (isCurrent()) {
        xev_compile_bounds bounds = expressionBounds(clock, isCurrent);
        {
            const xev::CompileBoundsScope scope(&bounds);
            buildExpressions(*state, settings);
        }
        times.expr = wholeMs(clock.nowNs() - shadersDone);
        reportExpressionStop(bounds, state->preset);
    }
    // Superseded: its own work goes; the slot belongs to a successor.
    pending_.publish(
        ticket, *state, [this](PresetState& superseded) { retirePresetState(superseded); },
        [&] {
            const std::string name = afterLastSlash(state->preset.path);
            vizLog(0, "Compiled '%s' in %dms (warp:%d+%d comp:%d+%d expr:%d)", name.c_str(),
                   static_cast<int>(times.warpTranslate + times.warpCompile + times.compTranslate +
                                    times.compCompile + times.expr),
                   static_cast<int>(times.warpTranslate), static_cast<int>(times.warpCompile),
                   static_cast<int>(times.compTranslate), static_cast<int>(times.compCompile),
                   static_cast<int>(times.expr));
            const Preset& p = state->preset;
            vizLog(0,
                   "CompileMeta '%s' size=%ux%u mesh=%dx%d warpLen=%zu warpHash=%llx compLen=%zu "
                   "compHash=%llx frameLen=%zu frameHash=%llx vertexLen=%zu vertexHash=%llx",
                   name.c_str(), settings.width, settings.height,
                   static_cast<int>(state->meshColumns), static_cast<int>(state->meshRows),
                   times.warpLen,
                   static_cast<unsigned long long>(p.warpShader.empty() ? 0 : times.warpHash),
                   times.compLen,
                   static_cast<unsigned long long>(p.compShader.empty() ? 0 : times.compHash),
                   p.perFrameCode.size(),
                   static_cast<unsigned long long>(compileTextHash(p.perFrameCode)),
                   p.perPixelCode.size(),
                   static_cast<unsigned long long>(compileTextHash(p.perPixelCode)));
        });
}

void MilkDropEngine::dropPending() {
    if (pending_.compiling()) {
        // Superseded: the thread stops at its next check; whatever it published goes with
        // it to the reaper, which joins it off the render thread.
        pending_.supersede();
        PresetState published = pending_.takePublished();
        reapPendingCompile(pending_.releaseThread(), std::move(published));
        return;
    }
    // A taken look-ahead state not yet shown.
    retirePresetState(pending_.state());
    pending_.state() = PresetState{};
}

void MilkDropEngine::reapPendingCompile(std::thread thread, PresetState&& state) {
    auto owned = std::make_shared<std::thread>(std::move(thread));
    auto heap = std::make_shared<PresetState>(std::move(state));
    reaper_->submit([this, owned, heap] {
        if (owned->joinable()) owned->join();
        retirePresetState(*heap);
    });
}

void MilkDropEngine::cancelLookahead() { lookahead_.cancel(); }

void MilkDropEngine::startLookahead() {
    if (lookaheadDisabledBy(std::getenv("KX_DISABLE_LOOKAHEAD"))) return;
    cancelLookahead();
    const int32_t next = nav_.deck().peekNext();
    const int32_t previous = nav_.deck().peekPrevious();
    if ((next < 0 && previous < 0) || next == nav_.deck().currentIndex()) return;
    const int32_t generation = lookahead_.generation();
    const BuildSettings settings = buildSettings();
    lookahead_.setBuilding(true);
    std::thread builder;
    if (!startThread(builder, [this, next, previous, generation, settings] {
            runLookahead(next, previous, -1, generation, settings);
        })) {
        lookahead_.setBuilding(false);
        return;
    }
    lookahead_.adopt(std::move(builder));
}

void MilkDropEngine::runLookahead(int32_t next, int32_t previous, int32_t random,
                                  int32_t generation, BuildSettings settings) {
    // Presets to come are built behind the frames: where processors are few (a software
    // rasteriser draws on them), the drawing goes first.
    platform::ThreadConfig background;
    background.name = "viz-lookahead";
    background.priority = -1;
    platform::applyThreadPriority(background);
    platform::setCurrentThreadName(background.name);
    const SteadyClock& clock = *config_.clock;
    auto isCurrent = [&] { return lookahead_.isCurrent(generation); };
    struct Built {
        PresetLookahead& lookahead;
        ~Built() { lookahead.setBuilding(false); }
    } built{lookahead_};
    const int64_t start = clock.nowNs();
    if (next >= 0)
        compileLookaheadPreset(lookahead_.entry(PresetLookahead::kNext), next, settings,
                               generation);
    if (isCurrent() && previous >= 0 && previous != next) {
        compileLookaheadPreset(lookahead_.entry(PresetLookahead::kPrevious), previous, settings,
                               generation);
    }
    if (!isCurrent()) return;
    if (random >= 0 && random != next && random != previous) {
        compileLookaheadPreset(lookahead_.entry(PresetLookahead::kRandom), random, settings,
                               generation);
    }
    logDebug(kVizTag, "Lookahead compiled next=%d prev=%d rand=%d in %dms",
             lookahead_.entry(PresetLookahead::kNext).ready.load() ? 1 : 0,
             lookahead_.entry(PresetLookahead::kPrevious).ready.load() ? 1 : 0,
             lookahead_.entry(PresetLookahead::kRandom).ready.load() ? 1 : 0,
             static_cast<int>(wholeMs(clock.nowNs() - start)));
}

void MilkDropEngine::compileLookaheadPreset(PresetLookahead::Entry& entry, int32_t index,
                                            const BuildSettings& settings, int32_t generation) {
    auto isCurrent = [&] { return lookahead_.isCurrent(generation); };
    if (index < 0 || index >= nav_.deck().presetCount()) return;
    Preset preset;
    if (!PresetParser::parseFile(nav_.deck().getPresetPathAt(index), preset,
                                 PresetParser::Milk2Preset::Preset2)) {
        // The parser said why; stepping passes over it from now on, without a second line.
        nav_.deck().giveUp(index);
        return;
    }
    if (!isCurrent()) return;
    entry.state = PresetState{};
    entry.state.preset = std::move(preset);
    buildShader(entry.state, true, settings, nullptr);
    if (!isCurrent()) {
        retirePresetState(entry.state);
        return;
    }
    buildShader(entry.state, false, settings, nullptr);
    if (!isCurrent()) {
        retirePresetState(entry.state);
        return;
    }
    xev_compile_bounds bounds = expressionBounds(*config_.clock, isCurrent);
    {
        const xev::CompileBoundsScope scope(&bounds);
        buildExpressions(entry.state, settings);
    }
    reportExpressionStop(bounds, entry.state.preset);
    if (!isCurrent()) {
        retirePresetState(entry.state);
        return;
    }
    entry.index = index;
    entry.ready.store(true, std::memory_order_release);
}

bool MilkDropEngine::tryConsumeLookahead(int32_t index, float blend) {
    PresetLookahead::Entry* found = lookahead_.readyFor(index);
    if (found == nullptr) return false;
    dropPending();
    pending_.putReady(lookahead_.take(*found), blend);
    hasQueuedSwitch = false;
    lastSwitchRequest = config_.clock->nowNs();
    cancelLookahead();
    return true;
}

}  // namespace visualizer
