#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "visualizer/flat/visualizer_flat.h"

namespace vorlind {

// The visualizer's flat interface (visualizer_* and adaptive_scaler_*) as the app shell uses
// it, as a C++ interface: FlatVisualizerApi calls the real functions with the GL context
// they need current, and tests put a recording fake in its place.
//
// Each operation is the flat function of the same name (visualizer_next_preset →
// nextPreset, adaptive_scaler_update → scalerUpdate) with its contract; texts the
// visualizer returns are copied into a std::string (null reads as empty, and the
// *Present getters tell null from empty).
//
// Threads: the main thread (the visualizer's render thread), except pushAudio, which the
// audio tap's thread calls.
class VisualizerApi {
public:
    virtual ~VisualizerApi() = default;

    // ---- Instance ----
    virtual VisualizerEngine* create(int translatorMode) = 0;  // null: no usable GL
    virtual void destroy(VisualizerEngine* h) = 0;
    virtual bool init(VisualizerEngine* h, uint32_t width, uint32_t height) = 0;
    virtual void resizeSmooth(VisualizerEngine* h, uint32_t width, uint32_t height) = 0;
    virtual void renderFrame(VisualizerEngine* h, const VisualizerGlTarget& target) = 0;
    virtual void enableCasUpscale(VisualizerEngine* h, uint32_t outputWidth, uint32_t outputHeight,
                                  float sharpness) = 0;
    virtual void disableCasUpscale(VisualizerEngine* h) = 0;
    // The overlay into a layer of its own (the host lays it over the picture it scaled); none:
    // into the picture.
    virtual void setOverlayTarget(VisualizerEngine* h,
                                  const std::optional<VisualizerGlTarget>& target) = 0;
    virtual float gpuFrameMs(VisualizerEngine* h) = 0;
    virtual bool rendersInSoftware(VisualizerEngine* h) = 0;
    virtual float perVertexMs(VisualizerEngine* h) = 0;
    virtual int presetComplexity(VisualizerEngine* h) = 0;
    virtual int totalShapeInstances(VisualizerEngine* h) = 0;
    virtual void setShapeInstanceLimit(VisualizerEngine* h, int limit) = 0;
    virtual void setMeshScale(VisualizerEngine* h, float scale) = 0;

    // ---- Presets ----
    virtual void setPresetDirectory(VisualizerEngine* h, const std::string& path) = 0;
    virtual void setRestorePreset(VisualizerEngine* h, const std::string& name) = 0;
    virtual void startFirstPreset(VisualizerEngine* h) = 0;
    virtual void nextPreset(VisualizerEngine* h) = 0;
    virtual void previousPreset(VisualizerEngine* h) = 0;
    virtual void randomPreset(VisualizerEngine* h) = 0;
    virtual bool loadPreset(VisualizerEngine* h, const std::string& path) = 0;
    virtual bool loadPresetAt(VisualizerEngine* h, int index) = 0;
    virtual bool tryActivatePending(VisualizerEngine* h) = 0;
    virtual std::string presetName(VisualizerEngine* h) = 0;
    // The preset on screen; false for none (null).
    virtual bool activePresetName(VisualizerEngine* h, std::string& name) = 0;
    virtual std::string presetPath(VisualizerEngine* h) = 0;
    virtual int currentPresetIndex(VisualizerEngine* h) = 0;
    virtual int presetCount(VisualizerEngine* h) = 0;
    virtual std::string presetNameAt(VisualizerEngine* h, int index) = 0;
    virtual void setPresetDuration(VisualizerEngine* h, float seconds) = 0;
    virtual void setAutoAdvance(VisualizerEngine* h, bool on) = 0;
    virtual void setShuffleEnabled(VisualizerEngine* h, bool on) = 0;
    virtual void setTransitionsEnabled(VisualizerEngine* h, bool on) = 0;

    // ---- Audio ----
    // Any thread; no allocation, no lock.
    virtual void pushAudio(VisualizerEngine* h, const float* samples, uint32_t count) = 0;
    virtual void setAudioDelay(VisualizerEngine* h, float delayMs, int sampleRate) = 0;
    virtual void resyncDelayBuffer(VisualizerEngine* h) = 0;
    virtual VisualizerAudioHealth audioHealth(VisualizerEngine* h) = 0;

    // ---- Now-playing overlay ----
    virtual void osdSetSettings(VisualizerEngine* h, int mode, int holdMs, int fadeMs, bool showArt,
                                bool showText, bool showSeek, bool reserved) = 0;
    virtual void osdSetUiScale(VisualizerEngine* h, float scale) = 0;
    virtual void osdSetFonts(VisualizerEngine* h, const std::string& regular,
                             const std::string& bold) = 0;
    virtual void osdSetTrack(VisualizerEngine* h, const std::string& title,
                             const std::string& artist, const std::string& album,
                             const std::string& trackId, bool artExpected, uint32_t durationMs) = 0;
    virtual void osdSetPlayback(VisualizerEngine* h, int state, int positionMs, int durationMs) = 0;
    virtual void osdSetSeekprint(VisualizerEngine* h, const float* levels, int count) = 0;
    virtual void osdSetArt(VisualizerEngine* h, const unsigned char* rgba, uint32_t width,
                           uint32_t height) = 0;
    virtual void osdClear(VisualizerEngine* h) = 0;
    virtual void osdSetChip(VisualizerEngine* h, bool chip) = 0;
    virtual void osdDemo(VisualizerEngine* h) = 0;

    // ---- Adaptive scaler ----
    virtual AdaptiveScaler* scalerCreate(const std::string& profile) = 0;
    virtual void scalerDestroy(AdaptiveScaler* s) = 0;
    virtual void scalerSetPersistence(AdaptiveScaler* s, void* context, AdaptiveScalerLoadFn load,
                                      AdaptiveScalerSaveFn save) = 0;
    virtual void scalerConfigureRefreshRate(AdaptiveScaler* s, int hz) = 0;
    virtual void scalerSetNativeBounds(AdaptiveScaler* s, uint32_t width, uint32_t height) = 0;
    virtual uint32_t scalerDrawableWidth(AdaptiveScaler* s) = 0;
    virtual uint32_t scalerDrawableHeight(AdaptiveScaler* s) = 0;
    virtual void scalerOnPresetChange(AdaptiveScaler* s, int complexity,
                                      const std::string& presetName, int totalShapes) = 0;
    virtual void scalerUpdate(AdaptiveScaler* s, float gpuMs, float frameMs, float perVertexMs) = 0;
    virtual void scalerSetMaxScale(AdaptiveScaler* s, float scale) = 0;
    virtual bool scalerIsHalfRate(AdaptiveScaler* s) = 0;
    virtual bool scalerTakePendingDrawableSize(AdaptiveScaler* s, uint32_t* width,
                                               uint32_t* height) = 0;
    virtual bool scalerTakePendingMeshScale(AdaptiveScaler* s, float* scale) = 0;
    virtual bool scalerTakePendingShapeLimit(AdaptiveScaler* s, int* limit) = 0;
    virtual bool scalerTakePendingFrameRate(AdaptiveScaler* s, int* fps) = 0;
};

}  // namespace vorlind
