// The live-stream media fetcher against the loopback stand-in (the server's metadata and
// levels, the photo transcoder and the companion's levels), with real disk caches and a
// clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/analysis/loudness_analyzer.h"
#include "engine/live_media/live_media_fetcher.h"
#include "engine/live_media/live_media_rules.h"
#include "engine/state/hash_dir_cache.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/log_capture.h"

namespace {

using player::HashDirCache;
using player::LiveMediaFetcher;

constexpr const char* kThumb = "/library/metadata/3001/thumb/1";
// The space and the slash make the token unusable in a query unless it is percent-encoded, as
// tok%20en%2F1.
constexpr const char* kToken = "tok en/1";

// 4 × 2 pixels of four bytes each, 32 in all, matching the width and height the first test
// expects.
const std::vector<uint8_t> kArtPixels = {255, 0,   0,   255, 0,   255, 0, 255, 0,   0, 255,
                                         255, 255, 255, 255, 255, 0,   0, 0,   255, 0, 0,
                                         0,   128, 0,   0,   0,   64,  0, 0,   0,   0};

class FetcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin.running());
        artCache = std::make_unique<HashDirCache>(HashDirCache::Config{dir.file("art"), ".img"});
        seekCache = std::make_unique<HashDirCache>(HashDirCache::Config{dir.file("seek"), ".json"});
    }

    LiveMediaFetcher::Resolvers resolvers(bool server = true, bool companion = false) {
        LiveMediaFetcher::Resolvers r;
        const std::string base = standin.url("");
        if (server) {
            r.serverUrlFor = [base](const std::string& s) { return s == "pms" ? base : ""; };
            r.tokenFor = [](const std::string& s) { return s == "pms" ? kToken : ""; };
        }
        if (companion) {
            r.companionUrlFor = [base](const std::string& id) { return id == "node" ? base : ""; };
        }
        return r;
    }
    // Caches and clock are shared by all fetchers a test makes, so a second one starts with the
    // disk contents left by the first.
    std::unique_ptr<LiveMediaFetcher> make(LiveMediaFetcher::Resolvers r) {
        return std::make_unique<LiveMediaFetcher>(std::move(r), artCache.get(), seekCache.get(),
                                                  [this] { return now.load(); });
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& e : standin.requestLog()) out.push_back(e["path"].get<std::string>());
        return out;
    }
    // Waits for the fetcher to go idle; false means that it was still busy when the poll gave up.
    [[nodiscard]] bool settle(LiveMediaFetcher& f) {
        return vtest::eventually([&] { return !f.busy(); });
    }

    vtest::Standin standin{vtest::Standin::withModules({"plex_server.py", "osd_media.py"})};
    vtest::TempDir dir;
    std::unique_ptr<HashDirCache> artCache;
    std::unique_ptr<HashDirCache> seekCache;
    // The time the fetcher sees, moved only by assignment. Atomic, so that it may be read from
    // another thread while a test sets it.
    std::atomic<int64_t> now{0};
};

TEST_F(FetcherTest, ArtThenLevelsThenSeekprintEachHandedOutOnce) {
    presettest::ProcessLogCapture log;
    auto fetcher = make(resolvers());
    fetcher->setTrack("3001", kThumb, "pms", "node");
    std::vector<uint8_t> rgba;
    int w = 0;
    int h = 0;
    // takeArt gives false until a picture is ready, so it is polled; the call that succeeds also
    // uses the picture up.
    ASSERT_TRUE(vtest::eventually([&] { return fetcher->takeArt(rgba, w, h); }));
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(rgba, kArtPixels);
    std::vector<float> seek;
    ASSERT_TRUE(vtest::eventually([&] { return fetcher->takeSeekprint(seek); }));
    EXPECT_EQ(seek, player::LoudnessAnalyzer::processSeekprintData({-20.0f, -10.0f, -3.5f}));
    ASSERT_EQ(seek.size(), 3u);
    // The highest of the three levels, -3.5 dB, comes out as full scale.
    EXPECT_FLOAT_EQ(seek[2], 1.0f);

    // Once each; the art again after a re-offer, the same bytes.
    EXPECT_FALSE(fetcher->takeArt(rgba, w, h));
    EXPECT_FALSE(fetcher->takeSeekprint(seek));
    fetcher->reofferArt();
    // Emptied so that the comparison below proves that the second take filled the buffer again.
    rgba.clear();
    EXPECT_TRUE(fetcher->takeArt(rgba, w, h));
    EXPECT_EQ(rgba, kArtPixels);

    const nlohmann::json requests = standin.requestLog();
    // Art, metadata and levels, one request each; the re-offer above was served without a fourth.
    ASSERT_EQ(requests.size(), 3u) << requests.dump();
    EXPECT_EQ(requests[0]["path"], "/photo/:/transcode");
    EXPECT_EQ(requests[0]["query"],
              "width=512&height=512&minSize=1&url=%2Flibrary%2Fmetadata%2F3001%2Fthumb%2F1"
              "&X-Plex-Token=tok%20en%2F1");
    EXPECT_EQ(requests[1]["path"], "/library/metadata/3001");
    EXPECT_EQ(requests[1]["query"], "X-Plex-Token=tok%20en%2F1");
    EXPECT_EQ(vtest::Standin::header(requests[1], "Accept"), "application/json");
    // The 8001 in this path comes from the metadata answer, so the levels can't be requested
    // before it has arrived.
    EXPECT_EQ(requests[2]["path"], "/library/streams/8001/levels");
    EXPECT_EQ(requests[2]["query"], "subsample=128&X-Plex-Token=tok%20en%2F1");
    EXPECT_EQ(vtest::Standin::header(requests[2], "Accept"), "application/json");

    // Calls for the same track fetch nothing more and log once.
    fetcher->setTrack("3001", kThumb, "pms", "node");
    ASSERT_TRUE(settle(*fetcher));
    EXPECT_EQ(standin.requestLog().size(), 3u);
    const std::string base = standin.url("");
    EXPECT_EQ(log.count("OsdFetch: mesh track ratingKey='3001' source='pms' companionId='node' "
                        "server=" +
                        base + " companion=(none)"),
              1);
    EXPECT_EQ(log.count("OsdFetch: server levels streamId=8001 httpOk=1 rawDb=3"), 1);
    // Both the raw and the percent-encoded token begin with this fragment, so one search covers
    // the two spellings.
    EXPECT_EQ(log.count("tok"), 0) << "no token is ever logged";
}

TEST_F(FetcherTest, DiskCachesServeAReplayedTrackWithoutRequests) {
    {
        // The scope ends the first fetcher, so that what the second hands out can't come from
        // memory.
        auto fetcher = make(resolvers());
        fetcher->setTrack("3001", kThumb, "pms", "");
        std::vector<uint8_t> rgba;
        int w = 0;
        int h = 0;
        std::vector<float> seek;
        ASSERT_TRUE(vtest::eventually([&] { return fetcher->takeArt(rgba, w, h); }));
        ASSERT_TRUE(vtest::eventually([&] { return fetcher->takeSeekprint(seek); }));
    }
    EXPECT_TRUE(artCache->exists(player::artKeyFor(standin.url(""), kThumb)));
    // Empties the request log, so that the later count of 0 speaks for the replay alone.
    ASSERT_TRUE(standin.reset());
    {
        auto fetcher = make(resolvers());
        fetcher->setTrack("3001", kThumb, "pms", "");
        std::vector<uint8_t> rgba;
        int w = 0;
        int h = 0;
        std::vector<float> seek;
        ASSERT_TRUE(vtest::eventually([&] { return fetcher->takeArt(rgba, w, h); }));
        ASSERT_TRUE(vtest::eventually([&] { return fetcher->takeSeekprint(seek); }));
        EXPECT_EQ(rgba, kArtPixels);
        EXPECT_EQ(seek.size(), 3u);
    }
    EXPECT_EQ(standin.requestLog().size(), 0u);

    // A stored seekprint is handed out as stored, not processed again.
    ASSERT_TRUE(seekCache->saveJson(player::seekprintKeyFor("pms", "3002"),
                                    nlohmann::json::array({0.25, 0.5})));
    auto fetcher = make(resolvers());
    // An empty thumb asks for no art, which leaves the stored seekprint as the only thing to hand
    // out.
    fetcher->setTrack("3002", "", "pms", "");
    std::vector<float> seek;
    ASSERT_TRUE(vtest::eventually([&] { return fetcher->takeSeekprint(seek); }));
    // The values match the stored array exactly; running them through processSeekprintData again
    // could change them.
    EXPECT_EQ(seek, (std::vector<float>{0.25f, 0.5f}));
    EXPECT_EQ(standin.requestLog().size(), 0u);
}

TEST_F(FetcherTest, FailuresBackOffThreeFiveEightTwelveSecondsThenStop) {
    ASSERT_GT(standin.addFault({{"match", "/photo"}, {"status", 500}}), 0);
    ASSERT_GT(standin.addFault({{"match", "/library"}, {"status", 500}}), 0);
    auto fetcher = make(resolvers());
    // Moves the clock, offers the same track again and waits for idleness. It returns the total of
    // requests so far, not those of this round; a retry is triggered by the setTrack call.
    const auto attempt = [&](int64_t at) {
        now = at;
        fetcher->setTrack("3001", kThumb, "pms", "");
        EXPECT_TRUE(settle(*fetcher));
        return standin.requestLog().size();
    };
    // Each round: one art request and one metadata request.
    EXPECT_EQ(attempt(0), 2u);
    EXPECT_EQ(fetcher->artAttempts(), 1);
    EXPECT_EQ(fetcher->seekprintAttempts(), 1);
    int64_t failedAt = 0;
    size_t expected = 2;
    // Delays count from the latest failure, so the rounds fall at 0, 3000, 8000, 16000 and 28000
    // ms and the total grows 2, 4, 6, 8, 10. Each delay is tried one millisecond early, where the
    // total must stand still, and then exactly on time.
    for (const int64_t delay : {3000, 5000, 8000, 12000}) {
        EXPECT_EQ(attempt(failedAt + delay - 1), expected) << "too early after " << delay;
        expected += 2;
        EXPECT_EQ(attempt(failedAt + delay), expected) << "due after " << delay;
        failedAt += delay;
    }
    EXPECT_EQ(fetcher->artAttempts(), 5);
    EXPECT_EQ(fetcher->seekprintAttempts(), 5);
    EXPECT_EQ(attempt(failedAt + 1'000'000), expected) << "nothing after five failures";

    // Another track starts afresh.
    EXPECT_EQ(attempt(failedAt + 1'000'001 - 1), expected);
    now = failedAt + 1'000'002;
    // A new rating key resets the count even though the thumb is the same: one more round of two
    // requests, and the attempts go from 5 back to 1.
    fetcher->setTrack("3002", kThumb, "pms", "");
    ASSERT_TRUE(settle(*fetcher));
    EXPECT_EQ(standin.requestLog().size(), expected + 2);
    EXPECT_EQ(fetcher->artAttempts(), 1);

    EXPECT_EQ(LiveMediaFetcher::backoffMs(0), 3000);
    // The longest delay is checked directly, because the rounds above stop for good after the
    // fifth failure and never wait it out. Larger counts stay at the same value.
    EXPECT_EQ(LiveMediaFetcher::backoffMs(5), 20000);
    EXPECT_EQ(LiveMediaFetcher::backoffMs(9), 20000);
}

TEST_F(FetcherTest, CompanionLevelsStandInForTheServersAndBothEmptyIsOneFailure) {
    presettest::ProcessLogCapture log;
    auto fetcher = make(resolvers(true, true));
    fetcher->setTrack("9999", "", "pms", "node");  // unknown to the server
    std::vector<float> seek;
    ASSERT_TRUE(vtest::eventually([&] { return fetcher->takeSeekprint(seek); }));
    EXPECT_EQ(seek, player::LoudnessAnalyzer::processSeekprintData({-30.0f, -12.0f, -6.0f}));
    const std::vector<std::string> p = paths();
    // No photo request, as the thumb is empty: first the server's metadata, then the companion
    // once the server had no levels to give.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], "/library/metadata/9999");
    EXPECT_EQ(p[1], "/library/levels");
    EXPECT_EQ(standin.requestLog()[1]["query"], "source=pms&ratingKey=9999");

    fetcher->setTrack("none", "", "pms", "node");
    ASSERT_TRUE(settle(*fetcher));
    // Server and companion both came up empty, yet the round counts once, so the back-off grows
    // per round and not per source asked.
    EXPECT_EQ(fetcher->seekprintAttempts(), 1);
    EXPECT_FALSE(fetcher->takeSeekprint(seek));
    EXPECT_EQ(log.count("OsdFetch: companion levels httpOk=1 rawDb=3"), 1);
    // An answer that arrives properly but holds no levels is logged with httpOk=1 and still counts
    // towards the failure above.
    EXPECT_EQ(log.count("OsdFetch: companion levels httpOk=1 rawDb=0"), 1);

    // Without a server only the companion is asked; with neither nothing is.
    ASSERT_TRUE(standin.reset());
    auto companionOnly = make(resolvers(false, true));
    companionOnly->setTrack("3001", kThumb, "pms", "node");
    ASSERT_TRUE(vtest::eventually([&] { return companionOnly->takeSeekprint(seek); }));
    // The thumb is set, but art comes from the server alone, so without a server address no photo
    // request appears.
    EXPECT_EQ(paths(), (std::vector<std::string>{"/library/levels"}));
    ASSERT_TRUE(standin.reset());
    auto neither = make(resolvers(false, false));
    neither->setTrack("3001", kThumb, "pms", "node");
    ASSERT_TRUE(settle(*neither));
    EXPECT_TRUE(paths().empty());
}

TEST_F(FetcherTest, AResultForATrackNoLongerPlayingIsDroppedButStored) {
    // Holds back just the first photo request, 3001's, until the gate opens; 3002's own art
    // request is not delayed.
    ASSERT_GT(standin.addFault({{"match", "/photo"}, {"gate", "art"}, {"times", 1}}), 0);
    auto fetcher = make(resolvers());
    fetcher->setTrack("3001", kThumb, "pms", "");
    // The switch of track must come while the transfer is under way, or there would be no outdated
    // result to drop.
    ASSERT_TRUE(vtest::eventually([&] { return standin.stats()["active"].get<int>() >= 1; }));
    // The new track's art is bad on purpose: any picture taken afterwards could only be the late
    // one from 3001.
    fetcher->setTrack("3002", "/broken", "pms", "");
    ASSERT_TRUE(standin.openGate("art"));
    ASSERT_TRUE(vtest::eventually([&] { return paths().size() >= 5u && !fetcher->busy(); }))
        << standin.requestLog().dump();
    ASSERT_TRUE(settle(*fetcher));
    std::vector<uint8_t> rgba;
    int w = 0;
    int h = 0;
    EXPECT_FALSE(fetcher->takeArt(rgba, w, h)) << "3001's art is not 3002's";
    EXPECT_EQ(fetcher->artAttempts(), 1) << "3002's art did not decode";
    // The bytes are good even if the track has moved on, so they are kept under 3001's key, and a
    // later play of it needs no transfer.
    EXPECT_TRUE(artCache->exists(player::artKeyFor(standin.url(""), kThumb)));
}

TEST_F(FetcherTest, ArtThatIsNoImageOrFarTooLargeIsAFailure) {
    auto fetcher = make(resolvers());
    for (const char* thumb : {"/broken", "/huge"}) {
        // The rating key differs per round, so each counts as a new track and its attempts start
        // again at 0.
        fetcher->setTrack(std::string("art") + thumb, thumb, "pms", "");
        ASSERT_TRUE(settle(*fetcher));
        std::vector<uint8_t> rgba;
        int w = 0;
        int h = 0;
        EXPECT_FALSE(fetcher->takeArt(rgba, w, h)) << thumb;
        EXPECT_EQ(fetcher->artAttempts(), 1) << thumb;
        // A bad answer must not reach the disk, where it would be found again at the next play
        // instead of being fetched anew.
        EXPECT_FALSE(artCache->exists(player::artKeyFor(standin.url(""), thumb))) << thumb;
    }
}

TEST_F(FetcherTest, LeavingTheTrackClearsEverythingAndLogsOnce) {
    presettest::ProcessLogCapture log;
    auto fetcher = make(resolvers());
    fetcher->setTrack("3001", kThumb, "pms", "");
    std::vector<float> seek;
    ASSERT_TRUE(vtest::eventually([&] { return fetcher->takeSeekprint(seek); }));
    // The art was never taken and is offered again here, so a picture is at hand when the track is
    // left; takeArt must then fail because leaving cleared it.
    fetcher->reofferArt();
    fetcher->setTrack("", "", "", "");
    // The repeated call changes nothing and so must not add a second log line.
    fetcher->setTrack("", "", "", "");
    ASSERT_TRUE(settle(*fetcher));
    std::vector<uint8_t> rgba;
    int w = 0;
    int h = 0;
    EXPECT_FALSE(fetcher->takeArt(rgba, w, h));
    // A re-offer must not bring back the art of the track that was left.
    fetcher->reofferArt();
    EXPECT_FALSE(fetcher->takeArt(rgba, w, h));
    EXPECT_EQ(log.count("OsdFetch: mesh track ratingKey='' source='' companionId='' server=(none) "
                        "companion=(none)"),
              1);
}

TEST_F(FetcherTest, DestroyingCancelsATransferInsteadOfWaitingForItsTimeOut) {
    ASSERT_GT(standin.addFault({{"match", "/photo"}, {"stall_ms", 120000}}), 0);
    auto fetcher = make(resolvers());
    fetcher->setTrack("3001", kThumb, "pms", "");
    // Without this wait the fetcher might be destroyed before the transfer began, and nothing
    // would be cancelled.
    ASSERT_TRUE(vtest::eventually([&] { return standin.stats()["active"].get<int>() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    // The destructor returns only when the work has ended, so the time it takes shows whether the
    // stalled transfer was cut off.
    fetcher.reset();
    // Far below the stall and the client's own 15 s connection and 30 s transfer limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FetchRulesTest, AddressesKeysAndStreams) {
    // With no token the metadata address keeps its bare question mark, while the levels address
    // below simply ends after its subsample parameter.
    EXPECT_EQ(player::metadataUrlFor("http://s", "3 1", ""), "http://s/library/metadata/3%201?");
    EXPECT_EQ(player::metadataUrlFor("http://s", "31", "t"),
              "http://s/library/metadata/31?X-Plex-Token=t");
    EXPECT_EQ(player::streamLevelsUrlFor("http://s", "123", ""),
              "http://s/library/streams/123/levels?subsample=128");
    EXPECT_EQ(player::streamLevelsUrlFor("http://s", "123", "t"),
              "http://s/library/streams/123/levels?subsample=128&X-Plex-Token=t");
    EXPECT_EQ(player::companionLevelsUrlFor("http://c:1", "m/1", "k 2"),
              "http://c:1/library/levels?source=m%2F1&ratingKey=k%202");
    EXPECT_EQ(player::artUrlFor("http://s", "/t", ""),
              "http://s/photo/:/transcode?width=512&height=512&minSize=1&url=%2Ft");
    // Keys are file names: 64 hexadecimal digits, stable, and distinct per input.
    const std::string key = player::artKeyFor("http://s", "/t");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find('/'), std::string::npos);
    EXPECT_EQ(key, player::artKeyFor("http://s", "/t"));
    EXPECT_NE(key, player::artKeyFor("http://s", "/u"));
    EXPECT_NE(player::seekprintKeyFor("a", "b|c"), player::seekprintKeyFor("a|b", "c"));
    EXPECT_NE(player::artKeyFor("http://s|", "t"), player::artKeyFor("http://s", "|t"));

    struct Case {
        const char* json;
        const char* id;
    };
    // The first stream of type 2 with a usable id wins. The type may be a number or a string, the
    // id an integer or a string; 1.5 is passed over in favour of the 6 after it. Entries that
    // aren't objects are skipped, and a stream without a type doesn't count, so the 9 gives an
    // empty id.
    const Case cases[] = {
        {R"({"Metadata":[{"Media":[{"Part":[{"Stream":[{"streamType":4,"id":9},{"streamType":2,"id":123}]}]}]}]})",
         "123"},
        {R"({"Metadata":[{"Media":[{"Part":[{"Stream":[{"streamType":2,"id":"s7"}]}]}]}]})", "s7"},
        {R"({"Metadata":[{"Media":[{"Part":[{"Stream":[{"streamType":"2","id":5}]}]}]}]})", "5"},
        {R"({"Metadata":[{"Media":[{"Part":[{"Stream":[{"streamType":2,"id":1.5},{"streamType":2,"id":6}]}]}]}]})",
         "6"},
        {R"({"Metadata":[{"Media":[7,{"Part":["x",{"Stream":[null,{"streamType":2,"id":8}]}]}]}]})",
         "8"},
        {R"({"Metadata":[{"Media":[{"Part":[{"Stream":[{"id":9}]}]}]}]})", ""},
        {R"({"Metadata":[]})", ""},
        {R"({"Metadata":{}})", ""},
        {R"([1,2])", ""},
        {R"({})", ""},
    };
    for (const Case& c : cases) {
        // Valid JSON of an unexpected shape, such as an array at the top, must yield an empty
        // string and not throw, since the parsed answer comes from a server.
        EXPECT_EQ(player::audioStreamIdOf(nlohmann::json::parse(c.json)), c.id) << c.json;
    }
}

}  // namespace
