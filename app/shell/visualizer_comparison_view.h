#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/shell/visualizer_view.h"

namespace vorlind {

class Timer;

// Two visualizers on one preset, for comparing the shader translators: the left pane's
// with the legacy translator (mode 1), the right pane's with the syntax-tree one (mode 0).
// The right pane follows the left pane's preset; the bracket keys step it and, once the
// timer runs, a random preset comes every presetDuration seconds after the last change.
// A step is carried out by the left visualizer's next frame, so the right pane is brought
// to the left one's preset after that frame, not when the step is asked for (it would
// otherwise load the preset being left).
//
// Threads: main thread.
class VisualizerComparisonView {
public:
    struct Config {
        std::shared_ptr<VisualizerApi> api;
        std::shared_ptr<UserDefaults> defaults;
        Timers* timers = nullptr;
        VisualizerSurface* legacySurface = nullptr;
        VisualizerSurface* astSurface = nullptr;
    };

    explicit VisualizerComparisonView(Config config);
    ~VisualizerComparisonView();

    VisualizerView& legacyView() { return *legacy_; }
    VisualizerView& astView() { return *ast_; }

    // "[" and "]" step the left pane and synchronise; false for other keys.
    bool keyDown(const std::string& characters);
    void startPresetTimer();
    // Loads the left pane's selected preset into the right pane now.
    void syncASTToLegacy();
    // A synchronisation after the left pane's next frame (at once without a visualizer).
    void requestSync();
    bool syncPending() const { return syncPending_; }
    bool timerRunning() const { return timer_ != nullptr; }

    float presetDuration = 30.0f;
    std::function<void(const std::string& presetName)> onPresetChanged;

private:
    const Config config_;
    std::unique_ptr<VisualizerView> legacy_;
    std::unique_ptr<VisualizerView> ast_;
    std::unique_ptr<Timer> timer_;
    bool syncPending_ = false;
};

}  // namespace vorlind
