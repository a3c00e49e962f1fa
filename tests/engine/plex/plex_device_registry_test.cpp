/*
 * Checks how PlexDeviceManager merges device lists and keeps its cache, with no network: prepared
 * fetch results go into applyCloudResults(), and the tests read back devices() and the cache file.
 * An entry may come from the account list, the second list, discovery or a recorded address, and
 * its origin decides what may update or evict it. Changes worth keeping rewrite devices.json,
 * which is bound to one account by a hash of its token. Reading the cache back takes a new manager
 * with the same path and token and a call to load().
 */
#include <sys/stat.h>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"
#include "engine/foundation/sha256.h"
#include "engine/plex/plex_device_manager.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using player::PlexDevice;
using player::PlexDeviceManager;

json resource(const std::string& id, const std::string& name, json connections,
              bool service = false) {
    return {{"name", name},
            {"clientIdentifier", id},
            {"provides", "server"},
            {"accessToken", "tok-" + id},
            {"owned", true},
            {"service", service},
            {"connections", std::move(connections)}};
}

json conn(const std::string& uri, bool local = false, bool relay = false) {
    return {{"uri", uri}, {"local", local}, {"relay", relay}};
}

// The fields are success, status, body and error text.
platform::FetchResult ok(const json& body) { return {true, 200, body.dump(), ""}; }

class RegistryTest : public ::testing::Test {
protected:
    PlexDeviceManager::Config config(const std::string& token = "account-token") {
        PlexDeviceManager::Config c;
        c.authToken = token;
        c.clientIdentifier = "client-1";
        c.cachePath = dir_.file("devices.json");
        return c;
    }
    // A null `cloud` means that the second list was not asked for, which leaves service entries
    // alone. An empty array is a valid list and evicts them.
    int apply(PlexDeviceManager& m, const json& account, const json* cloud = nullptr) {
        std::vector<platform::FetchResult> r{ok(account)};
        if (cloud) r.push_back(ok(*cloud));
        return m.applyCloudResults(r, cloud != nullptr, std::chrono::steady_clock::now());
    }
    bool cacheExists() {
        struct stat st {};
        return ::stat((dir_.file("devices.json")).c_str(), &st) == 0;
    }
    json cache() {
        // With exceptions turned off, a file that does not parse gives a discarded value instead
        // of throwing.
        return json::parse(player::readFileContents(dir_.file("devices.json")), nullptr, false);
    }
    static std::vector<std::string> ids(const PlexDeviceManager& m) {
        std::vector<std::string> out;
        // Keeps the registry's order, so the comparisons check order too.
        for (const auto& d : m.devices()) out.push_back(d.clientIdentifier);
        return out;
    }
    vtest::TempDir dir_;
};

TEST_F(RegistryTest, EachListEvictsOnlyItsOwnKind) {
    PlexDeviceManager m(config());
    const json cloudFirst =
        json::array({resource("S", "cloud S", json::array({conn("https://s.example")}), true),
                     resource("B", "cloud B", json::array({conn("https://b2.example")}), true)});
    const json accountFirst =
        json::array({resource("A", "A", json::array({conn("http://10.0.0.1:32400", true)})),
                     resource("B", "account B", json::array({conn("https://b.example")}))});
    // B is in both lists but counts once, giving A, B and S. Account entries come first, then
    // those that only the second list names.
    EXPECT_EQ(apply(m, accountFirst, &cloudFirst), 3);
    auto devices = m.devices();
    ASSERT_EQ(ids(m), (std::vector<std::string>{"A", "B", "S"}));
    // Named by both lists: the second list's fields, the first entry's service flag.
    EXPECT_EQ(devices[1].name, "cloud B");
    EXPECT_FALSE(devices[1].service);
    EXPECT_EQ(devices[1].connections.at(0).uri, "https://b2.example");

    // The account list no longer names A: evicted. S is a service entry: kept.
    EXPECT_EQ(apply(m, json::array(
                           {resource("B", "account B", json::array({conn("https://b.example")}))})),
              2);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"B", "S"}));

    // A valid second list without S evicts it; a listing with an id but no connections keeps
    // (and does not update) the cached entry.
    const json emptyCloud = json::array();
    const json noConnections = json::array({json{{"clientIdentifier", "B"}, {"name", "renamed"}}});
    EXPECT_EQ(apply(m, noConnections, &emptyCloud), 1);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"B"}));
    // This name comes from the account list applied just before; "renamed" was not taken over.
    EXPECT_EQ(m.devices()[0].name, "account B");

    // Unusable connections: no "uri", or a scheme other than http(s).
    const json bad =
        json::array({resource("C", "C",
                              json::array({json{{"local", true}}, conn("file:///etc/passwd"),
                                           conn("javascript:alert(1)")})),
                     resource("B", "account B", json::array({conn("https://b.example")}))});
    // None of C's three connections is usable, so C is not stored and the count covers B alone.
    EXPECT_EQ(apply(m, bad), 1);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"B"}));
}

TEST_F(RegistryTest, FetchStatusesAndBodies) {
    PlexDeviceManager m(config());
    const auto now = std::chrono::steady_clock::now();
    const json one = json::array({resource("A", "A", json::array({conn("https://a.example")}))});
    // An HTTP error gives its negated status, so 401 becomes -401. The result is -1 when there was
    // no reply, when a fetch failed despite a 2xx status, or when a 200 body holds no list.
    struct Case {
        platform::FetchResult account;
        int expected;
    } cases[] = {
        {{false, 401, "", "HTTP 401"}, -401},
        {{false, 500, "", "HTTP 500"}, -500},
        {{false, 0, "", "Couldn't connect to server"}, -1},
        {{false, 204, "", ""}, -1},
        {{true, 200, "{\"MediaContainer\": {}}", ""}, -1},
    };
    for (const auto& c : cases) {
        // The second list is good in every case, so the account reply alone decides whether it is
        // applied.
        EXPECT_EQ(m.applyCloudResults({c.account, ok(one)}, true, now), c.expected)
            << c.account.status;
    }
    // Only the last case applies the second list: its account reply was a 2xx that is not a list.
    EXPECT_EQ(ids(m), (std::vector<std::string>{"A"}));
    // A list wrapped in a MediaContainer object is accepted as well as a bare array; only the
    // empty container above is refused.
    EXPECT_EQ(m.applyCloudResults({ok(json{{"MediaContainer", one}})}, false, now), 1);
}

TEST_F(RegistryTest, OnlyRealChangesRewriteTheCache) {
    PlexDeviceManager m(config());
    json list = json::array({resource(
        "A", "A", json::array({conn("http://10.0.0.1:32400", true), conn("https://a.example")}))});
    EXPECT_EQ(apply(m, list), 1);
    ASSERT_TRUE(cacheExists());
    m.setResolvedUri("A", "https://a.example");
    // With the file gone, its return is the sign that a later apply wrote the cache.
    ASSERT_EQ(::remove((dir_.file("devices.json")).c_str()), 0);

    // Flags only: the connections change, nothing is written, the chosen address stays.
    list[0]["connections"][0]["local"] = false;
    list[0]["connections"][1]["relay"] = true;
    EXPECT_EQ(apply(m, list), 1);
    EXPECT_FALSE(cacheExists());
    EXPECT_TRUE(m.devices()[0].connections[1].relay);
    EXPECT_EQ(m.resolvedUri("A"), "https://a.example");

    // The chosen address leaves the list: cleared, and the change is written.
    list[0]["connections"][1]["uri"] = "https://a2.example";
    EXPECT_EQ(apply(m, list), 1);
    EXPECT_TRUE(cacheExists());
    EXPECT_EQ(m.resolvedUri("A"), "");
}

TEST_F(RegistryTest, CacheRoundTripAccountHashAndPlaceholders) {
    {
        // This manager ends with the block, so what the later ones know comes from the file alone.
        PlexDeviceManager m(config());
        apply(m, json::array(
                     {resource("A", "A", json::array({conn("http://10.0.0.1:32400", true)}))}));
        m.setResolvedUri("A", "http://10.0.0.1:32400");
        m.setResolvedUri("P", "http://192.168.1.9:32400");  // unknown: a placeholder
        // A new placeholder lists its address as a connection too, and here it counts as local.
        EXPECT_TRUE(m.isConnectionLocal("P"));
        m.setDefaultMusicSectionKey("A", "7");
        ASSERT_TRUE(m.save());
    }
    const auto file = cache();
    EXPECT_EQ(file["accountHash"], player::sha256Hex("account-token"));
    // Two entries were in memory but only A is written: placeholders are not saved.
    ASSERT_EQ(file["devices"].size(), 1u);
    EXPECT_EQ(file["devices"][0]["resolvedUri"], "http://10.0.0.1:32400");
    EXPECT_EQ(file["devices"][0]["defaultMusicSectionKey"], "7");
    EXPECT_EQ(file["devices"][0]["accessToken"], "tok-A");

    PlexDeviceManager same(config());
    EXPECT_TRUE(same.load());
    // The recorded address survives a restart, and so does the chosen music section.
    EXPECT_EQ(same.resolvedUri("A"), "http://10.0.0.1:32400");
    EXPECT_EQ(same.defaultMusicSectionKey("A"), "7");

    PlexDeviceManager other(config("another-token"));
    // The hash of another token does not match, so the load fails and the registry stays empty;
    // one account never sees the devices cached for another.
    EXPECT_FALSE(other.load());
    EXPECT_TRUE(other.devices().empty());

    // A bare array has no hash: it belongs to the signed-out state only.
    std::ofstream(dir_.file("devices.json"))
        << json::array({resource("Z", "Z", json::array())}).dump();
    // The temporary stream above closed at the end of its statement, so the bare array has fully
    // replaced the earlier cache by now.
    EXPECT_FALSE(PlexDeviceManager(config()).load());
    PlexDeviceManager signedOut(config(""));
    EXPECT_TRUE(signedOut.load());
    // Z loads although it has no connections, whereas a fetched entry without a usable one is not
    // stored.
    EXPECT_EQ(ids(signedOut), (std::vector<std::string>{"Z"}));
}

TEST_F(RegistryTest, CacheSizeLimits) {
    const std::string path = dir_.file("devices.json");
    // The empty hash matches managers built with an empty token, so only the size can make a load
    // fail.
    const std::string body =
        json{{"accountHash", ""}, {"devices", json::array({resource("A", "A", json::array())})}}
            .dump();
    auto writeSized = [&](size_t size) {
        std::string text = body;
        // Trailing spaces are valid JSON whitespace: the text grows to the exact size and still
        // parses.
        text.resize(size, ' ');
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    // An empty file is refused as well.
    std::ofstream(path, std::ios::trunc).close();
    EXPECT_FALSE(PlexDeviceManager(config("")).load());
    // 10485760 bytes, or 10 * 1024 * 1024, is the largest size accepted; one byte more is refused.
    writeSized(10485760);
    EXPECT_TRUE(PlexDeviceManager(config("")).load());
    writeSized(10485761);
    EXPECT_FALSE(PlexDeviceManager(config("")).load());
}

TEST_F(RegistryTest, CacheIsCreatedOwnerOnly) {
    const std::string path = dir_.file("devices.json");
    // Both the cache and its .tmp neighbour exist beforehand, open to everyone, so the new file
    // must not take over the mode of either. chmod sets the bits exactly, whatever the umask.
    for (const std::string& p : {path, path + ".tmp"}) {
        std::ofstream(p) << "old";
        ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    }
    PlexDeviceManager m(config());
    apply(m, json::array({resource("A", "A", json::array({conn("https://a.example")}))}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. The cache holds device access tokens, so only the owner
    // may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No cache folder configured: nothing is written anywhere.
    auto c = config();
    c.cachePath.clear();
    PlexDeviceManager uncached(c);
    EXPECT_FALSE(uncached.save());
    EXPECT_FALSE(uncached.load());
}

TEST_F(RegistryTest, DiscoveryNeverOverridesAccountDevices) {
    PlexDeviceManager m(config());
    apply(m, json::array({resource("A", "A", json::array({conn("https://a.example")}))}));
    // Removed so that a write by the merge below would show.
    ASSERT_EQ(::remove((dir_.file("devices.json")).c_str()), 0);

    PlexDevice spoof;
    spoof.clientIdentifier = "A";
    spoof.name = "A";
    spoof.provides = "server";
    spoof.accessToken = "attacker";
    // The values are uri, local and relay.
    spoof.connections = {{"http://203.0.113.5:32400", true, false}};
    // The id already belongs to an account device, so the whole entry is ignored: neither the
    // token nor the address changes, and false reports that nothing did.
    EXPECT_FALSE(m.mergeDiscoveredDevices({spoof}));
    auto a = m.devices().at(0);
    EXPECT_EQ(a.accessToken, "tok-A");
    EXPECT_TRUE(a.owned);
    ASSERT_EQ(a.connections.size(), 1u);
    EXPECT_EQ(a.connections[0].uri, "https://a.example");
    EXPECT_FALSE(cacheExists());

    PlexDevice player;
    player.clientIdentifier = "P";
    player.name = "kitchen";
    player.provides = "player";
    player.connections = {{"http://192.168.1.20:32500", true, false},
                          {"gopher://192.168.1.20", true, false}};
    // True means that something changed, which also writes the cache. The gopher address is
    // dropped, leaving one connection.
    EXPECT_TRUE(m.mergeDiscoveredDevices({player}));
    EXPECT_TRUE(cacheExists());
    auto p = m.devices().at(1);
    EXPECT_TRUE(p.discovered);
    ASSERT_EQ(p.connections.size(), 1u);
    EXPECT_FALSE(m.mergeDiscoveredDevices({player}));  // the same again: no change
    player.name = "kitchen speaker";
    EXPECT_TRUE(m.mergeDiscoveredDevices({player}));  // discovery may update its own entries
    EXPECT_EQ(m.devices().at(1).name, "kitchen speaker");

    // Kept across a reload as discovered; an account listing of the machine takes it over.
    PlexDeviceManager reloaded(config());
    ASSERT_TRUE(reloaded.load());
    EXPECT_TRUE(reloaded.devices().at(1).discovered);
    json list = json::array(
        {resource("A", "A", json::array({conn("https://a.example")})),
         resource("P", "kitchen speaker", json::array({conn("http://192.168.1.20:32500", true)}))});
    // Makes the listing match the discovered entry in kind, ownership and empty token, so that its
    // origin is what the merge has to change.
    list[1]["provides"] = "player";
    list[1]["owned"] = false;
    list[1]["accessToken"] = "";
    apply(reloaded, list);
    EXPECT_FALSE(reloaded.devices().at(1).discovered);
    player.accessToken = "attacker";
    // Once the account lists P, discovery may not touch it. Even its empty token counts as the
    // account's value, not as a gap to fill.
    EXPECT_FALSE(reloaded.mergeDiscoveredDevices({player}));
    EXPECT_EQ(reloaded.devices().at(1).accessToken, "");
}

}  // namespace
