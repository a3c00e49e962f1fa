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

    // Where the parts sit in a view `width` points wide (x from the view's left edge): the
    // two clips of equal width (the right one takes an odd point) either side of a 2-point
    // divider; each pane as wide as the view, the legacy one from its clip's left edge, the
    // syntax-tree one up to its clip's right edge (so its x within that clip is negative);
    // the labels 6 points in from the top and from the view's left edge or the divider's
    // right edge.
    struct Layout {
        int leftClipX = 0, leftClipWidth = 0;
        int dividerX = 0;
        int rightClipX = 0, rightClipWidth = 0;
        int paneWidth = 0;
        int legacyPaneX = 0;  // within the left clip
        int astPaneX = 0;     // within the right clip
        int oldLabelX = 0, newLabelX = 0, labelY = 0;
        bool operator==(const Layout&) const = default;
    };
    static constexpr int kDividerWidth = 2;
    static constexpr int kLabelInset = 6;
    static Layout layout(int width);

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
