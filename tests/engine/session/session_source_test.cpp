#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "engine/session/source_resolution.h"
#include "tests/engine/session/registry_engine.h"

using nlohmann::json;

namespace {

std::vector<std::string> errorsOf(stest::SessionRig& r) {
    r.session->drainCallbacks();
    std::vector<std::string> out;
    for (const auto& line : r.host.take())
        if (line.rfind("error ", 0) == 0) out.push_back(line.substr(6));
    return out;
}

class SessionSource : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(account_.running());
        engine_ = std::make_shared<stest::RegistryEngine>(account_.base());
    }
    std::unique_ptr<stest::SessionRig> makeRig(player::BriskenSession::Config c = {}) {
        return std::make_unique<stest::SessionRig>(c, engine_);
    }
    bool setResources(const json& list) { return account_.account({{"resources", list}}); }
    int listFetches() { return account_.count("/api/v2/resources"); }
    std::string uri(int port) { return vtest::PlexAccountStandin::portUri(port); }

    // The account service and every server port, with the media server's routes.
    stest::AccountStandin account_;
    std::shared_ptr<stest::RegistryEngine> engine_;
};

}  // namespace

// Shared, owned B, a player, owned A (also a client), owned N that never answers: the list
// holds the owned servers in registry order, then the shared one; the preferred A is the
// source and the only one marked connected.
TEST_F(SessionSource, ServersLibrariesConnectAndSectionChoice) {
    const int a = account_.listen("working", "A");
    const int b = account_.listen("working", "B");
    const int c = account_.listen("working", "C");
    const int n = account_.listen("refused");
    ASSERT_TRUE(setResources(json::array({
        stest::plexResource("C", false, {c}),
        stest::plexResource("B", true, {b}),
        stest::plexResource("P", true, {}, "player"),
        stest::plexResource("A", true, {a}, "client,server", "Den"),
        stest::plexResource("N", true, {n}),
    })));
    player::BriskenSession::Config config;
    config.preferredServerId = "A";
    auto r = makeRig(config);
    auto& s = *r->session;
    ASSERT_GT(engine_->ensureDeviceManager()->fetchDevicesFromCloud(), 0);

    const auto names = [](const std::vector<player::ServerInfo>& list) {
        std::vector<std::string> out;
        for (const auto& e : list)
            out.push_back(e.machineId + (e.connected ? "*" : "") + (e.owned ? "" : "(shared)"));
        return out;
    };
    EXPECT_EQ(names(s.getServers()), (std::vector<std::string>{"B", "A*", "N", "C(shared)"}));
    EXPECT_EQ(s.getConnectedServerId(), "A");
    EXPECT_EQ(s.getServerUrl(), uri(a));
    EXPECT_EQ(s.getAuthTokenFor("C"), "tok-C");
    EXPECT_EQ(s.getServerUrlFor("B"), "");  // not raced yet: answers at once, races behind
    ASSERT_TRUE(vtest::eventually([&] { return s.getServerUrlFor("B") == uri(b); }));

    // The server's music sections, labelled with the registry's name for it.
    const auto libs = s.fetchLibraries();
    ASSERT_EQ(libs.size(), 2u);
    EXPECT_EQ(libs[0].serverName, "Den");
    EXPECT_EQ(libs[0].key, "1");
    EXPECT_EQ(libs[1].title, "More Music");
    EXPECT_TRUE(libs[1].owned);

    // Without a choice the first music section; a chosen one rides on every later client.
    EXPECT_EQ(s.getSectionKey(), "1");
    s.selectLibrary("3");
    EXPECT_EQ(s.getSectionKey(), "3");
    (void)s.search("alpha");
    bool sectionSent = false;
    for (const auto& e : account_.standin.requestLog())
        if (e.value("path", "") == "/hubs/search")
            sectionSent = e.value("query", "").find("contentDirectoryID=3") != std::string::npos;
    EXPECT_TRUE(sectionSent);

    // Connecting moves the source and what the next saved session names.
    ASSERT_TRUE(s.connectServer("B"));
    EXPECT_EQ(s.getConnectedServerId(), "B");
    EXPECT_EQ(s.getServerUrl(), uri(b));
    EXPECT_EQ(names(s.getServers()), (std::vector<std::string>{"B*", "A", "N", "C(shared)"}));
    s.setPreferredServer("A");  // a resolved source stays
    EXPECT_EQ(s.resolveSessionSource(), "B");

    // A server the registry learns of only from a fresh device list.
    const int d = account_.listen("working", "D");
    ASSERT_TRUE(setResources(
        json::array({stest::plexResource("B", true, {b}), stest::plexResource("D", true, {d})})));
    ASSERT_TRUE(s.connectServer("D"));
    EXPECT_EQ(s.getServerUrl(), uri(d));

    // A refused account token while connecting reaches the host, and nothing moves.
    ASSERT_TRUE(account_.account({{"resources_status", 401}}));
    EXPECT_FALSE(s.connectServer("Z"));
    EXPECT_EQ(s.getConnectedServerId(), "D");
    EXPECT_EQ(errorsOf(*r), (std::vector<std::string>{"auth_expired"}));
}

// The preferred server is unknown to the account: no source and no browsing, but the list
// still shows what the user can pick instead, and connecting to one of them works.
TEST_F(SessionSource, UnknownPreferredServerStillListsTheAccountsServers) {
    const int a = account_.listen("working", "A");
    ASSERT_TRUE(setResources(json::array({stest::plexResource("A", true, {a})})));
    player::BriskenSession::Config config;
    config.preferredServerId = "gone";
    auto r = makeRig(config);
    auto& s = *r->session;
    ASSERT_GT(engine_->ensureDeviceManager()->fetchDevicesFromCloud(), 0);

    EXPECT_EQ(s.resolveSessionSource(), "");
    EXPECT_TRUE(s.fetchArtists("1", 0, 10, "").items.empty());
    const auto list = s.getServers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].machineId, "A");
    EXPECT_FALSE(list[0].connected);
    ASSERT_TRUE(s.connectServer("A"));
    EXPECT_EQ(s.fetchArtists("1", 0, 10, "").items.size(), 10u);

    // Signed out, nothing is listed.
    auto r2 = makeRig();
    engine_->signedIn = false;
    EXPECT_TRUE(r2->session->getServers().empty());
    EXPECT_EQ(r2->session->resolveSessionSource(), "");
}

// A search for a working server that finds none costs its blocking waits once: callers
// meanwhile share it, later ones get the failure at once until the retry interval has
// passed on the session's clock, and a change of sign-in is tried at once.
TEST_F(SessionSource, FailedResolutionIsSharedCachedAndRetriedAfterTheInterval) {
    const int dead = account_.listen("refused");
    ASSERT_TRUE(setResources(json::array({stest::plexResource("R", true, {dead})})));
    auto r = makeRig();
    auto& s = *r->session;
    std::atomic<int64_t> clock{1'000'000};
    s.setSteadyClock([&] { return clock.load(); });

    engine_->signedIn = false;
    EXPECT_EQ(s.resolveSessionSource(), "");
    EXPECT_EQ(listFetches(), 0);
    engine_->signedIn = true;  // new inputs: no waiting for the interval

    // Two callers while the device-list refresh of the first is held.
    ASSERT_GT(account_.standin.addFault({{"match", "/api/v2/resources"}, {"gate", "list"}}), 0);
    std::string first = "unset", second = "unset";
    std::thread t1([&] { first = s.resolveSessionSource(); });
    ASSERT_TRUE(vtest::eventually([&] { return listFetches() == 1; }));
    std::thread t2([&] { second = s.resolveSessionSource(); });
    ASSERT_TRUE(account_.standin.openGate("list"));
    t1.join();
    t2.join();
    ASSERT_TRUE(account_.standin.clearFaults());
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "");
    EXPECT_EQ(listFetches(), 1);

    // Within the interval every operation answers empty without asking anyone.
    EXPECT_TRUE(s.search("alpha").artists.empty());
    EXPECT_TRUE(s.fetchLibraries().empty());
    clock += player::source_rules::kSourceRetryMs - 1;
    EXPECT_EQ(s.resolveSessionSource(), "");
    EXPECT_EQ(listFetches(), 1);

    // The server comes back; after the interval the next call finds it.
    const int live = account_.listen("working", "R");
    ASSERT_TRUE(setResources(json::array({stest::plexResource("R", true, {live})})));
    clock += 1;
    EXPECT_EQ(s.resolveSessionSource(), "R");
    EXPECT_EQ(listFetches(), 2);
    EXPECT_EQ(s.getServerUrl(), uri(live));
    EXPECT_FALSE(s.search("alpha").artists.empty());
}

// The account service refuses the token while the session looks for any server.
TEST_F(SessionSource, RefusedTokenDuringTheSearchReportsAuthExpiredOncePerInterval) {
    ASSERT_TRUE(account_.account({{"resources_status", 401}}));
    auto r = makeRig();
    auto& s = *r->session;
    int64_t clock = 0;
    s.setSteadyClock([&] { return clock; });
    EXPECT_EQ(s.resolveSessionSource(), "");
    EXPECT_EQ(s.resolveSessionSource(), "");
    EXPECT_EQ(errorsOf(*r), (std::vector<std::string>{"auth_expired"}));
    clock += player::source_rules::kSourceRetryMs;
    EXPECT_EQ(s.resolveSessionSource(), "");
    EXPECT_EQ(errorsOf(*r), (std::vector<std::string>{"auth_expired"}));
}
