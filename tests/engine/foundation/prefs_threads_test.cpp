/*
 * Shares one store between threads and checks that its answers and its file still agree
 * afterwards. The results are examined only after the threads have been joined, so the checks
 * themselves don't race.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/preferences.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using player::Preferences;

json readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    // With exceptions off, unparseable text gives a discarded value, which is_object() then
    // reports as false.
    return json::parse(s.str(), nullptr, false);
}

TEST(PrefsThreads, RacingFirstCallsAgreeOnOneClientIdentifier) {
    vtest::TempDir dir;
    Preferences prefs(dir.path().string());
    constexpr int kThreads = 8;
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread writes its own element of a vector sized beforehand, so the ids need no
        // lock; i is copied because the loop goes on changing it.
        threads.emplace_back([&, i] { ids[i] = prefs.ensureClientIdentifier(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(readFile(prefs.path())["companion"]["clientIdentifier"], json(ids[0]));
}

TEST(PrefsThreads, ConcurrentWritersAndReadersLeaveOneConsistentFile) {
    vtest::TempDir dir;
    Preferences prefs(dir.path().string());
    constexpr int kWriters = 4;
    constexpr int kWrites = 10;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                // Each group has a single writer, so its last value must be 9, whereas the volume
                // below is contended by all four.
                prefs.set<int>("group" + std::to_string(w) + ".value", i);
                prefs.set<int>("audio.masterVolume", i);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kWrites * 2; ++i) {
            (void)prefs.masterVolume();
            (void)prefs.getRaw("audio");
            (void)prefs.snapshot();
            (void)prefs.streamQualityPolicy(player::NetworkType::Cellular, false);
        }
    });
    for (auto& t : threads) t.join();

    const json onDisk = readFile(prefs.path());
    ASSERT_TRUE(onDisk.is_object());
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(onDisk["group" + std::to_string(w)]["value"], json(kWrites - 1));
    }
    // A stale document written last would differ from memory here.
    EXPECT_EQ(onDisk, prefs.snapshot());
}

}  // namespace
