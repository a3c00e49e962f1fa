#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/plex/plex_device_block_on.h"
#include "engine/plex/plex_device_manager.h"
#include "tests/engine/plex/plex_device_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

// One list entry with a single remote connection. Its address is only stored, since these tests
// start no race.
json server(const std::string& id, const std::string& uri, bool service = false) {
    return {{"name", id},
            {"clientIdentifier", id},
            {"provides", "server"},
            {"accessToken", "tok-" + id},
            {"owned", true},
            {"service", service},
            {"connections", json::array({{{"uri", uri}, {"local", false}, {"relay", false}}})}};
}

class FetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new vtest::PlexAccountStandin(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->standin().reset());
        ASSERT_TRUE(server_->account({{"reset", true}}));
    }
    // The registry lives on the loop's side: destroyed there, after its posted saves.
    void TearDown() override {
        loop_.runOnLoop([&] { m_.reset(); });
    }
    player::PlexDeviceManager& make(const player::PlexDeviceManager::Config& c) {
        m_ = std::make_unique<player::PlexDeviceManager>(c);
        return *m_;
    }
    player::PlexDeviceManager::Config config(bool cloud) {
        player::PlexDeviceManager::Config c;
        c.authToken = "account-token";
        c.clientIdentifier = "client-1";
        c.version = "1.2.3";
        c.platform = "Linux";
        c.deviceName = "desk";
        c.cachePath = dir_.file("devices.json");
        c.accountBaseUrl = server_->base();
        // The /cloud prefix gives the second list a path of its own, by which the test tells the
        // two requests apart.
        if (cloud) c.cloudBaseUrl = server_->base() + "/cloud";
        c.httpLoop = &loop_.http();
        return c;
    }
    static vtest::PlexAccountStandin* server_;
    vtest::TempDir dir_;
    vtest::SharedHttpLoop loop_;
    std::unique_ptr<player::PlexDeviceManager> m_;
};
vtest::PlexAccountStandin* FetchTest::server_ = nullptr;

TEST_F(FetchTest, BothListsAreFetchedAndMerged) {
    ASSERT_TRUE(server_->account(
        {{"resources", json::array({server("A", "https://a.example")})},
         {"cloud_resources", json::array({server("S", "https://s.example", true)})}}));
    auto& m = make(config(true));
    EXPECT_EQ(m.fetchDevicesFromCloud(), 2);

    const auto log = server_->standin().requestLog();
    ASSERT_EQ(log.size(), 2u);
    const json* account = nullptr;
    const json* cloud = nullptr;
    // The two requests may arrive in either order, so they are told apart by path. The pointers
    // refer into `log`, which must stay unchanged while they are used.
    for (const auto& e : log) (e["path"] == "/api/v2/resources" ? account : cloud) = &e;
    // One pointer would still be null had both requests gone to the same path.
    ASSERT_TRUE(account && cloud);
    EXPECT_EQ((*account)["target"],
              "/api/v2/resources?includeHttps=1&includeRelay=1&includeIPv6=0");
    std::vector<std::string> names;
    for (const auto& h : (*account)["headers"]) {
        const auto n = h[0].get<std::string>();
        if (n.rfind("X-Plex-", 0) == 0 || n == "Accept") names.push_back(n);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"X-Plex-Token", "X-Plex-Client-Identifier",
                                               "X-Plex-Product", "X-Plex-Version",
                                               "X-Plex-Device-Name", "X-Plex-Platform", "Accept"}));
    EXPECT_EQ(vtest::Standin::header(*cloud, "X-Plex-Token"), "account-token");

    // The second list failing is never reported; its entries stay.
    ASSERT_TRUE(server_->account({{"cloud_status", 500}}));
    // Still 2: A from the account list, plus S kept from the first fetch.
    EXPECT_EQ(m.fetchDevicesFromCloud(), 2);
    ASSERT_TRUE(server_->account({{"resources_status", 401}}));
    // An HTTP error on the account list comes back as the negated status, and the registry keeps
    // both devices.
    EXPECT_EQ(m.fetchDevicesFromCloud(), -401);
    EXPECT_EQ(m.devices().size(), 2u);
}

TEST_F(FetchTest, BlockingWaitsRefuseTheLoopThreadAndTimeOut) {
    auto& m = make(config(false));
    // Starts at 0 so that the -1 can only come from the call.
    int onLoop = 0;
    loop_.runOnLoop([&] { onLoop = m.fetchDevicesFromCloud(); });
    EXPECT_EQ(onLoop, -1);
    EXPECT_EQ(server_->standin().requestLog().size(), 0u);

    auto noLoop = config(false);
    // With no loop to run the requests, the fetch fails at once instead of waiting.
    noLoop.httpLoop = nullptr;
    EXPECT_EQ(player::PlexDeviceManager(noLoop).fetchDevicesFromCloud(), -1);

    // A wait that ends first gives no value; the late result, and a second one, are ignored.
    std::function<void(int)> late;
    // The start function only stores the callback, so the 50 ms run out. Calling it afterwards
    // means that whatever `done` refers to has to outlive the wait.
    auto none = player::blockOn<int>(&loop_.http(), "test", 50,
                                     [&](std::function<void(int)> done) { late = done; });
    EXPECT_FALSE(none.has_value());
    late(1);
    std::thread sender;
    auto first =
        player::blockOn<int>(&loop_.http(), "test", 5000, [&](std::function<void(int)> done) {
            // Copies `done` because the start function's parameter may be gone by the time the
            // thread runs.
            sender = std::thread([done] {
                done(7);
                done(8);
            });
        });
    // Joined before the comparison, so the second call has been made by then and has not replaced
    // the 7.
    sender.join();
    EXPECT_EQ(first, std::optional<int>(7));
}

}  // namespace
