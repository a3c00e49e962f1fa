#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/visualizer_api.h"
#include "app/shell/visualizer_surface.h"

namespace vorlind {

class Timers;
class UserDefaults;

// Where the engine's audio tap pushes into a visualizer: the tap's thread calls push()
// while the main thread may close the view. close() waits until a push in progress has
// ended, and pushes after it do nothing, so the visualizer can be destroyed right after.
//
// Threads: push() on any thread (no lock, no allocation); close() on the main thread.
class VisualizerAudioGate {
public:
    VisualizerAudioGate(std::shared_ptr<VisualizerApi> api, VisualizerEngine* handle)
        : api_(std::move(api)), handle_(handle) {}

    void push(const float* samples, uint32_t count) noexcept;
    void close() noexcept;

private:
    const std::shared_ptr<VisualizerApi> api_;
    std::atomic<VisualizerEngine*> handle_;
    std::atomic<uint32_t> inside_{0};
};

// What a visualizer's frames may cost: a ceiling on the frame rate (0: the display's) and on
// the render scale, and, where a software rasteriser draws them and a frame costs processor
// time, the share of one processor the program may take while it draws. The scaler then
// judges each frame by the interval in which its processor time would be that share, so
// that the render scale and, at its lowest, the frame rate come down until the frames keep
// to it. A software rasteriser draws at most at the native size, and where what a frame costs
// at the window's size alone (the scaling up, the overlay, the copy to the window) keeps the
// program over its share, the frame rate is held down to the rate that keeps to it, but
// never below view_rules::kSlowestSoftwareRate (fewer frames read as stills, not motion).
struct VisualizerFrameBudget {
    int maxFps = 0;
    float maxScale = 2.0f;
    double processorShare = 0.3;
    // Whether the visualizer's own overlay may show, drawn at the window's pixels over the
    // picture scaled up; without it the picture is drawn and copied at its render size and the
    // window scales it (nothing at the window's size costs a frame anything).
    bool overlayShown = true;
};

// One visualizer instance on a drawing surface: the handle, its adaptive render scaler
// (whose per-preset steps it keeps in the user defaults), the per-frame sequence, the
// selected preset across launches, the bracket keys and the audio read-out.
//
// The surface's drawable is always the area's own pixel size. The scaler's choice is the
// render size, the size the visualizer draws its picture at; where that is smaller, the
// visualizer's upscale pass brings the picture up to the drawable before the now-playing
// overlay is drawn over it, so that the overlay's text keeps the window's resolution
// however small the picture is drawn.
//
// Threads: main thread, except the audio gate's push.
class VisualizerView final : public VisualizerSurface::Delegate {
public:
    struct Config {
        std::shared_ptr<VisualizerApi> api;
        std::shared_ptr<UserDefaults> defaults;
        Timers* clock = nullptr;  // media time
        VisualizerSurface* surface = nullptr;
        int translatorMode = 0;
    };

    using FrameBudget = VisualizerFrameBudget;
    // While music plays and the window shows.
    static constexpr FrameBudget kFullBudget{0, 2.0f, 0.3};
    // Behind the sign-in overlay: a backdrop that costs little.
    static constexpr FrameBudget kBackdropBudget{20, 0.5f, 0.15, false};
    static constexpr float kSoftwareMaxScale = 1.0f;
    // How much the upscale pass sharpens a picture drawn below the window's size (0 to 1).
    static constexpr float kUpscaleSharpness = 0.5f;
    // A software rasteriser's frames are accounted for in the log this often (seconds).
    static constexpr double kFrameReportSeconds = 60.0;
    // The span over which a software rasteriser's frame rate is judged against the share.
    static constexpr double kPaceSeconds = 2.0;

    static constexpr const char* kScalerNamespace = "linux-windowed";
    static constexpr const char* kScalerProfile = "linux_windowed";
    static constexpr const char* kSelectedPresetIndex = "SelectedPresetIndex";
    static constexpr const char* kSelectedPresetName = "SelectedPresetName";

    explicit VisualizerView(Config config);
    ~VisualizerView();
    VisualizerView(const VisualizerView&) = delete;
    VisualizerView& operator=(const VisualizerView&) = delete;

    VisualizerEngine* handle() const { return handle_; }
    VisualizerApi& api() const { return *config_.api; }
    AdaptiveScaler* scaler() const { return scaler_; }
    // The size the picture is drawn at (zero until the visualizer is initialised).
    view_rules::PixelSize renderSize() const { return renderSize_; }
    VisualizerSurface* surface() const { return surface_; }
    bool isInitialized() const { return initialized_; }
    bool hudVisible() const { return hudVisible_; }
    const FrameBudget& budget() const { return budget_; }
    // Takes effect from the next frame.
    void setBudget(const FrameBudget& budget);
    // The rate a software rasteriser's frames are held to for the budget's share (0: none).
    int softwareRateCeiling() const { return softwareCeiling_; }
    // The program's processor time in seconds, all threads (the process's own clock until
    // set; tests set theirs).
    void setProcessorClock(std::function<double()> clock) { processorClock_ = std::move(clock); }
    // Where the audio tap pushes into this view's visualizer.
    std::shared_ptr<VisualizerAudioGate> audioGate() const { return gate_; }

    // ---- Surface delegate ----
    void draw() override;
    void drawableSizeWillChange(uint32_t width, uint32_t height) override;

    // ---- Presets (nothing, or false, without a handle) ----
    bool loadPresetByName(const std::string& name);
    void setPresetDirectory(const std::string& path);
    void notifyPresetChanged();
    void nextPreset();
    void previousPreset();
    void randomPreset();
    void setPresetDuration(float seconds);
    void setAutoAdvance(bool on);
    void setShuffleEnabled(bool on);
    void setTransitionsEnabled(bool on);

    // ---- Audio and activity ----
    void activate();
    void deactivate();
    void pushAudio(const float* samples, uint32_t count) noexcept;
    void setAudioDelay(float milliseconds, int sampleRate);
    void resyncDelayBuffer();

    // The view's own keys while it has the focus ("[", "]", "d"); false for others.
    bool keyDown(const std::string& characters);
    void toggleAudioHud();

    bool persistsPresetSelection = true;
    std::function<void(const std::string& presetName)> onPresetChanged;
    std::function<void()> onFrame;

    // The scaler's persistence callbacks; their context is a Box.
    struct Box {
        UserDefaults* defaults = nullptr;
        std::string ns;
    };
    static bool loadScalerEntry(void* box, const char* profile, const char* preset,
                                int* resolutionStep, int* meshStep, bool* halfRate);
    static void saveScalerEntry(void* box, const char* profile, const char* preset,
                                int resolutionStep, int meshStep, bool halfRate);

private:
    void throttledDrawLog(const std::string& message);
    void updateHud();
    void applyPendingMeshAndShapes();
    void applyBudget();
    // The picture's size from now on, scaled up to the drawable where it is smaller.
    void setRenderSize(view_rules::PixelSize size);
    // The overlay's own layer at `size` (0 by 0: none), told to the visualizer when it changes.
    void setOverlayLayer(view_rules::PixelSize size);
    void reportFrames(double t);
    void paceFrames(double t);
    double now() const;
    double processorSeconds() const;

    const Config config_;
    VisualizerSurface* surface_ = nullptr;
    VisualizerEngine* handle_ = nullptr;
    bool initialized_ = false;
    view_rules::PixelSize renderSize_{};
    view_rules::PixelSize upscaleOutput_{};            // zero: no upscale pass
    std::optional<VisualizerGlTarget> overlayTarget_;  // the overlay's own layer, if any
    double lastDrawFailureLogTime_ = 0;
    std::string lastDrawFailureReason_;
    AdaptiveScaler* scaler_ = nullptr;
    std::unique_ptr<Box> box_;
    std::string lastAdaptivePresetName_;
    double lastFrameTime_ = 0;
    int lastConfiguredRefreshHz_ = 60;
    bool hudVisible_ = false;
    bool hudShown_ = false;
    FrameBudget budget_ = kFullBudget;
    std::function<double()> processorClock_;
    std::optional<bool> software_;  // known once the visualizer is initialised
    float appliedMaxScale_ = kFullBudget.maxScale;
    double lastProcessorSeconds_ = -1.0;
    double reportStart_ = -1.0;  // media time of the report's first frame; < 0: none yet
    double reportProcessorStart_ = 0.0;
    int reportFrames_ = 0;
    double paceStart_ = -1.0;  // media time of the pacing span's first frame; < 0: none yet
    double paceProcessorStart_ = 0.0;
    int paceFrames_ = 0;
    int softwareCeiling_ = 0;
    std::shared_ptr<VisualizerAudioGate> gate_;
};

}  // namespace vorlind
