#pragma once

// Preset building: a preset's shaders translated and compiled, its expression contexts and
// native bindings set up, on a compile thread of its own per switch (superseded by a ticket
// and joined on the reaper) or on the look-ahead thread that builds the deck's next and
// previous presets (made stale by a generation); the states they build and give up, and the
// frame inputs the set-ups read.
//
// Threads: setUp runs on the render thread for a state on screen and on the compile and
// look-ahead threads for states no other thread sees yet; it reads the inputs the render
// thread last published (publishInputs). retire may run on any thread for a state that
// thread owns (the reaper retires the superseded ones). Everything else (starting, cancelling
// and taking builds, the pending slot and the look-ahead's entries once ready) belongs to the
// render thread; see PendingPreset and PresetLookahead for what the build threads write.

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "engine/foundation/thread_reaper.h"
#include "visualizer/engine/equation_budget.h"
#include "visualizer/engine/frame_inputs.h"
#include "visualizer/engine/gpu_delete_queue.h"
#include "visualizer/engine/part_log.h"
#include "visualizer/engine/pending_preset.h"
#include "visualizer/engine/preset_lookahead.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/engine/steady_clock.h"
#include "visualizer/presets/preset_manager.h"
#include "visualizer/presets/preset_state.h"
#include "visualizer/shaders/shader_translation.h"

struct xev_compile_bounds;

namespace visualizer {

// The state's frame variables from the frame inputs and its preset's parameters, and its q
// values as its init code left them.
void writeFrameInputs(PresetState& state, const FrameInputs& in);

class PresetBuilder {
public:
    struct Config {
        Renderer* renderer = nullptr;        // not owned; may be null (no shaders)
        const SteadyClock* clock = nullptr;  // not owned
        PresetManager* deck = nullptr;       // not owned; the look-ahead reads its paths
        GpuDeleteQueue* deletes = nullptr;   // not owned; where given-up states' shaders go
        PartLog log;
    };

    // What a build reads of the engine, taken on the render thread when the build starts, so
    // that a build thread never reads what the render thread writes.
    struct Settings {
        uint32_t width = 0;
        uint32_t height = 0;
        float meshScale = 1.0f;
        TranslatorMode translatorMode = TranslatorMode::SyntaxTree;
        bool halfPrecision = false;
        float iterationScale = 1.0f;
        ShaderLanguage language = ShaderLanguage::MSL;
        bool gles = false;
        bool varyingsByName = false;
    };

    explicit PresetBuilder(Config config);
    ~PresetBuilder();
    PresetBuilder(const PresetBuilder&) = delete;
    PresetBuilder& operator=(const PresetBuilder&) = delete;

    // Fresh memory and register block, both contexts, both slot blocks, the init code
    // once, qAfterInit, the per-frame and per-pixel programs and the native bindings.
    void setUp(PresetState& state);
    // The native forms of the state's three blocks where the registry has them; false when
    // none is bound.
    bool bindNative(const std::string& fileName, PresetState& state);
    // Hands the render thread's inputs to the set-ups on build threads.
    void publishInputs(const FrameInputs& inputs) { published_.publish(inputs); }
    // Its shaders to the deferred deletes, its code and memory freed.
    void retire(PresetState& state);

    // A compile thread for `preset`, any look-ahead cancelled and the pending slot emptied
    // first. False (logging "Thread constructor failed") when no thread could be started; the
    // slot is then idle again, so the next request can start one.
    bool startCompile(Preset&& preset, float blend, const Settings& settings);
    // Empties the pending slot for a new state: a running compile is superseded and reaped.
    void dropPending();
    // Builds the deck's `next` and `previous` presets behind the frames.
    void startLookahead(int32_t next, int32_t previous, const Settings& settings);
    void cancelLookahead() { lookahead_.cancel(); }
    // The look-ahead's built state for the deck index into the pending slot, ready at once;
    // false when it has none.
    bool takeLookahead(int32_t index, float blend);

    PendingPreset& pending() noexcept { return pending_; }
    PresetLookahead& lookahead() noexcept { return lookahead_; }

    // Background work stopped: the compile and look-ahead joined and their states retired,
    // the superseded ones reaped. The builder starts nothing afterwards.
    void stop();

private:
    friend class PresetBuilderTestView;

    struct Times {
        int64_t warpTranslate = 0, warpCompile = 0, compTranslate = 0, compCompile = 0, expr = 0;
        std::size_t warpLen = 0, compLen = 0;
        uint64_t warpHash = 0, compHash = 0;
    };

    bool startThread(std::thread& into, std::function<void()> body);
    // One shader of the state: translated, compiled, its extra textures bound from slot 9.
    void buildShader(PresetState& state, bool isWarp, const Settings& settings, Times* times);
    // The mesh at the build's size, then setUp.
    void buildExpressions(PresetState& state, const Settings& settings);
    // The line for an expression stage that its bounds stopped (cancelled or out of time).
    void reportExpressionStop(const xev_compile_bounds& bounds, const Preset& preset);
    void runCompile(int32_t ticket, std::unique_ptr<PresetState> state, Settings settings);
    void runLookahead(int32_t next, int32_t previous, int32_t random, int32_t generation,
                      Settings settings);
    void buildLookaheadEntry(PresetLookahead::Entry& entry, int32_t index, const Settings& settings,
                             int32_t generation);
    void reap(std::thread thread, PresetState&& state);

    Config config_;
    PublishedFrameInputs published_;
    // Starts a background thread; tests replace it to make thread creation fail.
    std::function<std::thread(std::function<void()>)> threadStarter_;
    PendingPreset pending_;
    PresetLookahead lookahead_{[this](PresetState& state) { retire(state); }};
    std::unique_ptr<player::ThreadReaper> reaper_;
};

}  // namespace visualizer
