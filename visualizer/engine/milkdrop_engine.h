#pragma once

// The slice of the visualizer engine that the preset run-time code needs: building a
// preset's expression contexts, writing the per-frame inputs and running the equations,
// the custom wave, shape and sprite contexts of the preset on screen, native bindings,
// external textures, the complexity score and the deferred GPU deletes.
//
// Threads: setupExpressionContexts and retirePresetState may run on a compile thread for
// a state no other thread sees yet (the set-up reads the inputs the render thread last
// published, under inputsMutex_); enqueueGpuDeletes is safe from any thread (it holds
// gpuDeleteMutex). Everything else, the `current` slot and the wave, shape, sprite and
// texture records included, belongs to the render thread.

#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "visualizer/engine/renderer.h"
#include "visualizer/presets/custom_contexts.h"
#include "visualizer/presets/frame_vars.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

// Where the engine's log lines go besides the process log; for hosts and tests.
class VizLogObserver {
public:
    virtual ~VizLogObserver() = default;
    // level: 3 error, 2 warning, 1 information.
    virtual void onVizLog(int level, const std::string& line) = 0;
};

// True when the variable is set, not empty and not exactly "0".
bool milkdropEnvEnabled(const char* name);

class MilkDropEngine {
public:
    using PresetState = visualizer::PresetState;
    using FrameVars = visualizer::FrameVars;
    using VertexVars = visualizer::VertexVars;
    using ShapeContext = visualizer::ShapeContext;
    using WaveContext = visualizer::WaveContext;
    using SpriteContext = visualizer::SpriteContext;
    using MeshVertex = visualizer::MeshVertex;
    using ExternalTexBinding = visualizer::ExternalTexBinding;

    struct CachedTexture {
        uint32_t textureId = 0;  // 0: the load failed
        int32_t width = 0;
        int32_t height = 0;
    };

    struct Config {
        Renderer* renderer = nullptr;        // not owned; outlives the engine
        VizLogObserver* observer = nullptr;  // not owned; may be null
    };

    explicit MilkDropEngine(const Config& config);
    ~MilkDropEngine();
    MilkDropEngine(const MilkDropEngine&) = delete;
    MilkDropEngine& operator=(const MilkDropEngine&) = delete;

    // Fresh memory and register block, both contexts, both slot blocks, the init code
    // once, qAfterInit, the per-frame and per-pixel programs and the native bindings.
    void setupExpressionContexts(PresetState& state);
    void setFrameInputs(PresetState& state);
    // The frame inputs, then the per-frame block (natively when bound).
    void runFrameEquations(PresetState& state);
    // The per-vertex block over the state's mesh, from the per-frame results.
    void runPerVertexEquations(PresetState& state);
    bool trySetupAot(const std::string& fileName, PresetState& state);

    // The preset on screen's waves, shapes and sprite (from `current`).
    void setupShapeContexts();
    void setupWaveContexts();
    void setupSpriteContext();
    void runCustomShapes();
    void runCustomWaves();
    void updateSpriteState();

    uint32_t loadExternalTexture(const std::string& name);
    std::string pickRandomTexture(const std::string& slot, const std::string& hint);
    void computeComplexity(const Preset& preset);

    void enqueueGpuDeletes(const std::vector<uint32_t>& shaderIds,
                           const std::vector<uint32_t>& textureIds);
    void drainGpuResourceDeletes();
    void retirePresetState(PresetState& state);

    void setPresetDirectory(const std::string& presetDir);
    // Fixes the random texture pick for tests.
    void resetForTest(uint32_t seed);

    // Which evaluator runs the equation blocks: native forms where bound, else the register
    // machine; the other two paths exist to check the evaluators against each other.
    enum class EquationPath { Native, Machine, Tree };
    EquationPath equationPath = EquationPath::Native;

    // Engine inputs the equations read.
    struct FrameInputs {
        double engineTime = 0.0;
        double fps = 60.0;
        int64_t frameCount = 0;
        double presetDuration = 0.0;
        std::array<double, 6> bands{};  // bass, mid, treb, bass_att, mid_att, treb_att
    };
    FrameInputs inputs;  // render thread
    // Hands the render thread's inputs to set-ups on compile threads (runFrameEquations
    // does it every frame).
    void publishInputs();
    float meshScale = 1.0f;

    PresetState current;
    std::array<ShapeContext, 4> shapes;
    std::array<WaveContext, 4> waves;
    SpriteContext sprite;
    bool spriteToDraw = false;

    std::unordered_map<std::string, CachedTexture> textureCache;
    std::unordered_map<std::string, std::string> randomTextureOwners;
    int32_t complexityScore = 0;
    std::string texturesDir;
    std::string spritesDir;

private:
    void runBlock(AotBinding* binding, ExpressionContext* context, int32_t index) noexcept;
    void vizLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const eel2_aot_preset_t* customRow() const;
    std::string currentPresetKey() const;
    uint32_t loadNamedTexture(const std::string& name);

    Config config_;
    std::mt19937 rng_;
    bool deterministicMode_ = false;
    uint32_t seed_ = 0;

    void writeFrameInputs(PresetState& state, const FrameInputs& in);

    std::mutex inputsMutex_;
    FrameInputs published_;

    std::mutex gpuDeleteMutex;
    std::vector<uint32_t> shaderDeletes_;
    std::vector<uint32_t> textureDeletes_;
};

}  // namespace visualizer
