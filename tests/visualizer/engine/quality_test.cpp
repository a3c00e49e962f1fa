// The cost filter: the cost table text and its fingerprint, the calibration's fit, cutoff,
// sampler and summary text, and the quality controller's limit, saves and the deck it
// feeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "visualizer/engine/preset_calibration.h"
#include "visualizer/engine/preset_cost_table.h"
#include "visualizer/engine/preset_quality_controller.h"
#include "visualizer/presets/preset_manager.h"

namespace {

using visualizer::CalibrationFrame;
using visualizer::PresetCalibration;
using visualizer::PresetCalibrationSampler;
using visualizer::PresetCostTable;
using visualizer::PresetQualityController;
using visualizer::PresetQualityPersistence;

PresetCostTable tableOf(const std::string& text) {
    std::istringstream in(text);
    return visualizer::parseCostTable(in);
}

// A record is cost, pixel cost, fixed cost and name, split at the first three tabs. The cost must
// be a whole number from 0 to 100, though leading blanks and a plus sign pass. Blank model fields
// read as 0, while negative, NaN or partly numeric ones reject the line. The name is the untouched
// rest, further tabs and a trailing carriage return included.
TEST(CostTable, RecordsAcceptedAndSkipped) {
    struct Case {
        const char* line;
        bool accepted;
        int cost;
        float pixel;
        float fixed;
        const char* name;
    };
    const Case cases[] = {
        {"40\t1.5\t0.25\tAlpha", true, 40, 1.5f, 0.25f, "Alpha"},
        {" +7\t\t\tEmpty model", true, 7, 0.0f, 0.0f, "Empty model"},
        {"0\t0\t0\tName\twith\ttabs\r", true, 0, 0.0f, 0.0f, "Name\twith\ttabs\r"},
        {"100\t2\t3\tTop", true, 100, 2.0f, 3.0f, "Top"},
        {"101\t1\t1\tTooDear", false, 0, 0, 0, ""},
        {"-1\t1\t1\tNegative", false, 0, 0, 0, ""},
        {"12abc\t1\t1\tLetters", false, 0, 0, 0, ""},
        {"\t1\t1\tNoCost", false, 0, 0, 0, ""},
        {"10\t-0.5\t1\tNegativePixel", false, 0, 0, 0, ""},
        {"10\t1\tnan\tNaNFixed", false, 0, 0, 0, ""},
        {"10\t1x\t1\tJunkPixel", false, 0, 0, 0, ""},
        {"10\t1\t1\t", false, 0, 0, 0, ""},
        {"10\t1\t1", false, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        std::string name;
        visualizer::PresetCostEntry entry;
        ASSERT_EQ(visualizer::parseCostRecord(c.line, name, entry), c.accepted) << c.line;
        // For a rejected line the return value is all that is checked; what the outputs hold then
        // is left open.
        if (!c.accepted) continue;
        EXPECT_EQ(entry.cost, c.cost) << c.line;
        EXPECT_EQ(entry.pixelCost, c.pixel) << c.line;
        EXPECT_EQ(entry.fixedCost, c.fixed) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
    }
}

TEST(CostTable, FingerprintFollowsTheAcceptedLinesOnly) {
    EXPECT_EQ(tableOf("# only comments\n\n# and blanks\n").tableId, 0u);
    EXPECT_TRUE(tableOf("# only comments\n\n").entries.empty());

    const PresetCostTable one = tableOf("10\t1\t0\tA\n");
    // FNV-1a 64 over the line's bytes, then v * 31 + 1.
    uint64_t v = 14695981039346656037ull;
    // The line break is not hashed. The cast matters for bytes above 127, which a signed char
    // would extend into the upper bits and so change the hash.
    for (const char c : std::string("10\t1\t0\tA")) {
        v ^= static_cast<unsigned char>(c);
        v *= 1099511628211ull;
    }
    EXPECT_EQ(one.tableId, v * 31u + 1u);

    // The line with cost 101 is well formed but out of range, so it must leave the fingerprint
    // alone just like the unreadable one.
    const PresetCostTable same = tableOf("# header\n10\t1\t0\tA\nbad line\n\n101\t0\t0\tX\n");
    EXPECT_EQ(same.tableId, one.tableId) << "comments and skipped lines leave it";
    EXPECT_NE(tableOf("10\t1\t0\tB\n").tableId, one.tableId);
    // The same two records in the other order give another fingerprint, so reordering a table also
    // invalidates a calibration stored for it.
    EXPECT_NE(tableOf("10\t1\t0\tA\n20\t1\t0\tB\n").tableId,
              tableOf("20\t1\t0\tB\n10\t1\t0\tA\n").tableId);

    // The later record wins; both lines count towards the fingerprint.
    const PresetCostTable twice = tableOf("10\t1\t0\tA\n30\t2\t0\tA\n");
    ASSERT_EQ(twice.entries.size(), 1u);
    EXPECT_EQ(twice.entries.at("A").cost, 30);
    EXPECT_NE(twice.tableId, tableOf("30\t2\t0\tA\n").tableId);
}

// Six presets at the given costs with times exactly proportional to cost^p.
PresetCalibration calibrationOf(const std::vector<int>& costs, double power) {
    PresetCalibration c;
    for (const int cost : costs) {
        // The name is built from the cost, so each distinct cost becomes its own preset with a
        // single observation, and its time is stored without the step limit that applies from the
        // second one on.
        c.observe("p" + std::to_string(cost), cost,
                  static_cast<float>(0.1 * std::pow(static_cast<double>(cost), power)));
    }
    return c;
}

// The fit is a line through ln time over ln cost. Times of 0.1 * cost^p therefore give slope a = p
// and offset b = ln 0.1, which is what the steep case reads back.
TEST(Calibration, FitSlopeCountsAsFarAsTheCostsSpread) {
    const std::vector<int> costs = {10, 20, 40, 80, 90, 100};
    const visualizer::PresetCalibrationFit steep = calibrationOf(costs, 0.9).computeFit();
    ASSERT_TRUE(steep.usable);
    EXPECT_NEAR(steep.a, 0.9f, 1e-4f);
    EXPECT_NEAR(steep.b, std::log(0.1f), 1e-3f);
    EXPECT_EQ(steep.points, 6);

    const visualizer::PresetCalibrationFit flat = calibrationOf(costs, 0.5).computeFit();
    ASSERT_TRUE(flat.usable);
    EXPECT_NEAR(flat.spread, std::log(10.0f), 1e-5f);
    // The costs run from 10 to 100, a spread of ln 10, about 2.3. The measured slope of 0.5 then
    // counts for a quarter and the default 0.873 for the rest: 0.125 + 0.655 = 0.78. The slope of
    // 0.9 above came through unblended.
    EXPECT_NEAR(flat.a, 0.25f * 0.5f + 0.75f * 0.873f, 2e-3f);
    EXPECT_NEAR(flat.a, 0.78f, 5e-3f);

    // Six presets are the minimum. With five the fit still reports its point count, but the slope
    // stays at 0 and must not be used.
    const visualizer::PresetCalibrationFit five =
        calibrationOf({10, 20, 40, 80, 100}, 0.9).computeFit();
    EXPECT_FALSE(five.usable);
    EXPECT_EQ(five.points, 5);
    EXPECT_EQ(five.a, 0.0f);
}

TEST(Calibration, ObservationMovesByATenthAtMost) {
    struct Case {
        float first, second, expected;
    };
    const Case cases[] = {
        {10.0f, 20.0f, 11.0f},  // up by 10 %
        {10.0f, 5.0f, 9.0f},    // down by 10 %
        {10.0f, 10.5f, 10.5f},  // within the step
        {0.2f, 1.0f, 0.25f},    // the step is at least 0.05 ms
    };
    for (const Case& c : cases) {
        PresetCalibration cal;
        cal.observe("p", 10, c.first);
        // The second observation brings a new cost as well. The cost is replaced at once, while
        // the time moves by a limited step from the stored value.
        cal.observe("p", 12, c.second);
        EXPECT_FLOAT_EQ(cal.observations["p"].frameMs, c.expected) << c.first << "->" << c.second;
        EXPECT_EQ(cal.observations["p"].count, 2);
        EXPECT_EQ(cal.observations["p"].cost, 12);
    }
    // A fresh object is needed, since reading with operator[] above would itself create an entry.
    // A negative cost and a zero, NaN or infinite time must each leave no trace.
    PresetCalibration cal;
    cal.observe("p", -1, 5.0f);
    cal.observe("q", 5, 0.0f);
    cal.observe("r", 5, NAN);
    cal.observe("s", 5, INFINITY);
    EXPECT_TRUE(cal.observations.empty());
}

TEST(Calibration, RefitMovesTheStoredFitInSmallSteps) {
    PresetCalibration cal = calibrationOf({10, 20, 40, 80, 90, 100}, 0.9);
    cal.refit();
    ASSERT_TRUE(cal.fit.usable);
    const float a = cal.fit.a;
    const float b = cal.fit.b;
    // Much slower presets now: b would jump by ln 10, a stays.
    for (const auto& [name, o] : PresetCalibration(cal).observations) {
        // The loop walks a copy, so the goal of ten times the old time stays fixed while the
        // original changes. Each call moves the time by at most 10 %, and 1.1^25 is about 10.8, so
        // 25 calls get there and 40 leave a margin.
        for (int i = 0; i < 40; ++i) cal.observe(name, o.cost, o.frameMs * 10.0f);
    }
    cal.refit();
    // Scaling all times alike shifts the line without tilting it. The offset would rise by 2.3,
    // but one refit moves it by 0.2 at most, so several refits are needed to follow a real change.
    EXPECT_NEAR(cal.fit.b, b + 0.2f, 1e-5f);
    EXPECT_NEAR(cal.fit.a, a, 1e-3f);
    EXPECT_EQ(cal.fit.points, 6);
}

// The cutoff is the highest cost whose predicted time fits the budget, kept between 20 and a
// ceiling of 60 plus the number of fitted points. Against a valid previous cutoff, a difference of
// up to 8 changes nothing and a larger one moves by at most 15. A previous value of -1 means there
// is none.
TEST(Calibration, CutoffTable) {
    PresetCalibration cal;
    visualizer::PresetCalibrationFit none;
    // With no fit the target is 60.
    EXPECT_EQ(cal.cutoffFor(none, 33.0f, -1), 60);
    EXPECT_EQ(cal.cutoffFor(none, 33.0f, 70), 60) << "10 down: moves";
    EXPECT_EQ(cal.cutoffFor(none, 33.0f, 65), 65) << "within 8: stays";

    // time = exp(a ln n + b) with a = 1: time = n * e^b. Budget 33 -> raw = floor(33/e^b).
    auto fitFor = [](float rawCutoff, int points) {
        visualizer::PresetCalibrationFit f;
        f.a = 1.0f;
        // The added half puts the solution midway between two whole costs, so float rounding
        // cannot tip the floor. For raw 55, e^b is 33 / 55.5, and the budget divided by that is
        // 55.5, which floors to 55.
        f.b = std::log(33.0f / (rawCutoff + 0.5f));
        f.points = points;
        f.usable = true;
        return f;
    };
    struct Case {
        int raw, points, previous, expected;
    };
    // The previous value of 101 lies outside the cost range, so it counts as absent and the target
    // is taken at once. With 10 points the ceiling is 70, which cuts the raw 80.
    const Case cases[] = {
        {55, 60, 50, 50},                     // target 55, within 8 of 50
        {80, 60, 50, 65},                     // target 80, at most 15 per call
        {80, 60, -1, 80},                     // no previous: the target
        {80, 60, 101, 80}, {80, 10, -1, 70},  // ceiling 60 + 10
        {10, 60, -1, 20},                     // never below 20
        {30, 60, 50, 35},                     // down by 15
        {0, 60, -1, 20},                      // even cost 1 exceeds the budget
        {100, 60, 99, 99},                    // 100 is within 8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cal.cutoffFor(fitFor(static_cast<float>(c.raw), c.points), 33.0f, c.previous),
                  c.expected)
            << "raw " << c.raw << " points " << c.points << " previous " << c.previous;
    }
    visualizer::PresetCalibrationFit tooSlow;
    tooSlow.a = 1.0f;
    tooSlow.b = std::log(40.0f);  // cost 1 takes 40 ms
    tooSlow.points = 60;
    tooSlow.usable = true;
    // The raw cutoff is floor(33 / 40) = 0, and the lower bound lifts it to 20, so some presets
    // stay on offer on a very slow machine.
    EXPECT_EQ(cal.cutoffFor(tooSlow, 33.0f, -1), 20);
}

TEST(Calibration, SummaryTextRoundTrip) {
    PresetCalibration cal;
    // These observations do not appear in the text. After loading, they survive merely as a count
    // of earlier points.
    for (int i = 0; i < 10; ++i) cal.observations["p" + std::to_string(i)] = {1.0f, 10, 1};
    // The fields are a, b, points, spread and usable. The written fit line keeps the first four in
    // this order and ends with the cutoff passed to serialize.
    cal.fit = {1.25f, -3.5f, 10, 2.0f, true};
    const std::string text = cal.serialize(55, 42);
    EXPECT_EQ(text,
              "# vorlind preset calibration v2 (summary only)\n"
              "table\t42\n"
              "fit\t1.250000\t-3.500000\t10\t2.000000\t55\n");

    PresetCalibration back;
    std::istringstream in(text);
    EXPECT_EQ(back.deserialize(in, 42), 55);
    EXPECT_TRUE(back.fit.usable);
    EXPECT_EQ(back.priorCount, 10);
    EXPECT_FLOAT_EQ(back.fit.a, 1.25f);
    EXPECT_FLOAT_EQ(back.fit.b, -3.5f);
    EXPECT_FALSE(back.discarded);

    PresetCalibration other;
    std::istringstream again(text);
    // A fit belongs to the table it was measured with. With another fingerprint the whole text is
    // dropped: no cutoff, no fit and no earlier count.
    EXPECT_EQ(other.deserialize(again, 43), -1);
    EXPECT_TRUE(other.discarded);
    EXPECT_FALSE(other.fit.usable);
    EXPECT_EQ(other.priorCount, 0);
}

// Fit and cutoff are judged separately. A line with four or more values can lose its fit and still
// return its cutoff, or keep its fit and return -1 because the cutoff is absent or out of range.
// With fewer than four values, both are lost.
TEST(Calibration, BrokenFitLines) {
    struct Case {
        const char* fit;
        bool restored;
        int cutoff;
    };
    const Case cases[] = {
        {"fit\t1.0\t-2.0\t5\t1.0\t61\r", false, 61},  // too few points; the cutoff stays
        {"fit\t0\t-2.0\t10\t1.0\t62", false, 62},     // a = 0
        {"fit\tnan\t-2.0\t10\t1.0\t63", false, 63},   // a NaN
        {"fit\t1.0\t-2.0\t10", false, -1},            // fewer than 4 values
        {"fit\t1.0\t-2.0\t10\t1.0", true, -1},        // no cutoff
        {"fit\t1.0\t-2.0\t10\t1.0\t140", true, -1},   // cutoff out of range
    };
    for (const Case& c : cases) {
        PresetCalibration cal;
        std::istringstream in(std::string("# x\ntable\t7\n") + c.fit + "\n");
        EXPECT_EQ(cal.deserialize(in, 7), c.cutoff) << c.fit;
        EXPECT_EQ(cal.fit.usable, c.restored) << c.fit;
    }
    PresetCalibration noTable;
    std::istringstream in("fit\t1.0\t-2.0\t10\t1.0\t50\n");
    // Id 0 is also what a table without records has, so a missing line must not pass as a match.
    EXPECT_EQ(noTable.deserialize(in, 0), -1) << "no table line: rejected even for id 0";
    EXPECT_TRUE(noTable.discarded);
}

// The default frame meets every condition of the sampler, so a test can spoil one field and see
// that field's effect alone. Equal current and reference sizes make the size correction a factor
// of 1.
CalibrationFrame frameAt(float megapixels, float ms = 10.0f) {
    CalibrationFrame f;
    f.presetName = "Alpha";
    f.frameMs = ms;
    f.currentMegapixels = megapixels;
    f.referenceMegapixels = megapixels;
    f.detailIntact = true;
    f.atFullResolution = true;
    f.sampling = true;
    return f;
}

TEST(CalibrationSampler, FortySettlingFramesThenFortyEightSamples) {
    const PresetCostTable table = tableOf("30\t1\t1\tAlpha\n");
    PresetCalibration cal;
    PresetCalibrationSampler sampler;
    // Each frame's time is its own number, so the resulting median shows exactly which frames were
    // sampled.
    for (int frame = 1; frame <= 87; ++frame) {
        ASSERT_EQ(sampler.onFrame(frameAt(2.0f, static_cast<float>(frame)), table, cal), 0)
            << frame;
    }
    EXPECT_EQ(sampler.samples.size(), 47u) << "the 41st frame gives the first sample";
    // Code 1 reports that this frame completed the window and an observation was stored; 0 means
    // the frame was accepted and the window goes on.
    EXPECT_EQ(sampler.onFrame(frameAt(2.0f, 88.0f), table, cal), 1);
    // Samples 41..88; index 24 of the sorted 48 is 65.
    EXPECT_FLOAT_EQ(cal.observations["Alpha"].frameMs, 65.0f);
    // Both must be reset, or the next window would skip its settling phase or mix in old samples.
    EXPECT_TRUE(sampler.samples.empty());
    EXPECT_EQ(sampler.stableFrames, 0);
}

TEST(CalibrationSampler, WindowRestartsAboveATenThousandthOfAMegapixel) {
    const PresetCostTable table = tableOf("30\t1\t1\tAlpha\n");
    struct Case {
        float step;
        bool restarts;
    };
    for (const Case c : {Case{0.0002f, true}, Case{0.00005f, false}}) {
        PresetCalibration cal;
        PresetCalibrationSampler sampler;
        // Fifty frames are past the 40 settling ones, so ten samples are held and a restart shows
        // in both the samples and the frame count.
        for (int i = 0; i < 50; ++i) sampler.onFrame(frameAt(2.0736f), table, cal);
        ASSERT_EQ(sampler.stableFrames, 50);
        EXPECT_EQ(sampler.onFrame(frameAt(2.0736f + c.step), table, cal), 0);
        // The frame with the new size is itself the first stable frame of the new window, hence 1
        // and not 0.
        EXPECT_EQ(sampler.stableFrames, c.restarts ? 1 : 51) << c.step;
        EXPECT_EQ(sampler.samples.empty(), c.restarts) << c.step;
    }
}

// A frame without a usable time or size is skipped and the window survives it. Sampling switched
// off, reduced detail or an unaccepted half rate mean the conditions have changed, so the samples
// gathered so far are thrown away.
TEST(CalibrationSampler, CodesAndWhatTheyLeave) {
    const PresetCostTable table = tableOf("30\t1\t1\tAlpha\n30\t0\t1\tNoModel\n");
    struct Case {
        const char* what;
        void (*change)(CalibrationFrame&);
        int code;
        bool windowKept;
    };
    const Case cases[] = {
        {"sampling off", [](CalibrationFrame& f) { f.sampling = false; }, 2, false},
        {"no time", [](CalibrationFrame& f) { f.frameMs = 0.0f; }, 7, true},
        {"NaN time", [](CalibrationFrame& f) { f.frameMs = NAN; }, 7, true},
        {"no size", [](CalibrationFrame& f) { f.currentMegapixels = 0.0f; }, 7, true},
        {"detail", [](CalibrationFrame& f) { f.detailIntact = false; }, 4, false},
        {"half rate", [](CalibrationFrame& f) { f.halfRate = true; }, 5, false},
        {"half rate accepted",
         [](CalibrationFrame& f) {
             f.halfRate = true;
             f.acceptHalfRate = true;
         },
         0, true},
    };
    for (const Case& c : cases) {
        PresetCalibration cal;
        PresetCalibrationSampler sampler;
        // With 45 frames the window holds five samples, so it is visible whether a code empties
        // it.
        for (int i = 0; i < 45; ++i) sampler.onFrame(frameAt(1.0f), table, cal);
        CalibrationFrame f = frameAt(1.0f);
        c.change(f);
        EXPECT_EQ(sampler.onFrame(f, table, cal), c.code) << c.what;
        EXPECT_EQ(!sampler.samples.empty(), c.windowKept) << c.what;
    }
    PresetCalibration cal;
    PresetCalibrationSampler sampler;
    CalibrationFrame unknown = frameAt(1.0f);
    unknown.presetName = "Missing";
    EXPECT_EQ(sampler.onFrame(unknown, table, cal), 3);
    CalibrationFrame noModel = frameAt(1.0f);
    noModel.presetName = "NoModel";
    noModel.atFullResolution = false;
    // Without a pixel cost there is nothing to scale a time by, so the preset is turned away below
    // full resolution. At full resolution, checked next, the same preset is accepted.
    EXPECT_EQ(sampler.onFrame(noModel, table, cal), 6);
    noModel.atFullResolution = true;
    EXPECT_EQ(sampler.onFrame(noModel, table, cal), 0);
}

TEST(CalibrationSampler, WindowIsCorrectedToTheReferenceSize) {
    // Model time = 2 x MP + 1: 3 at 1 MP, 9 at the 4 MP reference.
    const PresetCostTable table = tableOf("30\t2\t1\tAlpha\n");
    PresetCalibration cal;
    PresetCalibrationSampler sampler;
    int code = 0;
    for (int i = 0; i < 88; ++i) {
        CalibrationFrame f = frameAt(1.0f, 6.0f);
        // The size stays constant during the window, so it runs to its end; the difference to the
        // reference is made up when the time is stored.
        f.referenceMegapixels = 4.0f;
        f.atFullResolution = false;
        code = sampler.onFrame(f, table, cal);
    }
    EXPECT_EQ(code, 1);
    // The measured 6 ms are scaled by the ratio of the model times, 9 / 3, which gives 18 ms.
    EXPECT_FLOAT_EQ(cal.observations["Alpha"].frameMs, 18.0f);
}

// Stands in for the host's storage and records each saved text in order. The load callback owns a
// copy of the stored text, but the save callback points back to this object, which must therefore
// be alive and unmoved whenever the controller saves.
struct SaveLog {
    std::vector<std::string> texts;
    PresetQualityPersistence persistence(std::string stored = "") {
        PresetQualityPersistence p;
        p.load = [stored](std::string& out) {
            out = stored;
            return !stored.empty();
        };
        p.save = [this](const std::string& text) { texts.push_back(text); };
        return p;
    }
};

// Feeds the controller one complete window (88 stable frames) of a preset.
int observeOnce(PresetQualityController& c, const std::string& name, float ms) {
    int code = 0;
    for (int i = 0; i < 88; ++i) {
        CalibrationFrame f = frameAt(1.0f, ms);
        f.presetName = name;
        // The last frame's code is what counts: 1 says the window closed with an observation. The
        // sampler starts afresh after that, so calls can follow each other directly.
        code = c.onFrame(f);
    }
    return code;
}

// Observations are counted across presets, not per preset: seven alternating windows write nothing
// and the eighth writes. The count then starts again, so the second save takes eight more.
TEST(QualityController, SavesOnTheEighthObservation) {
    PresetQualityController c;
    std::istringstream table("10\t1\t0\tA\n20\t1\t0\tB\n");
    ASSERT_TRUE(c.loadCostTable(table));
    SaveLog log;
    c.attachCalibration(log.persistence());
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(observeOnce(c, i % 2 ? "A" : "B", 5.0f), 1);
    }
    EXPECT_TRUE(log.texts.empty()) << "seven observations save nothing";
    ASSERT_EQ(observeOnce(c, "A", 5.0f), 1);
    ASSERT_EQ(log.texts.size(), 1u);
    // Searching backwards from position 0 can match at the start alone, so this is a test for the
    // prefix.
    EXPECT_EQ(log.texts[0].rfind("# vorlind preset calibration v2 (summary only)\n", 0), 0u);
    for (int i = 0; i < 7; ++i) observeOnce(c, "B", 5.0f);
    EXPECT_EQ(log.texts.size(), 1u) << "the count restarted";
    observeOnce(c, "B", 5.0f);
    EXPECT_EQ(log.texts.size(), 2u);
}

// Without a table no preset has a known cost, so windows yield no observations, nothing is
// excluded and neither flush nor Auto writes. Auto still answers with 60, the cutoff used when
// there is no fit.
TEST(QualityController, NoTableNoFilterNoSaves) {
    PresetQualityController c;
    SaveLog log;
    c.attachCalibration(log.persistence());
    for (int i = 0; i < 10; ++i) observeOnce(c, "A", 5.0f);
    c.flush();
    const visualizer::PresetLimitResult r = c.setLimit(-1);
    EXPECT_TRUE(log.texts.empty());
    EXPECT_TRUE(c.excludedNames().empty());
    EXPECT_TRUE(c.isOffered("A"));
    EXPECT_EQ(c.offeredCount(17), 17);
    EXPECT_TRUE(r.autoMode);
    EXPECT_EQ(r.previousCutoff, 60);
    EXPECT_EQ(r.cutoff, 60);
}

TEST(QualityController, LimitAndAutoWithoutAFit) {
    PresetQualityController c;
    std::istringstream table("30\t1\t0\tLow\n40\t1\t0\tEdge\n41\t1\t0\tHigh\n90\t1\t0\tGone\n");
    ASSERT_TRUE(c.loadCostTable(table));
    EXPECT_EQ(c.costEntryCount(), 4u);
    // The limit is inclusive: cost 40 stays and 41 goes. A name missing from the table has no cost
    // to judge and stays on offer.
    c.setLimit(40);
    std::vector<std::string> excluded = c.excludedNames();
    std::sort(excluded.begin(), excluded.end());
    EXPECT_EQ(excluded, (std::vector<std::string>{"Gone", "High"}));
    EXPECT_TRUE(c.isOffered("Edge"));
    EXPECT_FALSE(c.isOffered("High"));
    EXPECT_TRUE(c.isOffered("NotInTable"));
    // Two table entries exceed the limit, so 3 - 2 = 1, whether or not the folder holds them.
    EXPECT_EQ(c.offeredCount(3), 1) << "names not in the folder are subtracted too";
    // No record can cost more than 100, so that limit subtracts nothing.
    EXPECT_EQ(c.offeredCountAt(100, 3), 3);

    SaveLog log;
    const visualizer::CalibrationAttachResult attached = c.attachCalibration(log.persistence());
    EXPECT_FALSE(attached.loaded);
    EXPECT_EQ(attached.lastCutoff, -1);
    const visualizer::PresetLimitResult r = c.setLimit(-1);
    EXPECT_EQ(r.cutoff, 60);
    EXPECT_EQ(r.limit, 60);
    ASSERT_EQ(log.texts.size(), 1u) << "Auto saves with a table loaded";
    // The cutoff is the last field of the fit line, and it is written even though there is no
    // usable fit yet.
    EXPECT_NE(log.texts[0].find("\t60\n"), std::string::npos);
}

TEST(QualityController, AttachRestoresOrDiscards) {
    std::istringstream tableText("30\t1\t0\tA\n");
    PresetQualityController c;
    ASSERT_TRUE(c.loadCostTable(tableText));
    std::istringstream again("30\t1\t0\tA\n");
    // The first stream was used up by the controller, so the same text is parsed once more to
    // learn the fingerprint the stored calibration has to carry.
    const uint64_t id = visualizer::parseCostTable(again).tableId;

    SaveLog log;
    const std::string good = "# x\ntable\t" + std::to_string(id) + "\nfit\t0.9\t-2\t12\t2\t57\n";
    const visualizer::CalibrationAttachResult r = c.attachCalibration(log.persistence(good));
    EXPECT_TRUE(r.loaded);
    EXPECT_FALSE(r.discarded);
    EXPECT_TRUE(r.usable);
    EXPECT_EQ(r.lastCutoff, 57);
    EXPECT_EQ(c.lastAutoCutoff(), 57);
    // No frame has been observed yet; the count of 12 comes from the restored points.
    EXPECT_EQ(c.calibrationCount(), 12);

    const std::string stale = "table\t" + std::to_string(id + 1) + "\nfit\t0.9\t-2\t12\t2\t70\n";
    const visualizer::CalibrationAttachResult s = c.attachCalibration(log.persistence(stale));
    // Loaded says that a text was found, not that it was accepted; the rejection shows in the
    // discarded flag.
    EXPECT_TRUE(s.loaded);
    EXPECT_TRUE(s.discarded);
    EXPECT_FALSE(s.usable);
    EXPECT_EQ(s.lastCutoff, -1);
    EXPECT_EQ(c.lastAutoCutoff(), 57) << "a rejected text restores no cutoff";
}

// Frames from the render thread while the host sets limits and flushes: the saves never
// overlap and each runs without the state lock (a save that asks the controller back
// would deadlock otherwise).
TEST(QualityController, SavesFromTwoThreadsNeverOverlap) {
    PresetQualityController c;
    std::istringstream table("10\t1\t0\tA\n20\t1\t0\tB\n");
    ASSERT_TRUE(c.loadCostTable(table));
    std::atomic<int> inSave{0};
    std::atomic<int> saves{0};
    std::atomic<bool> overlapped{false};
    // The load callback stays unset, so attaching has to work with a save callback alone.
    PresetQualityPersistence p;
    p.save = [&](const std::string&) {
        // fetch_add returns the value before the addition, so anything but 0 means another save is
        // still inside. The flag is never cleared, which keeps a single overlap visible until the
        // end.
        if (inSave.fetch_add(1) != 0) overlapped = true;
        c.calibrationCount();  // the state lock is free
        saves.fetch_add(1);
        inSave.fetch_sub(1);
    };
    c.attachCalibration(p);
    std::thread render([&] {
        // These 40 windows complete observations that can trigger saves of their own while the
        // loop below flushes.
        for (int i = 0; i < 40; ++i) observeOnce(c, i % 2 ? "A" : "B", 5.0f);
    });
    for (int i = 0; i < 200; ++i) {
        // Every third pass selects Auto, which may save too, and the others set a fixed limit, so
        // both paths run against the render thread.
        c.setLimit(i % 3 == 0 ? -1 : 50);
        c.flush();
    }
    // The thread uses the controller and the counters by reference, so it must have ended before
    // the results are read and the locals go away.
    render.join();
    EXPECT_FALSE(overlapped.load());
    // A lower bound, because Auto and the render thread add saves to the 200 flushes.
    EXPECT_GE(saves.load(), 200) << "every flush saves";
}

// The filter reaches the deck only as its blacklist: shuffle skips what the limit excludes,
// the sorted order still steps onto it.
TEST(QualityController, CostLimitKeepsAPresetOutOfShuffleOnly) {
    vtest::TempDir root;
    const std::filesystem::path folder = root.path() / "presets";
    std::filesystem::create_directory(folder);
    for (const char* name : {"Calm", "Heavy", "Mild"}) {
        std::ofstream(folder / (std::string(name) + ".milk")) << "zoom=1\n";
    }
    PresetQualityController c;
    std::istringstream table("10\t1\t0\tCalm\n95\t1\t0\tHeavy\n20\t1\t0\tMild\n");
    ASSERT_TRUE(c.loadCostTable(table));
    c.setLimit(50);

    visualizer::PresetManager deck(7);
    deck.scanDirectory(folder.string());
    ASSERT_EQ(deck.presetCount(), 3);
    // The deck is handed a list of names, so a later change of the limit would need another call
    // to reach it.
    deck.setBlacklist(c.excludedNames());
    // Thirty steps over two remaining presets give an unfiltered Heavy many chances to turn up.
    for (int i = 0; i < 30; ++i) {
        const int32_t index = deck.navigateNext();
        ASSERT_GE(index, 0);
        EXPECT_NE(deck.getPresetNameAt(index), "Heavy") << "step " << i;
    }
    deck.setShuffleEnabled(false);
    bool reached = false;
    // Three steps in sorted order visit all three presets from any starting point. The |= does not
    // short-circuit, so the deck advances on each pass even after Heavy was found.
    for (int i = 0; i < 3; ++i) reached |= deck.getPresetNameAt(deck.navigateNext()) == "Heavy";
    EXPECT_TRUE(reached);
}

}  // namespace
