// The adaptive render scaler driven by scripted timing sequences: steps, thresholds, the
// settle frames, downgrades and hitches, upgrades and ceilings, the shape-instance limit
// and the per-preset memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "visualizer/engine/adaptive_scaler.h"

namespace {

using visualizer::AdaptiveScaler;
using visualizer::AdaptiveScalerCacheEntry;

// A scaler at 60 Hz on a 1,920 x 1,080 view with a fresh preset of complexity 30 (step 8,
// scale 1.0) whose first 40 frames have run, so that it no longer counts as new.
struct Rig {
    AdaptiveScaler scaler{"test"};
    explicit Rig(int complexity = 30, int shapes = 0) {
        scaler.setNativeBounds(1920, 1080);
        scaler.onPresetChange(complexity, "P", shapes);
        settle();
    }
    // Good frames until the pending size has settled and the preset is 40 frames old.
    void settle() {
        for (int i = 0; i < 40; ++i) scaler.update(8.0f, 16.0f, 0.5f);
    }
    void frames(int n, float gpu, float frame, float perVertex = 0.5f) {
        for (int i = 0; i < n; ++i) scaler.update(gpu, frame, perVertex);
    }
};

TEST(AdaptiveScaler, ThresholdsForTheRate) {
    struct Case {
        int hz;
        bool half;
        float budget, headroom, severe, slow, ok;
    };
    const Case cases[] = {
        {60, false, 13.9667f, 10.0f, 50.0f, 20.0f, 18.1667f},
        {60, true, 30.6333f, 20.0f, 100.0f, 40.0f, 34.8333f},
        {120, false, 5.6333f, 5.0f, 25.0f, 10.0f, 9.8333f},
        {1, false, 997.3f, 600.0f, 3000.0f, 1200.0f, 1001.5f},
    };
    for (const Case& c : cases) {
        AdaptiveScaler s("t");
        s.configureForRefreshRate(c.hz);
        if (c.half) {
            AdaptiveScalerCacheEntry entry{8, 1, true};
            s.setPersistence(
                {[&](const std::string&, const std::string&, AdaptiveScalerCacheEntry& e) {
                     e = entry;
                     return true;
                 },
                 nullptr});
            s.onPresetChange(30, "half", 0);
            ASSERT_TRUE(s.halfRate());
        }
        EXPECT_NEAR(s.gpuBudgetMs(), c.budget, 1e-3f) << c.hz;
        EXPECT_NEAR(s.gpuHeadroomMs(), c.headroom, 1e-3f) << c.hz;
        EXPECT_NEAR(s.severeFrameMs(), c.severe, 1e-3f) << c.hz;
        EXPECT_NEAR(s.slowFrameMs(), c.slow, 1e-3f) << c.hz;
        EXPECT_NEAR(s.okFrameMs(), c.ok, 1e-3f) << c.hz;
    }
}

TEST(AdaptiveScaler, DrawableSizesAndStartingSteps) {
    struct Size {
        uint32_t nw, nh;
        int complexity;
        uint32_t w, h;
    };
    // Complexity 5 -> step 12, 30 -> 8, 80 -> 4 (0.6); no step gives 0 from 1 x 1.
    for (const Size c : {Size{1920, 1080, 30, 1920, 1080}, Size{1920, 1080, 5, 3840, 2160},
                         Size{1920, 1080, 80, 1152, 648}, Size{1, 1, 80, 1, 1}}) {
        AdaptiveScaler s("t");
        s.setNativeBounds(c.nw, c.nh);
        s.onPresetChange(c.complexity, "P", 0);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(s.takePendingDrawableSize(w, h));
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_FALSE(s.takePendingDrawableSize(w, h)) << "taken once";
    }
    struct Step {
        int complexity, step;
    };
    for (const Step c :
         {Step{-3, 12}, Step{5, 12}, Step{15, 10}, Step{30, 8}, Step{50, 6}, Step{51, 4}}) {
        EXPECT_EQ(AdaptiveScaler::initialStepIndexForComplexity(c.complexity), c.step)
            << c.complexity;
    }
    AdaptiveScaler zero("t");
    zero.setNativeBounds(0, 1080);
    uint32_t w = 7, h = 7;
    EXPECT_FALSE(zero.takePendingDrawableSize(w, h));
    EXPECT_EQ(zero.drawableWidth(), 0u);
    float mesh = 0.0f;
    int limit = -1;
    zero.onPresetChange(10, "P", 0);
    ASSERT_TRUE(zero.takePendingMeshScale(mesh));
    EXPECT_EQ(mesh, 0.5f);
    ASSERT_TRUE(zero.takePendingShapeLimit(limit));
    EXPECT_EQ(limit, 0);
}

TEST(AdaptiveScaler, SettleFramesIgnoreAllButAHitch) {
    Rig rig;
    rig.scaler.setNativeBounds(1280, 720);  // a new size: four updates settle
    const float before = rig.scaler.smoothedFrameMs();
    rig.frames(3, 40.0f, 90.0f);
    EXPECT_EQ(rig.scaler.smoothedFrameMs(), before);
    rig.scaler.update(40.0f, 150.0f, 0.5f);
    EXPECT_GT(rig.scaler.smoothedFrameMs(), before) << "a hitch is processed";
}

TEST(AdaptiveScaler, ThreeOverBudgetFramesDropOneStep) {
    Rig rig;
    ASSERT_EQ(rig.scaler.resolutionStep(), 8);
    rig.frames(2, 15.0f, 16.0f);
    EXPECT_EQ(rig.scaler.resolutionStep(), 8);
    rig.frames(1, 15.0f, 16.0f);
    EXPECT_EQ(rig.scaler.resolutionStep(), 7);
    EXPECT_EQ(rig.scaler.resolutionCeiling(), 7);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(rig.scaler.takePendingDrawableSize(w, h));
    EXPECT_EQ(w, 1632u);  // 1920 x 0.85
    EXPECT_EQ(h, 918u);
}

TEST(AdaptiveScaler, HitchOnTheSecondOverBudgetFrameDropsTwoSteps) {
    Rig rig;
    rig.frames(1, 15.0f, 16.0f);
    rig.frames(1, 15.0f, 400.0f);  // 400 / 20 x 0.125 = 2.5
    EXPECT_EQ(rig.scaler.resolutionStep(), 6);
}

TEST(AdaptiveScaler, HitchRightAfterAPresetChangeDropsOneStepAtMost) {
    AdaptiveScaler s("t");
    s.setNativeBounds(1920, 1080);
    s.onPresetChange(30, "P", 0);
    // The new preset's first frames: the size settles, then its activation hitch.
    for (int i = 0; i < 4; ++i) s.update(8.0f, 16.0f, 0.5f);
    s.update(15.0f, 16.0f, 0.5f);
    s.update(15.0f, 400.0f, 0.5f);
    EXPECT_EQ(s.resolutionStep(), 7);
}

TEST(AdaptiveScaler, OutlierGpuReadingIsIgnored) {
    Rig rig;
    rig.frames(60, 60.0f, 16.0f);
    EXPECT_EQ(rig.scaler.resolutionStep(), 8);
    EXPECT_FALSE(rig.scaler.halfRate());
    // The same reading with frames that are really slow counts.
    Rig slow;
    slow.frames(60, 60.0f, 40.0f);
    EXPECT_LT(slow.scaler.resolutionStep(), 8);
}

// Updates until the resolution step rises, at most `limit`.
int updatesToUpgrade(AdaptiveScaler& s, float frameMs, int limit = 1000) {
    const int from = s.resolutionStep();
    for (int n = 1; n <= limit; ++n) {
        s.update(5.0f, frameMs, 0.5f);
        if (s.resolutionStep() != from) return n;
    }
    return -1;
}

TEST(AdaptiveScaler, UpgradesNeedNinetyQualifyingFramesThenFifteen) {
    struct Case {
        float afterUpgradeMs;  // the interval once the first upgrade is in force
        int second;            // updates to the second upgrade
    };
    // 30 updates after an upgrade the smoothed interval has risen by less than 2 ms: the
    // next upgrade is due at once (15 qualifying updates, already counted); by more: 90.
    for (const Case c : {Case{16.0f, 30}, Case{18.16f, 94}}) {
        AdaptiveScaler s("t");
        s.setNativeBounds(1920, 1080);
        s.onPresetChange(30, "P", 0);
        // Four updates settle the new size, then 90 qualifying ones.
        EXPECT_EQ(updatesToUpgrade(s, 16.0f), 94);
        EXPECT_EQ(s.resolutionStep(), 9);
        EXPECT_EQ(updatesToUpgrade(s, c.afterUpgradeMs), c.second) << c.afterUpgradeMs;
    }
}

TEST(AdaptiveScaler, CeilingLoweredTwiceRecoversAfterTwelveHundredFrames) {
    Rig rig;
    rig.frames(3, 15.0f, 16.0f);   // drop 1: 8 -> 7, ceiling 7
    rig.frames(30, 15.0f, 16.0f);  // drop 2: 7 -> 6, ceiling 6
    ASSERT_EQ(rig.scaler.resolutionStep(), 6);
    ASSERT_EQ(rig.scaler.resolutionCeiling(), 6);
    rig.frames(4, 5.0f, 16.0f);  // the new size settles
    // Good frames at the ceiling: 300 x 2^2 of them lift it by one.
    rig.frames(1199, 5.0f, 16.0f);
    EXPECT_EQ(rig.scaler.resolutionCeiling(), 6);
    rig.frames(1, 5.0f, 16.0f);
    EXPECT_EQ(rig.scaler.resolutionCeiling(), 7);
}

TEST(AdaptiveScaler, ShapeInstancesHalvedToTwoHundredThenTheFloor) {
    Rig rig(30, 400);
    int limit = -1;
    ASSERT_TRUE(rig.scaler.takePendingShapeLimit(limit));
    EXPECT_EQ(limit, 0);
    // Slow frames (S over 20 ms), a fast GPU, per-vertex under 4 ms.
    int seen = 0;
    int limits[2] = {0, 0};
    for (int i = 0; i < 400 && seen < 2; ++i) {
        rig.scaler.update(5.0f, 30.0f, 1.0f);
        if (rig.scaler.takePendingShapeLimit(limit)) limits[seen++] = limit;
    }
    ASSERT_EQ(seen, 2);
    EXPECT_EQ(limits[0], 200);
    EXPECT_EQ(limits[1], 128);
    int lowestMesh = rig.scaler.meshStep();
    for (int i = 0; i < 400; ++i) {
        rig.scaler.update(5.0f, 30.0f, 1.0f);
        lowestMesh = std::min(lowestMesh, rig.scaler.meshStep());
        ASSERT_EQ(rig.scaler.shapeLimit(), 128) << "never below 128";
    }
    EXPECT_EQ(lowestMesh, 0) << "then the mesh gives way";
}

TEST(AdaptiveScaler, StepsAreRememberedPerPreset) {
    std::map<std::string, AdaptiveScalerCacheEntry> store;
    AdaptiveScaler s("prof");
    s.setPersistence(
        {[&](const std::string& profile, const std::string& name, AdaptiveScalerCacheEntry& e) {
             EXPECT_EQ(profile, "prof");
             auto found = store.find(name);
             if (found == store.end()) return false;
             e = found->second;
             return true;
         },
         [&](const std::string&, const std::string& name, const AdaptiveScalerCacheEntry& e) {
             store[name] = e;
         }});
    s.setNativeBounds(1920, 1080);
    s.onPresetChange(30, "A", 0);
    for (int i = 0; i < 40; ++i) s.update(8.0f, 16.0f, 0.5f);
    for (int i = 0; i < 3; ++i) s.update(15.0f, 16.0f, 0.5f);
    ASSERT_EQ(s.resolutionStep(), 7);
    s.onPresetChange(30, "B", 0);
    EXPECT_TRUE(store.empty()) << "steps still settling are not remembered";
    for (int i = 0; i < 40; ++i) s.update(8.0f, 16.0f, 0.5f);
    s.onPresetChange(5, "A", 0);
    ASSERT_EQ(store.count("B"), 1u);
    EXPECT_EQ(store["B"].resolutionStep, 8);
    EXPECT_EQ(s.resolutionStep(), 12) << "A had no entry: its complexity decides";

    store["C"] = {20, 9, false};
    s.onPresetChange(30, "C", 0);
    EXPECT_EQ(s.resolutionStep(), 12);
    EXPECT_EQ(s.meshStep(), 5);
}

}  // namespace
