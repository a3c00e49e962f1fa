#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/engine/session/registry_engine.h"

using nlohmann::json;

namespace {

// SetUp registers the service's browser under this id, and the tests pass it to the calls that
// name a server.
constexpr const char* kService = "svc";

std::vector<std::string> titlesOf(const std::vector<player::BrowseItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title);
    return out;
}

// Matches the whole path, not a prefix. An entry without a path reads as empty instead of
// throwing.
int countPath(vtest::Standin& standin, const std::string& path) {
    int n = 0;
    for (const auto& e : standin.requestLog()) n += e.value("path", "") == path ? 1 : 0;
    return n;
}

// A session whose preferred server "L" is a port of the account stand-in; the service is a
// second stand-in that the engine knows under its machine id.
class SessionBrowse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(account_.running());
        ASSERT_TRUE(service_.running());
        // The resource for L below carries this port, so listening has to come first.
        const int port = account_.listen("working", "L");
        ASSERT_TRUE(account_.account(
            {{"resources", json::array({stest::plexResource("L", true, {port})})}}));
        // The library server has two albums of "The Alphas" (1001); the service has those
        // under other names and more.
        ASSERT_TRUE(
            account_.standin
                .post(
                    "/plex/library",
                    {{"albums",
                      {{"2003", {{"title", "Night Tides"}, {"artist", "1001"}, {"year", 1990}}}}}})
                .is_object());
        // Night Tides differs from the server's copy in suffix and year (1991 against 1990), yet
        // the missing-albums test expects the two to match. Year 0 on Quiet Hours feeds that
        // test's subtitle check.
        ASSERT_TRUE(
            service_
                .post("/plex/library",
                      {{"albums",
                        {{"2003",
                          {{"title", "Night Tides (Deluxe Edition)"},
                           {"artist", "1001"},
                           {"year", 1991}}},
                         {"2004", {{"title", "Ember Songs"}, {"artist", "1001"}, {"year", 1973}}},
                         {"2005", {{"title", "Quiet Hours"}, {"artist", "1001"}, {"year", 0}}},
                         {"2006", {{"title", "東京"}, {"artist", "1001"}, {"year", 1999}}}}}})
                .is_object());
        engine_->fixedBrowsers[kService] = stest::standinBrowser(service_.url(""), kService);
        player::BriskenSession::Config c;
        c.preferredServerId = "L";
        rig_ = std::make_unique<stest::SessionRig>(c, engine_);
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on without a
        // device list.
        ASSERT_GT(engine_->ensureDeviceManager()->fetchDevicesFromCloud(), 0);
    }
    void TearDown() override { rig_.reset(); }

    stest::AccountStandin account_;
    vtest::Standin service_{vtest::Standin::withModules({"plex_server.py"})};
    // Built from account_.base(), so it must stay declared after account_.
    std::shared_ptr<stest::RegistryEngine> engine_ =
        std::make_shared<stest::RegistryEngine>(account_.base());
    std::unique_ptr<stest::SessionRig> rig_;
};

}  // namespace

TEST_F(SessionBrowse, CallsReachTheCurrentOrTheNamedServer) {
    auto& s = *rig_->session;
    const auto artists = s.fetchArtists("1", 0, 10, "");
    EXPECT_EQ(artists.items.size(), 10u);
    EXPECT_EQ(artists.totalSize, 120);
    EXPECT_EQ(titlesOf(s.fetchPlaylists(0, 10, "").items), (std::vector<std::string>{"Mix Tape"}));
    EXPECT_EQ(s.fetchFirstLetters("1"), (std::vector<std::string>{"#", "A", "B", "C"}));
    EXPECT_EQ(s.fetchItem("3001").title, "Sine One");
    EXPECT_EQ(s.getConnectedServerId(), "L");
    EXPECT_TRUE(s.hasArtistRadio("1001", ""));
    EXPECT_FALSE(s.hasArtistRadio("1002", kService));
    EXPECT_FALSE(s.hasArtistRadio("1001", "unknown"));

    // An empty query asks nobody; on a named server the client is had first.
    EXPECT_TRUE(s.search("").artists.empty());
    EXPECT_TRUE(s.searchServer(kService, "").artists.empty());
    EXPECT_EQ(countPath(account_.standin, "/hubs/search") + countPath(service_, "/hubs/search"), 0);
    EXPECT_FALSE(s.searchServer(kService, "alphas").artists.empty());
    EXPECT_TRUE(s.searchServer("unknown", "alphas").artists.empty());

    // Hubs of a named server without a section: its first music section.
    EXPECT_FALSE(s.fetchHubsServer(kService, "", 5).empty());
    EXPECT_EQ(countPath(service_, "/hubs/sections/1"), 1);
    EXPECT_EQ(countPath(account_.standin, "/hubs/sections/1"), 0);
    EXPECT_EQ(titlesOf(s.fetchArtistAlbumsServer(kService, "1001").items),
              (std::vector<std::string>{"First Album", "Night Tides (Deluxe Edition)",
                                        "Ember Songs", "Quiet Hours", "東京"}));
}

TEST_F(SessionBrowse, MissingAlbumsAreTheServicesAlbumsTheServerLacks) {
    auto& s = *rig_->session;
    const auto server = s.fetchArtistAlbums("1001").items;
    ASSERT_EQ(titlesOf(server), (std::vector<std::string>{"First Album", "Night Tides"}));
    const auto service = s.fetchArtistAlbumsServer(kService, "1001").items;
    // Also guards the service[3] access further down.
    ASSERT_EQ(service.size(), 5u);

    // The search answers "The Alphas": found in any ASCII case, not with another length.
    const auto missing = s.fetchMissingAlbums(kService, "the ALPHAS", server);
    // Of the service's five albums, First Album and Night Tides match the server's; 東京 is not
    // reported either, which leaves two.
    ASSERT_EQ(titlesOf(missing.items), (std::vector<std::string>{"Ember Songs", "Quiet Hours"}));
    EXPECT_EQ(missing.totalSize, 2);
    EXPECT_EQ(missing.title, "1001");
    EXPECT_EQ(missing.items[0].source, kService);
    EXPECT_EQ(missing.items[0].subtitle, "1973");
    EXPECT_EQ(missing.items[1].subtitle, service[3].subtitle);  // year 0: left as it was
    EXPECT_TRUE(s.fetchMissingAlbums(kService, "The Alphas ", server).items.empty());
    EXPECT_TRUE(s.fetchMissingAlbums("unknown", "The Alphas", server).items.empty());

    // Only the server's first five albums can confirm the artist.
    std::vector<player::BrowseItem> unrelated(5);
    // Zeta 0 to Zeta 4 fill the first five places, so First Album, appended next, is sixth and
    // cannot confirm the artist.
    for (size_t i = 0; i < unrelated.size(); ++i) unrelated[i].title = "Zeta " + std::to_string(i);
    unrelated.push_back(server[0]);
    EXPECT_TRUE(s.fetchMissingAlbums(kService, "The Alphas", unrelated).items.empty());
    unrelated.erase(unrelated.begin());
    // With Zeta 0 erased, First Album is fifth and counts. Night Tides is no longer in the list
    // passed in, so its deluxe edition joins the two albums missing before: three.
    EXPECT_EQ(s.fetchMissingAlbums(kService, "The Alphas", unrelated).items.size(), 3u);
}
