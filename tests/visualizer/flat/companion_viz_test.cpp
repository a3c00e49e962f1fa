// The companion's visualizer routes over loopback HTTP (a Python controller) driving a running
// visualizer: the adapter from visualizer_viz_controller handed to the companion, frames
// pumped on this thread the host's way, every change seen on screen.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/engine/companion/companion_fixture.h"
#include "tests/support/poll.h"
#include "tests/visualizer/flat/flat_gl_fixture.h"

namespace {

using nlohmann::json;

class CompanionViz : public ctest::CompanionFixture {
protected:
    // The loop thread is joined before the host's folder goes: libuv closes the sockets it
    // accepted with a raw system call, so a descriptor number the folder's removal reuses
    // would otherwise read as a race with the loop thread.
    void TearDown() override {
        CompanionFixture::TearDown();
        thread_.stop();
        host_.reset();
    }
    json body(const std::string& path) {
        const json reply = fetch("GET", path);
        EXPECT_EQ(reply["status"], 200) << path;
        if (reply["body"] == "") return json::object();
        return json::parse(std::string(reply["body"]), nullptr, false);
    }
    // Frames until the named preset is on screen.
    bool showsPreset(vtest::FlatGlHost& host, const std::string& name) {
        return vtest::eventually([&] {
            host.frame();
            return name == visualizer_get_active_preset_name(host.viz());
        });
    }

    std::unique_ptr<vtest::FlatGlHost> host_;
};

TEST_F(CompanionViz, TheRoutesDriveARunningVisualizer) {
    host_ = std::make_unique<vtest::FlatGlHost>();
    vtest::FlatGlHost& host = *host_;
    if (!host.open()) GTEST_SKIP() << "no surfaceless EGL with OpenGL 4.5 core";
    ASSERT_TRUE(host.start());
    VisualizerEngine* v = host.viz();
    companion_->setVizController(visualizer_viz_controller(v));

    // The list: the sorted order, each with its deck index.
    const json list = body("/player/visualizer/presets");
    ASSERT_EQ(list["total"], kFlatPresetCount);
    ASSERT_EQ(list["items"].size(), static_cast<std::size_t>(kFlatPresetCount));
    std::vector<std::string> sorted;
    for (int p = 0; p < kFlatPresetCount; ++p) {
        const json& item = list["items"][static_cast<std::size_t>(p)];
        EXPECT_EQ(item["position"], p);
        EXPECT_EQ(item["index"], visualizer_get_sorted_preset_index(v, p));
        sorted.push_back(item["name"]);
    }
    EXPECT_EQ(sorted, (std::vector<std::string>{"Alpha Drift", "Beta Rings", "Gamma Field"}));

    const auto positionOf = [&](const std::string& name) {
        return static_cast<int>(std::find(sorted.begin(), sorted.end(), name) - sorted.begin());
    };
    const auto stateIs = [&](const std::string& name) {
        const json state = body("/player/visualizer/state");
        const int index = visualizer_get_current_preset_index(v);
        EXPECT_EQ(state["index"], index);
        EXPECT_EQ(state["count"], kFlatPresetCount);
        EXPECT_EQ(state["name"], name);
        EXPECT_EQ(state["activeName"], name);
        EXPECT_EQ(state["path"], host.folder() + "/" + name + ".milk");
    };

    const std::string first = visualizer_get_active_preset_name(v);
    stateIs(first);
    const int start = positionOf(first);
    ASSERT_LT(start, kFlatPresetCount);
    const std::string after = sorted[static_cast<std::size_t>((start + 1) % kFlatPresetCount)];

    struct Step {
        std::string path;
        std::string reply;
        std::string shown;
    };
    const int gamma = visualizer_get_sorted_preset_index(v, 2);
    const std::vector<Step> steps = {
        {"/player/visualizer/next", "", after},
        {"/player/visualizer/previous", "", first},
        // Random steps the way next does (with shuffle off, the sorted order).
        {"/player/visualizer/random", "", after},
        {"/player/visualizer/setPreset?index=" + std::to_string(gamma), "{\"ok\":true}",
         "Gamma Field"},
        {"/player/visualizer/setPreset?position=0", "{\"ok\":true}", "Alpha Drift"},
        {"/player/visualizer/setPreset?position=1", "{\"ok\":true}", "Beta Rings"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.path);
        const json reply = fetch("GET", s.path);
        EXPECT_EQ(reply["status"], 200);
        EXPECT_EQ(reply["body"], s.reply);
        ASSERT_TRUE(showsPreset(host, s.shown));
        stateIs(s.shown);
    }

    // Out of range: refused, and the preset on screen stays.
    EXPECT_EQ(fetch("GET", "/player/visualizer/setPreset?index=3")["body"],
              "{\"error\":\"index out of range\",\"ok\":false}");
    EXPECT_EQ(fetch("GET", "/player/visualizer/setPreset?position=3")["body"],
              "{\"error\":\"position out of range\",\"ok\":false}");
    for (int i = 0; i < 5; ++i) host.frame();
    EXPECT_STREQ(visualizer_get_active_preset_name(v), "Beta Rings");

    // Detached before the visualizer goes.
    companion_->clearVizControllerAndDrain();
    EXPECT_EQ(fetch("GET", "/player/visualizer/state")["status"], 503);
}

}  // namespace
