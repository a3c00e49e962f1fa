// The calibration text and the scaler's per-preset steps kept in a settings store and read
// back by a new controller and scaler, as across a restart.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "visualizer/engine/settings_persistence.h"

namespace {

using nlohmann::json;

// An in-memory settings store stands in for the host's, and both tests pass state between objects
// only through it. The calibration test lets one controller write and go out of scope before a
// second attaches to the same key. The scaler test checks the key format and the parsing of
// entries, then runs a live scaler against the store in both directions.
class MemoryStore : public visualizer::SettingsStore {
public:
    // A key never set gives a null json, which is how a first run looks to the reader. The result
    // is copied before the lock is released.
    json value(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = values.find(key);
        return found == values.end() ? json() : found->second;
    }
    void setValue(const std::string& key, const json& v) override {
        std::lock_guard<std::mutex> lock(mutex);
        values[key] = v;
    }
    std::mutex mutex;
    std::map<std::string, json> values;
};

TEST(SettingsPersistence, CalibrationSurvivesARestart) {
    const std::string table = "10\t1\t0\tA\n20\t1\t0\tB\n";
    MemoryStore store;
    {
        visualizer::PresetQualityController c;
        std::istringstream in(table);
        ASSERT_TRUE(c.loadCostTable(in));
        const auto attached =
            c.attachCalibration(visualizer::calibrationPersistence(store, "VisualizerCalibration"));
        EXPECT_FALSE(attached.loaded);
        // Must follow attachCalibration, so that the change has a store to reach; the limit lies
        // below both costs in the table, 10 and 20.
        c.setLimit(-1);
    }
    ASSERT_TRUE(store.values.at("VisualizerCalibration").is_string());
    visualizer::PresetQualityController restarted;
    std::istringstream in(table);
    ASSERT_TRUE(restarted.loadCostTable(in));
    const auto attached = restarted.attachCalibration(
        visualizer::calibrationPersistence(store, "VisualizerCalibration"));
    EXPECT_TRUE(attached.loaded);
    EXPECT_FALSE(attached.discarded);
    EXPECT_EQ(attached.lastCutoff, visualizer::PresetCalibration::kNoFitCutoff);
}

TEST(SettingsPersistence, ScalerEntries) {
    EXPECT_EQ(visualizer::adaptiveScalerKey("linux-windowed", "linux_windowed", "Drift"),
              "AdaptiveScaler.linux-windowed.linux_windowed.Drift");
    struct Case {
        const char* stored;
        bool read;
    };
    // An entry needs at least three integers: a fourth is ignored, while a fraction, a string or
    // null is refused. In [7, 2, 1] the last 1 reads as halfRate true.
    for (const Case c :
         {Case{"[7, 2, 1]", true}, Case{"[7, 2, 1, 9]", true}, Case{"[7, 2]", false},
          Case{"[7, 2.5, 1]", false}, Case{"\"7,2,1\"", false}, Case{"null", false}}) {
        visualizer::AdaptiveScalerCacheEntry entry;
        EXPECT_EQ(visualizer::adaptiveScalerEntryFrom(json::parse(c.stored), entry), c.read)
            << c.stored;
        if (c.read) {
            EXPECT_EQ(entry.resolutionStep, 7);
            EXPECT_EQ(entry.meshStep, 2);
            EXPECT_TRUE(entry.halfRate);
        }
    }

    MemoryStore store;
    visualizer::AdaptiveScaler scaler("linux_windowed");
    scaler.setPersistence(visualizer::adaptiveScalerPersistence(store, "linux-windowed"));
    scaler.setNativeBounds(1920, 1080);
    scaler.onPresetChange(30, "A", 0);
    for (int i = 0; i < 40; ++i) scaler.update(8.0f, 16.0f, 0.5f);
    scaler.onPresetChange(30, "B", 0);
    // The key joins the prefix given to the persistence, the scaler's own name and the preset.
    EXPECT_EQ(store.values.at("AdaptiveScaler.linux-windowed.linux_windowed.A"),
              json::parse("[8, 2, 0]"));
    // Put in the store before the scaler first meets C, so steps 3 and 4 can only come from there.
    store.values["AdaptiveScaler.linux-windowed.linux_windowed.C"] = json::parse("[3, 4, 0]");
    scaler.onPresetChange(30, "C", 0);
    EXPECT_EQ(scaler.resolutionStep(), 3);
    EXPECT_EQ(scaler.meshStep(), 4);
}

}  // namespace
