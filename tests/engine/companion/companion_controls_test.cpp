/*
 * Drives the companion's HTTP routes for the visualizer, the sinks and the equalizer, and checks
 * both the answer and what reached the handlers behind them. A fake controller and a set of
 * recording callbacks turn each command into a line of text on the server loop. The test thread
 * fetches a path, compares status, headers and body, then takes the recorded lines by running a
 * task on that same loop. Taking them empties the record, so each request is compared with its own
 * commands alone. Bad values, page limits, oversized lists and absent handlers are covered as
 * well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/companion/viz_controller.h"
#include "tests/engine/companion/companion_fixture.h"
#include "tests/support/poll.h"

using nlohmann::json;
using player::PlexCompanion;

using ctest::kCors;
using ctest::ownHeaders;

namespace {

// Twelve presets; positions run in reverse order of the indexes. Called on the server loop.
class FakeViz : public player::VizController {
public:
    void next() override { calls.push_back("next"); }
    void previous() override { calls.push_back("previous"); }
    void random() override { calls.push_back("random"); }
    // The call is recorded before the range check, so a refused index still shows up in the list:
    // 12 leaves "index 12" and returns false.
    bool setPresetByIndex(int index) override {
        calls.push_back("index " + std::to_string(index));
        return index >= 0 && index < kCount;
    }
    bool setPresetByPosition(int position) override {
        calls.push_back("position " + std::to_string(position));
        return position >= 0 && position < kCount;
    }
    player::VizState getState() override { return state; }
    int presetCount() override { return kCount; }
    // Position 10 gives index 12 - 1 - 10 = 1 and the name "p1". As the two numberings run
    // opposite ways and 12 is even, no preset has the same index and position, so a route that
    // mixed them up would fail.
    player::VizPresetInfo presetAt(int position) override {
        return {kCount - 1 - position, position, "p" + std::to_string(kCount - 1 - position)};
    }

    static constexpr int kCount = 12;
    std::vector<std::string> calls;
    // Left at its defaults until a test fills it in; the state route then reports index -1, count
    // 0 and empty names.
    player::VizState state;
};

// Fixture whose callbacks write down each command as text, so that one string comparison checks
// the callback chosen, its arguments and their order.
class CompanionControls : public ctest::CompanionFixture {
protected:
    void configure(PlexCompanion& c) override {
        c.meshCommands.setSinksForSource = [this](const std::string& source,
                                                  const std::vector<std::string>& sinks) {
            std::string text = "sinks " + source + ":";
            // The brackets make empty names visible: "B,,C" becomes "[B][][C]", which plain
            // joining could not tell from a dropped entry as clearly.
            for (const auto& s : sinks) text += "[" + s + "]";
            record(text);
        };
        c.meshCommands.setSinkVolume = [this](const std::string& sink, int v) {
            record("volume " + sink + " " + std::to_string(v));
        };
        c.meshCommands.setSinkEqualizerEnabled = [this](const std::string& sink, bool on) {
            record("sink eq " + sink + (on ? " on" : " off"));
        };
        c.meshCommands.setSinkEqualizerGain = [this](const std::string& sink, double g) {
            // Printing through json keeps the shortest form, "-2.5", where std::to_string would
            // give "-2.500000".
            record("sink gain " + sink + " " + json(g).dump());
        };
        c.meshCommands.setSinkEqualizerBands =
            [this](const std::string& sink, const std::vector<PlexCompanion::EqBandParam>& b) {
                record("sink bands " + sink + " " + bandText(b));
            };
        c.onSetEqualizerEnabled = [this](bool on) { record(on ? "eq on" : "eq off"); };
        c.onSetEqualizerGain = [this](double g) { record("eq gain " + json(g).dump()); };
        c.onSetEqualizerBands = [this](const std::vector<PlexCompanion::EqBandParam>& b) {
            record("eq bands " + bandText(b));
        };
    }
    static std::string bandText(const std::vector<PlexCompanion::EqBandParam>& bands) {
        json out = json::array();
        // Each band becomes an inner array of frequency, gain, q and filter type, such as
        // [60.0,3.0,0.7,0].
        for (const auto& b : bands) out.push_back({b.frequency, b.gain, b.q, b.filterType});
        return out.dump();
    }
    void record(const std::string& call) { calls_.push_back(call); }
    // The calls made on the loop so far, taken there.
    std::vector<std::string> takeCalls() {
        std::vector<std::string> out;
        // The swap runs on the loop that appends to the list, so the two never overlap, and it
        // leaves the list empty for the next request.
        EXPECT_TRUE(onLoop([&] { out.swap(calls_); }));
        return out;
    }
    std::vector<std::string> takeVizCalls() {
        std::vector<std::string> out;
        EXPECT_TRUE(onLoop([&] { out.swap(viz_.calls); }));
        return out;
    }

    // Touched on the loop alone; the test thread goes through takeCalls().
    std::vector<std::string> calls_;  // server loop
    FakeViz viz_;
};

TEST_F(CompanionControls, VisualizerRoutesAnswer503WithoutAController) {
    for (const char* path : {"/player/visualizer/next", "/player/visualizer/previous",
                             "/player/visualizer/random", "/player/visualizer/setPreset?index=1",
                             "/player/visualizer/state", "/player/visualizer/presets"}) {
        const json r = fetch("GET", path);
        EXPECT_EQ(r["status"], 503) << path;
        EXPECT_EQ(ownHeaders(r), kCors) << path;
        EXPECT_EQ(r["body"], "") << path;
    }
    // The log is polled, so the test doesn't depend on a line being there the moment the answer
    // arrives.
    for (const char* line :
         {"HTTP GET /player/visualizer/next", "HTTP GET /player/visualizer/previous",
          "HTTP GET /player/visualizer/random", "HTTP GET /player/visualizer/setPreset?index=1"})
        EXPECT_TRUE(vtest::eventually([&] { return log_.contains(line); })) << line;
}

TEST_F(CompanionControls, VisualizerRoutesDriveTheController) {
    companion_->setVizController(&viz_);
    struct Case {
        std::string path;
        std::string body;
        std::vector<std::string> calls;
    };
    // Two kinds of refusal differ in their calls: index 12 parses and is turned down by the
    // controller, while "abc", an empty value and 2147483648 (one more than a 32-bit int holds)
    // never reach it. Both still answer 200 with "ok" false. In the pages, "size" is the number of
    // items returned: start=10 with size=5 yields positions 10 and 11, so 2. A start of 13 is
    // clamped to 12 and -3 to 0; a size of -4 counts as 0.
    const std::vector<Case> cases = {
        {"/player/visualizer/next", "", {"next"}},
        {"/player/visualizer/previous", "", {"previous"}},
        {"/player/visualizer/random", "", {"random"}},
        {"/player/visualizer/setPreset?index=3", "{\"ok\":true}", {"index 3"}},
        {"/player/visualizer/setPreset?index=12",
         "{\"error\":\"index out of range\",\"ok\":false}",
         {"index 12"}},
        {"/player/visualizer/setPreset?position=-1",
         "{\"error\":\"position out of range\",\"ok\":false}",
         {"position -1"}},
        {"/player/visualizer/setPreset?position=2", "{\"ok\":true}", {"position 2"}},
        {"/player/visualizer/setPreset?index=0&position=0",
         "{\"error\":\"specify index or position, not both\",\"ok\":false}",
         {}},
        {"/player/visualizer/setPreset",
         "{\"error\":\"missing index or position\",\"ok\":false}",
         {}},
        {"/player/visualizer/setPreset?index=abc",
         "{\"error\":\"invalid parameter\",\"ok\":false}",
         {}},
        {"/player/visualizer/setPreset?index=",
         "{\"error\":\"invalid parameter\",\"ok\":false}",
         {}},
        {"/player/visualizer/setPreset?position=2147483648",
         "{\"error\":\"invalid parameter\",\"ok\":false}",
         {}},
        {"/player/visualizer/state",
         "{\"activeName\":\"\",\"count\":0,\"index\":-1,\"name\":\"\",\"path\":\"\"}",
         {}},
        {"/player/visualizer/presets?start=10&size=5",
         "{\"items\":[{\"index\":1,\"name\":\"p1\",\"position\":10},"
         "{\"index\":0,\"name\":\"p0\",\"position\":11}],\"size\":2,\"start\":10,\"total\":12}",
         {}},
        {"/player/visualizer/presets?start=13",
         "{\"items\":[],\"size\":0,\"start\":12,\"total\":12}",
         {}},
        {"/player/visualizer/presets?start=-3&size=1",
         "{\"items\":[{\"index\":11,\"name\":\"p11\",\"position\":0}],\"size\":1,\"start\":0,"
         "\"total\":12}",
         {}},
        {"/player/visualizer/presets?size=-4",
         "{\"items\":[],\"size\":0,\"start\":0,\"total\":12}",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const json r = fetch("GET", c.path);
        EXPECT_EQ(r["status"], 200);
        auto headers = kCors;
        // Only an answer with a body carries a content type; next, previous and random answer with
        // the CORS headers alone.
        if (!c.body.empty()) headers.insert(headers.begin(), {"Content-Type", "application/json"});
        EXPECT_EQ(ownHeaders(r), headers);
        EXPECT_EQ(r["body"], c.body);
        EXPECT_EQ(takeVizCalls(), c.calls);
    }
    // No page goes past the list.
    const json all = json::parse(std::string(fetch("GET", "/player/visualizer/presets")["body"]));
    EXPECT_EQ(all["size"], 12);
    EXPECT_EQ(all["items"].size(), 12u);

    // Set on the loop, where the routes read it. The name and the active name differ, so swapped
    // fields would be noticed.
    ASSERT_TRUE(onLoop([&] { viz_.state = {4, 12, "p4", "p3", "/presets/p4.milk"}; }));
    EXPECT_EQ(fetch("GET", "/player/visualizer/state")["body"],
              "{\"activeName\":\"p3\",\"count\":12,\"index\":4,\"name\":\"p4\","
              "\"path\":\"/presets/p4.milk\"}");
    // Detached: the routes refuse again, and nothing reaches the old controller.
    companion_->clearVizControllerAndDrain();
    EXPECT_EQ(fetch("GET", "/player/visualizer/next")["status"], 503);
    EXPECT_TRUE(takeVizCalls().empty());
}

TEST_F(CompanionControls, SinkAndEqualizerRoutesHandTheirCommandsOn) {
    struct Case {
        std::string path;
        std::vector<std::string> calls;
        int status = 200;
    };
    // An empty sink name is kept in the middle of a list but not after a trailing comma. Only "1"
    // turns an equalizer on; "true" counts as off. An unreadable volume or sink gain is dropped
    // without a call, whereas the player's own gain falls back to 0. Bands come in threes: in
    // "60,3,0.7,1000,-2" the last two values are an incomplete band and are left out. A triple
    // that doesn't parse is skipped, and filters are matched to the bands that remain, so 100 Hz
    // gets 1 and 200 Hz gets 2. Without filters the type is 0.
    const std::vector<Case> cases = {
        {"/player/playback/setSinksForSource?source=A&sinks=", {"sinks A:"}},
        {"/player/playback/setSinksForSource?source=A&sinks=B,,C", {"sinks A:[B][][C]"}},
        {"/player/playback/setSinksForSource?source=A&sinks=B,", {"sinks A:[B]"}},
        {"/player/playback/setSinksForSource", {"sinks :"}},
        {"/player/playback/setSinkVolume?sink=S&volume=40", {"volume S 40"}},
        {"/player/playback/setSinkVolume?sink=S&volume=-3", {"volume S -3"}},
        {"/player/playback/setSinkVolume?sink=S&volume=loud", {}},
        {"/player/playback/setSinkEqualizerEnabled?sink=S&enabled=1", {"sink eq S on"}},
        {"/player/playback/setSinkEqualizerEnabled?sink=S&enabled=true", {"sink eq S off"}},
        {"/player/playback/setSinkEqualizerGain?sink=S&gain=-2.5", {"sink gain S -2.5"}},
        {"/player/playback/setSinkEqualizerGain?sink=S&gain=abc", {}},
        {"/player/playback/setSinkEqualizerBands?sink=S&bands=60,3,0.7,1000,-2",
         {"sink bands S [[60.0,3.0,0.7,0]]"}},
        {"/player/playback/setSinkEqualizerBands?sink=S&bands=x,1,1,100,2,0.7,200,1,1&filters=1,2",
         {"sink bands S [[100.0,2.0,0.7,1],[200.0,1.0,1.0,2]]"}},
        {"/player/playback/setEqualizerEnabled?enabled=1", {"eq on"}},
        {"/player/playback/setEqualizerEnabled", {"eq off"}},
        {"/player/playback/setEqualizerGain?gain=abc", {"eq gain 0.0"}},
        {"/player/playback/setEqualizerGain?gain=3.25", {"eq gain 3.25"}},
        {"/player/playback/setEqualizerBands", {"eq bands []"}},
        {"/player/playback/setEqualizerBands?bands=60,3,0.7,1000,-2,1&filters=1,2",
         {"eq bands [[60.0,3.0,0.7,1],[1000.0,-2.0,1.0,2]]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const json r = fetch("GET", c.path);
        // Values that were dropped answer 200 too, so only the recorded calls show whether a
        // command was handed on.
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(ownHeaders(r), kCors);
        EXPECT_EQ(r["body"], "");
        EXPECT_EQ(takeCalls(), c.calls);
    }
    // The sink routes log the text as it was sent ("loud", "abc", "true"), while the player's own
    // equalizer routes log the parsed value: a missing "enabled" reads false and a gain of "abc"
    // reads 0.00.
    for (const char* line :
         {"HTTP GET /player/playback/setSinksForSource source=A sinks=B,,C",
          "HTTP GET /player/playback/setSinkVolume sink=S volume=loud",
          "HTTP GET /player/playback/setSinkEqualizerEnabled sink=S enabled=true",
          "HTTP GET /player/playback/setSinkEqualizerGain sink=S gain=abc",
          "HTTP GET /player/playback/setSinkEqualizerBands sink=S",
          "HTTP GET /player/playback/setEqualizerEnabled enabled=false",
          "HTTP GET /player/playback/setEqualizerGain gain=0.00",
          "HTTP GET /player/playback/setEqualizerBands"})
        EXPECT_TRUE(vtest::eventually([&] { return log_.contains(line); })) << line;

    // Over the caps: refused whole, nothing handed on.
    std::string bands;
    // The <= makes one band more than the cap, the smallest list that must be refused; the sinks
    // below do the same.
    for (std::size_t i = 0; i <= PlexCompanion::kMaxBands; ++i) bands += "100,1,1,";
    std::string sinks;
    for (std::size_t i = 0; i <= PlexCompanion::kMaxSinks; ++i) sinks += "s,";
    for (const std::string& path : {"/player/playback/setEqualizerBands?bands=" + bands,
                                    "/player/playback/setSinkEqualizerBands?sink=S&bands=" + bands,
                                    "/player/playback/setSinksForSource?source=A&sinks=" + sinks}) {
        // The path is cut to 60 characters so that a failure message doesn't print the whole list.
        EXPECT_EQ(fetch("GET", path)["status"], 400) << path.substr(0, 60);
    }
    EXPECT_TRUE(takeCalls().empty());
}

// Without the bridge's or the session's callbacks every route still answers.
class CompanionBare : public ctest::CompanionFixture {};

// This fixture sets no callbacks, and several paths leave out their parameters too. The answer is
// still 200, unlike the visualizer routes, which give 503 when no controller is attached.
TEST_F(CompanionBare, SinkAndEqualizerRoutesAnswerWithoutCallbacks) {
    for (const char* path :
         {"/player/playback/setSinksForSource?source=A&sinks=B", "/player/playback/setSinkVolume",
          "/player/playback/setSinkEqualizerEnabled", "/player/playback/setSinkEqualizerGain",
          "/player/playback/setSinkEqualizerBands?bands=1,2,3",
          "/player/playback/setEqualizerEnabled", "/player/playback/setEqualizerGain",
          "/player/playback/setEqualizerBands"}) {
        const json r = fetch("GET", path);
        EXPECT_EQ(r["status"], 200) << path;
        EXPECT_EQ(ownHeaders(r), kCors) << path;
    }
}

}  // namespace
