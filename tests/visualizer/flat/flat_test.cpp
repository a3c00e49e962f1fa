// The flat interface without a GL context: the rules, every null-handle entry, the scaler's
// plain-value functions, the calibration store, and the remote-control adapter over an engine
// on the recording renderer (sorted index in both sort modes with and without shuffle,
// recorded requests, reads racing a rescan).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "visualizer/engine/adaptive_scaler.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/flat/flat_rules.h"
#include "visualizer/flat/keyed_text_store.h"
#include "visualizer/flat/milkdrop_viz_controller.h"
#include "visualizer/flat/visualizer_flat.h"

namespace {

namespace fs = std::filesystem;
namespace rules = visualizer::flat_rules;

TEST(FlatRules, AspectAndIterationScale) {
    struct Aspect {
        uint32_t w, h;
        float x, y;
    };
    for (const Aspect& c : std::vector<Aspect>{{1280, 720, 1.0f, 0.5625f},
                                               {720, 1280, 0.5625f, 1.0f},
                                               {500, 500, 1.0f, 1.0f},
                                               {0, 0, 1.0f, 1.0f},
                                               {0, 10, 0.0f, 1.0f},
                                               {10, 0, 1.0f, 0.0f}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_FLOAT_EQ(rules::uniformAspectX(c.w, c.h), c.x);
        EXPECT_FLOAT_EQ(rules::uniformAspectY(c.w, c.h), c.y);
    }
    struct Scale {
        float in, out;
    };
    // Finite values are clamped to 0..1, so 3 becomes 1 and -2 becomes 0. NaN must turn into 1:
    // had it been passed on, the equality check would fail, since NaN equals nothing.
    for (const Scale& c : std::vector<Scale>{{3.0f, 1.0f},
                                             {-2.0f, 0.0f},
                                             {0.25f, 0.25f},
                                             {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                                             {std::numeric_limits<float>::infinity(), 1.0f}}) {
        EXPECT_EQ(rules::iterationScale(c.in), c.out) << c.in;
    }
}

// Every function that takes a null handle, with the neutral result it gives.
TEST(FlatNullHandle, EachFunctionGivesItsNeutralResult) {
    VisualizerEngine* h = nullptr;
    visualizer_destroy(h);
    adaptive_scaler_destroy(nullptr);
    EXPECT_EQ(visualizer_viz_controller(h), nullptr);

    VisualizerAudioHealth health;
    // The struct starts full of 0xab so that a call which returned without writing, or wrote only
    // some of the fields, would leave bytes that differ from the zeroed struct.
    std::memset(&health, 0xab, sizeof health);
    visualizer_get_audio_health(h, &health);
    const VisualizerAudioHealth zero{};
    EXPECT_EQ(std::memcmp(&health, &zero, sizeof health), 0);
    // The output pointer may be null as well as the handle.
    visualizer_get_audio_health(h, nullptr);

    struct IntCase {
        const char* call;
        int got;
        int want;
    };
    // The calls run while this table is built and the loop below only compares. Neutral is not
    // always 0: with no engine nothing is held back, so the offered counts hand back the total
    // passed in (250) and a name counts as offered (1), even a null one. The automatic limit reads
    // as 60.
    const std::vector<IntCase> ints = {
        {"compile_builtin_shaders_from_source",
         visualizer_compile_builtin_shaders_from_source(h, "/x"), 0},
        {"load_preset_costs", visualizer_load_preset_costs(h, "/x/costs.json"), 0},
        {"set_preset_cost_limit", visualizer_set_preset_cost_limit(h, 30), 0},
        {"set_preset_cost_limit auto", visualizer_set_preset_cost_limit(h, -1), 0},
        {"get_auto_preset_cost_limit", visualizer_get_auto_preset_cost_limit(h), 60},
        {"get_preset_offered_count_at", visualizer_get_preset_offered_count_at(h, 10, 250), 250},
        {"get_preset_offered_count", visualizer_get_preset_offered_count(h, 250), 250},
        {"get_preset_calibration_count", visualizer_get_preset_calibration_count(h), 0},
        {"is_preset_offered", visualizer_is_preset_offered(h, "x"), 1},
        {"is_preset_offered null name", visualizer_is_preset_offered(h, nullptr), 1},
    };
    for (const IntCase& c : ints) EXPECT_EQ(c.got, c.want) << c.call;

    // No effect, and no crash.
    AdaptiveScaler* s = adaptive_scaler_create(nullptr);
    visualizer_attach_preset_calibration(h, "key");
    visualizer_record_calibration_frame(h, s, "p", false, true, 16.0f);
    visualizer_flush_preset_calibration(h);
    visualizer_reset_preset_calibration_window(h);
    visualizer_osd_set_settings(h, 1, 6000, 400, true, true, true, false);
    visualizer_osd_set_ui_scale(h, 2.0f);
    visualizer_osd_set_fonts(h, "/a.ttf", "/b.ttf");
    visualizer_osd_set_track(h, "t", "a", "b", "id", true, 1000);
    visualizer_osd_set_playback(h, 1, 0, 1000);
    // The arrays match the sizes passed with them: one level for a count of 1, and four bytes for
    // a 1 by 1 RGBA picture.
    const float levels[] = {0.5f};
    visualizer_osd_set_seekprint(h, levels, 1);
    const unsigned char rgba[4] = {1, 2, 3, 4};
    visualizer_osd_set_art(h, rgba, 1, 1);
    visualizer_osd_clear(h);
    visualizer_osd_wake(h);
    visualizer_osd_toggle(h);
    visualizer_osd_set_chip(h, true);
    visualizer_osd_demo(h);
    adaptive_scaler_destroy(s);
}

// Taking a pending value consumes it, so a second take returns false until something new is
// pending. The return value alone tells whether there was one.
TEST(FlatScaler, PendingValuesAreTakenWhateverTheOutputPointers) {
    AdaptiveScaler* s = adaptive_scaler_create("test_profile");
    adaptive_scaler_configure_refresh_rate(s, 60);
    adaptive_scaler_set_native_bounds(s, 1920, 1080);
    EXPECT_EQ(adaptive_scaler_get_current_drawable_width(s) > 0, true);
    // A size is pending after the native bounds; a null output still takes it.
    EXPECT_TRUE(adaptive_scaler_take_pending_drawable_size(s, nullptr, nullptr));
    EXPECT_FALSE(adaptive_scaler_take_pending_drawable_size(s, nullptr, nullptr));
    // The 7s are markers: a take that finds nothing must leave the caller's variables as they
    // were, not zero them.
    uint32_t w = 7;
    uint32_t hgt = 7;
    EXPECT_FALSE(adaptive_scaler_take_pending_drawable_size(s, &w, &hgt));
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(hgt, 7u);

    // A preset change asks for a mesh scale; taking it with a null pointer clears it.
    adaptive_scaler_on_preset_change(s, 10, nullptr, 0);
    EXPECT_TRUE(adaptive_scaler_take_pending_mesh_scale(s, nullptr));
    // As with the size, the marker shows that a failed take writes nothing.
    float scale = -1.0f;
    EXPECT_FALSE(adaptive_scaler_take_pending_mesh_scale(s, &scale));
    EXPECT_EQ(scale, -1.0f);
    // The scale getters and the step getters have to agree: the step is an index into the static
    // table, and the scale is the entry found there.
    EXPECT_FLOAT_EQ(
        adaptive_scaler_get_current_mesh_scale(s),
        visualizer::AdaptiveScaler::meshSteps_[adaptive_scaler_get_current_mesh_step(s)]);
    EXPECT_FLOAT_EQ(
        adaptive_scaler_get_current_scale(s),
        visualizer::AdaptiveScaler::scaleSteps_[adaptive_scaler_get_current_resolution_step(s)]);
    adaptive_scaler_destroy(s);
}

// Lowering the limit acts at once on the current preset and also holds for the presets that
// follow.
TEST(FlatScaler, TheLargestScaleBoundsTheSteps) {
    AdaptiveScaler* s = adaptive_scaler_create("test_profile");
    adaptive_scaler_configure_refresh_rate(s, 60);
    adaptive_scaler_set_native_bounds(s, 1000, 500);
    // A simple preset starts at the largest step, 2.0, unless the largest scale is less.
    adaptive_scaler_on_preset_change(s, 0, "Simple", 0);
    EXPECT_FLOAT_EQ(adaptive_scaler_get_current_scale(s), 2.0f);
    // The limit falls between steps, so the scale drops to a step below it: 0.55 gives 0.5, and
    // the drawable width becomes 1000 * 0.5 = 500.
    adaptive_scaler_set_max_scale(s, 0.55f);
    EXPECT_FLOAT_EQ(adaptive_scaler_get_current_scale(s), 0.5f);
    EXPECT_EQ(adaptive_scaler_get_current_drawable_width(s), 500u);
    // Without the limit this preset would start at 2.0, as the first one did.
    adaptive_scaler_on_preset_change(s, 0, "Another", 0);
    EXPECT_FLOAT_EQ(adaptive_scaler_get_current_scale(s), 0.5f);
    adaptive_scaler_destroy(s);
}

// A store with a single slot, passed to the callbacks as their context pointer. A save replaces
// whatever was there, and the -1 steps mean that nothing has been saved yet.
struct Saved {
    std::string profile, preset;
    int resolution = -1, mesh = -1;
    bool half = false;
    int loads = 0;
};

// Returns true only when the slot holds this very profile and preset. On a miss the outputs are
// left untouched, so the caller must go by the result.
bool loadSteps(void* context, const char* profile, const char* preset, int* resolution, int* mesh,
               bool* half) {
    auto* saved = static_cast<Saved*>(context);
    // Counted before the match is tested, so a lookup that finds nothing still shows that the
    // scaler asked.
    ++saved->loads;
    if (saved->preset != preset || saved->profile != profile) return false;
    *resolution = saved->resolution;
    *mesh = saved->mesh;
    *half = saved->half;
    return true;
}

// The names are copied into strings, so the slot does not depend on the pointers staying valid
// after the call.
void saveSteps(void* context, const char* profile, const char* preset, int resolution, int mesh,
               bool half) {
    auto* saved = static_cast<Saved*>(context);
    saved->profile = profile;
    saved->preset = preset;
    saved->resolution = resolution;
    saved->mesh = mesh;
    saved->half = half;
}

TEST(FlatScaler, PersistenceGoesThroughThePlainCallbacks) {
    Saved saved;
    AdaptiveScaler* s = adaptive_scaler_create("linux_windowed");
    // Set before the first preset change, so that the lookup for "First" already goes through
    // loadSteps. The context is a bare pointer, so `saved` has to outlive the scaler's use of it.
    adaptive_scaler_set_persistence(s, &saved, loadSteps, saveSteps);
    adaptive_scaler_configure_refresh_rate(s, 60);
    adaptive_scaler_set_native_bounds(s, 1280, 720);
    adaptive_scaler_on_preset_change(s, 10, "First", 0);
    EXPECT_GE(saved.loads, 1);
    // Leaving a preset whose steps settled stores them under the profile and its name.
    for (int i = 0; i < 400; ++i) adaptive_scaler_update(s, 20.0f, 16.7f, 1.0f);
    // Read before the change below, which moves the scaler on to the steps of "Second". These are
    // the values the save has to carry.
    const int resolution = adaptive_scaler_get_current_resolution_step(s);
    const int mesh = adaptive_scaler_get_current_mesh_step(s);
    adaptive_scaler_on_preset_change(s, 10, "Second", 0);
    EXPECT_EQ(saved.profile, "linux_windowed");
    EXPECT_EQ(saved.preset, "First");
    EXPECT_EQ(saved.resolution, resolution);
    EXPECT_EQ(saved.mesh, mesh);
    // Steps stored for a preset come back when it is shown again.
    saved.preset = "Third";
    // The slot is edited by hand. Its profile is still "linux_windowed" from the save above, so
    // the lookup for "Third" matches. "Second" got no updates, so it has no settled steps to
    // store; a save for it ahead of the lookup would overwrite the slot and make "Third" miss.
    saved.resolution = 2;
    saved.mesh = 1;
    adaptive_scaler_on_preset_change(s, 10, "Third", 0);
    EXPECT_EQ(adaptive_scaler_get_current_resolution_step(s), 2);
    EXPECT_EQ(adaptive_scaler_get_current_mesh_step(s), 1);
    // Null callbacks are allowed.
    adaptive_scaler_set_persistence(s, nullptr, nullptr, nullptr);
    adaptive_scaler_on_preset_change(s, 10, "Fourth", 0);
    adaptive_scaler_destroy(s);
}

TEST(FlatCalibrationStore, KeysAreMembersOfOneFileNeverPaths) {
    vtest::TempDir dir;
    const std::string file = dir.file("config/visualizer-defaults.json");
    visualizer::KeyedTextStore store(file);
    std::string text;
    // Nothing has been saved yet, so the load reports false.
    EXPECT_FALSE(store.load("PresetCalibration.v1", text));
    EXPECT_TRUE(store.save("PresetCalibration.v1", "{\"n\":1}"));
    // Joined to the folder of the store's file, this key would lead out of the temporary
    // directory. It has to be kept as plain text inside the file.
    EXPECT_TRUE(store.save("../../escape", "two"));
    // A second store on the same path shows that the values were read from disk, not from the
    // first object's memory.
    visualizer::KeyedTextStore again(file);
    ASSERT_TRUE(again.load("PresetCalibration.v1", text));
    EXPECT_EQ(text, "{\"n\":1}");
    ASSERT_TRUE(again.load("../../escape", text));
    EXPECT_EQ(text, "two");
    // The listing has to match exactly, so a file made from a key or a leftover working file would
    // fail it. The order is certain because each level holds a single entry and a directory is
    // visited before its contents.
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        entries.push_back(e.path().filename());
    EXPECT_EQ(entries, (std::vector<std::string>{"config", "visualizer-defaults.json"}));
    // A damaged file reads as empty and is replaced by the next save.
    std::ofstream(file) << "{not json";
    EXPECT_FALSE(again.load("PresetCalibration.v1", text));
    EXPECT_TRUE(again.save("k", "v"));
    ASSERT_TRUE(again.load("k", text));
    EXPECT_EQ(text, "v");
}

// ---- The adapter -----------------------------------------------------------------------

void writePresets(const fs::path& folder, const std::vector<std::string>& names) {
    fs::create_directories(folder);
    for (const auto& n : names) std::ofstream(folder / (n + ".milk")) << "[preset00]\nzoom=1.0\n";
}

// The order of the members matters: the engine is given the renderer's address, and the adapter
// those of the engine and the published name. Members are destroyed in reverse, so the adapter
// goes first and the temporary folder last.
struct AdapterRig {
    vtest::TempDir root;
    visualizer::RecordingRenderer renderer;
    visualizer::MilkDropEngine engine{visualizer::MilkDropEngine::Config{&renderer}};
    visualizer::PublishedName active;
    visualizer::MilkDropVizController adapter{&engine, &active};

    // The request as its number (0 none, 1 next, 2 previous, 3 deck index), the tables' form.
    struct Taken {
        uint32_t kind = 0;
        int32_t index = 0;
    };
    // Taking empties the slot, so a second call with no new request in between gives kind 0. The
    // tests rely on this to tie a request to the call just made.
    Taken takeRequest() {
        const visualizer::PresetNavigation::Request request = engine.navigation().take();
        return {static_cast<uint32_t>(request.kind), request.index};
    }
};

TEST(VizAdapter, WithoutAnEngineEverythingIsNeutral) {
    visualizer::PublishedName active;
    // A name is published on purpose: without an engine even activeName stays empty, although the
    // adapter was given a source for it.
    active.publish("On Screen");
    visualizer::MilkDropVizController adapter(nullptr, &active);
    adapter.next();
    adapter.previous();
    adapter.random();
    EXPECT_FALSE(adapter.setPresetByIndex(0));
    EXPECT_FALSE(adapter.setPresetByPosition(0));
    EXPECT_EQ(adapter.presetCount(), 0);
    const player::VizState state = adapter.getState();
    EXPECT_EQ(state.index, -1);
    EXPECT_EQ(state.count, 0);
    // The joined text is empty only if all three strings are.
    EXPECT_EQ(state.name + state.activeName + state.path, "");
    const player::VizPresetInfo info = adapter.presetAt(3);
    EXPECT_EQ(info.index, -1);
    // The position asked for is handed back even when no preset is there; index -1 is what marks
    // the miss.
    EXPECT_EQ(info.position, 3);
    EXPECT_EQ(info.name, "");
}

TEST(VizAdapter, AnEmptyDeckGivesNothingToSelect) {
    AdapterRig rig;
    // This folder is not created, so the scan finds no presets.
    rig.engine.setPresetDirectory(rig.root.file("none"));
    rig.active.publish("Still Shown");
    EXPECT_EQ(rig.adapter.presetCount(), 0);
    const player::VizState state = rig.adapter.getState();
    EXPECT_EQ(state.index, -1);
    EXPECT_EQ(state.count, 0);
    EXPECT_EQ(state.name, "");
    EXPECT_EQ(state.path, "");
    // activeName comes from the published name and not from the deck, so it survives an empty deck
    // while name and path do not.
    EXPECT_EQ(state.activeName, "Still Shown");
    const player::VizPresetInfo info = rig.adapter.presetAt(0);
    EXPECT_EQ(info.index, -1);
    EXPECT_EQ(info.position, 0);
    EXPECT_FALSE(rig.adapter.setPresetByIndex(0));
    EXPECT_FALSE(rig.adapter.setPresetByPosition(0));
    // The two refused calls must not leave a request behind.
    EXPECT_EQ(rig.takeRequest().kind, 0u);
}

TEST(VizAdapter, PositionsFollowTheSortedIndexInEverySortAndShuffleMode) {
    AdapterRig rig;
    const std::vector<std::string> names = {"Wave 10", "wave 2", "Aurora", "Wave 1", "beam"};
    writePresets(rig.root.path() / "p", names);
    // The newest file leads the natural (newest first) ordering.
    fs::last_write_time(rig.root.path() / "p" / "Wave 10.milk",
                        fs::file_time_type::clock::now() + std::chrono::hours(2));
    rig.engine.setPresetDirectory((rig.root.path() / "p").string());
    ASSERT_EQ(rig.adapter.presetCount(), 5);
    std::vector<std::vector<std::string>> orders;
    for (int sortMode : {0, 1}) {
        for (bool shuffle : {false, true}) {
            SCOPED_TRACE("sort " + std::to_string(sortMode) + (shuffle ? " shuffled" : ""));
            // The folder is scanned once, before the loops; a change of mode must show in the
            // adapter without another scan.
            rig.engine.navigation().deck().setSortMode(sortMode);
            rig.engine.navigation().deck().setShuffleEnabled(shuffle);
            std::vector<std::string> order;
            // Runs one step past each end of the valid positions 0..4, so that -1 and 5 check the
            // refusals.
            for (int p = -1; p <= 5; ++p) {
                const player::VizPresetInfo info = rig.adapter.presetAt(p);
                EXPECT_EQ(info.position, p);
                const int want =
                    p >= 0 && p < 5 ? rig.engine.navigation().deck().sortedIndexAt(p) : -1;
                EXPECT_EQ(info.index, want) << p;
                EXPECT_EQ(info.name,
                          want >= 0 ? rig.engine.navigation().deck().getPresetNameAt(want) : "");
                if (want >= 0) order.push_back(info.name);
                // Setting by position asks for exactly that index.
                EXPECT_EQ(rig.adapter.setPresetByPosition(p), want >= 0);
                // Taken on every round so that no request leaks into the next: position 4 leaves
                // kind 3, and position 5 must then see 0.
                const auto request = rig.takeRequest();
                EXPECT_EQ(request.kind, want >= 0 ? 3u : 0u);
                if (want >= 0) EXPECT_EQ(request.index, want);
            }
            // Stored at sort mode * 2 + shuffle, so entries 0 and 1 belong to sort mode 0, and
            // entries 2 and 3 to sort mode 1.
            orders.push_back(order);
        }
    }
    // Shuffle leaves the sorted index alone; the two sort modes order differently.
    EXPECT_EQ(orders[0], orders[1]);
    EXPECT_EQ(orders[2], orders[3]);
    EXPECT_NE(orders[0], orders[2]);
    EXPECT_EQ(orders[2].front(), "Wave 10");
}

TEST(VizAdapter, NavigationOnlyRecordsRequests) {
    AdapterRig rig;
    writePresets(rig.root.path() / "p", {"A", "B", "C"});
    rig.engine.setPresetDirectory((rig.root.path() / "p").string());
    struct Case {
        const char* what;
        std::function<bool()> call;
        bool result;
        uint32_t kind;
        int32_t index;
    };
    // The lambdas run only in the loop below, in table order. next, previous and random return
    // nothing, so their wrappers return true to fit the table. With three presets the valid
    // indices are 0..2, so 3 and -1 are refused and leave no request.
    const std::vector<Case> cases = {
        {"next",
         [&] {
             rig.adapter.next();
             return true;
         },
         true, 1, 0},
        {"previous",
         [&] {
             rig.adapter.previous();
             return true;
         },
         true, 2, 0},
        {"random is next",
         [&] {
             rig.adapter.random();
             return true;
         },
         true, 1, 0},
        {"index 2", [&] { return rig.adapter.setPresetByIndex(2); }, true, 3, 2},
        {"index count", [&] { return rig.adapter.setPresetByIndex(3); }, false, 0, 0},
        {"index -1", [&] { return rig.adapter.setPresetByIndex(-1); }, false, 0, 0},
        {"position -1", [&] { return rig.adapter.setPresetByPosition(-1); }, false, 0, 0},
        {"position count", [&] { return rig.adapter.setPresetByPosition(3); }, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.result);
        // The request is taken right after its call, so a refused call cannot pass or fail on what
        // an earlier case left.
        const auto request = rig.takeRequest();
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.index, c.index);
    }
    // Nothing ran on the render thread's side: no preset was selected.
    EXPECT_EQ(rig.adapter.getState().index, -1);
    EXPECT_EQ(rig.adapter.getState().count, 3);
}

// The server thread reads while the render thread swaps the folder under it: every read is
// whole (a name of one folder or the other, never torn), under the deck's lock.
TEST(VizAdapter, ReadsRacingARescanSeeOneFolderOrTheOther) {
    AdapterRig rig;
    writePresets(rig.root.path() / "one", {"One A", "One B", "One C"});
    writePresets(rig.root.path() / "two", {"Two A", "Two B"});
    rig.engine.setPresetDirectory((rig.root.path() / "one").string());
    std::atomic<bool> stop{false};
    // The reading thread only counts its failures; the test's own thread checks the total after
    // the join.
    std::atomic<int> torn{0};
    std::thread server([&] {
        while (!stop.load()) {
            // Folder "two" has no position 2, so an empty name there is a valid answer. Names are
            // judged one by one, because the folder may change between two calls.
            for (int p = 0; p < 3; ++p) {
                const std::string name = rig.adapter.presetAt(p).name;
                // rfind with position 0 can match only at the start, so this tests for a prefix.
                if (!name.empty() && name.rfind("One ", 0) != 0 && name.rfind("Two ", 0) != 0) {
                    torn.fetch_add(1);
                }
            }
            const player::VizState state = rig.adapter.getState();
            // The count must be that of a whole folder, 3 or 2, or 0 for a deck seen while empty.
            // Any other number would be a list caught half filled.
            if (state.count != 0 && state.count != 2 && state.count != 3) torn.fetch_add(1);
        }
    });
    for (int i = 0; i < 40; ++i) {
        // "one" is already loaded, so starting with "two" makes every one of the 40 calls a real
        // change of folder.
        rig.engine.setPresetDirectory((rig.root.path() / (i % 2 == 0 ? "two" : "one")).string());
        // Publishing here also sets the writes of the active name against the reads that getState
        // makes of it.
        rig.active.publish(i % 2 == 0 ? "Two A" : "One A");
    }
    // The flag has to be set before the join, or the reader would never end. The join in turn has
    // to come before the final count is read and before the rig, which the reader uses by
    // reference, is destroyed.
    stop.store(true);
    server.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
