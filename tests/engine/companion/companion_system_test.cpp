/*
 * Checks the levels, update and cache-clear routes against callbacks supplied by the test. The
 * callbacks record what the server asked for, and the one for the cache blocks until the test
 * releases it, so a clear can be observed while it is under way. The record belongs to the server
 * loop and is fetched through onLoop, while the two flags of the blocking callback are shared
 * under mutex_. A second fixture sets no callbacks and pins the replies given in that case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/engine/companion/companion_fixture.h"
#include "tests/support/poll.h"

using nlohmann::json;
using player::PlexCompanion;

namespace {

class CompanionSystem : public ctest::CompanionFixture {
protected:
    void configure(PlexCompanion& c) override {
        c.levelsLookup = [this](const std::string& source, const std::string& key) {
            lookups_.push_back(source + "|" + key);
            if (key == "three") return std::vector<float>{0.5f, 0.25f, 1.0f};
            // 0.1 has no exact float form, so widened to double it prints as 0.10000000149011612,
            // which the test expects; the values above are exact.
            if (key == "tenth") return std::vector<float>{0.1f};
            return std::vector<float>{};
        };
        c.onCheckForUpdates = [this] { lookups_.push_back("check"); };
        c.onUpdateSoftware = [this] { lookups_.push_back("update"); };
        c.onClearCaches = [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            entered_ = true;
            cv_.notify_all();
            // Waiting gives up the mutex, so entered() and release() can get in. released_ is
            // never reset, so later clears return at once.
            cv_.wait(lock, [this] { return released_; });
            // The negative number has to come out as 0 in the reply.
            return network::CacheManager::ClearStats{-4, 0, 3};
        };
    }
    std::vector<std::string> takeLookups() {
        std::vector<std::string> out;
        // Swapping on the loop also empties the record, so each case sees only its own lookups.
        EXPECT_TRUE(onLoop([&] { out.swap(lookups_); }));
        return out;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    bool entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }

    std::vector<std::string> lookups_;  // server loop
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(CompanionSystem, LevelsAnswerOnlyWhatIsInMemory) {
    struct Case {
        std::string query;
        int status;
        std::string body;
        // What levelsLookup must have been asked; empty where a missing or empty parameter has to
        // be turned down before the lookup.
        std::vector<std::string> lookups;
    };
    const std::vector<Case> cases = {
        {"source=srv&ratingKey=three",
         200,
         "{\"MediaContainer\":{\"Level\":[{\"v\":0.5},{\"v\":0.25},{\"v\":1.0}]}}",
         {"srv|three"}},
        {"source=srv&ratingKey=tenth",
         200,
         "{\"MediaContainer\":{\"Level\":[{\"v\":0.10000000149011612}]}}",
         {"srv|tenth"}},
        {"source=srv&ratingKey=none", 404, "{\"MediaContainer\":{}}", {"srv|none"}},
        {"source=srv", 404, "{\"MediaContainer\":{}}", {}},
        {"ratingKey=three", 404, "{\"MediaContainer\":{}}", {}},
        {"source=&ratingKey=three", 404, "{\"MediaContainer\":{}}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json r = fetch("GET", "/library/levels?" + c.query);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["body"], c.body);
        EXPECT_EQ(r["headers"][0], json::array({"Content-Type", "application/json"}));
        EXPECT_EQ(takeLookups(), c.lookups);
    }
    for (const char* path : {"/system/checkForUpdates", "/system/updateSoftware"}) {
        const json r = fetch("GET", path);
        EXPECT_EQ(r["status"], 200);
        EXPECT_EQ(r["body"], "");
    }
    EXPECT_EQ(takeLookups(), (std::vector<std::string>{"check", "update"}));
    EXPECT_TRUE(
        vtest::eventually([&] { return log_.contains("HTTP GET /system/checkForUpdates"); }));
}

TEST_F(CompanionSystem, CacheClearRunsOffTheLoopOneAtATime) {
    // Started without waiting for its end, since fetch would block on a reply that cannot come
    // before release().
    ctest::PythonClient first({"fetch", std::to_string(port_), "POST", "/api/cache/clear"});
    // Without this wait the second clear might get in first and block the test itself.
    ASSERT_TRUE(vtest::eventually([&] { return entered(); }));
    // The loop still answers while the clear works; a second clear meanwhile is refused.
    EXPECT_EQ(fetch("GET", "/resources")["status"], 200);
    const json second = fetch("POST", "/api/cache/clear");
    EXPECT_EQ(second["status"], 409);
    EXPECT_EQ(second["body"], "{\"error\":\"cache clear already running\"}");
    release();
    std::string line;
    ASSERT_TRUE(first.readLine(line));
    EXPECT_EQ(first.wait(), 0);
    const json r = json::parse(line, nullptr, false);
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["body"], "{\"deleted_count\":0,\"freed_bytes\":0,\"protected_count\":3}");
    // Done: the next one may run.
    const json again = fetch("POST", "/api/cache/clear");
    EXPECT_EQ(again["status"], 200);
    EXPECT_TRUE(vtest::eventually([&] { return log_.contains("POST /api/cache/clear"); }));
}

class CompanionSystemBare : public ctest::CompanionFixture {};

TEST_F(CompanionSystemBare, WithoutCallbacks) {
    const json clear = fetch("POST", "/api/cache/clear");
    EXPECT_EQ(clear["status"], 503);
    EXPECT_EQ(clear["body"], "{\"error\":\"clear-cache callback not wired\"}");
    EXPECT_EQ(clear["headers"][0][0], "Access-Control-Allow-Origin");
    // A missing lookup looks the same to the client as levels that are not in memory.
    EXPECT_EQ(fetch("GET", "/library/levels?source=a&ratingKey=b")["status"], 404);
    EXPECT_EQ(fetch("GET", "/system/updateSoftware")["status"], 200);
}

}  // namespace
