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
#include "visualizer/engine/builtin_waveform.h"
#include "visualizer/engine/composite_rules.h"
#include "visualizer/engine/frame_clock.h"
#include "visualizer/engine/frame_inputs.h"
#include "visualizer/engine/frame_randoms.h"
#include "visualizer/engine/milkdrop_uniforms.h"
#include "visualizer/engine/motion_vectors.h"
#include "visualizer/engine/palette_tint.h"
#include "visualizer/engine/preset_builder.h"
#include "visualizer/engine/preset_images.h"
#include "visualizer/engine/preset_navigation.h"
#include "visualizer/engine/preset_rehearsal.h"
#include "visualizer/engine/preset_switcher.h"
#include "visualizer/engine/render_targets.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/engine/shader_watch.h"
#include "visualizer/engine/software_wave_layer.h"
#include "visualizer/engine/steady_clock.h"
#include "visualizer/engine/switch_settings.h"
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

// True when the variable is set, not empty and not exactly "0".
bool milkdropEnvEnabled(const char* name);

class ExpressionContext;
// A traced variable's value without registering it: 0 for a name the engine never bound.
double traceSlotOr0(const ExpressionContext* context, const char* name);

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
    // vertex; without per-pixel code, computeWarpedUVs.
    void runPerVertexEquations(PresetState& state);
    // The warped texture coordinates from the frame's parameters alone.
    void computeWarpedUVs(PresetState& state);
    // 1 for the built-in warp shader or a point-sampling translated one, else 0.
    float halfTexelScale(const PresetState& state) const;
    void applyDarkenedCenter(PresetState& state);

    // The preset on screen's waves, shapes and sprite (from `current`).
    void setupShapeContexts();
    void setupWaveContexts();
    void setupSpriteContext();
    // The sprite's image as a texture, from the cache or loaded into it; false (logged) when
    // there is none.
    bool loadSpriteTexture(const SpriteData& data, uint32_t& texture, uint32_t& width,
                           uint32_t& height) {
        return images_.loadSprite(data, texture, width, height);
    }
    // Runs the sprite code and computes this frame's quad (spriteActive and the rest).
    void updateSpriteState();

    // Drawing stages into the bound target (the frame texture, contents preserved).
    void renderCustomShapes();
    void renderCustomWaves();
    void renderWaveforms();
    // Leaves the blend mode None.
    void renderBorders();
    void renderSprite();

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
    void createFrameTextures();
    void createBlurTextures();
    void createNoiseTextures();
    // The state's mesh at the engine's grid size (meshWidth x meshHeight).
    void buildMesh(PresetState& state);
    // A new size restarts the picture from black.
    void resize(uint32_t width, uint32_t height);
    void resizeOutput(uint32_t width, uint32_t height);
    // A new size keeps the picture, scaled.
    void resizeSmooth(uint32_t width, uint32_t height);
    void setMeshScale(float scale);
    void setShapeInstanceLimit(int32_t limit) { shapeInstanceLimit = limit > 0 ? limit : 0; }
    int32_t getTotalShapeInstances() const;
    void setFixedTimestep(double step) { clock_.setFixedStep(step); }
    // Grid size for a preset's mesh at the engine's scale (set when its contexts are set up).
    void applyPresetMeshSize(const Preset& preset);
    // Destroys every texture the engine created for itself (render, blur, noise, transition).
    void destroyEngineTextures();

    // Frame pipeline and passes (render thread, between beginFrame and endFrame) --------
    void renderFrame();
    void renderMotionVectors();
    void renderWarpPass();
    void drawWarp(const PresetState& state, uint32_t sourceTexture, const uint32_t* blur,
                  const float* blurScale, const float* blurBias);
    // 0: the feedback texture. Ends with the frame output as the target.
    void renderBlurPasses(uint32_t sourceTexture);
    void renderCompositePass(uint32_t target, uint32_t overrideTexture, const PresetState& state,
                             uint32_t frame, uint32_t feedback, const uint32_t* blur,
                             const float* blurScale, const float* blurBias);
    void renderCompositePass(uint32_t target, uint32_t overrideTexture);
    void buildCompositeGrid();
    void updateCompositeGridColors();
    void renderTintPass();
    // Debugging hook: replaces the texture by an image file at the frame the variables name
    // (width and height 0: the render size).
    void injectTextureFromEnv(const char* label, const char* frameVariable,
                              const char* fileVariable, uint32_t texture, uint32_t width,
                              uint32_t height);
    enum class InjectionPoint {
        FeedbackBeforeWarp,
        AfterMotionVectors,
        WarpTargetBeforeWarp,
        WarpOutputAfterWarp,
        Blur0,
        Blur1,
        Blur2,
        FrameBeforeSwap
    };
    void injectAt(InjectionPoint point);
    // Moves the preset on screen to `outgoing` with snapshots of its textures; `current` is
    // left for the incoming preset.
    void beginTransition(float duration);

    // Palette tint (render thread) ------------------------------------------------------
    PaletteTint& tint() noexcept { return tint_; }

    // Uniform block -------------------------------------------------------------------
    // Null rescale pointers mean blurRescaleScale / blurRescaleBias.
    void fillUniforms(void* out, const PresetState& state, const float* blurScale,
                      const float* blurBias) const;
    void fillUniforms(void* out) const { fillUniforms(out, current, nullptr, nullptr); }
    float getTime() const { return static_cast<float>(inputs.engineTime); }

    // Random values ---------------------------------------------------------------------
    void generateRandomValues();
    void generateFrameRandom();

    // Audio ------------------------------------------------------------------------------
    // The audio tap thread pushes here (see its thread rule).
    AudioInputsFeed& audioInputs() noexcept { return feed_; }
    const AudioInputsFeed& audioInputs() const noexcept { return feed_; }
    // The analysis of this frame and the equations' band inputs from it.
    void analyzeAudio();
    Renderer* renderer() const { return config_.renderer; }

    // Which evaluator runs the equation blocks: native forms where bound, else the register
    // machine; the other two paths exist to check the evaluators against each other.
    enum class EquationPath { Native, Machine, Tree };

    using FrameInputs = visualizer::FrameInputs;

    // Spares for the next transition's snapshots, made ahead in the frames before it: the
    // spare of the render size for `slot` if there is one, else a new texture.
    uint32_t takeTransitionTexture(int slot, uint32_t width, uint32_t height);
    // Makes one missing spare, ahead of a transition; false once none is missing.
    bool makeSpareTransitionTexture();

private:
    friend class MilkDropEngineTestView;

    bool moveOnWhenBuilt = false;

    bool hasShownPreset = false;
    std::function<void(const std::string&)> presetChangedCallback;
    std::string lastNotifiedName;

    EquationPath equationPath = EquationPath::Native;

    FrameInputs inputs;  // render thread

    float meshScale = 1.0f;

    TranslatorMode translatorMode = TranslatorMode::SyntaxTree;
    bool halfPrecisionShaders = false;
    float iterationScale = 1.0f;

    uint32_t renderWidth = 0;
    uint32_t renderHeight = 0;
    std::vector<uint16_t> meshIndices;
    int32_t meshWidth = 49;
    int32_t meshHeight = 37;
    int32_t shapeInstanceLimit = 0;
    std::array<float, 3> blurMin{};
    std::array<float, 3> blurMax{};
    std::array<float, 3> blurRescaleScale{1.0f, 1.0f, 1.0f};
    std::array<float, 3> blurRescaleBias{};
    // How many blur levels hold what the last blur step would have made had it drawn every
    // level; the others were skipped because no shader of the preset reads them. The ranges
    // and edge darkening that step used make a skipped level later when a warp reads it.
    int blurLevelsMade = 3;
    BlurRanges lastBlurRanges{};
    float lastBlurEdge = 0.0f;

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
    std::vector<Vertex> warpVertices;
    MotionVectors motionVectors_;
    std::vector<CompositeVertex> compositeGridVertices;
    std::vector<uint16_t> compositeGridIndices;
    std::array<uint32_t, 2> compositeGridSize{};

    PresetState current;
    std::array<ShapeContext, 4> shapes;
    std::array<WaveContext, 4> waves;
    SpriteContext sprite;
    // This frame's sprite, from updateSpriteState.
    bool spriteActive = false;
    bool spriteBurn = false;
    bool spriteInvert = false;
    int32_t spriteLayer = 1;
    std::array<Vertex, 6> spriteVertices{};
    std::array<uint16_t, 6> spriteIndices{0, 1, 2, 3, 4, 5};
    BlendMode spriteBlendMode = BlendMode::Alpha;
    // Set once the instance warning of the preset on screen has been considered.
    bool shapeWarningIssued = false;

    // Scratch of the wave and shape stages, kept so that steady frames do not allocate.
    std::vector<Vertex> wavePoints;
    WaveStrokes strokes_;
    SoftwareWaveLayer softwareWave_;
    BuiltinWaveform waveform_;
    std::vector<Vertex> shapeVertices;
    std::vector<uint16_t> shapeIndices;
    std::vector<Vertex> shapeOutlineVertices;

    int32_t complexityScore = 0;

    // What a build reads of the engine, taken on the render thread (the frame inputs
    // published with it).
    PresetBuilder::Settings buildSettings();
    void announceLoad();

    PresetNavigation nav_;

    double advanceClock();
    void traceAudio();
    void traceFrameVariables();
    void runStateEquations(PresetState& state);
    void runVertexStage(PresetState& state);
    void drawBlackFrame();
    void drawDebugBackbuffer();
    bool motionVectorsWanted() const;
    void advanceTransition(double dt);
    void bindPresetTextures(uint32_t main, const uint32_t* blur);
    // Blur levels 1 to 3 that draws with the shader read (0: none); a level is made from the
    // one above it, so reading level 3 needs all three.
    int blurLevelsRead(uint32_t shader);
    // Levels first + 1 .. last of the blur, made from `source` (level 1) or the level above.
    void drawBlurLevels(uint32_t source, const BlurRanges& ranges, float edge, int first, int last);
    // Before this frame's warp: makes the blur levels the warp reads that the last blur step
    // skipped, from the picture that step read (this frame's frame texture until the warp).
    void catchUpBlurLevels();
    void bindExternalTextures(const std::vector<ExternalTexBinding>& names);
    void traceShape(int shape, int instance, float presetTime, const double* pre);
    void runBlock(AotBinding* binding, ExpressionContext* context, int32_t index) noexcept;
    void vizLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void emitVizLog(int level, const char* line);
    const eel2_aot_preset_t* customRow() const;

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
};

}  // namespace visualizer
