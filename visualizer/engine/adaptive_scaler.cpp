/*
 * Turns frame timings into steps along the resolution and mesh tables. The refresh rate sets the
 * time thresholds, and update compares the smoothed timings with them, moving step indexes, a
 * shape limit and the half-rate flag. Resolution is judged first and the mesh and shapes after it,
 * so the second part sees a step the first has just changed. Streak and age counters shared by
 * both parts space the changes out. Results wait in pending fields until the take methods hand
 * them over once, and onPresetChange saves the old preset's steps before resetting nearly all of
 * this state.
 */
#include "visualizer/engine/adaptive_scaler.h"

#include <algorithm>
#include <cmath>

namespace visualizer {

namespace {

// Frames a change must age before its result is trusted enough for another one.
constexpr int kConfirmFrames = 30;
constexpr int kSevereConfirmFrames = 3;
constexpr float kHitchMs = 100.0f;
constexpr int kSlowUpgradeFrames = 90;
// Compared with a counter's value before its increment, so 119 lets the 120th counted frame act.
constexpr int kHalfRateExitFrames = 119;
constexpr int kLowResolutionFrames = 119;
constexpr int kCeilingRecoveryFrames = 300;
constexpr int kShapeLimitFloor = 128;

// The wait doubles with each drop and stops growing at three: 300, 600, 1200, then 2400 frames.
int ceilingRecoveryFrames(int drops) { return kCeilingRecoveryFrames << std::min(drops, 3); }

}  // namespace

AdaptiveScaler::AdaptiveScaler(std::string profile) : profile_(std::move(profile)) {
    recomputeThresholds();
}

void AdaptiveScaler::setPersistence(AdaptiveScalerPersistence persistence) {
    persistence_ = std::move(persistence);
}

// Must run after every change of refreshHz_ or halfRate_. At 60 Hz the budget is 16.67 ms, which
// gives a GPU budget of 13.97, headroom 10, severe 50, slow 20 and ok 18.17 ms. At half rate the
// budget doubles to 33.33 ms and slow becomes 40 ms.
void AdaptiveScaler::recomputeThresholds() {
    int rate = halfRate_ ? refreshHz_ / 2 : refreshHz_;
    // Halving a rate of 1 would give 0 and a division by zero below.
    if (halfRate_ ? refreshHz_ < 4 : refreshHz_ < 2) rate = 1;
    const float budget = 1000.0f / static_cast<float>(rate);
    gpuBudgetMs_ = budget - 2.7f;
    gpuHeadroomMs_ = 0.6f * budget;
    severeFrameMs_ = 3.0f * budget;
    slowFrameMs_ = 1.2f * budget;
    okFrameMs_ = budget + 1.5f;
}

void AdaptiveScaler::configureForRefreshRate(int hz) {
    refreshHz_ = std::max(hz, 1);
    recomputeThresholds();
}

// Derives the drawable size from the native size and the current step. A 1920x1080 target at step
// 5 (0.67) becomes 1286x724. Neither side falls below one pixel, and an empty native size cancels
// the pending one.
void AdaptiveScaler::applyScale() {
    if (nativeWidth_ == 0 || nativeHeight_ == 0) {
        drawableWidth_ = drawableHeight_ = 0;
        sizePending_ = false;
        return;
    }
    const double s = scaleSteps_[resolutionStep_];
    const uint32_t w = static_cast<uint32_t>(std::max<long>(std::lround(nativeWidth_ * s), 1));
    const uint32_t h = static_cast<uint32_t>(std::max<long>(std::lround(nativeHeight_ * s), 1));
    // Only a real change of size starts the settling frames that update skips; the same size is
    // still handed out again.
    if (w != drawableWidth_ || h != drawableHeight_) settleFrames_ = 4;
    drawableWidth_ = w;
    drawableHeight_ = h;
    sizePending_ = true;
}

void AdaptiveScaler::setNativeBounds(uint32_t width, uint32_t height) {
    nativeWidth_ = width;
    nativeHeight_ = height;
    applyScale();
}

// First guess for a preset with no stored steps: the heavier the preset, the lower the start, from
// step 12 (scale 2.0) down to step 4 (0.6). The caller caps it to the allowed maximum.
int AdaptiveScaler::initialStepIndexForComplexity(int complexity) {
    if (complexity < 6) return 12;
    if (complexity < 16) return 10;
    if (complexity < 31) return 8;
    if (complexity < 51) return 6;
    return 4;
}

// Doubles the time budget, so ceilings and counters earned under the old one are dropped. A
// latched entry bars update from returning to the full rate until the next preset change.
void AdaptiveScaler::enterHalfRate(bool latched) {
    halfRate_ = true;
    pendingFrameRate_ = std::max(refreshHz_ / 2, 1);
    frameRatePending_ = true;
    resolutionCeiling_ = maxResolutionStep_;
    resolutionCeilingDrops_ = resolutionCeilingTimer_ = lowResolutionFrames_ = 0;
    meshUpFrames_ = framesSinceMeshChange_ = halfRateExitFrames_ = framesSincePreset_ = 0;
    overBudgetStreak_ = resolutionUpFrames_ = framesSinceResolutionChange_ = 0;
    // Lets the first upgrade at the new rate come after 15 good frames instead of 90.
    resolutionQuickUp_ = true;
    if (latched) {
        meshCeiling_ = 5;
        meshCeilingDrops_ = 0;
        halfRateLatched_ = true;
    }
    recomputeThresholds();
}

// Leaves the counters alone; the callers reset those that matter to them.
void AdaptiveScaler::leaveHalfRate() {
    halfRate_ = false;
    pendingFrameRate_ = refreshHz_;
    frameRatePending_ = true;
    recomputeThresholds();
}

bool AdaptiveScaler::loadCachedSteps(const std::string& presetName,
                                     AdaptiveScalerCacheEntry& entry) const {
    return persistence_.load && persistence_.load(profile_, presetName, entry);
}

// The name is empty until the first preset change, and there is nothing to file the steps under
// then.
void AdaptiveScaler::saveCachedSteps() const {
    if (currentPreset_.empty() || !persistence_.save) return;
    persistence_.save(profile_, currentPreset_, {resolutionStep_, meshStep_, halfRate_});
}

void AdaptiveScaler::onPresetChange(int complexity, const std::string& presetName,
                                    int totalShapeInstances) {
    // Steps that were still settling, or that ran far too slow, are not remembered.
    if (framesSinceResolutionChange_ >= kConfirmFrames && smoothedFrameMs_ < severeFrameMs_) {
        // Has to come before the assignments below, since it reads the old preset's name and steps
        // from the members.
        saveCachedSteps();
    }
    AdaptiveScalerCacheEntry entry;
    const bool cached = loadCachedSteps(presetName, entry);
    int mesh = 1;
    if (cached) {
        // Stored values come from the host's callback and are used as table indexes, so they are
        // clamped first.
        resolutionStep_ = std::clamp(entry.resolutionStep, 0, maxResolutionStep_);
        mesh = std::clamp(entry.meshStep, 0, kMeshStepCount - 1);
    } else {
        resolutionStep_ = std::min(initialStepIndexForComplexity(complexity), maxResolutionStep_);
    }
    meshStep_ = mesh;
    totalShapeInstances_ = std::max(totalShapeInstances, 0);
    // Zero stands for no limit, and it is handed out so that the host drops the previous preset's
    // limit.
    shapeLimit_ = 0;
    pendingShapeLimit_ = 0;
    shapeLimitPending_ = true;
    meshCeiling_ = 5;
    resolutionCeiling_ = maxResolutionStep_;
    halfRateExitFrames_ = framesSincePreset_ = overBudgetStreak_ = resolutionUpFrames_ = 0;
    framesSinceResolutionChange_ = meshPressureStreak_ = meshUpFrames_ = 0;
    framesSinceMeshChange_ = meshCeilingTimer_ = resolutionCeilingTimer_ = 0;
    lowResolutionFrames_ = meshCeilingDrops_ = resolutionCeilingDrops_ = 0;
    halfRateLatched_ = false;
    smoothedPerVertexMs_ = 0.0f;
    resolutionUpFrameMs_ = meshUpFrameMs_ = 0.0f;
    resolutionQuickUp_ = meshQuickUp_ = false;

    const bool cachedHalfRate = cached && entry.halfRate;
    if (cachedHalfRate && !halfRate_) {
        enterHalfRate(false);
        halfRateLatched_ = false;
        // Entering half rate starts from mesh step 1, whatever mesh step was stored. If half rate
        // was already on, the stored step stands.
        meshStep_ = 1;
        resolutionQuickUp_ = true;
    } else if (!cachedHalfRate && halfRate_) {
        leaveHalfRate();
    }
    pendingMeshScale_ = meshSteps_[meshStep_];
    meshScalePending_ = true;
    applyScale();
    currentPreset_ = presetName;
}

void AdaptiveScaler::update(float gpuMs, float frameMs, float perVertexMs) {
    // These ages also advance during settling frames, so the four skipped frames count towards the
    // confirm time.
    framesSinceResolutionChange_ += 1;
    framesSinceMeshChange_ += 1;
    framesSinceShapeChange_ += 1;
    framesSincePreset_ += 1;

    // A new drawable size settles first; a hitch is never ignored.
    if (settleFrames_ > 0 && frameMs <= kHitchMs) {
        settleFrames_ -= 1;
        return;
    }

    // One 100 ms frame moves an average of 16 ms only to 24.4. The cap at 500 ms keeps a long
    // stall from adding more than 50 ms, and an interval of zero or less leaves the average as it
    // was.
    if (frameMs > 0.0f)
        smoothedFrameMs_ = 0.9f * smoothedFrameMs_ + 0.1f * std::min(frameMs, 500.0f);
    if (perVertexMs >= 0.0f && perVertexMs < 100.0f) {
        smoothedPerVertexMs_ = 0.9f * smoothedPerVertexMs_ + 0.1f * perVertexMs;
    }
    const float S = smoothedFrameMs_;
    const float PV = smoothedPerVertexMs_;

    const bool severe = S > severeFrameMs_;
    const int confirm = severe ? kSevereConfirmFrames : kConfirmFrames;
    // g decides whether the GPU is over budget, and a missing reading of 0 passes. G decides
    // whether there is room to upgrade, and falls back to the smoothed interval when no reading
    // exists.
    float g = gpuMs;
    float G = gpuMs > 0.0f ? gpuMs : S;
    if (!severe && gpuMs > 50.0f && gpuMs > 2.0f * S) {
        // An outlier reading: judged by the frame interval alone.
        g = 0.0f;
        G = S;
    }
    const bool gpuOk = g <= gpuBudgetMs_;
    // A slow interval with the GPU inside its budget is left to the mesh part below, until the
    // mesh is at its coarsest and resolution is all that remains.
    const bool down = !gpuOk || (S > slowFrameMs_ && meshStep_ == 0);
    // Without a minimum scale, steps 0 to 2 (below 0.5) count as the floor. With one, both the
    // mesh and the resolution must have reached their lowest.
    const bool atFloor = minResolutionStep_ <= 0
                             ? resolutionStep_ < 3
                             : (meshStep_ == 0 && resolutionStep_ <= minResolutionStep_);
    // At the default maximum this is step 6 (0.75): below that, halving the rate is preferred to
    // losing more resolution.
    const int halfRateStep = std::min(maxResolutionStep_, 8) - 2;

    if (down) {
        resolutionUpFrames_ = halfRateExitFrames_ = 0;
        resolutionQuickUp_ = false;
        // d is the streak before this frame, so d >= 2 means the third over-budget frame. A hitch
        // may act on the second, without waiting for the confirm time.
        const int d = overBudgetStreak_++;
        const bool hitch = frameMs > kHitchMs;
        const bool act =
            (d >= 2 && (framesSinceResolutionChange_ >= confirm || hitch)) || (d == 1 && hitch);
        if (act) {
            if (!hitch && !halfRate_ && resolutionStep_ <= halfRateStep &&
                framesSincePreset_ >= kConfirmFrames) {
                enterHalfRate(true);
            } else if (resolutionStep_ <= minResolutionStep_) {
                if (!halfRate_ && atFloor && framesSincePreset_ >= kConfirmFrames) {
                    enterHalfRate(false);
                }
            } else {
                int n = 1;
                // The hitch that usually follows a preset change (its activation, its first
                // frames) says little about the preset: one step at most then.
                if (hitch && framesSincePreset_ >= kConfirmFrames) {
                    // A longer hitch drops more steps. At 60 Hz, where slow is 20 ms, 400 ms gives
                    // 2.5 and so two steps, while 120 ms gives 0.75, raised to one.
                    n = std::clamp(
                        static_cast<int>(frameMs / std::max(slowFrameMs_, 1.0f) * 0.125f), 1, 4);
                }
                const int next = std::max(resolutionStep_ - n, minResolutionStep_);
                if (next <= resolutionCeiling_) resolutionCeilingDrops_ += 1;
                // With the ceiling at the new step, no upgrade can happen until the recovery timer
                // lifts it. The first drop after a preset change already counts, so that takes 600
                // qualifying frames.
                resolutionCeiling_ = next;
                resolutionStep_ = next;
                resolutionCeilingTimer_ = overBudgetStreak_ = framesSinceResolutionChange_ = 0;
                // The mesh ceiling was learned at another resolution, so it is lifted.
                meshCeiling_ = 5;
                meshCeilingDrops_ = 0;
                applyScale();
            }
        }
    } else {
        overBudgetStreak_ = 0;
        // Without a GPU reading G equals S, so the interval itself must be under the headroom, 10
        // ms at 60 Hz. Frames that fail here pause the upgrade count but do not clear it; only an
        // over-budget frame does.
        const bool qualifies = S <= severeFrameMs_ && G < gpuHeadroomMs_ && S < okFrameMs_;
        if (!qualifies) {
            resolutionCeilingTimer_ = 0;
        } else {
            const int u = resolutionUpFrames_++;
            // Judges the last upgrade once, at exactly 30 frames of age. If the interval rose from
            // 15.0 to 16.2 ms, the step cost under 2 ms, and the count jumps to at least 15 so the
            // next step can follow at once.
            if (framesSinceResolutionChange_ == kConfirmFrames && resolutionUpFrameMs_ > 0.0f) {
                resolutionQuickUp_ = S - resolutionUpFrameMs_ < 2.0f;
                if (resolutionQuickUp_) resolutionUpFrames_ = std::max(u + 1, freeUpshiftFrames_);
            }
            if (halfRate_) {
                const int h = halfRateExitFrames_++;
                const float fullRateBudget = 1000.0f / static_cast<float>(std::max(refreshHz_, 1));
                // At 60 Hz this asks for 120 qualifying frames, an interval under 13.97 ms and a
                // GPU time under 10 ms, so that the full rate can be held after the switch.
                if (h >= kHalfRateExitFrames && !halfRateLatched_ &&
                    framesSincePreset_ >= kConfirmFrames && resolutionStep_ >= halfRateStep &&
                    S < fullRateBudget - 2.7f && g < 0.5f * gpuHeadroomMs_) {
                    leaveHalfRate();
                    halfRateExitFrames_ = framesSincePreset_ = resolutionUpFrames_ = 0;
                }
            }
            const int needed = resolutionQuickUp_ ? freeUpshiftFrames_ : kSlowUpgradeFrames;
            if (resolutionUpFrames_ >= needed && framesSinceResolutionChange_ >= kConfirmFrames &&
                resolutionStep_ < maxResolutionStep_ && resolutionStep_ < resolutionCeiling_) {
                resolutionUpFrameMs_ = S;
                resolutionStep_ += 1;
                resolutionUpFrames_ = framesSinceResolutionChange_ = 0;
                meshCeiling_ = 5;
                meshCeilingDrops_ = 0;
                applyScale();
            }
            // Time at the ceiling counts towards raising it by one step, which the upgrade above
            // may then take.
            if (resolutionCeiling_ < maxResolutionStep_ && resolutionStep_ >= resolutionCeiling_) {
                resolutionCeilingTimer_ += 1;
                if (resolutionCeilingTimer_ >= ceilingRecoveryFrames(resolutionCeilingDrops_)) {
                    resolutionCeiling_ += 1;
                    resolutionCeilingTimer_ = 0;
                }
                // Held below half scale even on good frames, the picture gains more from half
                // rate. This entry is not latched, so the full rate can return.
                if (resolutionStep_ < 3 && !halfRate_ && resolutionCeiling_ < 3 &&
                    resolutionCeilingTimer_ >= kConfirmFrames &&
                    framesSincePreset_ >= kConfirmFrames) {
                    enterHalfRate(false);
                }
            } else {
                resolutionCeilingTimer_ = 0;
            }
        }
    }

    // Counts frames at low resolution whether they are on time or not. After 120 of them, the rate
    // is given up for good until the next preset.
    if (!halfRate_ && resolutionStep_ < halfRateStep) {
        const int l = lowResolutionFrames_++;
        if (l >= kLowResolutionFrames && framesSincePreset_ >= kConfirmFrames) enterHalfRate(true);
    } else {
        lowResolutionFrames_ = 0;
    }

    // Either the frame is slow though the GPU is within budget, or the GPU is over budget with no
    // resolution left to give.
    const bool meshPressure = (gpuOk && S > slowFrameMs_) || (!gpuOk && resolutionStep_ == 0);
    if (meshPressure) {
        meshUpFrames_ = 0;
        meshQuickUp_ = false;
        const int m = meshPressureStreak_++;
        // The count now in force, from which the next limit is halved: 1000 instances go to 500,
        // 250, then 128, where halving stops and the mesh takes over. When per-vertex work
        // averages 4 ms or more, the mesh gives way first.
        const int e = shapeLimit_ > 0 ? shapeLimit_ : totalShapeInstances_;
        if (totalShapeInstances_ >= kShapeLimitFloor + 1 && e >= kShapeLimitFloor + 1 && m >= 2 &&
            PV < 4.0f && framesSinceShapeChange_ >= confirm) {
            shapeLimit_ = std::max(e / 2, kShapeLimitFloor);
            pendingShapeLimit_ = shapeLimit_;
            shapeLimitPending_ = true;
            meshPressureStreak_ = framesSinceShapeChange_ = 0;
        } else if (m >= 2 && framesSinceMeshChange_ >= confirm && meshStep_ > 0) {
            meshStep_ -= 1;
            pendingMeshScale_ = meshSteps_[meshStep_];
            meshScalePending_ = true;
            meshPressureStreak_ = framesSinceMeshChange_ = 0;
            if (meshStep_ == meshCeiling_) meshCeilingDrops_ += 1;
            // Blocks the mesh from climbing back until the timer at the end of update raises the
            // ceiling.
            meshCeiling_ = meshStep_;
            meshCeilingTimer_ = 0;
        }
    } else {
        meshPressureStreak_ = 0;
        // Low per-vertex time lets the mesh grow after 15 frames, even when the interval is
        // slightly above the ok mark.
        const bool cheap = gpuOk && PV < 1.0f;
        if (S < okFrameMs_ || cheap) {
            const int u = meshUpFrames_++;
            if (framesSinceMeshChange_ == kConfirmFrames && meshUpFrameMs_ > 0.0f) {
                meshQuickUp_ = S - meshUpFrameMs_ < 2.0f;
                if (meshQuickUp_) meshUpFrames_ = std::max(u + 1, freeUpshiftFrames_);
            }
            const int needed = (cheap || meshQuickUp_) ? freeUpshiftFrames_ : kSlowUpgradeFrames;
            if (framesSinceMeshChange_ >= kConfirmFrames && meshUpFrames_ >= needed &&
                meshStep_ < maxMeshStep_ && meshStep_ < meshCeiling_) {
                meshUpFrameMs_ = S;
                meshStep_ += 1;
                pendingMeshScale_ = meshSteps_[meshStep_];
                meshScalePending_ = true;
                meshUpFrames_ = framesSinceMeshChange_ = 0;
            }
        } else {
            meshUpFrames_ = 0;
        }
    }

    // Five is the top mesh step, so a ceiling there has nothing to recover. The test is looser
    // than the one for resolution: any interval up to the slow mark counts.
    if (meshCeiling_ <= 4 && meshStep_ >= meshCeiling_ && S <= slowFrameMs_) {
        meshCeilingTimer_ += 1;
        if (meshCeilingTimer_ >= ceilingRecoveryFrames(meshCeilingDrops_)) {
            meshCeiling_ += 1;
            meshCeilingTimer_ = 0;
        }
    } else {
        meshCeilingTimer_ = 0;
    }
}

// Like the other take methods, returns a change once and leaves the output alone when there is
// none. Only the latest value is kept, so several changes between two calls arrive as one.
bool AdaptiveScaler::takePendingDrawableSize(uint32_t& width, uint32_t& height) {
    if (!sizePending_ || drawableWidth_ == 0 || drawableHeight_ == 0) return false;
    width = drawableWidth_;
    height = drawableHeight_;
    sizePending_ = false;
    return true;
}

bool AdaptiveScaler::takePendingMeshScale(float& scale) {
    if (!meshScalePending_) return false;
    scale = pendingMeshScale_;
    meshScalePending_ = false;
    return true;
}

bool AdaptiveScaler::takePendingShapeLimit(int& limit) {
    if (!shapeLimitPending_) return false;
    limit = pendingShapeLimit_;
    shapeLimitPending_ = false;
    return true;
}

bool AdaptiveScaler::takePendingFrameRate(int& rate) {
    if (!frameRatePending_) return false;
    rate = pendingFrameRate_;
    frameRatePending_ = false;
    return true;
}

// Picks the largest step not above the given scale: 0.9 gives step 7 (0.85), and anything under
// 0.25 gives step 0. The small tolerance absorbs float rounding.
void AdaptiveScaler::setMaxScale(float scale) {
    int step = 0;
    for (int i = 0; i < kScaleStepCount; ++i) {
        if (scaleSteps_[i] <= scale + 0.0001f) step = i;
    }
    const bool grew = step > maxResolutionStep_;
    maxResolutionStep_ = step;
    if (minResolutionStep_ > maxResolutionStep_) minResolutionStep_ = maxResolutionStep_;
    // A raised maximum also clears the ceiling learned from earlier drops, so the new steps can be
    // tried without waiting for recovery.
    if (grew) resolutionCeiling_ = maxResolutionStep_;
    resolutionCeiling_ = std::min(resolutionCeiling_, maxResolutionStep_);
    if (resolutionStep_ > maxResolutionStep_) {
        resolutionStep_ = maxResolutionStep_;
        applyScale();
    }
}

// Picks the smallest step not below the given scale: 0.55 gives step 4 (0.6). The maximum wins
// when the two conflict.
void AdaptiveScaler::setMinScale(float scale) {
    int step = kScaleStepCount - 1;
    for (int i = kScaleStepCount - 1; i >= 0; --i) {
        if (scaleSteps_[i] >= scale - 0.0001f) step = i;
    }
    minResolutionStep_ = std::min(step, maxResolutionStep_);
    if (resolutionStep_ < minResolutionStep_) {
        resolutionStep_ = minResolutionStep_;
        applyScale();
    }
}

void AdaptiveScaler::setMaxMeshScale(float scale) {
    int step = 0;
    for (int i = 0; i < kMeshStepCount; ++i) {
        if (meshSteps_[i] <= scale + 0.0001f) step = i;
    }
    maxMeshStep_ = step;
    // Raising the maximum does not lift a learned ceiling here; recovery, a resolution step or a
    // preset change does that.
    meshCeiling_ = std::min(meshCeiling_, maxMeshStep_);
    if (meshStep_ > maxMeshStep_) {
        meshStep_ = maxMeshStep_;
        pendingMeshScale_ = meshSteps_[meshStep_];
        meshScalePending_ = true;
    }
}

}  // namespace visualizer
