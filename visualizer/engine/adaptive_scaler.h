#pragma once

// Keeps the visualizer at the display's frame rate by trading picture quality for time.
// Each frame the host reports the GPU time, the frame interval and the per-vertex time; the
// scaler smooths them and steps four knobs: render resolution, warp-mesh density, a limit
// on custom-shape instances and, last, half the display's frame rate. It never touches the
// engine: every change waits as a pending value the host takes and applies. Downgrades are
// fast, upgrades slow, and a step that had to be taken back lowers a ceiling that recovers
// only after many good frames, so the scaler does not oscillate. Per-preset steps are kept
// through the host's callbacks.
//
// Threads: single-threaded, the host's frame loop (the render thread); the persistence
// callbacks run inside onPresetChange.

#include <cstdint>
#include <functional>
#include <string>

namespace visualizer {

struct AdaptiveScalerCacheEntry {
    int resolutionStep = 0;
    int meshStep = 0;
    bool halfRate = false;
};

struct AdaptiveScalerPersistence {
    std::function<bool(const std::string& profile, const std::string& presetName,
                       AdaptiveScalerCacheEntry& entry)>
        load;
    std::function<void(const std::string& profile, const std::string& presetName,
                       const AdaptiveScalerCacheEntry& entry)>
        save;
};

class AdaptiveScaler {
public:
    static constexpr int kScaleStepCount = 13;
    static constexpr int kMeshStepCount = 6;
    static constexpr float scaleSteps_[kScaleStepCount] = {
        0.25f, 0.33f, 0.42f, 0.5f, 0.6f, 0.67f, 0.75f, 0.85f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f};
    static constexpr float meshSteps_[kMeshStepCount] = {0.25f, 0.5f, 0.75f, 1.0f, 1.5f, 2.0f};
    static constexpr int freeUpshiftFrames_ = 15;

    explicit AdaptiveScaler(std::string profile);

    void setPersistence(AdaptiveScalerPersistence persistence);
    void configureForRefreshRate(int hz);
    void setNativeBounds(uint32_t width, uint32_t height);
    void onPresetChange(int complexity, const std::string& presetName, int totalShapeInstances);
    void update(float gpuMs, float frameMs, float perVertexMs);

    bool takePendingDrawableSize(uint32_t& width, uint32_t& height);
    bool takePendingMeshScale(float& scale);
    bool takePendingShapeLimit(int& limit);
    bool takePendingFrameRate(int& rate);

    static int initialStepIndexForComplexity(int complexity);

    void setMaxScale(float scale);
    void setMinScale(float scale);
    void setMaxMeshScale(float scale);
    void setProfile(std::string profile) { profile_ = std::move(profile); }
    bool loadCachedSteps(const std::string& presetName, AdaptiveScalerCacheEntry& entry) const;
    void saveCachedSteps() const;

    int resolutionStep() const { return resolutionStep_; }
    int meshStep() const { return meshStep_; }
    float resolutionScale() const { return scaleSteps_[resolutionStep_]; }
    float meshScale() const { return meshSteps_[meshStep_]; }
    int shapeLimit() const { return shapeLimit_; }
    int totalShapeInstances() const { return totalShapeInstances_; }
    bool halfRate() const { return halfRate_; }
    float smoothedFrameMs() const { return smoothedFrameMs_; }
    float smoothedPerVertexMs() const { return smoothedPerVertexMs_; }
    uint32_t drawableWidth() const { return drawableWidth_; }
    uint32_t drawableHeight() const { return drawableHeight_; }
    uint32_t nativeWidth() const { return nativeWidth_; }
    uint32_t nativeHeight() const { return nativeHeight_; }
    int maxResolutionStep() const { return maxResolutionStep_; }
    int resolutionCeiling() const { return resolutionCeiling_; }
    float gpuBudgetMs() const { return gpuBudgetMs_; }
    float gpuHeadroomMs() const { return gpuHeadroomMs_; }
    float severeFrameMs() const { return severeFrameMs_; }
    float slowFrameMs() const { return slowFrameMs_; }
    float okFrameMs() const { return okFrameMs_; }

private:
    void recomputeThresholds();
    void applyScale();
    void enterHalfRate(bool latched);
    void leaveHalfRate();

    std::string profile_;
    AdaptiveScalerPersistence persistence_;
    uint32_t nativeWidth_ = 0, nativeHeight_ = 0;
    uint32_t drawableWidth_ = 0, drawableHeight_ = 0;
    bool sizePending_ = false, meshScalePending_ = false, shapeLimitPending_ = false,
         frameRatePending_ = false;
    float pendingMeshScale_ = 0.5f;
    int pendingShapeLimit_ = 0;
    int pendingFrameRate_ = 0;
    float gpuBudgetMs_ = 0, gpuHeadroomMs_ = 0, severeFrameMs_ = 0, slowFrameMs_ = 0,
          okFrameMs_ = 0;
    int refreshHz_ = 60;
    bool halfRate_ = false;
    int resolutionStep_ = 8;
    int meshStep_ = 1;
    int shapeLimit_ = 0;
    int totalShapeInstances_ = 0;
    int meshCeiling_ = 5;
    int resolutionCeiling_ = 12;
    int maxResolutionStep_ = 12;
    int minResolutionStep_ = 0;
    int maxMeshStep_ = 5;
    int halfRateExitFrames_ = 0, framesSincePreset_ = 0, overBudgetStreak_ = 0,
        resolutionUpFrames_ = 0, framesSinceResolutionChange_ = 0, meshPressureStreak_ = 0,
        meshUpFrames_ = 0, framesSinceMeshChange_ = 0, framesSinceShapeChange_ = 0,
        meshCeilingTimer_ = 0, resolutionCeilingTimer_ = 0, lowResolutionFrames_ = 0;
    bool halfRateLatched_ = false;
    int meshCeilingDrops_ = 0, resolutionCeilingDrops_ = 0;
    int settleFrames_ = 0;
    float smoothedFrameMs_ = 16.0f;
    float smoothedPerVertexMs_ = 0.0f;
    float resolutionUpFrameMs_ = 0.0f, meshUpFrameMs_ = 0.0f;
    bool resolutionQuickUp_ = false, meshQuickUp_ = false;
    std::string currentPreset_;
};

}  // namespace visualizer
