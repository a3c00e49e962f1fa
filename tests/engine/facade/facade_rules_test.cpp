/*
 * These tests pin down the rules behind the library list, its cache text, artwork addresses and
 * the quality labels saved per album. Most of them run a table of inputs through a function and
 * compare the result, naming the failing row in the message. The store test is the stateful one:
 * labels are put, a server is marked through schedule, and a timer held by the test fires the
 * save, which collects the marked servers' labels. No real clock is involved, so the order of
 * calls in that test alone decides what is pending.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/facade/album_quality_store.h"
#include "engine/facade/artwork_rules.h"
#include "engine/facade/library_cache_file.h"
#include "engine/facade/library_order_rules.h"

using player::DiscoveredLib;

namespace {

// The braces fill DiscoveredLib by position, so reordering its fields breaks this helper. The id
// and title are derived from the server and section.
DiscoveredLib lib(const std::string& server, const std::string& section, bool owned,
                  const std::string& owner = "") {
    return {server, "id-" + server, section, "Title " + section, owner, owned, false};
}

// Reduces each library to "server/section", for example "Alpha/9", so a comparison checks order
// and identity but not owner or title.
std::vector<std::string> names(const std::vector<DiscoveredLib>& libs) {
    std::vector<std::string> out;
    for (const auto& l : libs) out.push_back(l.serverName + "/" + l.sectionKey);
    return out;
}

}  // namespace

TEST(LibraryOrder, OwnedByServerNameThenSharedByOwnerAndServerKeepingSectionOrder) {
    struct Case {
        const char* what;
        std::vector<DiscoveredLib> in;
        std::vector<std::string> out;
    };
    // The first row shows why the sort has to be stable: Alpha's section 9 came before 2 and must
    // stay there, so section keys are not compared. In the third row "Bob" sorts before "Bobby",
    // which puts A and C ahead of B although B came first.
    const Case cases[] = {
        {"owned by server name, sections in server order",
         {lib("Beta", "1", true), lib("Alpha", "9", true), lib("Alpha", "2", true)},
         {"Alpha/9", "Alpha/2", "Beta/1"}},
        {"owned before shared whatever the names",
         {lib("Aardvark", "1", false, "Zed"), lib("Zulu", "1", true)},
         {"Zulu/1", "Aardvark/1"}},
        {"shared by owner first (a prefix is smaller), then server name",
         {lib("B", "1", false, "Bobby"), lib("A", "1", false, "Bob"), lib("C", "1", false, "Bob")},
         {"A/1", "C/1", "B/1"}},
        {"equal names keep their collection order",
         {lib("S", "x", true), lib("S", "a", true)},
         {"S/x", "S/a"}},
    };
    for (const auto& c : cases) {
        // The sort works in place and the table is const, so each row sorts its own copy.
        auto libs = c.in;
        player::sortLibraries(libs);
        EXPECT_EQ(names(libs), c.out) << c.what;
    }
}

TEST(LibraryOrder, ServerListKeepsServersOwnedFirstByName) {
    auto dev = [](const std::string& name, const std::string& provides, bool owned) {
        player::PlexDevice d;
        d.name = name;
        d.clientIdentifier = "id-" + name;
        d.provides = provides;
        d.owned = owned;
        return d;
    };
    // The provides text is a comma-separated list in which "server" may stand anywhere, as Zeta
    // and Alpha show. Player is dropped although it is owned, because its list lacks that entry.
    const auto out = player::serversInOrder(
        {dev("Player", "player", true), dev("Shared", "server", false),
         dev("Zeta", "client,server", true), dev("Alpha", "server,player", true)});
    std::vector<std::string> got;
    for (const auto& d : out) got.push_back(d.name);
    EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "Zeta", "Shared"}));
}

TEST(LibraryCacheFile, EncodesSortedMembersAndRoundTrips) {
    // The two entries carry opposite values in both flags, so swapping the flags on one side of
    // the round trip would show up.
    const std::vector<DiscoveredLib> libs = {
        {"Küche", "m1", "1", "Musik", "", true, false},
        {"Far", "m2", "7", "Jazz", "Ann", false, true},
    };
    const std::string text = player::encodeLibraryList(libs);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("Küche"), std::string::npos) << "written as is, not escaped";
    EXPECT_LT(text.find("\"machine_id\""), text.find("\"owned\""));
    EXPECT_LT(text.find("\"server_name\""), text.find("\"source_title\""));
    // Members sit four spaces deep, inside an object inside the array.
    EXPECT_NE(text.find("\n    \"machine_id\": \"m1\""), std::string::npos) << text;
    const auto back = player::decodeLibraryList(text);
    EXPECT_FALSE(back.failed);
    EXPECT_EQ(back.libs, libs);
    EXPECT_EQ(player::encodeLibraryList({}), "[]\n");
}

TEST(LibraryCacheFile, DecodingStopsAtTheFirstBadEntryAndSkipsEntriesWithoutIds) {
    const std::string a = R"({"machine_id":"m","section_key":"1","server_name":"A"})";
    const std::string b = R"({"machine_id":"m","section_key":"2","extra":5})";
    struct Case {
        const char* what;
        std::string text;
        size_t kept;
        bool list;
        bool failed;
    };
    // An entry without ids is skipped without failure, while a wrongly typed member sets failed
    // and keeps what was read before it. A syntax error keeps nothing, even though the first entry
    // was complete. The unknown member "extra" does no harm.
    const Case cases[] = {
        {"third lacks section_key", "[" + a + "," + b + R"(,{"machine_id":"m"}])", 2, true, false},
        {"third has owned as a string",
         "[" + a + "," + b + R"(,{"machine_id":"m","section_key":"3","owned":"yes"}])", 2, true,
         true},
        {"null server name",
         "[" + a + R"(,{"machine_id":"m","section_key":"3","server_name":null}])", 1, true, true},
        {"element not an object", "[" + a + ",7]", 1, true, true},
        {"syntax error", "[" + a + ",", 0, true, true},
        {"top-level object", "{\"a\":1}", 0, false, false},
        {"empty text", "", 0, false, false},
    };
    for (const auto& c : cases) {
        const auto got = player::decodeLibraryList(c.text);
        EXPECT_EQ(got.libs.size(), c.kept) << c.what;
        EXPECT_EQ(got.list, c.list) << c.what;
        EXPECT_EQ(got.failed, c.failed) << c.what;
    }
    const auto two = player::decodeLibraryList("[" + a + "," + b + "]");
    ASSERT_EQ(two.libs.size(), 2u);
    EXPECT_FALSE(two.libs[1].owned);
    EXPECT_FALSE(two.libs[1].service);
    EXPECT_EQ(two.libs[0].serverName, "A");
}

TEST(ArtworkRules, UrlsKeysAndPictures) {
    // The token is joined with "?" when the path has no query and with "&" when it has one. An
    // empty base or token gives an empty address.
    EXPECT_EQ(player::serverArtworkUrl("http://s:1", "/library/metadata/5/thumb/1", "tk"),
              "http://s:1/library/metadata/5/thumb/1?X-Plex-Token=tk");
    EXPECT_EQ(player::serverArtworkUrl("http://s:1", "/photo?w=100", "tk"),
              "http://s:1/photo?w=100&X-Plex-Token=tk");
    EXPECT_EQ(player::serverArtworkUrl("", "/p", "tk"), "");
    EXPECT_EQ(player::serverArtworkUrl("http://s:1", "/p", ""), "");

    for (const char* url : {"http://a/b", "HTTPS://a/b", "HtTp://x"})
        EXPECT_TRUE(player::isAbsoluteHttpUrl(url)) << url;
    for (const char* url : {"/library/x", "ftp://a", "http:/a", ""})
        EXPECT_FALSE(player::isAbsoluteHttpUrl(url)) << url;

    const std::string key = player::artworkCacheKey("m", "/library/metadata/5/thumb/1");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(key, player::artworkCacheKey("n", "/library/metadata/5/thumb/1"));
    // A token in the address neither names the file nor changes it when the token does.
    EXPECT_EQ(player::artworkCacheKey("m", "https://h/p?X-Plex-Token=old&w=1"),
              player::artworkCacheKey("m", "https://h/p?X-Plex-Token=new&w=1"));

    struct Pic {
        std::string bytes;
        bool image;
    };
    // The RIFF row needs its explicit length of 16, since building from the literal alone would
    // stop at the first zero byte after "RIFF". The three-byte PNG start checks that a truncated
    // signature is refused.
    const Pic pics[] = {
        {"\xFF\xD8\xFF\xE0rest", true},
        {std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR", true},
        {"GIF89a..", true},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
        {"<html>error</html>", false},
        {"{\"MediaContainer\":{}}", false},
        {"\x89PN", false},
        {"", false},
    };
    for (const auto& p : pics) EXPECT_EQ(player::looksLikeImage(p.bytes), p.image) << p.bytes;
}

// The save timer as a table the test fires by hand.
struct FakeTimers {
    std::map<uint64_t, std::function<void()>> armed;
    // Ids start at 1 because the store reports 0 when no timer is pending.
    uint64_t next = 1;
    std::vector<uint32_t> delays;
    // Both callbacks hold this, so the object must stay in place and outlive any store using them.
    player::AlbumQualityStore::Timers timers() {
        return {[this](std::function<void()> task, uint32_t ms) {
                    delays.push_back(ms);
                    armed[next] = std::move(task);
                    return next++;
                },
                [this](uint64_t id) { armed.erase(id); }};
    }
    void fireAll() {
        // Emptying the table first lets a task arm or cancel timers without disturbing the loop.
        auto due = std::exchange(armed, {});
        for (auto& [id, task] : due) task();
    }
};

TEST(AlbumQualityStore, EveryMarkPushesTheOneSaveBackAndTheSaveTakesOnlyMarkedServers) {
    FakeTimers fake;
    player::AlbumQualityStore store;
    store.setTimers(fake.timers());
    int flushes = 0;
    std::map<std::string, std::string> written;
    auto flush = [&] {
        ++flushes;
        for (auto& [k, v] : store.takeMarked()) written[k] = v;
    };
    store.put(player::AlbumQualityStore::key("a", "1"), "FLAC 16/44.1");
    store.schedule("a", flush);
    // An empty label is still a stored value and is written out as "a:2" with empty text.
    store.put(player::AlbumQualityStore::key("a", "2"), "");
    store.schedule("a", flush);
    store.put(player::AlbumQualityStore::key("b", "9"), "MP3 320");  // never marked
    EXPECT_EQ(fake.armed.size(), 1u) << "the burst keeps one pending save";
    // The second schedule cancels the first timer and arms a new one with the full 2000 ms, hence
    // two delays but one armed entry.
    EXPECT_EQ(fake.delays, (std::vector<uint32_t>{2000, 2000}));
    EXPECT_NE(store.pendingTimer(), 0u);
    fake.fireAll();
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(written, (std::map<std::string, std::string>{{"a:1", "FLAC 16/44.1"}, {"a:2", ""}}));
    EXPECT_EQ(store.pendingTimer(), 0u);
    // Taking the labels also clears the marks, so a second take is empty.
    EXPECT_TRUE(store.takeMarked().empty()) << "nothing marked since";

    store.clearLabels();
    EXPECT_FALSE(store.get("a:1").has_value());
    store.schedule("a", flush);
    store.cancelPending();
    EXPECT_TRUE(fake.armed.empty());
}
