/*
 * Declares an abstract scope that makes a GL context current, and the concrete API that brackets
 * its visualizer calls with it. A caller builds the API with a shared scope, gets an engine handle
 * from create(), passes it to the later calls and ends with destroy(). The scaler methods use a
 * separate handle with a create and destroy pair of its own. Both handles are raw pointers that
 * the class does not store, so keeping track of them is up to the caller.
 */
#pragma once

#include <memory>

#include "app/shell/visualizer_api.h"

namespace vorlind {

// Makes the visualizer's GL context current around its calls: the visualizer draws on a
// context of its own, which the window system's context must give way to meanwhile.
// enter() and leave() nest; false from enter() means no context could be had (the call is
// then not made).
//
// Threads: main thread.
class GlContextScope {
public:
    // Virtual, so that a derived scope is cleaned up properly when it is deleted through a pointer
    // to this base.
    virtual ~GlContextScope() = default;
    // May be called again while an earlier enter() is still open, so an implementation must put up
    // with repeats.
    virtual bool enter() = 0;
    // Pairs with an enter() that returned true and is not called after a false one. An
    // implementation that keeps its context current may do nothing here.
    virtual void leave() = 0;
};

// The real visualizer: every call but the scaler's and pushAudio runs with the scope
// entered. Without a scope the calls are made on whatever context is current.
class FlatVisualizerApi final : public VisualizerApi {
public:
    // Explicit, so that a scope pointer does not turn into an API object unasked. Ownership is
    // shared, so several users can hold the same scope.
    explicit FlatVisualizerApi(std::shared_ptr<GlContextScope> gl = nullptr);

    VisualizerEngine* create(int translatorMode) override;
    // The class has no copy of the handle to clear, so the caller must drop its own and not pass h
    // to another call afterwards.
    void destroy(VisualizerEngine* h) override;
    bool init(VisualizerEngine* h, uint32_t width, uint32_t height) override;
    void resizeSmooth(VisualizerEngine* h, uint32_t width, uint32_t height) override;
    void renderFrame(VisualizerEngine* h, const VisualizerGlTarget& target) override;
    void enableCasUpscale(VisualizerEngine* h, uint32_t outputWidth, uint32_t outputHeight,
                          float sharpness) override;
    void disableCasUpscale(VisualizerEngine* h) override;
    void setOverlayTarget(VisualizerEngine* h,
                          const std::optional<VisualizerGlTarget>& target) override;
    // The getters from here on fall back to 0, 0.0f, false, an empty string or a default struct
    // when the scope cannot be entered, so such a value may mean "no answer" and not a
    // measurement.
    float gpuFrameMs(VisualizerEngine* h) override;
    bool rendersInSoftware(VisualizerEngine* h) override;
    float perVertexMs(VisualizerEngine* h) override;
    int presetComplexity(VisualizerEngine* h) override;
    int totalShapeInstances(VisualizerEngine* h) override;
    void setShapeInstanceLimit(VisualizerEngine* h, int limit) override;
    void setMeshScale(VisualizerEngine* h, float scale) override;

    void setPresetDirectory(VisualizerEngine* h, const std::string& path) override;
    void setRestorePreset(VisualizerEngine* h, const std::string& name) override;
    void startFirstPreset(VisualizerEngine* h) override;
    void nextPreset(VisualizerEngine* h) override;
    void previousPreset(VisualizerEngine* h) override;
    void randomPreset(VisualizerEngine* h) override;
    bool loadPreset(VisualizerEngine* h, const std::string& path) override;
    bool loadPresetAt(VisualizerEngine* h, int index) override;
    bool tryActivatePending(VisualizerEngine* h) override;
    std::string presetName(VisualizerEngine* h) override;
    // On false, name is left as it was, so a caller's earlier text survives.
    bool activePresetName(VisualizerEngine* h, std::string& name) override;
    std::string presetPath(VisualizerEngine* h) override;
    int currentPresetIndex(VisualizerEngine* h) override;
    int presetCount(VisualizerEngine* h) override;
    std::string presetNameAt(VisualizerEngine* h, int index) override;
    void setPresetDuration(VisualizerEngine* h, float seconds) override;
    void setAutoAdvance(VisualizerEngine* h, bool on) override;
    void setShuffleEnabled(VisualizerEngine* h, bool on) override;
    void setTransitionsEnabled(VisualizerEngine* h, bool on) override;

    void pushAudio(VisualizerEngine* h, const float* samples, uint32_t count) override;
    void setAudioDelay(VisualizerEngine* h, float delayMs, int sampleRate) override;
    void resyncDelayBuffer(VisualizerEngine* h) override;
    VisualizerAudioHealth audioHealth(VisualizerEngine* h) override;

    void osdSetSettings(VisualizerEngine* h, int mode, int holdMs, int fadeMs, bool showArt,
                        bool showText, bool showSeek, bool reserved) override;
    void osdSetUiScale(VisualizerEngine* h, float scale) override;
    void osdSetFonts(VisualizerEngine* h, const std::string& regular,
                     const std::string& bold) override;
    void osdSetTrack(VisualizerEngine* h, const std::string& title, const std::string& artist,
                     const std::string& album, const std::string& trackId, bool artExpected,
                     uint32_t durationMs) override;
    void osdSetPlayback(VisualizerEngine* h, int state, int positionMs, int durationMs) override;
    void osdSetSeekprint(VisualizerEngine* h, const float* levels, int count) override;
    void osdSetArt(VisualizerEngine* h, const unsigned char* rgba, uint32_t width,
                   uint32_t height) override;
    void osdClear(VisualizerEngine* h) override;
    void osdSetChip(VisualizerEngine* h, bool chip) override;
    void osdDemo(VisualizerEngine* h) override;

    // Adds no null of its own, unlike create(), since there is no scope that could fail.
    AdaptiveScaler* scalerCreate(const std::string& profile) override;
    void scalerDestroy(AdaptiveScaler* s) override;
    void scalerSetPersistence(AdaptiveScaler* s, void* context, AdaptiveScalerLoadFn load,
                              AdaptiveScalerSaveFn save) override;
    void scalerConfigureRefreshRate(AdaptiveScaler* s, int hz) override;
    void scalerSetNativeBounds(AdaptiveScaler* s, uint32_t width, uint32_t height) override;
    // Width and height are two separate reads here, while scalerTakePendingDrawableSize() delivers
    // both in one call.
    uint32_t scalerDrawableWidth(AdaptiveScaler* s) override;
    uint32_t scalerDrawableHeight(AdaptiveScaler* s) override;
    void scalerOnPresetChange(AdaptiveScaler* s, int complexity, const std::string& presetName,
                              int totalShapes) override;
    void scalerUpdate(AdaptiveScaler* s, float gpuMs, float frameMs, float perVertexMs) override;
    void scalerSetMaxScale(AdaptiveScaler* s, float scale) override;
    bool scalerIsHalfRate(AdaptiveScaler* s) override;
    bool scalerTakePendingDrawableSize(AdaptiveScaler* s, uint32_t* width,
                                       uint32_t* height) override;
    bool scalerTakePendingMeshScale(AdaptiveScaler* s, float* scale) override;
    bool scalerTakePendingShapeLimit(AdaptiveScaler* s, int* limit) override;
    bool scalerTakePendingFrameRate(AdaptiveScaler* s, int* fps) override;

private:
    // Const, so the scope cannot be exchanged while a guard holds its raw address, nor between
    // create() and the later calls on the same handle. It also rules out assigning one
    // FlatVisualizerApi to another.
    const std::shared_ptr<GlContextScope> gl_;
};

}  // namespace vorlind
