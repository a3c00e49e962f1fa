/*
 * Turns parsed presets into states ready to draw: shaders translated and compiled, mesh built,
 * equations compiled and bound to native forms where they exist. A requested preset goes through
 * startCompile() and runCompile() into the pending slot; neighbours are built ahead into
 * look-ahead entries, which takeLookahead() moves into the same slot. Both kinds of build run on
 * their own thread and check a ticket or generation between steps, so a superseded one stops early
 * and retires its shaders. A superseded compile thread is joined by the reaper, not by the render
 * thread.
 */
#include "visualizer/engine/preset_builder.h"

#include <algorithm>
#include <system_error>

#include "engine/foundation/logger.h"
#include "engine/foundation/thread.h"
#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/milkdrop_uniforms.h"
#include "visualizer/engine/switch_rules.h"
#include "visualizer/expr/compile_bounds.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/presets/aot_registry.h"
#include "visualizer/presets/expression_context.h"
#include "visualizer/presets/frame_vars.h"
#include "visualizer/presets/preset_parser.h"
#include "visualizer/presets/texture_rules.h"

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

// Truncates, so 1,999,999 ns counts as 1 ms.
int64_t wholeMs(int64_t ns) { return ns / 1'000'000; }

double numberOf(int32_t value) { return static_cast<double>(value); }

// What a preset's equations may take to compile on a background thread. Presets compile in
// milliseconds and the compiler is linear in its text: the longest block takes a few
// hundred milliseconds optimised, seconds under the sanitizers.
constexpr int64_t kExpressionCompileBudgetMs = 5000;

// The bounds of one preset's expression stage: the budget on the engine's clock from now,
// and a stop as soon as `stillWanted` says no.
xev_compile_bounds expressionBounds(const SteadyClock& clock, std::function<bool()> stillWanted) {
    xev_compile_bounds bounds;
    // Holds the clock by reference, so the clock must outlive the bounds.
    bounds.nowNs = [&clock] { return clock.nowNs(); };
    // The deadline is absolute, 5,000,000,000 ns after this call, and so covers all blocks of the
    // preset together.
    bounds.deadlineNs = clock.nowNs() + kExpressionCompileBudgetMs * 1'000'000;
    bounds.cancelled = [wanted = std::move(stillWanted)] { return !wanted(); };
    return bounds;
}

// A path without a slash comes back whole.
std::string afterLastSlash(const std::string& path) {
    const std::size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Puts the built-in variables back to the preset's settings before the equations run, so what they
// changed in one frame does not pile up in the next. setUp() also calls it, to give the init code
// its inputs.
void writeFrameInputs(PresetState& state, const FrameInputs& in) {
    FrameVars& v = state.frameVars;
    // A null time slot is taken to mean that the variables are not registered yet; the other slots
    // are then not touched.
    if (v.time == nullptr) return;
    const PresetParams& p = state.preset.params;
    // A negative start time means the preset has not started, which leaves time at 0. Progress is
    // 0 as well when the duration is not positive.
    double time = 0.0;
    if (state.startTime >= 0.0) {
        // Both times are narrowed to float before subtracting, and a start later than the engine's
        // time gives 0.
        time = std::max(0.0, static_cast<double>(static_cast<float>(in.engineTime) -
                                                 static_cast<float>(state.startTime)));
    }
    *v.time = time;
    *v.fps = in.fps;
    *v.frame = static_cast<double>(in.frameCount);
    *v.progress = in.presetDuration > 0.0 ? time / in.presetDuration : 0.0;
    // The order must match that of in.bands: three levels, then their three attenuated forms.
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
    *v.wave_mode = numberOf(p.nwavemode);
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
    *v.nvideoechoorientation = numberOf(p.nvideoechoorientation);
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
    // At 1920 by 1080 aspectx is 1 and aspecty about 1.78; at 1080 by 1920 the two change places.
    const double w = state.builtWidth;
    const double h = state.builtHeight;
    // A state built before the render size was known has no aspect yet.
    *v.aspectx = (w > 0 && h > w) ? h / w : 1.0;
    *v.aspecty = (h > 0 && w > h) ? w / h : 1.0;
    *v.pixelsx = w;
    *v.pixelsy = h;
    *v.meshx = static_cast<double>(state.meshColumns) - 1.0;
    *v.meshy = static_cast<double>(state.meshRows) - 1.0;
    // The q variables start each frame from what the init code left, not from the last frame's
    // values.
    for (std::size_t i = 0; i < 32; ++i) *v.q[i] = state.qAfterInit[i];
}

PresetBuilder::PresetBuilder(Config config) : config_(std::move(config)) {
    // Started here so that reap() can submit to it from the first request on; stop() ends it.
    reaper_ = std::make_unique<player::ThreadReaper>();
    reaper_->start();
}

PresetBuilder::~PresetBuilder() { stop(); }

void PresetBuilder::stop() {
    // Both numbers raised, the look-ahead joined and its entries retired, the current compile
    // joined (it retires its own state once superseded), then the reaper finishes the
    // superseded ones.
    pending_.supersede();
    // The compile was superseded first, so it can already be winding down while this waits for the
    // look-ahead.
    cancelLookahead();
    pending_.join();
    // Only after the join, when no thread can publish into the slot any more.
    retire(pending_.state());
    // The reaper's jobs call retire() on this object, so they must end while its members still
    // exist. After this reaper_ is null, and reap() must not be called again.
    reaper_.reset();
}

// Runs on the render thread, the build threads and the reaper alike, so the shader ids are queued
// here for deletion elsewhere.
void PresetBuilder::retire(PresetState& state) {
    config_.deletes->enqueue({state.warpShaderId, state.compShaderId}, {});
    // Its code never runs again; the contexts go before the memory they point into.
    state.releaseExpressions();
    // Cleared so that retiring the same state again does not queue the same ids twice.
    state.warpShaderId = 0;
    state.compShaderId = 0;
}

// Set-up ----------------------------------------------------------------------------------

void PresetBuilder::setUp(PresetState& state) {
    // The old contexts and bindings go before the memory they were built on.
    state.aotPixel.reset();
    state.aotFrame.reset();
    state.aotInit.reset();
    state.vertexContext.reset();
    state.frameContext.reset();
    state.globalMemory.reset(expr_eval_memory_buffer_create());
    // Set before any code is compiled or run against the memory.
    xev_memory_set_block_limit(state.globalMemory.get(), kPresetBufferBlocks);
    // An existing register block is zeroed in place; a new one is zeroed by make_unique.
    if (state.globalVariables) {
        std::fill_n(state.globalVariables.get(), kGlobalVariableCount, 0.0);
    } else {
        state.globalVariables = std::make_unique<double[]>(kGlobalVariableCount);
    }
    // Both contexts get the same memory and registers, so what the per-frame code stores there the
    // per-pixel code can read.
    state.frameContext =
        ExpressionContext::create(state.globalMemory.get(), state.globalVariables.get());
    state.vertexContext =
        ExpressionContext::create(state.globalMemory.get(), state.globalVariables.get());
    registerFrameVars(*state.frameContext, state.frameVars);
    registerVertexVars(*state.vertexContext, state.vertexVars);

    // Zeroed before writeFrameInputs() copies it into the q slots, so the init code starts with
    // every q at 0.
    state.qAfterInit = {};
    // Needs the registration above: without it the time slot is null and nothing would be written.
    writeFrameInputs(state, published_.read());
    // The init code's work is bounded as a frame's is, and running out counts as a frame.
    state.framesOverBudget = 0;
    state.givenUp = false;
    // Errors in the text stay unreported; a limit hit names the preset.
    auto compileBlock = [&](ExpressionContext& context, const std::string& code,
                            const char* block) {
        // A negative index means the block did not compile, and it is returned as it is, so the
        // preset goes on without that block.
        const int32_t index = context.compile(code);
        if (index < 0 && context.errorIsLimit()) {
            partLogf(config_.log, 2, "Preset '%s': %s equations not compiled: %s",
                     presetFileName(state.preset.path).c_str(), block, context.getError().c_str());
        }
        return index;
    };
    if (!state.preset.perFrameInitCode.empty()) {
        const int32_t init =
            compileBlock(*state.frameContext, state.preset.perFrameInitCode, "init");
        if (init >= 0) {
            // The scope covers just this execution; whether the budget ran out is read after it
            // has closed.
            const xev::BudgetScope initWork(openEquationFrame(state));
            state.frameContext->execute(init);
        }
        if (state.workBudget.ranOut) state.framesOverBudget = 1;
    }
    // Captured even without init code, when the values are still the zeros written above.
    for (std::size_t i = 0; i < 32; ++i) state.qAfterInit[i] = *state.frameVars.q[i];
    // An index of -1 marks a block that has no code.
    state.frameCode =
        state.preset.perFrameCode.empty()
            ? -1
            : compileBlock(*state.frameContext, state.preset.perFrameCode, "per-frame");
    state.vertexCode =
        state.preset.perPixelCode.empty()
            ? -1
            : compileBlock(*state.vertexContext, state.preset.perPixelCode, "per-pixel");
    // Last, because the native forms bind to the two contexts created above.
    bindNative(presetFileName(state.preset.path), state);
}

bool PresetBuilder::bindNative(const std::string& fileName, PresetState& state) {
    // Cleared first, so every early return leaves the state without native forms and its code to
    // the evaluator.
    state.aotInit.reset();
    state.aotFrame.reset();
    state.aotPixel.reset();
    if (milkdropEnvEnabled("MILKDROP_DISABLE_AOT")) {
        partLogf(config_.log, 0, "AOT '%s' disabled by MILKDROP_DISABLE_AOT", fileName.c_str());
        return false;
    }
    // The lookup goes by file name alone; whether the code is still the same is checked for each
    // block.
    const eel2_aot_preset_t* row = eel2_aot_find_preset(fileName.c_str());
    if (row == nullptr) {
        partLogf(config_.log, 0, "AOT '%s' unavailable", fileName.c_str());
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
    // Each binding may come back empty, so the count is taken from the state and not from the
    // table row.
    const int bound = (state.aotInit ? 1 : 0) + (state.aotFrame ? 1 : 0) + (state.aotPixel ? 1 : 0);
    const std::pair<int, const std::string*> blocks[] = {
        {kAotSlotInit, &state.preset.perFrameInitCode},
        {kAotSlotFrame, &state.preset.perFrameCode},
        {kAotSlotPixel, &state.preset.perPixelCode}};
    int edited = 0;
    for (const auto& [slot, code] : blocks) {
        // Counts blocks that have a native form but whose text no longer matches it.
        if (row->exprs[slot].fn != nullptr && !aotSlotMatches(*row, slot, *code)) ++edited;
    }
    if (edited > 0) {
        partLogf(config_.log, 1,
                 "AOT '%s': %d block(s) edited since their native forms were made run in the "
                 "evaluator",
                 fileName.c_str(), edited);
    }
    // False means no block runs natively; a single bound block is enough for true.
    if (bound == 0) {
        partLogf(config_.log, 0, "AOT '%s' lookup hit but binding failed", fileName.c_str());
        return false;
    }
    partLogf(config_.log, 0, "AOT '%s' bound=%d init=%d frame=%d pixel=%d", fileName.c_str(), bound,
             state.aotInit ? 1 : 0, state.aotFrame ? 1 : 0, state.aotPixel ? 1 : 0);
    return true;
}

// Build steps -----------------------------------------------------------------------------

bool PresetBuilder::startThread(std::thread& into, std::function<void()> body) {
    // std::thread throws system_error when the system cannot start a thread. The caller then gets
    // false, with the body already moved from, and must undo what it set up for the thread.
    try {
        into = threadStarter_ ? threadStarter_(std::move(body)) : std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        partLogf(config_.log, 3, "Thread constructor failed");
        return false;
    }
}

// Translates the text, compiles the result, records the extra textures and tries the shader's
// loops. It runs on a build thread and takes what it needs to know of the renderer from settings.
// A failed compile leaves the id at 0 and the build goes on.
void PresetBuilder::buildShader(PresetState& state, bool isWarp, const Settings& settings,
                                Times* times) {
    const std::string& text = isWarp ? state.preset.warpShader : state.preset.compShader;
    // A preset without this shader keeps the state's id and bindings as they were.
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
    // Starts at t1 so that a skipped compile counts as 0 ms.
    int64_t t2 = t1;
    Renderer* renderer = config_.renderer;
    if (!source.empty() && renderer != nullptr) {
        // The legacy translator writes Metal whatever the renderer prefers; the renderer is
        // told so.
        const ShaderLanguage written = settings.translatorMode == TranslatorMode::Legacy
                                           ? ShaderLanguage::MSL
                                           : settings.language;
        id = renderer->compileShader(source, "", written);
        t2 = clock.nowNs();
    }
    // Entries are appended, so a state must be fresh before each build or it would hold the
    // textures twice. The unit follows from the position in extra, which must therefore keep the
    // translator's order.
    std::vector<ExternalTexBinding>& bindings = isWarp ? state.warpTextures : state.compTextures;
    if (!source.empty()) {
        for (std::size_t k = 0; k < extra.size(); ++k) {
            bindings.push_back({extractTextureBaseName(extra[k]),
                                extraTextureUnit(translation.translatorMode, k)});
        }
    }
    (isWarp ? state.warpShaderId : state.compShaderId) = id;
    // A shader that did not compile is not tried, which also ensures that renderer is not null in
    // the trial below.
    const bool loopTrial = id != 0 && answersLoopTrial(source);
    (isWarp ? state.warpLoopTrial : state.compLoopTrial) = loopTrial;
    // Tried here already, away from the render thread: a shader whose loops run out of their
    // bound with every input at zero never reaches it, not even to be tried there, where the
    // driver would first have to build it for the drawing context.
    if (loopTrial) {
        // All inputs are zero except the size, the aspect of 1 and the flag that asks the shader
        // for its trial answer.
        MilkDropUniforms block{};
        block.texsize_x = static_cast<float>(settings.width);
        block.texsize_y = static_cast<float>(settings.height);
        block.aspect_x = 1.0f;
        block.aspect_y = 1.0f;
        block.loop_trial = 1.0f;
        // Red means the loops ran out. The flag is shared by both shaders and only ever set here,
        // so one failing shader is enough.
        if (renderer->trialDrawIsRed(id, &block, sizeof block)) state.loopsRanOutAtBuild = true;
    }
    // The look-ahead passes null, since it logs no times for single steps.
    if (times == nullptr) return;
    (isWarp ? times->warpTranslate : times->compTranslate) = wholeMs(t1 - t0);
    (isWarp ? times->warpCompile : times->compCompile) = wholeMs(t2 - t1);
    (isWarp ? times->warpLen : times->compLen) = source.size();
    (isWarp ? times->warpHash : times->compHash) = compileTextHash(source);
}

void PresetBuilder::buildExpressions(PresetState& state, const Settings& settings) {
    // The mesh and the size come before setUp(), whose init code already reads them through
    // writeFrameInputs().
    buildPresetMesh(state.preset.meshX, state.preset.meshY, settings.meshScale, state);
    state.builtWidth = settings.width;
    state.builtHeight = settings.height;
    // Fresh memory and registers, both contexts, the init code once, the programs and the
    // native forms.
    setUp(state);
}

// Reads the reason left in bounds after the compile. A cancelled build is ordinary and logged at
// level 1, one out of time at level 2; otherwise nothing is logged.
void PresetBuilder::reportExpressionStop(const xev_compile_bounds& bounds, const Preset& preset) {
    const std::string name = afterLastSlash(preset.path);
    if (bounds.stopped == xev_compile_stop::Cancelled) {
        partLogf(config_.log, 1, "Preset '%s': equations compile cancelled", name.c_str());
    } else if (bounds.stopped == xev_compile_stop::OutOfTime) {
        // The blocks not compiled by then stay without equations, as after a compile error.
        partLogf(config_.log, 2, "Preset '%s': equations not compiled within %d ms; given up",
                 name.c_str(), static_cast<int>(kExpressionCompileBudgetMs));
    }
}

// The pending preset's compile ------------------------------------------------------------

bool PresetBuilder::startCompile(Preset&& preset, float blend, const Settings& settings) {
    // Both the look-ahead and the previous request are cleared away before the slot is opened
    // again.
    cancelLookahead();
    dropPending();
    // Taken after dropPending(), which may raise the number itself; a ticket taken earlier would
    // be out of date at once.
    const int32_t ticket = pending_.open(blend);
    // The compile builds into a state of its own: a superseded one never writes into its
    // successor's, so shader ids never cross states.
    auto state = std::make_unique<PresetState>();
    state->preset = std::move(preset);
    // std::function needs a copyable callable and a unique_ptr is not one, so the state travels in
    // a shared_ptr and is moved out on the new thread.
    auto body = [this, ticket, settings, owned = std::shared_ptr<PresetState>(std::move(state))] {
        std::unique_ptr<PresetState> mine = std::make_unique<PresetState>(std::move(*owned));
        runCompile(ticket, std::move(mine), settings);
    };
    std::thread compile;
    if (!startThread(compile, std::move(body))) {
        // Nothing will ever publish into the slot: leave it idle for the next request.
        pending_.abandon();
        return false;
    }
    // The compile may have published by now, which does no harm since publish() does not touch the
    // thread handle. The handle must be empty here, because assigning over a joinable std::thread
    // ends the program; dropPending() saw to that.
    pending_.adopt(std::move(compile));
    return true;
}

// Builds the warp shader, the composite shader and the equations, skipping what is left once
// superseded. These checks only save work; the one that counts is made by publish() under the
// lock, so a request arriving during the last step is still noticed.
void PresetBuilder::runCompile(int32_t ticket, std::unique_ptr<PresetState> state,
                               Settings settings) {
    const SteadyClock& clock = *config_.clock;
    auto isCurrent = [&] { return pending_.isCurrent(ticket); };
    Times times;
    buildShader(*state, true, settings, &times);
    if (isCurrent()) buildShader(*state, false, settings, &times);
    const int64_t shadersDone = clock.nowNs();
    if (isCurrent()) {
        xev_compile_bounds bounds = expressionBounds(clock, isCurrent);
        {
            // The bounds apply to compiles inside this block only, and the reason for a stop is
            // read after it.
            const xev::CompileBoundsScope scope(&bounds);
            buildExpressions(*state, settings);
        }
        times.expr = wholeMs(clock.nowNs() - shadersDone);
        reportExpressionStop(bounds, state->preset);
    }
    // Superseded: its own work goes; the slot belongs to a successor.
    pending_.publish(
        ticket, *state, [this](PresetState& superseded) { retire(superseded); },
        [&] {
            // Runs before the state is moved into the slot, so its preset and mesh size can still
            // be read here.
            const std::string name = afterLastSlash(state->preset.path);
            partLogf(config_.log, 0, "Compiled '%s' in %dms (warp:%d+%d comp:%d+%d expr:%d)",
                     name.c_str(),
                     static_cast<int>(times.warpTranslate + times.warpCompile +
                                      times.compTranslate + times.compCompile + times.expr),
                     static_cast<int>(times.warpTranslate), static_cast<int>(times.warpCompile),
                     static_cast<int>(times.compTranslate), static_cast<int>(times.compCompile),
                     static_cast<int>(times.expr));
            const Preset& p = state->preset;
            partLogf(config_.log, 0,
                     "CompileMeta '%s' size=%ux%u mesh=%dx%d warpLen=%zu warpHash=%llx "
                     "compLen=%zu compHash=%llx frameLen=%zu frameHash=%llx vertexLen=%zu "
                     "vertexHash=%llx",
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

void PresetBuilder::dropPending() {
    // True until the thread is joined or released, so a compile that has finished and published
    // also takes this path.
    if (pending_.compiling()) {
        // Superseded: the thread stops at its next check; whatever it published goes with
        // it to the reaper, which joins it off the render thread.
        pending_.supersede();
        // Taken after superseding and under the lock: the compile has either published already,
        // and its state is taken here, or it will be refused and retire its own. No shader ids are
        // lost either way.
        PresetState published = pending_.takePublished();
        // Releasing the handle leaves it empty for the next adopt().
        reap(pending_.releaseThread(), std::move(published));
        return;
    }
    // A taken look-ahead state not yet shown.
    retire(pending_.state());
    // retire() gives up the shaders and expressions; this also drops the preset text, the mesh and
    // the bindings.
    pending_.state() = PresetState{};
}

void PresetBuilder::reap(std::thread thread, PresetState&& state) {
    // Thread and state are held by shared_ptr, so the job can be copied although a std::thread
    // cannot.
    auto owned = std::make_shared<std::thread>(std::move(thread));
    auto heap = std::make_shared<PresetState>(std::move(state));
    reaper_->submit([this, owned, heap] {
        // Waits for the compile to end, which may take as long as its current step, and retires
        // the taken state afterwards.
        if (owned->joinable()) owned->join();
        retire(*heap);
    });
}

// The look-ahead --------------------------------------------------------------------------

void PresetBuilder::startLookahead(int32_t next, int32_t previous, const Settings& settings) {
    // Read here and not on the new thread, so a cancel in between already makes the build out of
    // date.
    const int32_t generation = lookahead_.generation();
    // Set before the thread starts: set afterwards, it could overwrite the false of a build that
    // had already ended.
    lookahead_.setBuilding(true);
    std::thread builder;
    if (!startThread(builder, [this, next, previous, generation, settings] {
            // The -1 means no random preset is built ahead.
            runLookahead(next, previous, -1, generation, settings);
        })) {
        lookahead_.setBuilding(false);
        return;
    }
    lookahead_.adopt(std::move(builder));
}

// Builds the next preset first, then the previous, then the random one; a negative index skips its
// entry.
void PresetBuilder::runLookahead(int32_t next, int32_t previous, int32_t random, int32_t generation,
                                 Settings settings) {
    // Presets to come are built behind the frames: where processors are few (a software
    // rasteriser draws on them), the drawing goes first.
    platform::ThreadConfig background;
    background.name = "viz-lookahead";
    background.priority = -1;
    platform::applyThreadPriority(background);
    platform::setCurrentThreadName(background.name);
    const SteadyClock& clock = *config_.clock;
    auto isCurrent = [&] { return lookahead_.isCurrent(generation); };
    // Its destructor clears the building flag on every way out, the early return included.
    struct Built {
        PresetLookahead& lookahead;
        ~Built() { lookahead.setBuilding(false); }
    } built{lookahead_};
    const int64_t start = clock.nowNs();
    if (next >= 0)
        buildLookaheadEntry(lookahead_.entry(PresetLookahead::kNext), next, settings, generation);
    // In a deck of two the next and the previous preset are the same, and it is then built only
    // once.
    if (isCurrent() && previous >= 0 && previous != next) {
        buildLookaheadEntry(lookahead_.entry(PresetLookahead::kPrevious), previous, settings,
                            generation);
    }
    if (!isCurrent()) return;
    if (random >= 0 && random != next && random != previous) {
        buildLookaheadEntry(lookahead_.entry(PresetLookahead::kRandom), random, settings,
                            generation);
    }
    logDebug(kVizTag, "Lookahead compiled next=%d prev=%d rand=%d in %dms",
             lookahead_.entry(PresetLookahead::kNext).ready.load() ? 1 : 0,
             lookahead_.entry(PresetLookahead::kPrevious).ready.load() ? 1 : 0,
             lookahead_.entry(PresetLookahead::kRandom).ready.load() ? 1 : 0,
             static_cast<int>(wholeMs(clock.nowNs() - start)));
}

// Parses and builds one preset into its entry, checking the generation after each long step. A
// build that is out of date retires what it has made and leaves the entry not ready.
void PresetBuilder::buildLookaheadEntry(PresetLookahead::Entry& entry, int32_t index,
                                        const Settings& settings, int32_t generation) {
    auto isCurrent = [&] { return lookahead_.isCurrent(generation); };
    PresetManager& deck = *config_.deck;
    // The deck may have no preset at this index, and the entry then stays as it was.
    if (index < 0 || index >= deck.presetCount()) return;
    Preset preset;
    if (!PresetParser::parseFile(deck.getPresetPathAt(index), preset,
                                 PresetParser::Milk2Preset::Preset2)) {
        // The parser said why; stepping passes over it from now on, without a second line.
        deck.giveUp(index);
        return;
    }
    // Checked before the entry is touched; until here there is only the local preset, with nothing
    // to retire.
    if (!isCurrent()) return;
    // Emptied first, so that buildShader() appends its texture bindings to empty lists.
    entry.state = PresetState{};
    entry.state.preset = std::move(preset);
    buildShader(entry.state, true, settings, nullptr);
    if (!isCurrent()) {
        retire(entry.state);
        return;
    }
    buildShader(entry.state, false, settings, nullptr);
    if (!isCurrent()) {
        retire(entry.state);
        return;
    }
    // The same stop test as between the steps, so the equations compile also ends early once the
    // generation changes.
    xev_compile_bounds bounds = expressionBounds(*config_.clock, isCurrent);
    {
        const xev::CompileBoundsScope scope(&bounds);
        buildExpressions(entry.state, settings);
    }
    reportExpressionStop(bounds, entry.state.preset);
    if (!isCurrent()) {
        retire(entry.state);
        return;
    }
    entry.index = index;
    // Stored last with release order, so a reader that acquires ready also sees the index and the
    // finished state.
    entry.ready.store(true, std::memory_order_release);
}

// Moves a finished look-ahead state into the pending slot, or returns false and changes nothing
// when none is ready for index.
bool PresetBuilder::takeLookahead(int32_t index, float blend) {
    PresetLookahead::Entry* found = lookahead_.readyFor(index);
    if (found == nullptr) return false;
    // Must come before putReady(), or it would retire the state just put there.
    dropPending();
    pending_.putReady(lookahead_.take(*found), blend);
    // Only after the entry has been taken, because cancelling retires what the entries still hold.
    cancelLookahead();
    return true;
}

}  // namespace visualizer
