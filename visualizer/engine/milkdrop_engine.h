#pragma once

// The slice of the visualizer engine that the preset run-time code needs: building a
// preset's expression contexts, writing the per-frame inputs and running the equations,
// the custom wave, shape and sprite contexts of the preset on screen, native bindings,
// external textures, the complexity score and the deferred GPU deletes.
//
// Threads: the builder's compile and look-ahead threads build states no other thread sees
// yet, and any thread may queue GPU deletes (see PresetBuilder, PendingPreset, PresetLookahead
// and GpuDeleteQueue for their rules). The navigation requests (the navigation part's and
// startFirstPreset) may come from any host thread, though not while setPresetDirectory
// rescans. Everything else, the `current` and `outgoing` slots and the wave, shape, sprite and
// texture records included, belongs to the render thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "visualizer/engine/audio_analyzer.h"
#include "visualizer/engine/audio_frame.h"
#include "visualizer/engine/audio_inputs_feed.h"
#include "visualizer/engine/block_runner.h"
#include "visualizer/engine/blur_chain.h"
#include "visualizer/engine/builtin_waveform.h"
#include "visualizer/engine/composite_pass.h"
#include "visualizer/engine/composite_rules.h"
#include "visualizer/engine/custom_shape_layer.h"
#include "visualizer/engine/custom_wave_layer.h"
#include "visualizer/engine/frame_clock.h"
#include "visualizer/engine/frame_inputs.h"
#include "visualizer/engine/frame_randoms.h"
#include "visualizer/engine/frame_taps.h"
#include "visualizer/engine/frame_uniforms.h"
#include "visualizer/engine/layer_frame.h"
#include "visualizer/engine/milkdrop_uniforms.h"
#include "visualizer/engine/motion_vectors.h"
#include "visualizer/engine/palette_tint.h"
#include "visualizer/engine/pass_context.h"
#include "visualizer/engine/preset_borders.h"
#include "visualizer/engine/preset_builder.h"
#include "visualizer/engine/preset_images.h"
#include "visualizer/engine/preset_navigation.h"
#include "visualizer/engine/preset_rehearsal.h"
#include "visualizer/engine/preset_switcher.h"
#include "visualizer/engine/render_targets.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/engine/shader_watch.h"
#include "visualizer/engine/sprite_layer.h"
#include "visualizer/engine/steady_clock.h"
#include "visualizer/engine/switch_settings.h"
#include "visualizer/engine/warp_mesh.h"
#include "visualizer/engine/warp_pass.h"
#include "visualizer/engine/warp_rules.h"
#include "visualizer/engine/wave_primitives.h"
#include "visualizer/engine/wave_strokes.h"
#include "visualizer/presets/custom_contexts.h"
#include "visualizer/presets/frame_vars.h"
#include "visualizer/presets/preset_manager.h"
#include "visualizer/presets/preset_state.h"
#include "visualizer/shaders/shader_translation.h"

namespace visualizer {

// Where the engine's log lines go besides the process log; for hosts and tests. Called on
// the render thread and on the preset compile and look-ahead threads (their build lines).
class VizLogObserver {
public:
    virtual ~VizLogObserver() = default;
    // level: 3 error, 2 warning, 1 information, 0 detail (a preset's compile and switch steps,
    // which come with every switch and stay out of the log at its usual level).
    virtual void onVizLog(int level, const std::string& line) = 0;
};

class MilkDropEngine {
    // Declared first so that they are released last: everything below may use them.
    AudioInputsFeed feed_;
    std::unique_ptr<Renderer> ownedRenderer_;

public:
    using PresetState = visualizer::PresetState;
    using FrameVars = visualizer::FrameVars;
    using VertexVars = visualizer::VertexVars;
    using ShapeContext = visualizer::ShapeContext;
    using WaveContext = visualizer::WaveContext;
    using SpriteContext = visualizer::SpriteContext;
    using MeshVertex = visualizer::MeshVertex;
    using ExternalTexBinding = visualizer::ExternalTexBinding;

    struct Config {
        Renderer* renderer = nullptr;        // not owned; outlives the engine
        VizLogObserver* observer = nullptr;  // not owned; may be null
        const SteadyClock* clock = nullptr;  // not owned; null: the system's steady clock
    };

    // Over a renderer the caller keeps (no analyzer: the audio path hands nothing on).
    explicit MilkDropEngine(const Config& config);
    // Owns the analyzer and the renderer; the preset shaders go through `translator`.
    MilkDropEngine(std::unique_ptr<AudioAnalyzer> analyzer, std::unique_ptr<Renderer> renderer,
                   TranslatorMode translator, VizLogObserver* observer = nullptr);
    ~MilkDropEngine();
    MilkDropEngine(const MilkDropEngine&) = delete;
    MilkDropEngine& operator=(const MilkDropEngine&) = delete;

    // The builder's set-up of the state (see PresetBuilder::setUp); for the preset on screen,
    // also whether its init code must run again once the render size is known.
    void setupExpressionContexts(PresetState& state);
    void setFrameInputs(PresetState& state);
    // The frame inputs, then the per-frame block (natively when bound).
    void runFrameEquations(PresetState& state);
    // The per-pixel code over the state's mesh and the warped texture coordinate of every
    // vertex; without per-pixel code, the coordinates from the frame's parameters alone.
    void runPerVertexEquations(PresetState& state);

    // The engine's own textures (render thread).
    const RenderTargets& targets() const noexcept { return targets_; }
    // The images the presets name (render thread).
    const PresetImages& images() const noexcept { return images_; }
    uint32_t loadExternalTexture(const std::string& name);
    std::string pickRandomTexture(const std::string& slot, const std::string& hint);

    // Preset switching (render thread unless the class comment says otherwise) ----------
    // Scans the folder into the deck and sets the texture and sprite folders; the
    // look-ahead is cancelled first (its thread reads the deck, and its entries name the
    // old folder's indices).
    void setPresetDirectory(const std::string& presetDir);
    void startFirstPreset();
    bool loadPresetFromFile(const std::string& path);
    // Once per frame before the frame is rendered; true when a preset was activated.
    bool tryActivatePending();
    void setPresetChangedCallback(std::function<void(const std::string&)> callback) {
        presetChangedCallback = std::move(callback);
    }
    std::string getActivePresetName() const { return current.preset.name; }
    // The deck and the host's navigation request (see its thread rule).
    PresetNavigation& navigation() noexcept { return nav_; }
    const PresetNavigation& navigation() const noexcept { return nav_; }

    // The host's navigation request carried out (see PresetSwitcher).
    void applyNavRequest();
    void activatePendingPreset();
    // The two steps that end every rendered frame.
    void autoAdvanceStep(double dt);

    // Equation work (render thread) -----------------------------------------------------
    // Counts a frame in which the preset on screen ran out of its budget and gives it up
    // once that has happened kFramesOverBudgetToGiveUp times.
    void closeEquationFrame();
    // Its equations stop, the built-in shaders draw its parameters, the deck leaves it out
    // and moves on unless the host has asked for another preset already. The caller logs why.
    void giveUpCurrentPreset();
    // The deck's step away from a preset given up, held back while a look-ahead builds: the
    // step would wait for that thread here, then build the next preset once more.
    void moveOnFromGivenUp();

    // Shader watch (render thread) -----------------------------------------------------
    // Times the draw that follows when it uses the preset on screen's own shader; true when
    // the caller is to end the span (endTimedDraws) right after that draw.
    bool watchShaderDraw(const PresetState& state, uint32_t shader);
    // Counts the finished frames in which the preset on screen held the GPU in its own
    // shaders for kSlowShaderFrameMs or more, and gives it up once that has happened
    // kSlowShaderFramesToGiveUp times. Reads only frames the GPU has finished.
    void checkShaderWatch();
    // Before the preset on screen first draws with shaders that bound loops: draws them into
    // a few pixels in which they show whether their loops ran out of the bound, and gives the
    // preset up at once when one did. Such a shader would spend the whole bound in every
    // pixel, seconds a frame on a software rasteriser, before the watch could see it. One
    // that ran out in the trial made as it was built is given up without being drawn here.
    void tryShaderLoops();

    // Rehearsals (render thread) ---------------------------------------------------------
    // At the end of a frame: one rehearsal of the pending preset, else of the look-ahead's
    // (see PresetRehearsal).
    void rehearseUpcoming();

    // Background compilation and look-ahead (render thread) ----------------------------
    // False (logging "Thread constructor failed") when no compile thread could be started;
    // the slot is then idle again, so the next request can start one.
    bool startAsyncPresetLoad(Preset&& preset, float blend);
    void startLookahead();

    // A reproducible engine for tests: clocks, random sources (LCG mode from the seed), the
    // analyzer and the pictures reset, the current preset's contexts rebuilt.
    void resetForTest(uint32_t seed);
    // After resetForTest for a host: the preset's time counts from this frame, not from when
    // it came on screen on the clock just wound back, and the motion vectors start afresh.
    void restartPresetClock();

    // The host's settings (render thread) ----------------------------------------------
    void setIterationScale(float scale) { iterationScale = scale; }
    // How presets switch (see its thread rule).
    SwitchSettings& switchSettings() noexcept { return switching_; }
    // The preset on screen (render thread).
    const PresetState& presetOnScreen() const noexcept { return current; }
    float perVertexMilliseconds() const noexcept { return perVertexMs; }
    int32_t presetComplexity() const noexcept { return complexityScore; }

    // Render targets and mesh ----------------------------------------------------------
    // False (creating nothing) when the renderer cannot start.
    bool init(uint32_t width, uint32_t height);
    // A new size restarts the picture from black.
    void resize(uint32_t width, uint32_t height);
    void resizeOutput(uint32_t width, uint32_t height);
    // A new size keeps the picture, scaled.
    void resizeSmooth(uint32_t width, uint32_t height);
    void setMeshScale(float scale);
    void setShapeInstanceLimit(int32_t limit) { customShapes_.setInstanceLimit(limit); }
    int32_t getTotalShapeInstances() const;
    void setFixedTimestep(double step) { clock_.setFixedStep(step); }
    // Destroys every texture the engine created for itself (render, blur, noise, transition).
    void destroyEngineTextures();

    // Frame pipeline and passes (render thread, between beginFrame and endFrame) --------
    void renderFrame();
    void renderMotionVectors();
    // Moves the preset on screen to `outgoing` with snapshots of its textures; `current` is
    // left for the incoming preset.
    void beginTransition(float duration);

    // Palette tint (render thread) ------------------------------------------------------
    PaletteTint& tint() noexcept { return tint_; }

    float getTime() const { return static_cast<float>(inputs.engineTime); }

    // Audio ------------------------------------------------------------------------------
    // The audio tap thread pushes here (see its thread rule).
    AudioInputsFeed& audioInputs() noexcept { return feed_; }
    const AudioInputsFeed& audioInputs() const noexcept { return feed_; }
    Renderer* renderer() const { return config_.renderer; }

    // Which evaluator runs the equation blocks: native forms where bound, else the register
    // machine; the other two paths exist to check the evaluators against each other.
    using EquationPath = visualizer::EquationPath;

    using FrameInputs = visualizer::FrameInputs;

    // Makes one missing spare for the next transition's snapshots, ahead of it; false once
    // none is missing.
    bool makeSpareTransitionTexture();

private:
    friend class MilkDropEngineTestView;

    bool moveOnWhenBuilt = false;

    bool hasShownPreset = false;
    std::function<void(const std::string&)> presetChangedCallback;
    std::string lastNotifiedName;

    EquationPath equationPath = EquationPath::Native;

    FrameInputs inputs;  // render thread

    TranslatorMode translatorMode = TranslatorMode::SyntaxTree;
    bool halfPrecisionShaders = false;
    float iterationScale = 1.0f;

    uint32_t renderWidth = 0;
    uint32_t renderHeight = 0;

    float presetElapsed = 0.0f;
    bool transitionActive = false;
    float transitionProgress = 0.0f;
    uint32_t transitionFrameTexture = 0;
    uint32_t transitionFeedbackTexture = 0;
    std::array<uint32_t, 3> transitionBlurTextures{};
    std::array<float, 3> transitionBlurRescaleScale{};
    std::array<float, 3> transitionBlurRescaleBias{};
    uint32_t transitionCompositeTexture = 0;

    bool contextsNeedSize = false;

    // Clock and transition (the frame pipeline's).
    float frameCpuMs = 0.0f;
    float perVertexMs = 0.0f;
    float transitionDuration = 2.7f;
    bool hasActivePreset = false;
    PresetState outgoing;

    // Scratch kept across frames so that steady frames do not allocate.
    std::vector<MeshVertex> prevMeshVertices;
    MotionVectors motionVectors_;

    PresetState current;
    // The drawn layers of the preset on screen; their contexts are built on its memory and
    // go before it. The frame each is drawn from, with the runner of the preset's blocks.
    PartLog layerLog_{
        [this](int level, const std::string& line) { emitVizLog(level, line.c_str()); }};
    CustomShapeLayer customShapes_{{layerLog_}};
    CustomWaveLayer customWaves_{{layerLog_}};
    SpriteLayer sprite_{{layerLog_}};
    WaveStrokes strokes_;
    BuiltinWaveform waveform_;
    LayerFrame layerFrame() const;

    int32_t complexityScore = 0;

    // What a build reads of the engine, taken on the render thread (the frame inputs
    // published with it).
    PresetBuilder::Settings buildSettings();
    void announceLoad();

    PresetNavigation nav_;

    void advanceTransition(double dt);
    void vizLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void emitVizLog(int level, const char* line);

    Config config_;
    std::mt19937 rng_;
    RenderTargets targets_;
    FrameRandoms randoms_;
    FrameClock clock_;
    PaletteTint tint_{PaletteTint::Config{
        [this](int level, const std::string& line) { emitVizLog(level, line.c_str()); }}};
    PresetImages images_{PresetImages::Config{
        config_.renderer, config_.observer,
        [this](int level, const std::string& line) { emitVizLog(level, line.c_str()); }, &rng_}};

    // Preset building, its threads and the deferred GPU deletes (see their thread rules).
    GpuDeleteQueue gpuDeletes_;
    PresetBuilder builder_{PresetBuilder::Config{
        config_.renderer, config_.clock, &nav_.deck(), &gpuDeletes_,
        [this](int level, const std::string& line) { emitVizLog(level, line.c_str()); }}};
    SwitchSettings switching_;
    PresetRehearsal rehearsal_;
    ShaderWatch watch_{
        [this](int level, const std::string& line) { emitVizLog(level, line.c_str()); }};
    // The switcher's builds start as every switch's does (startAsyncPresetLoad).
    struct SwitchLoads final : PresetSwitcher::Loads {
        explicit SwitchLoads(MilkDropEngine& engine) : e(engine) {}
        bool startLoad(Preset&& preset, float blend) override {
            return e.startAsyncPresetLoad(std::move(preset), blend);
        }
        MilkDropEngine& e;
    } switchLoads_{*this};
    PresetSwitcher switcher_{
        PresetSwitcher::Config{&nav_, &builder_, &switching_, config_.clock, &switchLoads_}};

    // The render passes, their uniform block and the frame's debugging taps (render thread).
    WarpMesh mesh_;
    BlurChain blur_;
    FrameUniforms uniforms_{{inputs, feed_, randoms_, blur_, watch_}};
    WarpPass warp_;
    CompositePass composite_;
    FrameTaps taps_{FrameTaps::Config{
        [this](int level, const std::string& line) { emitVizLog(level, line.c_str()); }}};
    // What a pass of this frame draws with.
    PassContext passContext();
    // The frame's clock, random values, tint easing and audio analysis; returns the step.
    double advanceFrame();
    // Last frame's picture into this frame's before the elements draw on it: the motion
    // vectors, the warps and the blur levels.
    void drawFeedbackPasses(const PassContext& pass);
    // The picture to the output: the composites, a transition's fade, the sprite, the tint.
    void drawOutput(const PassContext& pass);
};

}  // namespace visualizer
