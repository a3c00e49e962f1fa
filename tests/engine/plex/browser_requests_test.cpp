#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/plex/connection_race.h"
#include "engine/plex/plex_auth_replies.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue.h"
#include "tests/engine/plex/browser_test_support.h"

namespace {

using nlohmann::json;
using player::PlexMediaBrowser;

class BrowserRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin = new vtest::PlexStandin(); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(standin->running());
        ASSERT_TRUE(standin->reset());
    }
    // With the machine identifier set beforehand, building a library URI needs no request for it,
    // which would otherwise upset the exact request counts.
    std::shared_ptr<PlexMediaBrowser> plainClient() {
        auto c = std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
        c->setMachineIdentifier("standin-pms-0001");
        return c;
    }
    // (method, path, query) of every request so far, in order; each checked for the headers.
    std::vector<std::tuple<std::string, std::string, std::string>> requests(
        const std::string& token = vtest::kTestToken) {
        // The header check is part of the conversion, so a call whose result is dropped still
        // tests the headers. An empty token stands for requests that must carry no token header.
        std::vector<std::tuple<std::string, std::string, std::string>> out;
        for (const auto& e : standin->requestLog()) {
            EXPECT_EQ(vtest::plexHeaders(e), vtest::expectedPlexHeaders(token)) << e["target"];
            out.emplace_back(e["method"], e["path"], e["query"]);
        }
        return out;
    }

    static vtest::PlexStandin* standin;
};
vtest::PlexStandin* BrowserRequests::standin = nullptr;

constexpr const char* kBlur =
    "includeFields=thumbBlurHash,parentThumbBlurHash,compositeBlurHash,artBlurHash";

TEST_F(BrowserRequests, EveryRequestInOrderWithItsHeaders) {
    auto c = plainClient();
    // Fifteen calls give sixteen requests. The sections read here are not kept for the search
    // further down, which asks for them again.
    EXPECT_EQ(c->fetchSections().items.size(), 2u);
    c->fetchArtists("1", 0, 100, "");
    c->fetchAlbums("1", 0, 10, "titleSort:desc");
    c->fetchChildren("2001", 0, 50);
    c->fetchByKey("/hubs/sections/1/recentlyAdded", 0, 5);
    // This key already has a query, so the paging parameters join it with & instead of starting a
    // new one.
    c->fetchByKey("/library/sections/1/folder?parent=77", 5, 5);
    c->fetchFolders("1", "", 0, 20);
    c->fetchGenreChildren("1", "Jazz & Blues", player::MetadataType::Album, 10);
    c->fetchTopPlayed("1", player::MetadataType::Track, 1700000000, 1700086400, 5);
    // The distance is sent with one decimal: 0.25 arrives as 0.2.
    c->fetchSimilar("3001", 10, 0.25f);
    c->search("a b", 7);  // the section comes from the first search: one more request
    // Ratings lose their fraction towards zero: 7.9 is sent as 7 and -1.5 as -1, where rounding
    // would give 8 and -2.
    EXPECT_TRUE(c->setRating("3001", 7.9f));
    EXPECT_TRUE(c->setRating("3002", -1.5f));
    c->fetchPlaylists(0, 20, "");
    c->fetchItem("3001");

    using R = std::tuple<std::string, std::string, std::string>;
    // type is 8 for artists, 9 for albums and 10 for tracks. The sort, genre and search texts are
    // percent-encoded, while the > in viewedAt>= and the commas of field lists go out as they are.
    const std::vector<R> expected = {
        {"GET", "/library/sections", ""},
        {"GET", "/library/sections/1/all",
         "type=8&X-Plex-Container-Start=0&X-Plex-Container-Size=100&excludeFields=summary&" +
             std::string(kBlur)},
        {"GET", "/library/sections/1/all",
         "type=9&X-Plex-Container-Start=0&X-Plex-Container-Size=10&excludeFields=summary&" +
             std::string(kBlur) + "&sort=titleSort%3Adesc"},
        {"GET", "/library/metadata/2001/children",
         "X-Plex-Container-Start=0&X-Plex-Container-Size=50&" + std::string(kBlur)},
        {"GET", "/hubs/sections/1/recentlyAdded",
         "X-Plex-Container-Start=0&X-Plex-Container-Size=5&excludeFields=summary&" +
             std::string(kBlur)},
        {"GET", "/library/sections/1/folder",
         "parent=77&X-Plex-Container-Start=5&X-Plex-Container-Size=5&excludeFields=summary&" +
             std::string(kBlur)},
        {"GET", "/library/sections/1/folder",
         "parent=-1&X-Plex-Container-Start=0&X-Plex-Container-Size=20&excludeFields=summary&" +
             std::string(kBlur)},
        {"GET", "/library/sections/1/all",
         "type=9&genre=Jazz%20%26%20Blues&X-Plex-Container-Start=0&X-Plex-Container-Size=10&" +
             std::string(kBlur)},
        {"GET", "/library/all/top",
         "type=10&librarySectionID=1&viewedAt>=1700000000&viewedAt<=1700086400&limit=5&accountID="
         "1&" +
             std::string(kBlur)},
        {"GET", "/library/metadata/3001/nearest",
         "limit=10&maxDistance=0.2&excludeFields=summary&excludeElements=Media,Genre,Mood,Style&" +
             std::string(kBlur)},
        {"GET", "/library/sections", ""},
        {"GET", "/hubs/search",
         "query=a%20b&limit=7&excludeFields=summary&contentDirectoryID=1&" + std::string(kBlur)},
        {"PUT", "/:/rate", "key=3001&identifier=com.plexapp.plugins.library&rating=7"},
        {"PUT", "/:/rate", "key=3002&identifier=com.plexapp.plugins.library&rating=-1"},
        {"GET", "/playlists",
         "playlistType=audio&X-Plex-Container-Start=0&X-Plex-Container-Size=20&excludeFields="
         "summary&" +
             std::string(kBlur)},
        {"GET", "/library/metadata/3001", kBlur},
    };
    EXPECT_EQ(requests(), expected);
}

TEST_F(BrowserRequests, PagingTotalsFromTheServer) {
    auto c = plainClient();
    // The server has 120 artists: 0 + 50 falls short of that, so more follow; 100 + 20 reaches it,
    // so the second page is the last although 50 were asked for. Offsets count from 0, which makes
    // offset 100 the title "Artist 101".
    auto first = c->fetchArtists("1", 0, 50, "");
    EXPECT_EQ(first.items.size(), 50u);
    EXPECT_EQ(first.totalSize, 120);
    EXPECT_TRUE(first.totalKnown);
    EXPECT_TRUE(first.hasMore);
    auto last = c->fetchArtists("1", 100, 50, "");
    EXPECT_EQ(last.items.size(), 20u);
    EXPECT_EQ(last.offset, 100);
    EXPECT_EQ(last.totalSize, 120);
    EXPECT_FALSE(last.hasMore);
    EXPECT_EQ(last.items.front().title, "Artist 101");

    // Children come without totals: only the page size tells where the list ends.
    auto page1 = c->fetchChildren("2001", 0, 2);
    EXPECT_EQ(page1.items.size(), 2u);
    // A full page of 2 leaves the end open, so the total is an estimate, 0 + 2 + 1 = 3, with
    // totalKnown false. The next page brings 1 item where 2 were asked for; being short, it ends
    // the list, and 2 + 1 = 3 is now exact.
    EXPECT_EQ(page1.totalSize, 3);
    EXPECT_FALSE(page1.totalKnown);
    EXPECT_TRUE(page1.hasMore);
    auto page2 = c->fetchChildren("2001", 2, 2);
    EXPECT_EQ(page2.items.size(), 1u);
    EXPECT_EQ(page2.totalSize, 3);
    EXPECT_TRUE(page2.totalKnown);
    EXPECT_FALSE(page2.hasMore);
    EXPECT_EQ(page2.items[0].media.codec, "flac");
    EXPECT_EQ(page2.items[0].media.sampleRate, 44100);
}

TEST_F(BrowserRequests, HubsRelatedSearchAndItems) {
    auto c = plainClient();
    auto hubs = c->fetchHubs("1", 6);
    ASSERT_EQ(hubs.size(), 2u);  // the empty and the absent lists are dropped
    EXPECT_EQ(hubs[0].hubIdentifier, "music.recent.added");
    EXPECT_EQ(hubs[0].style, "shelf");
    EXPECT_EQ(hubs[0].machineId, "standin-pms-0001");
    EXPECT_TRUE(hubs[0].more);
    ASSERT_EQ(hubs[1].items.size(), 1u);
    EXPECT_EQ(hubs[1].items[0].subtitle,
              "Alpha 0, Alpha 1, Alpha 2, Alpha 3, Alpha 4, Alpha 5, Alpha 6, Alpha 7");
    EXPECT_EQ(hubs[1].items[0].thumb, "/art/centroid");

    auto related = c->fetchItemRelated("1001", 4);
    ASSERT_EQ(related.size(), 2u);
    EXPECT_EQ(related[0].hubIdentifier, "artist.popular");
    EXPECT_EQ(related[0].title, "Popular Tracks");
    EXPECT_EQ(related[0].items.size(), 2u);
    EXPECT_EQ(related[1].hubIdentifier, "artist.similar");
    EXPECT_EQ(related[1].machineId, "");

    auto found = c->search("sine", 5);
    EXPECT_EQ(found.artists.size(), 1u);
    EXPECT_EQ(found.albums.size(), 1u);
    EXPECT_EQ(found.tracks.size(), 2u);
    EXPECT_EQ(found.playlists.size(), 1u);
    EXPECT_EQ(found.playlists[0].thumb, "/playlists/4001/composite/1");

    auto genres = c->fetchGenres("1");
    ASSERT_EQ(genres.items.size(), 2u);
    EXPECT_EQ(genres.items[0].ratingKey, "501");
    EXPECT_EQ(genres.items[0].type, player::MetadataType::Genre);

    auto item = c->fetchItem("3002");
    EXPECT_EQ(item.title, "Sine Two");
    EXPECT_EQ(item.thumb, "/library/metadata/2001/thumb/1");
    EXPECT_EQ(item.librarySectionId, "1");
    // A missing item is told by type None; the reason is in the last error.
    EXPECT_EQ(c->fetchItem("999").type, player::MetadataType::None);
    EXPECT_NE(std::string(c->getLastError()).find("404"), std::string::npos);

    EXPECT_EQ(c->fetchFirstLetters("1"), (std::vector<std::string>{"#", "A", "B", "C"}));
    // The offset depends on the first letter after the article, in upper or lower case: A starts
    // at 0, B at 8, C at 12, and a name past the last letter gets 32. So "The Beatles" and
    // "b-side" both land on B.
    EXPECT_EQ(c->findArtistOffset("1", "The Beatles"), 8);
    EXPECT_EQ(c->findArtistOffset("1", "b-side"), 8);
    EXPECT_EQ(c->findArtistOffset("1", "Abba"), 0);
    EXPECT_EQ(c->findArtistOffset("1", "The "), 32);
    // One article at most, "A " before "An "; a UTF-8 lead byte sorts before every letter.
    EXPECT_EQ(c->findArtistOffset("1", "An Bravo"), 8);
    EXPECT_EQ(c->findArtistOffset("1", "A Band"), 8);
    // Only "The " is dropped, which leaves an A and offset 0; dropping "A " as well would leave
    // "Band" and give 8.
    EXPECT_EQ(c->findArtistOffset("1", "The A Band"), 0);
    EXPECT_EQ(c->findArtistOffset("1", "Charlie"), 12);
    // The literal is split because a hex escape takes as many hex digits as follow it: unsplit,
    // the d of "dipus" would become part of the second escape.
    EXPECT_EQ(c->findArtistOffset("1",
                                  "\xC3\x96"
                                  "dipus"),
              0);
    EXPECT_EQ(c->findArtistOffset("1", "D"), 32);
}

TEST_F(BrowserRequests, OutsideTextsCannotSteerTheRequest) {
    auto c = plainClient();
    // An id stays one path segment because its slashes become %2F. In the next call the sort text
    // likewise keeps its & as %26 and cannot add a type parameter.
    c->fetchChildren("../../status/500", 0, 1);
    c->fetchArtists("1/../../status/500", 0, 1, "x&type=10");
    EXPECT_TRUE(c->fetchByKey("http://evil.example/x", 0, 1).items.empty());
    EXPECT_STREQ(c->getLastError(), "Invalid server path");
    // Glued to the server's base, a text starting with @ would turn the host and port before it
    // into user info and name a new host, so it is refused unsent, like the absolute address
    // above.
    EXPECT_TRUE(c->fetchFolders("1", "@evil.example/x", 0, 1).items.empty());
    // Each title is encoded, but the comma between them is not: AC%2FDC,M%C3%B6tley.
    c->findArtistsByTitle({"AC/DC", "M\xC3\xB6tley"});
    auto log = standin->requestLog();
    ASSERT_EQ(log.size(), 4u);  // the refused keys sent nothing
    EXPECT_EQ(log[0]["target"].get<std::string>().rfind(
                  "/library/metadata/..%2F..%2Fstatus%2F500/children?", 0),
              0u);
    EXPECT_EQ(log[1]["path"], "/library/sections/1%2F..%2F..%2Fstatus%2F500/all");
    EXPECT_NE(log[1]["query"].get<std::string>().find("&sort=x%26type%3D10"), std::string::npos);
    EXPECT_EQ(log[2]["path"], "/library/sections");  // the section for the title lookup
    EXPECT_EQ(log[3]["query"], "type=8&excludeFields=summary&title=AC%2FDC,M%C3%B6tley");
}

TEST_F(BrowserRequests, PlayQueueRequests) {
    auto c = plainClient();
    const std::string full = c->createPlayQueueFromKeyFull("/library/metadata/2001", false, "");
    const json created = json::parse(full)["MediaContainer"];
    // dump() turns a JSON number into its digits, ready for a path. A JSON string would keep its
    // quotes.
    const std::string qid = created["playQueueID"].dump();
    ASSERT_EQ(created["Metadata"].size(), 3u);
    const std::string first = created["Metadata"][0]["playQueueItemID"].dump();
    const std::string third = created["Metadata"][2]["playQueueItemID"].dump();
    EXPECT_EQ(c->createPlayQueue("3004", true), std::to_string(std::stoi(qid) + 1));
    c->createPlayQueueFromKeyFull("/library/metadata/2001", true, "3002");
    c->createPlayQueueFromPlaylistFull("4001", true, "3004");
    c->addToPlayQueue(qid, c->buildLibraryUri("/library/metadata/3005"), true);
    c->refreshPlayQueue(qid, "");
    c->refreshPlayQueue(qid, "2");
    EXPECT_TRUE(c->movePlayQueueItem(qid, third, ""));
    EXPECT_TRUE(c->movePlayQueueItem(qid, third, first));
    // An item the queue lacks makes the call return false, yet the request is sent and takes index
    // 9 in the log.
    EXPECT_FALSE(c->movePlayQueueItem(qid, "777777", first));
    EXPECT_TRUE(c->shufflePlayQueue(qid));
    EXPECT_TRUE(c->unshufflePlayQueue(qid));
    EXPECT_FALSE(c->getPlayQueue(qid).empty());
    EXPECT_TRUE(c->hasArtistRadio("1001"));
    EXPECT_FALSE(c->hasArtistRadio("1002"));
    // Two requests: 15 looks up the artist's station, and 16 posts a queue with the key found
    // there.
    EXPECT_FALSE(c->createPlayQueueFromArtistRadio("1001").empty());
    // Without a section key the album radio is not requested: the result is empty, nothing is
    // sent, and no log index is used up.
    EXPECT_TRUE(c->createPlayQueueFromAlbumRadioFull("2001", "").empty());
    // The same call twice must give two different queries, because the station address ends in a
    // fresh identifier each time.
    c->createPlayQueueFromAlbumRadioFull("2001", "1");
    c->createPlayQueueFromAlbumRadioFull("2001", "1");
    c->createPlayQueueFromTrackRadioFull("3001");

    // Library URIs are percent-encoded whole inside the query. The playlist request, q(3),
    // differs: its URI goes out unencoded.
    const std::string uriPrefix =
        "uri=server%3A%2F%2Fstandin-pms-0001%2Fcom.plexapp.plugins.library";
    auto log = standin->requestLog();
    ASSERT_EQ(log.size(), 20u);
    // Requests are checked by their place in the log. Indexes 9, 12, 14 and 15 have no text check
    // of their own but still count, so adding or removing a call above shifts the numbers that
    // follow.
    auto q = [&](size_t i) {
        return log[i]["method"].get<std::string>() + " " + log[i]["target"].get<std::string>();
    };
    EXPECT_EQ(q(0), "POST /playQueues?type=audio&includeLoudnessRamps=1&" + uriPrefix +
                        "%2Flibrary%2Fmetadata%2F2001");
    EXPECT_EQ(q(1), "POST /playQueues?type=audio&includeLoudnessRamps=1&" + uriPrefix +
                        "%2Flibrary%2Fmetadata%2F3004&shuffle=1");
    EXPECT_EQ(q(2), "POST /playQueues?type=audio&includeLoudnessRamps=1&" + uriPrefix +
                        "%2Flibrary%2Fmetadata%2F2001&key=%2Flibrary%2Fmetadata%2F3002&shuffle=1");
    EXPECT_EQ(q(3),
              "POST /playQueues?type=audio&includeLoudnessRamps=1&playlistID=4001&shuffle=1"
              "&key=%2Flibrary%2Fmetadata%2F3004"
              "&uri=server://standin-pms-0001/com.plexapp.plugins.library/library/metadata/4001");
    EXPECT_EQ(q(4), "PUT /playQueues/" + qid + "?includeLoudnessRamps=1&" + uriPrefix +
                        "%2Flibrary%2Fmetadata%2F3005&next=1");
    EXPECT_EQ(q(5), "GET /playQueues/" + qid + "?includeLoudnessRamps=1&window=30");
    EXPECT_EQ(q(6), "GET /playQueues/" + qid + "?includeLoudnessRamps=1&center=2&window=30");
    EXPECT_EQ(q(7), "PUT /playQueues/" + qid + "/items/" + third + "/move");
    EXPECT_EQ(q(8), "PUT /playQueues/" + qid + "/items/" + third + "/move?after=" + first);
    EXPECT_EQ(q(10), "PUT /playQueues/" + qid + "/shuffle");
    EXPECT_EQ(q(11), "PUT /playQueues/" + qid + "/unshuffle");
    EXPECT_EQ(q(13), "GET /library/metadata/1001?includeStations=1&excludeFields=summary");
    EXPECT_EQ(q(16), "POST /playQueues?type=audio&includeLoudnessRamps=1&" + uriPrefix +
                         "%2Flibrary%2Fmetadata%2F1001%2Fstation%2Fabc");
    const std::string albumRadio1 = log[17]["query"], albumRadio2 = log[18]["query"];
    EXPECT_NE(albumRadio1.find("%2Flibrary%2Fsections%2F1%2Fstations%2F3%2F2001%2F"),
              std::string::npos);
    EXPECT_NE(albumRadio1, albumRadio2);
    EXPECT_NE(log[19]["query"].get<std::string>().find("%2Fstation%2F"), std::string::npos);
    EXPECT_NE(log[19]["query"].get<std::string>().find("%3Ftype%3D10"), std::string::npos);
    requests();  // headers on all of them
}

// The layout is that of a version 4 UUID: 32 digits and four hyphens make 36 characters, index 14
// holds the version, and index 19 the variant, one of 8, 9, a or b.
TEST_F(BrowserRequests, StationUuids) {
    const std::string a = player::makeStationUuid(), b = player::makeStationUuid();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST_F(BrowserRequests, AddressTokenAndRetries) {
    // No address at all: fails without traffic.
    auto none = std::make_shared<PlexMediaBrowser>(vtest::testConfig(""), nullptr);
    EXPECT_TRUE(none->fetchSections().items.empty());
    EXPECT_STREQ(none->getLastError(), "No server URL available");
    std::string u, t;
    // The result is false for lack of an address, yet the configured token is still handed out.
    EXPECT_FALSE(none->urlCredentials(u, t));
    EXPECT_EQ(t, vtest::kTestToken);

    // A registry whose device has no token: no token header, even with one configured.
    vtest::TestRegistry registry;
    registry.setDevice("pms", vtest::deadServerUrl(), "", standin->base());
    auto c = std::make_shared<PlexMediaBrowser>(vtest::testConfig(""), nullptr);
    c->setDeviceManager(&registry, "pms");
    // None of the calls below is expected to leave -1, so the checks prove that status was
    // written: the HTTP status when a reply came, 0 when none did.
    int status = -1;
    std::string body;
    // The recorded address is dead: one reset, a fresh race, and the second try lands.
    EXPECT_TRUE(c->apiRequest("GET", "/library/sections", body, {}, 30000, 2, &status));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(registry.resets.load(), 1);
    EXPECT_EQ(registry.races.load(), 1);
    // An HTTP error is the server's answer: no retry.
    EXPECT_FALSE(c->apiRequest("GET", "/library/metadata/999", body, {}, 30000, 2, &status));
    EXPECT_EQ(status, 404);
    EXPECT_EQ(registry.resets.load(), 1);
    EXPECT_NE(std::string(c->getLastError()).find("HTTP request failed with status 404"),
              std::string::npos);
    // One try only: the dead address is not retried.
    registry.setDevice("pms", vtest::deadServerUrl(), "", standin->base());
    EXPECT_FALSE(c->apiRequest("PATCH", "/", body, {}, 30000, 1, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(registry.resets.load(), 1);
    EXPECT_EQ(std::string(c->getLastError()).rfind("HTTP request to http://127.0.0.1:", 0), 0u);
    auto log = requests("");
    // Four sends, two logged: the two to the dead address never reached this server.
    ASSERT_EQ(log.size(), 2u);

    // The machine identifier is asked once; the library URI follows the service flag.
    standin->reset();
    registry.setDevice("pms", standin->base(), "device-token", "");
    EXPECT_EQ(c->getMachineIdentifier(), "standin-pms-0001");
    EXPECT_EQ(c->buildLibraryUri("/library/metadata/5"),
              "server://standin-pms-0001/com.plexapp.plugins.library/library/metadata/5");
    registry.setService("standin-pms-0001");
    EXPECT_EQ(c->buildLibraryUri("/x"),
              "provider://standin-pms-0001/com.plexapp.plugins.library/x");
    EXPECT_TRUE(c->testConnection());
    EXPECT_EQ(c->ensureMusicSectionKey(), "1");
    // Answered from what the first call kept; the key is also noted in the registry under the
    // device id.
    EXPECT_EQ(c->ensureMusicSectionKey(), "1");
    EXPECT_EQ(registry.defaultMusicSectionKey("pms"), "1");
    EXPECT_EQ(requests("device-token").size(), 2u);  // "/" once, the sections once
}

TEST_F(BrowserRequests, ConcurrentCallersKeepTheirOwnErrors) {
    auto c = plainClient();
    std::vector<std::thread> threads;
    // Two threads read pages and two ask for a missing item, five times each, so 4 * 5 = 20 hits
    // are due.
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                if (t % 2 == 0) {
                    if (c->fetchArtists("1", i * 10, 10, "").items.size() == 10) ++ok;
                } else {
                    c->fetchItem("999");
                    if (std::string(c->getLastError()).find("404") != std::string::npos) ++ok;
                }
            }
            // The last error is kept per calling thread, so it has to be read inside the thread: a
            // page reader must see none although its neighbours fail meanwhile.
            if (t % 2 == 0) {
                EXPECT_STREQ(c->getLastError(), "");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 20);
}

TEST_F(BrowserRequests, LyricsAndLevels) {
    auto c = plainClient();
    std::string body = "stale";
    EXPECT_EQ(c->fetchLyricStreamBody("/library/streams/9001", body), player::LyricFetchResult::Ok);
    EXPECT_NE(body.find("First line"), std::string::npos);
    EXPECT_EQ(c->fetchLyricStreamBody("/library/streams/1", body),
              player::LyricFetchResult::NotFound);
    EXPECT_TRUE(body.empty());
    // An empty key fails without a request, which is why the log holds three entries after three
    // lyric calls and one for levels.
    EXPECT_EQ(c->fetchLyricStreamBody("", body), player::LyricFetchResult::Failed);
    EXPECT_EQ(c->getLevels("8001"), (std::vector<float>{-20.0f, -10.0f, -3.5f}));
    auto seek = c->processSeekprintData({-35.0f, -10.0f, 0.0f});
    ASSERT_EQ(seek.size(), 3u);
    EXPECT_FLOAT_EQ(seek[0], 0.0f);
    EXPECT_FLOAT_EQ(seek[2], 1.0f);
    auto log = standin->requestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["target"], "/library/streams/9001?includeInlineAttribution=1");
    EXPECT_EQ(log[2]["target"], "/library/streams/8001/levels?subsample=128");
    EXPECT_EQ(player::getHttpClientInfo().rfind("curl ", 0), 0u);
}

}  // namespace

// A reply nested 200,000 levels deep, from the server or the account service, is refused
// as a whole by every family of calls that reads one: each ends as it does for any reply it
// cannot read, and the client goes on.
TEST_F(BrowserRequests, RepliesNestedTooDeepAreRefused) {
    // The brackets match, so the text is well-formed JSON and its depth is the only ground for
    // refusing it.
    const std::string deep =
        "{\"MediaContainer\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // The match on "/" with status 200 puts this body in place of the normal replies, whatever
    // path the calls below ask for, until clearFaults().
    ASSERT_GT(standin->addFault({{"match", "/"}, {"status", 200}, {"body", deep}}), 0);
    auto c = plainClient();
    // An entry returns true when its call came back with nothing. Sections, children, hubs,
    // related and levels use ids that do give results in the other tests, so the emptiness comes
    // from the refusal.
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"sections", [&] { return c->fetchSections().items.empty(); }},
        {"children", [&] { return c->fetchChildren("2001", 0, 50).items.empty(); }},
        {"by key", [&] { return c->fetchByKey("/library/sections/1/all", 0, 5).items.empty(); }},
        {"hubs", [&] { return c->fetchHubs("1", 6).empty(); }},
        {"related", [&] { return c->fetchItemRelated("1001", 4).empty(); }},
        {"search", [&] { return c->search("a", 5).tracks.empty(); }},
        {"playlists", [&] { return c->fetchPlaylists(0, 20, "").items.empty(); }},
        {"levels", [&] { return c->getLevels("8001").empty(); }},
        {"stream", [&] { return c->resolveStreamUrl("3001", {}).url.empty(); }},
        {"play queue",
         [&] {
             player::PlexPlayQueue q(c);
             return !q.load("key:/library/metadata/2001");
         }},
        {"identity",
         [&] {
             // A new client is needed: c was given its machine identifier and would answer without
             // asking.
             auto fresh =
                 std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
             return fresh->getMachineIdentifier().empty();
         }},
        {"account pin",
         [&] {
             // This and the other account entries hand the text straight to a parser; the server
             // takes no part.
             player::PlexPin pin;
             return !player::parsePinReply(deep, pin);
         }},
        {"account user",
         [&] {
             player::PlexAccount account;
             return !player::parseUserReply(deep, account);
         }},
        {"account resources",
         [&] { return !player::PlexDeviceManager::parseResourcesPayload(deep).valid; }},
        {"connection identity", [&] { return player::identityReplyMachine(deep).empty(); }},
    };
    for (const auto& [name, refused] : calls) EXPECT_TRUE(refused()) << name;
    // The same client is used once more, to show that the refusals left it working.
    ASSERT_TRUE(standin->clearFaults());
    EXPECT_EQ(c->fetchSections().items.size(), 2u);
}
