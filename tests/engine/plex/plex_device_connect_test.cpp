#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/plex/plex_device_manager.h"
#include "tests/engine/plex/plex_device_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using player::PlexDevice;
using player::PlexDeviceManager;

// Builds one account list entry; despite the name, `owned` may be false for a shared server. Each
// (port, local) pair becomes a direct connection. The id also serves as the name and is part of
// the token, so an answer can be traced back to its entry.
json ownedResource(const std::string& id, bool owned,
                   const std::vector<std::pair<int, bool>>& ports, bool service = false) {
    json connections = json::array();
    for (const auto& [port, local] : ports) {
        connections.push_back({{"uri", vtest::PlexAccountStandin::portUri(port)},
                               {"local", local},
                               {"relay", false}});
    }
    return {{"name", id},
            {"clientIdentifier", id},
            {"provides", "server"},
            {"accessToken", "tok-" + id},
            {"owned", owned},
            {"service", service},
            {"connections", connections}};
}

class ConnectTest : public ::testing::Test {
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
    void TearDown() override {
        // Harmless when a test has already destroyed the registry, since resetting an empty
        // unique_ptr does nothing.
        loop_.runOnLoop([&] { m_.reset(); });
    }
    // A registry whose account list is `resources`, fetched once.
    PlexDeviceManager& make(const json& resources, uint32_t missRefreshMs = 60000) {
        // Published before the fetch below, which reads it.
        EXPECT_TRUE(server_->account({{"resources", resources}}));
        PlexDeviceManager::Config c;
        c.authToken = "account-token";
        c.clientIdentifier = "client-1";
        c.cachePath = dir_.file("devices.json");
        c.accountBaseUrl = server_->base();
        c.httpLoop = &loop_.http();
        // The least time between two list fetches caused by lookups of unknown machines. The 60 s
        // default outlasts these tests, so only a test that passes a shorter value sees a second
        // one.
        c.missRefreshIntervalMs = missRefreshMs;
        m_ = std::make_unique<PlexDeviceManager>(c);
        // An empty list is not fetched here, so resourceFetches() is still 0 and the first unknown
        // lookup makes the first request.
        if (!resources.empty()) {
            EXPECT_EQ(m_->fetchDevicesFromCloud(), static_cast<int>(resources.size()));
        }
        return *m_;
    }
    int resourceFetches() { return server_->count("/api/v2/resources"); }

    static vtest::PlexAccountStandin* server_;
    // Members are destroyed in reverse order, so the registry in m_, which was given a pointer to
    // the loop and a path in this folder, goes before both.
    vtest::TempDir dir_;
    vtest::SharedHttpLoop loop_;
    std::unique_ptr<PlexDeviceManager> m_;
};
vtest::PlexAccountStandin* ConnectTest::server_ = nullptr;

TEST_F(ConnectTest, OneRacePerMachineForEveryWaitingCaller) {
    // The gate holds back the port's reply until openGate(), so both callers are waiting on the
    // race before it can end.
    const int port = server_->listen("working", "M", 0, "flight-1");
    auto& m = make(json::array({ownedResource("M", true, {{port, true}})}));

    std::mutex mutex;
    std::vector<std::pair<int, std::string>> answers;
    for (int caller = 1; caller <= 2; ++caller) {
        m.findBestConnectionAsync("M", 10000, [&, caller](std::string uri) {
            std::lock_guard<std::mutex> lock(mutex);
            answers.emplace_back(caller, uri);
        });
    }
    server_->standin().openGate("flight-1");
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answers.size() == 2;
    }));
    const auto uri = vtest::PlexAccountStandin::portUri(port);
    // Waiting callers are answered in the order they asked, and the port saw a single probe for
    // both.
    EXPECT_EQ(answers, (std::vector<std::pair<int, std::string>>{{1, uri}, {2, uri}}));
    EXPECT_EQ(server_->countOnPort(port), 1);
    EXPECT_EQ(m.resolvedUri("M"), uri);
    EXPECT_TRUE(m.isConnectionLocal("M"));

    // A recorded address answers at once, on the caller's thread; a fresh lookup races again.
    bool before = false;
    m.findBestConnectionAsync("M", 10000, [&](std::string u) { before = u == uri; });
    EXPECT_TRUE(before);
    EXPECT_EQ(server_->countOnPort(port), 1);

    // Blocking callers on two threads share one race as well.
    m.resetConnection("M");
    // The first gate is already open, so the same port gets a new, closed one.
    ASSERT_TRUE(
        server_->control("POST", "/plex/port", {{"port", port}, {"gate", "flight-2"}}).is_object());
    std::string a, b;
    std::thread t1([&] { a = m.findBestConnection("M", 10000); });
    std::thread t2([&] { b = m.findBestConnection("M", 10000); });
    // The count runs on from the first race: one probe then and one now make 2.
    ASSERT_TRUE(vtest::eventually([&] { return server_->countOnPort(port) == 2; }));
    // Gives the slower thread time to join the running race. If it came after the gate opened, the
    // recorded address would answer it and nothing would be shown about sharing.
    std::this_thread::sleep_for(100ms);
    server_->standin().openGate("flight-2");
    t1.join();
    t2.join();
    EXPECT_EQ(a, uri);
    EXPECT_EQ(b, uri);
    EXPECT_EQ(server_->countOnPort(port), 2);
    EXPECT_EQ(resourceFetches(), 1);  // known machine: never a refresh
}

TEST_F(ConnectTest, UnknownMachineRefreshesAtMostOncePerInterval) {
    auto& m = make(json::array(), 500);
    // The first miss fetches the list, still without M. The second falls within the 500 ms
    // interval and returns empty with no new request.
    EXPECT_EQ(m.findBestConnection("M", 2000), "");
    EXPECT_EQ(resourceFetches(), 1);
    EXPECT_EQ(m.findBestConnection("M", 2000), "");
    EXPECT_EQ(resourceFetches(), 1);

    const int port = server_->listen("working", "M");
    ASSERT_TRUE(server_->account(
        {{"resources", json::array({ownedResource("M", true, {{port, false}})})}}));
    // 550 ms takes the lookup past the 500 ms interval, so it may refresh again; it then learns of
    // M and races its port within the same call.
    std::this_thread::sleep_for(550ms);
    EXPECT_EQ(m.findBestConnection("M", 2000), vtest::PlexAccountStandin::portUri(port));
    EXPECT_EQ(resourceFetches(), 2);
}

TEST_F(ConnectTest, BlockingFormsRefuseTheLoopThread) {
    const int port = server_->listen("working", "M");
    auto& m = make(json::array({ownedResource("M", true, {{port, true}})}));
    // The "unset" values tell an empty answer from a call that never ran.
    std::string uri = "unset";
    player::ServerResult server;
    server.machineIdentifier = "unset";
    // A blocking wait here would hold up the very thread that has to carry out the lookup, so both
    // forms return an empty result at once.
    loop_.runOnLoop([&] {
        uri = m.findBestConnection("M", 1000);
        server = m.findWorkingServer(1000);
    });
    EXPECT_EQ(uri, "");
    EXPECT_EQ(server.machineIdentifier, "");
    // The race the refused lookup would have started never runs.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server_->countOnPort(port), 0);
}

TEST_F(ConnectTest, ServiceWithOneConnectionIsNotRaced) {
    // The port accepts but never answers, so a probe could not succeed; getting the address back
    // shows that a lone service connection is taken as it stands.
    const int port = server_->listen("silent");
    auto& m = make(json::array({ownedResource("S", true, {{port, false}}, true)}));
    EXPECT_EQ(m.findBestConnection("S", 10000), vtest::PlexAccountStandin::portUri(port));
    EXPECT_EQ(m.resolvedUri("S"), vtest::PlexAccountStandin::portUri(port));
}

TEST_F(ConnectTest, ServerSearches) {
    // A answers after 200 ms, which lets B's reply come in first.
    const int aLocal = server_->listen("working", "A", 200);
    const int bRemote = server_->listen("working", "B");
    const int bLocal = server_->listen("silent");
    const int cRefused = server_->listen("refused");
    auto& m = make(json::array({ownedResource("A", true, {{aLocal, true}}),
                                ownedResource("B", false, {{bRemote, false}}),
                                ownedResource("C", true, {{cRefused, true}})}));

    // B (shared, remote) wins first; A's owned local answer replaces it and ends the race.
    const auto working = m.findWorkingServer(10000);
    EXPECT_EQ(working.machineIdentifier, "A");
    EXPECT_EQ(working.uri, vtest::PlexAccountStandin::portUri(aLocal));
    EXPECT_EQ(working.accessToken, "tok-A");
    EXPECT_TRUE(working.owned);
    EXPECT_EQ(m.resolvedUri("A"), vtest::PlexAccountStandin::portUri(aLocal));
    // B lost the search, but its address was found before the race ended and stays recorded for
    // later lookups.
    EXPECT_EQ(m.resolvedUri("B"), vtest::PlexAccountStandin::portUri(bRemote));

    // Every answering server, in registry order, even one whose local probe never ended.
    loop_.runOnLoop([&] { m_.reset(); });
    // The old registry was destroyed on the loop just above because make() assigns over m_, which
    // would otherwise destroy it on this thread.
    auto& m2 = make(json::array({ownedResource("A", true, {{aLocal, true}}),
                                 ownedResource("C", true, {{cRefused, true}}),
                                 ownedResource("B", false, {{bLocal, true}, {bRemote, false}})}));
    // The silent port keeps B's race open, so the search runs to its 1500 ms limit and then uses
    // B's remote answer. C refused its probe and is left out.
    const auto reachable = m2.findReachableServers(1500);
    ASSERT_EQ(reachable.size(), 2u);
    EXPECT_EQ(reachable[0].machineIdentifier, "A");
    EXPECT_EQ(reachable[1].machineIdentifier, "B");
    EXPECT_EQ(reachable[1].uri, vtest::PlexAccountStandin::portUri(bRemote));
    EXPECT_FALSE(reachable[1].owned);
    EXPECT_EQ(m2.resolvedUri("C"), "");
}

TEST_F(ConnectTest, RegistryDestroyedWhileItsRaceRuns) {
    const int silent = server_->listen("silent");
    auto& m = make(json::array({ownedResource("M", true, {{silent, true}})}));
    // Atomic because the callback may run on another thread than the final check.
    std::atomic<int> calls{0};
    m.findBestConnectionAsync("M", 1500, [&](std::string) { ++calls; });
    loop_.runOnLoop([&] { m_.reset(); });
    // The race's probe times out and its timer fires with the registry gone.
    std::this_thread::sleep_for(1700ms);
    // An empty task on the loop, waited for here, lets work queued ahead of it finish before the
    // count is read.
    loop_.runOnLoop([] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ConnectTest, PlaceholderForAnUnknownSessionServer) {
    auto& m = make(json::array());
    m.setResolvedUri("X", "http://192.168.1.9:32400");
    // The first call creates the entry and lists its address as a connection; this one changes
    // only the recorded address, and adds no second entry.
    m.setResolvedUri("X", "http://192.168.1.10:32400");
    auto devices = m.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices[0].placeholder);
    EXPECT_EQ(devices[0].resolvedUri, "http://192.168.1.10:32400");
    // Recorded, but not among its connections: not local.
    EXPECT_FALSE(m.isConnectionLocal("X"));
    // A placeholder still counts as a candidate in server searches.
    EXPECT_EQ(m.serverCandidates().size(), 1u);
}

}  // namespace
