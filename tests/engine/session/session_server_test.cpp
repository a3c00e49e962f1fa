#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/audio/decode/decodable_codecs.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/plex/plex_media_browser.h"
#include "tests/engine/audio/capture_match.h"
#include "tests/engine/audio/decode_fixtures.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/engine/companion/companion_test_support.h"
#include "tests/engine/session/registry_engine.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/engine/session/session_live_support.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kMachine = "standin-pms-0001";

// Three 20 s FLAC tracks of one album.
json library() {
    json tracks = json::object();
    for (int i = 0; i < 3; ++i)
        tracks[std::to_string(6001 + i)] = {{"title", "Track " + std::to_string(i)},
                                            {"album", "20000"},
                                            {"index", i + 1},
                                            {"codec", "flac"},
                                            {"freq", 330 + 110 * i},
                                            {"duration_s", 20},
                                            {"bitrate", 300}};
    return {{"replace", true}, {"tracks", tracks}};
}

std::shared_ptr<player::PlexMediaBrowser> makeBrowser(const vtest::Standin& standin) {
    return stest::standinBrowser(standin.url(""), kMachine);
}

class SessionServer : public ::testing::Test {
protected:
    void SetUp() override {
        player::useDecodableCodecsForDirectPlay();
        ASSERT_TRUE(standin_.running());
        ASSERT_TRUE(standin_.post("/plex/library", library()).is_object());
        // The account lists the server on a port of its own; the session finds it there.
        const auto port =
            standin_.post("/plex/listen", {{"mode", "working"}, {"machineIdentifier", kMachine}});
        ASSERT_TRUE(port.is_object());
        ASSERT_TRUE(standin_
                        .post("/plex/account",
                              {{"resources", json::array({stest::plexResource(
                                                 kMachine, true, {port.value("port", 0)})})}})
                        .is_object());
        engine_->fixedBrowsers[kMachine] = makeBrowser(standin_);
    }
    std::unique_ptr<stest::SessionRig> makeRig(player::BriskenSession::Config c = {}) {
        return std::make_unique<stest::SessionRig>(c, engine_);
    }
    size_t requests() { return standin_.requestLog().size(); }
    // The album playing, heard, then paused.
    static void playThenPause(stest::SessionRig& r) {
        auto& s = *r.session;
        ASSERT_TRUE(s.loadAlbum("20000", false, ""));
        ASSERT_TRUE(r.pumpUntilHeard(0.02f));
        s.pause();
        ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "paused"; }));
    }

    vtest::Standin standin_{vtest::Standin::withModules({"plex_account.py", "plex_server.py"})};
    std::shared_ptr<stest::RegistryEngine> engine_ =
        std::make_shared<stest::RegistryEngine>(standin_.url(""));
};

}  // namespace

TEST_F(SessionServer, ServerQueuePlaysAndLoadFailuresReportTheirTexts) {
    auto r = makeRig();
    auto& s = *r->session;
    engine_->signedIn = false;  // no server to be had
    EXPECT_FALSE(s.loadExistingQueue("55"));
    EXPECT_EQ(s.lastQueueUri(), "queue:55");
    engine_->signedIn = true;
    ASSERT_TRUE(s.loadAlbum("20000", false, ""));
    ASSERT_TRUE(r->pumpUntilHeard(0.02f));
    ASSERT_TRUE(r->pumpUntil([&] {
        const auto st = s.publishedState();
        return st == "playing" || st == "buffering";  // a stream may rebuffer
    }));
    s.drainCallbacks();
    const auto seen = r->host.take();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "track Track 0"), seen.end())
        << ::testing::PrintToString(seen);
    EXPECT_FALSE(engine_->cache.loadQueueJson().empty());
    EXPECT_EQ(s.lastQueueUri(), "20000");

    // Each failure reaches the host as exactly one text; the queue URI is kept anyway.
    EXPECT_FALSE(s.loadKey("/library/sections/1/all", true, "no-such-server"));
    EXPECT_EQ(s.lastQueueUri(), "key:/library/sections/1/all&shuffle=1");
    ASSERT_GT(standin_.addFault({{"match", "/playQueues"}, {"status", 500}}), 0);
    EXPECT_FALSE(s.loadQueue("/library/metadata/20000", ""));
    ASSERT_TRUE(standin_.clearFaults());
    s.drainCallbacks();
    const auto errors = r->host.take();
    std::vector<std::string> texts;
    for (const auto* lines : {&seen, &errors})
        for (const auto& e : *lines)
            if (e.rfind("error ", 0) == 0) texts.push_back(e.substr(6));
    ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(errors);
    EXPECT_EQ(texts[0], "Could not connect to any Plex server");
    EXPECT_EQ(texts[1], "Could not connect to server");
    EXPECT_EQ(texts[2].rfind("Failed to load queue: ", 0), 0u) << texts[2];
}

// An album of three tracks cut from one signal at frames that are no multiple of 1,024,
// served by the stand-in and played as a user plays it: each track follows the last frame
// of the one before on the next frame, nothing dropped, doubled or silent between them, and
// the album lasts exactly its tracks' lengths. In FLAC, MP3 and AAC at the files' rate, and
// as FLAC resampled into a 48 kHz device (the album resampled as the one signal it is: each
// track continues the resampling of the one before).
TEST_F(SessionServer, AnAlbumCutFromOneSignalJoinsOnTheFrame) {
    struct Case {
        const char* name;
        const char* codec;
        const char* container;
        const char* encode;  // ffmpeg's arguments
        uint32_t deviceRate;
    };
    const Case cases[] = {
        {"flac", "flac", "flac", "-c:a flac", 44100},
        {"mp3", "mp3", "mp3", "-c:a libmp3lame -b:a 192k", 44100},
        {"aac in m4a", "aac", "mp4", "-c:a aac -b:a 192k -movie_timescale 44100", 44100},
        {"flac into a 48 kHz device", "flac", "flac", "-c:a flac", 48000},
    };
    constexpr uint32_t kRate = 44100;
    const size_t cuts[] = {0, 41011, 84979, 129533};
    vtest::TempDir dir;
    const auto pcm = dtest::makePcm(cuts[3], 2, kRate);
    const std::string whole = dir.file("whole.wav");
    ASSERT_TRUE(dtest::writeWav(whole, pcm, 2, kRate));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rating keys of each case's own, so that the stand-in serves each case's files.
        const int key = 7001 + 10 * static_cast<int>(&c - cases);
        const std::string album = std::to_string(30000 + key);
        json tracks = json::object();
        const bool resampled = c.deviceRate != kRate;
        std::vector<float> expected;
        if (resampled) expected = rtest::decodeThroughChain(whole, c.deviceRate);
        for (int i = 0; i < 3; ++i) {
            const std::string base = dir.path().string() + "/" + c.codec +
                                     std::to_string(c.deviceRate) + "-" + std::to_string(i);
            const std::vector<int16_t> piece(
                pcm.begin() + static_cast<std::ptrdiff_t>(cuts[i] * 2),
                pcm.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1] * 2));
            const std::string file =
                base + "." + (std::string(c.container) == "mp4" ? "m4a" : c.codec);
            ASSERT_TRUE(dtest::writeWav(base + ".wav", piece, 2, kRate));
            ASSERT_TRUE(dtest::ffmpegConvert(base + ".wav", c.encode, file));
            if (!resampled) {
                const auto decoded = rtest::decodeThroughChain(file, c.deviceRate);
                ASSERT_FALSE(decoded.empty());
                expected.insert(expected.end(), decoded.begin(), decoded.end());
            }
            const uint64_t frames = cuts[i + 1] - cuts[i];
            tracks[std::to_string(key + i)] = {{"title", "Cut " + std::to_string(i)},
                                               {"album", album},
                                               {"index", i + 1},
                                               {"codec", c.codec},
                                               {"container", c.container},
                                               {"file", file},
                                               {"rate", kRate},
                                               {"duration_s", double(frames) / kRate}};
        }
        const uint64_t exactTotal = (uint64_t{cuts[3]} * c.deviceRate * 2 + kRate) / (2 * kRate);
        EXPECT_EQ(expected.size() / 2, exactTotal) << "the album's own length";
        ASSERT_TRUE(
            standin_.post("/plex/library", {{"replace", true}, {"tracks", tracks}}).is_object());
        player::BriskenSession::Config config;
        config.fixedSampleRate = c.deviceRate;
        auto r = makeRig(config);
        auto& s = *r->session;
        s.applyPrefLive("player.loudnessLeveling", false);
        // The device takes its periods in real time, as a sound card does, so that the
        // tracks pass at the pace the controller meets them at in use; and never before the
        // tracks on the mixer are ahead of it, so that a loaded machine's late decoding shows
        // as a late period rather than as a gap.
        stest::OnTimeDevice device(*r->device, c.deviceRate);
        const auto onTime = [&] {
            stest::awaitSessionAhead(&s, *r->device, true);
            if (!device.pump()) std::this_thread::sleep_for(1ms);
            return true;
        };
        ASSERT_TRUE(s.loadAlbum(album, false, ""));
        ASSERT_TRUE(vtest::stepUntil([&] { return s.publishedState() == "stopped"; }, onTime));
        // What the mixer and the device still hold after the end.
        const uint64_t end = device.rendered + c.deviceRate / 2;
        ASSERT_TRUE(vtest::stepUntil([&] { return device.rendered >= end; }, onTime));
        const auto heard = r->device->captured();
        ASSERT_EQ(r->device->capturedRate(), c.deviceRate);
        EXPECT_TRUE(rtest::holdsExactly(heard, expected, rtest::findStart(heard, expected)));
    }
}

TEST_F(SessionServer, RestoreShowsTheSavedTrackFirstAndResumesAtTheSavedPosition) {
    {
        auto r = makeRig();
        auto& s = *r->session;
        ASSERT_TRUE(s.loadAlbum("20000", false, ""));
        ASSERT_TRUE(r->pumpUntilHeard(0.02f));
        ASSERT_TRUE(s.seek(5000));
        ASSERT_TRUE(r->pumpUntil([&] { return s.getPositionMs() >= 5000; }));
        s.pause();
        ASSERT_TRUE(r->pumpUntil([&] { return s.publishedState() == "paused"; }));
    }  // shut-down saves the session and leaves it in place
    player::SessionState saved;
    ASSERT_TRUE(engine_->cache.loadSession(saved));
    EXPECT_GE(saved.positionMs, 5000);
    EXPECT_EQ(saved.track.title, "Track 0");

    auto r = makeRig();
    auto& s = *r->session;
    const size_t before = requests();
    // The host's main queue: kept for the session's whole life (the loop posts to it too).
    struct MainQueue {
        std::mutex m;
        std::vector<std::function<void()>> tasks;
        size_t requestsAtFirst = 0;
    };
    auto main = std::make_shared<MainQueue>();
    s.setMainDispatcher([this, main](std::function<void()> t) {
        std::lock_guard<std::mutex> l(main->m);
        if (main->tasks.empty()) main->requestsAtFirst = requests();
        main->tasks.push_back(std::move(t));
    });
    ASSERT_TRUE(s.restoreSession());
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> l(main->m);
        ready.swap(main->tasks);
        EXPECT_EQ(main->requestsAtFirst, before);  // the saved track came before any request
    }
    ASSERT_FALSE(ready.empty());
    for (auto& t : ready) t();
    const auto seen = r->host.take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "track Track 0");

    s.playPause();  // the prepared queue resumes where it was
    ASSERT_TRUE(r->pumpUntilHeard(0.02f));
    ASSERT_TRUE(r->pumpUntil([&] { return s.isPlaying() && !s.isPaused(); }));
    EXPECT_GE(s.getPositionMs(), 5000u);
}

// A saved address that no longer answers: the restored queue's client is the registry's, so
// once the server is found at its new address (as the warm-up's race finds it) the restored
// track streams from there.
TEST_F(SessionServer, ARestoredQueueFollowsTheServersNewAddress) {
    int port = 0;
    {
        auto r = makeRig();
        ASSERT_NO_FATAL_FAILURE(playThenPause(*r));
    }
    player::SessionState saved;
    ASSERT_TRUE(engine_->cache.loadSession(saved));
    saved.machineId = kMachine;
    saved.serverUrl = "http://127.0.0.1:" + std::to_string(stest::freeTcpPort());
    ASSERT_TRUE(engine_->cache.saveSession(saved));
    player::PlexDeviceManager* devices = engine_->ensureDeviceManager();
    ASSERT_GT(devices->fetchDevicesFromCloud(), 0);
    for (const auto& d : devices->devices())
        for (const auto& c : d.connections)
            if (d.clientIdentifier == kMachine)
                port = std::stoi(c.uri.substr(c.uri.rfind(':') + 1));
    ASSERT_GT(port, 0);

    auto r = makeRig();
    auto& s = *r->session;
    ASSERT_TRUE(s.restoreSession());
    ASSERT_NE(s.currentQueue(), nullptr);
    devices->setResolvedUri(kMachine, "http://127.0.0.1:" + std::to_string(port));
    s.playPause();
    ASSERT_TRUE(r->pumpUntilHeard(0.02f));
}

// A restored queue is prepared into the mixer before any device is open, and its Play opens
// the device under that mixer, which keeps the track: the mixer must already cover five
// periods of the device to come, its fill thread woken at its refill mark rather than at
// every period (sized for no device, its 100 ms held fewer than three 46 ms periods).
TEST_F(SessionServer, ARestoredQueuePlaysFromAMixerCoveringFiveDevicePeriods) {
    {
        auto r = makeRig();
        ASSERT_NO_FATAL_FAILURE(playThenPause(*r));
    }
    auto r = makeRig();
    auto& s = *r->session;
    ASSERT_TRUE(s.restoreSession());
    s.playPause();
    ASSERT_TRUE(r->pumpUntilHeard(0.02f));
    const auto mixer = s.mixerStream();
    ASSERT_NE(mixer, nullptr);
    EXPECT_GE(mixer->config().bufferMs, s.derivedMixerMs(mixer->getFormat().sampleRate));
    EXPECT_GT(mixer->config().refillMarkMs, 0u);
}

// Sign-out forgets the queue and clears the saved files: the session's shut-down then has
// nothing of the old account's to write back for the next sign-in to restore.
TEST_F(SessionServer, ASignedOutSessionSavesNothingAtShutDown) {
    {
        auto r = makeRig();
        auto& s = *r->session;
        ASSERT_NO_FATAL_FAILURE(playThenPause(*r));
        s.stopForSignOut();
        engine_->cache.clearSession();
        engine_->cache.clearQueueJson();
    }
    player::SessionState saved;
    EXPECT_FALSE(engine_->cache.loadSession(saved)) << saved.track.title;
    EXPECT_TRUE(engine_->cache.loadQueueJson().empty());
}

TEST_F(SessionServer, RestoreIgnoresARecordOlderThanAWeek) {
    auto r = makeRig();
    auto& s = *r->session;
    const int64_t now = 2'000'000'000;
    s.setWallClock([now] { return now; });
    player::SessionState st;
    st.playQueueItemId = "1";
    st.track.title = "Old";
    st.savedAt = now - 604801;
    ASSERT_TRUE(engine_->cache.saveSession(st));
    EXPECT_FALSE(s.restoreSession());
    st.savedAt = now - 604800;  // no snapshot: restored from the record alone
    ASSERT_TRUE(engine_->cache.saveSession(st));
    engine_->cache.clearQueueJson();
    EXPECT_TRUE(s.restoreSession());
    s.drainCallbacks();
    EXPECT_EQ(r->host.take(), (std::vector<std::string>{"track Old"}));
    EXPECT_EQ(s.currentQueue(), nullptr);
}

TEST_F(SessionServer, PositionSavesAreThrottledToOneEveryFifteenSeconds) {
    auto r = makeRig();
    auto& s = *r->session;
    int64_t clock = 1000;
    s.setSteadyClock([&] { return clock; });
    ASSERT_TRUE(s.loadAlbum("20000", false, ""));
    ASSERT_TRUE(r->pumpUntilHeard(0.02f));
    ASSERT_TRUE(r->pumpUntil([&] { return s.getPositionMs() > 500; }));  // first save
    const auto savedAt = [&] {
        EXPECT_TRUE(s.onLoopSync([] {}));
        player::SessionState st;
        EXPECT_TRUE(engine_->cache.loadSession(st));
        return st.positionMs;
    };
    const int32_t first = savedAt();
    ASSERT_TRUE(
        r->pumpUntil([&] { return s.getPositionMs() > static_cast<uint32_t>(first) + 300; }));
    clock += 14999;
    (void)s.getPositionMs();
    EXPECT_EQ(savedAt(), first);
    clock += 1;
    const uint32_t now = s.getPositionMs();
    EXPECT_GE(savedAt(), static_cast<int32_t>(now) - 50);
    EXPECT_GT(savedAt(), first);
}

TEST_F(SessionServer, CompanionPlayMediaStartsTheServersQueueOnThisSession) {
    player::BriskenSession::Config c;
    c.companionPort = stest::freeTcpPort();
    c.companionDiscoveryBindAddress = "127.0.0.1";
    c.companionDiscoveryPort = 0;
    c.companionAccountBaseUrl = standin_.url("");
    ASSERT_NE(c.companionPort, 0);
    auto r = makeRig(c);
    auto& s = *r->session;
    ASSERT_TRUE(s.startCompanion());
    std::string out;
    const std::string path =
        "/player/playback/playMedia?key=%2Flibrary%2Fmetadata%2F6002&machineIdentifier=" +
        std::string(kMachine);
    ASSERT_EQ(ctest::runClient({"fetch", std::to_string(c.companionPort), "GET", path}, out), 0)
        << out;
    EXPECT_EQ(json::parse(out, nullptr, false)["status"], 200) << out;
    ASSERT_TRUE(r->pumpUntilHeard(0.02f));
    ASSERT_TRUE(r->pumpUntil([&] {
        auto q = s.currentQueue();
        auto item = q ? q->getCurrentItem() : nullptr;
        return item && item->ratingKey == "6002";
    }));
    s.drainCallbacks();
    const auto seen = r->host.take();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "track Track 1"), seen.end())
        << ::testing::PrintToString(seen);

    // A rebuilt output chain has a new controller: the companion's commands reach it.
    ASSERT_TRUE(s.rebuildAudioBackend());
    ASSERT_TRUE(r->pumpUntil([&] { return s.isPlaying() && !s.isPaused(); }));
    ASSERT_EQ(ctest::runClient({"fetch", std::to_string(c.companionPort), "GET",
                                "/player/playback/pause?commandID=2"},
                               out),
              0)
        << out;
    EXPECT_EQ(json::parse(out, nullptr, false)["status"], 200) << out;
    ASSERT_TRUE(r->pumpUntil([&] { return s.isPaused(); }));
}
