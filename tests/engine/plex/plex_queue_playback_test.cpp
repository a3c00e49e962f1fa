#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/decode/decodable_codecs.h"
#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/preferences.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/plex/plex_auth.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "engine/plex/plex_play_queue.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/playback/streaming_controller_parts.h"
#include "tests/engine/plex/plex_device_test_support.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using Controller = player::PlaybackController;
using Mixer = player::MixerStream<double>;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRate = 44100;
constexpr const char* kMachine = "standin-pms-0001";

struct WrapCounter : player::PlayQueueObserver {
    std::atomic<int> wraps{0};
    void onWrapSliceReady() override { ++wraps; }
};

vtest::Standin::Options standinOptions() {
    // The account module first: it answers "/" per port with that port's identity.
    return vtest::Standin::withModules({"plex_account.py", "plex_server.py"});
}

// 100 FLAC tracks, 6001..6100, short (2 to 5 s) but for the first three. Items 0 and 1
// are tracks 1 and 2 of one album; items 0 to 2 carry loudness ramps (levels rising from
// the track's edge inwards) and last 20 s, the shortest length the crossfade rule takes,
// so that 0 to 1 joins gaplessly by the album rule and 1 to 2 crossfades. Item 3
// announces a bitrate over the cap and plays converted; item 4 is the seek target and
// item 99 the track before the wrap, both 5 s long.
json library() {
    json tracks = json::object();
    for (int i = 0; i < 100; ++i) {
        json t = {{"title", "Track " + std::to_string(i)},
                  {"album", std::to_string(20000 + i)},
                  {"index", 1},
                  {"codec", "flac"},
                  {"freq", 220 + 7 * i},
                  {"duration_s", 2 + i % 4},
                  {"bitrate", 300}};
        if (i == 1) t["album"] = "20000", t["index"] = 2;
        if (i <= 2) {
            t["duration_s"] = 20;
            t["loudness"] = -16.0;
            t["startRamp"] = "-40 0;-22 0.5;-16 1.0";
            t["endRamp"] = "-45 0;-25 0.6;-16 1.2";
        }
        if (i == 3) t["bitrate"] = 900;
        if (i == 4 || i == 99) t["duration_s"] = 5;
        tracks[std::to_string(6001 + i)] = t;
    }
    return {{"replace", true}, {"tracks", tracks}};
}

class PlexQueuePlayback : public ::testing::Test {
protected:
    void SetUp() override {
        // As the host does: stream decisions name what this machine's libavcodec decodes.
        player::useDecodableCodecsForDirectPlay();
        ASSERT_TRUE(standin_.running());
        ASSERT_TRUE(standin_.post("/plex/library", library()).is_object());
        ASSERT_TRUE(rig_.ok);
        net_.start();
        Controller::Config c = net_.config();
        c.sampleRate = kRate;
        controller_ = std::make_shared<Controller>(rig_.mixer, c);
        controller_->addObserver(&rec_);
    }
    void TearDown() override {
        controller_.reset();
        // A refresh reply in flight may hold the last queue, and with it the client: the
        // registry the client reads must outlive it.
        std::weak_ptr<player::PlexMediaBrowser> client = client_;
        queues_.clear();
        client_.reset();
        EXPECT_TRUE(vtest::eventually([&] { return client.expired(); }));
        net_.stop();
        rig_.stop();
        http_.runOnLoop([&] { devices_.reset(); });
    }

    // The device is the clock: a period is played once every sounding decoder input has
    // filled its ring (or ended), so that a slow machine hears the same audio as a fast one.
    // A download that stalls for good is given a few seconds, then played through: what
    // the device plays then is what a listener would hear.
    [[nodiscard]] bool pumpWhile(const std::function<bool()>& notYet) {
        return vtest::stepUntil([&] { return !notYet(); },
                                [&] {
                                    (void)vtest::eventually([&] { return decodersAhead(); },
                                                            std::chrono::seconds(5));
                                    rig_.pump();
                                    return true;
                                });
    }
    bool decodersAhead() const {
        for (const auto& in : rig_.mixer->getInputs()) {
            auto* d = dynamic_cast<player::DataSourceDecoderStream*>(in.stream.get());
            if (!d || d->isStopping() || !d->isOpened()) continue;
            if (!d->isEnded() && !d->isFillWaiting()) return false;
        }
        return true;
    }
    [[nodiscard]] bool pumpUntil(const std::string& event) {
        return pumpWhile([&] { return !rec_.has(event); });
    }
    // Waits until the mixer holds `count` decoder inputs (of item `itemId` only, when it is
    // given), each opened with audio buffered, so that pumping faster than real time does
    // not outrun the downloads at a handover; a stream fading out after a skip never counts.
    [[nodiscard]] bool waitInputsReady(size_t count, const std::string& itemId = {}) {
        return vtest::eventually([&] {
            size_t ready = 0;
            for (const auto& in : rig_.mixer->getInputs()) {
                auto* d = dynamic_cast<player::DataSourceDecoderStream*>(in.stream.get());
                if (!d || d->isStopping() || (!itemId.empty() && d->itemId != itemId)) continue;
                if (d->isOpened() && (d->bufferedBytes() >= 64 * 1024 || d->isEnded())) ++ready;
            }
            return ready >= count;
        });
    }
    // Plays `ms` more of output (timed by the device, not by the controller's position).
    [[nodiscard]] bool pumpMs(uint32_t ms) {
        const uint64_t until = rig_.device->capturedFrames() + uint64_t{kRate} * ms / 1000;
        return pumpWhile([&] { return rig_.device->capturedFrames() < until; });
    }
    // Requests whose target starts with `prefix`, in arrival order.
    std::vector<json> requests(const std::string& prefix) {
        std::vector<json> out;
        for (const auto& e : standin_.requestLog())
            if (e["target"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    bool requested(const std::string& prefix, const std::string& part = "") {
        for (const auto& e : requests(prefix))
            if (e["target"].get<std::string>().find(part) != std::string::npos) return true;
        return false;
    }
    std::shared_ptr<player::PlexPlayQueue> loadQueue(const std::string& uri) {
        auto q = std::make_shared<player::PlexPlayQueue>(client_);
        EXPECT_TRUE(q->load(uri)) << q->getLastError();
        queues_.push_back(q);
        return q;
    }

    vtest::Standin standin_{standinOptions()};
    vtest::SharedHttpLoop http_;
    vtest::TempDir dir_;
    std::unique_ptr<player::PlexDeviceManager> devices_;
    std::unique_ptr<player::PlexBrowserRegistryOf<player::PlexDeviceManager>> registry_;
    std::shared_ptr<player::PlexMediaBrowser> client_;
    std::vector<std::shared_ptr<player::PlexPlayQueue>> queues_;

    // The device keeps the whole run, silence between the steps included.
    ctltest::Rig rig_{ctltest::Rig::Options{.rate = kRate, .captureLimitFrames = 1u << 22}};
    ctltest::StreamingParts net_;
    ctltest::Recorder rec_;
    std::shared_ptr<Controller> controller_;
};

TEST_F(PlexQueuePlayback, SignInPickTheServerAndPlayAPagedQueue) {
    // Sign in by PIN.
    player::PlexAuth::Config ac;
    ac.clientIdentifier = "client-e2e";
    ac.version = "1.2.3";
    ac.deviceName = "desk";
    ac.platform = "Linux";
    ac.accountBaseUrl = standin_.url("");
    player::PlexAuth auth(ac);
    const player::PlexPin pin = auth.requestPin(true);
    ASSERT_FALSE(pin.id.empty());
    const std::string token = auth.pollForToken(pin.id, 50, 10000, nullptr);
    ASSERT_EQ(token, "acct-token-123");

    // The account lists the server with a refused and a working connection, both remote.
    const int working =
        standin_.post("/plex/listen", {{"mode", "working"}, {"machineIdentifier", kMachine}})
            .value("port", 0);
    const int refused = standin_.post("/plex/listen", {{"mode", "refused"}}).value("port", 0);
    ASSERT_GT(working, 0);
    ASSERT_GT(refused, 0);
    const std::string workingUri = vtest::PlexAccountStandin::portUri(working);
    json server = {{"name", "Stand-in"},
                   {"clientIdentifier", kMachine},
                   {"provides", "server"},
                   {"accessToken", "tok-server"},
                   {"owned", true},
                   {"connections",
                    {{{"uri", vtest::PlexAccountStandin::portUri(refused)},
                      {"local", false},
                      {"relay", false}},
                     {{"uri", workingUri}, {"local", false}, {"relay", false}}}}};
    ASSERT_TRUE(standin_.post("/plex/account", {{"resources", json::array({server})}}).is_object());
    player::PlexDeviceManager::Config dc;
    dc.authToken = token;
    dc.clientIdentifier = "client-e2e";
    dc.cachePath = dir_.file("devices.json");
    dc.accountBaseUrl = standin_.url("");
    dc.httpLoop = &http_.http();
    devices_ = std::make_unique<player::PlexDeviceManager>(dc);
    ASSERT_EQ(devices_->fetchDevicesFromCloud(), 1);
    EXPECT_EQ(devices_->findBestConnection(kMachine, 5000), workingUri);

    // The server client finds the server through the registry and caps remote streams.
    registry_ =
        std::make_unique<player::PlexBrowserRegistryOf<player::PlexDeviceManager>>(*devices_);
    player::PlexMediaBrowser::Config bc;
    bc.clientIdentifier = "client-e2e";
    bc.version = "1.2.3";
    bc.deviceName = "desk";
    bc.platform = "Linux";
    client_ = std::make_shared<player::PlexMediaBrowser>(bc, nullptr);
    client_->setDeviceManager(registry_.get(), kMachine);
    vtest::TempDir prefsDir;
    player::Preferences prefs(prefsDir.path().string());
    prefs.set("streaming.maxBitrateWiFi", 320);
    client_->setPreferences(&prefs, player::NetworkType::WiFi);
    EXPECT_EQ(client_->ensureMusicSectionKey(), "1");

    // The section's 100 tracks as a server queue; the server sends a window of them.
    auto q = loadQueue("key:/library/sections/1/all");
    ASSERT_EQ(q->getTotalCount(), 100u);
    ASSERT_TRUE(q->getItem(25));
    ASSERT_FALSE(q->getItem(26));
    const std::string qid = q->serverQueueId();
    std::vector<std::string> ids;
    for (size_t i = 0; i < 5; ++i) ids.push_back(q->getItem(i)->id);
    EXPECT_EQ(q->getItem(0)->albumKey, q->getItem(1)->albumKey);
    EXPECT_EQ(q->getItem(1)->startRamp.size(), 3u);
    EXPECT_EQ(q->getItem(2)->endRamp.size(), 3u);
    EXPECT_FLOAT_EQ(q->getItem(2)->endRamp.back().t, 1.2f);
    EXPECT_FLOAT_EQ(q->getItem(2)->endRamp.back().db, -16.0f);
    EXPECT_TRUE(q->getItem(3)->resolveForOpen().transcoded);
    EXPECT_FALSE(q->getItem(4)->resolveForOpen().transcoded);

    // Playing reports to the server.
    const uint64_t from = rig_.device->capturedFrames();
    ASSERT_TRUE(controller_->transport().play(q));
    ASSERT_TRUE(pumpUntil("started"));
    ASSERT_TRUE(pumpMs(300));
    ASSERT_TRUE(vtest::eventually(
        [&] { return requested("/:/timeline?ratingKey=6001", "&state=playing"); }));
    const auto timeline = requests("/:/timeline?ratingKey=6001");
    EXPECT_EQ(vtest::Standin::header(timeline.front(), "X-Plex-Token"), "tok-server");
    EXPECT_EQ(timeline.front()["port"].get<int>(), working);
    EXPECT_NE(timeline.front()["target"].get<std::string>().find("&playQueueID=" + qid),
              std::string::npos);
    EXPECT_GT(rig_.peakSince(from), 0.05f);

    // Three skips within a second: one refresh, centred on the last item that asked for one.
    ASSERT_TRUE(controller_->transport().next());
    ASSERT_TRUE(controller_->transport().next());
    ASSERT_TRUE(controller_->transport().next());
    ASSERT_TRUE(pumpUntil("track " + ids[3]));
    const uint64_t converted = rig_.device->capturedFrames();
    ASSERT_TRUE(
        vtest::eventually([&] { return requested("/playQueues/" + qid + "?", "&center="); }));
    std::this_thread::sleep_for(1300ms);
    const auto refreshes = requests("/playQueues/" + qid + "?includeLoudnessRamps=1&center=");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0]["target"],
              "/playQueues/" + qid + "?includeLoudnessRamps=1&center=" + ids[2] + "&window=30");
    EXPECT_TRUE(q->getItem(32)) << "the refreshed run reaches further";
    EXPECT_EQ(q->getCurrentIndex(), 3u);

    // Item 3 plays through the conversion; a skip stops the conversion on the server.
    ASSERT_TRUE(waitInputsReady(1, ids[3])) << "the converted stream has audio buffered";
    ASSERT_TRUE(pumpMs(300));
    EXPECT_TRUE(requested("/audio/:/transcode/universal/start", "musicBitrate=128"));
    EXPECT_GT(rig_.peakSince(converted), 0.05f) << "the converted stream reached the device";
    ASSERT_TRUE(controller_->transport().next());
    ASSERT_TRUE(pumpUntil("track " + ids[4]));
    ASSERT_TRUE(vtest::eventually([&] {
        return requested("/audio/:/transcode/universal/stop", "session=client-e2e-" + ids[3]);
    }));
    EXPECT_TRUE(requested("/:/timeline?ratingKey=6004", "&state=stopped"));

    // A seek within the 5 s track lands.
    // Seeking once the track is in the mixer: a seek asked for before its stream exists is
    // applied when it joins instead, without a seek notification.
    ASSERT_TRUE(waitInputsReady(1, ids[4]));
    ASSERT_TRUE(pumpMs(200));
    ASSERT_TRUE(controller_->transport().seek(3000));
    ASSERT_TRUE(
        pumpWhile([&] { return !rec_.has("seeked 3000") && controller_->getPositionMs() < 3000; }));
    ASSERT_TRUE(pumpMs(300));
    EXPECT_GE(controller_->getPositionMs(), 3000u);
    EXPECT_LT(controller_->getPositionMs(), 5000u);
    EXPECT_FALSE(rec_.has("track " + q->getItem(5)->id)) << "the seek landed within the track";

    // Stop sends the stopped report of the track that played.
    controller_->transport().stop();
    ASSERT_TRUE(vtest::eventually([&] { return rec_.count("stopped") == 1; }));
    ASSERT_TRUE(vtest::eventually(
        [&] { return requested("/:/timeline?ratingKey=6005", "&state=stopped"); }));

    // Looping from the last item: the queue's head arrives as a wrap slice and playback
    // wraps to item 0.
    q->close();
    auto last = loadQueue("key:/library/sections/1/all?startKey=6100");
    ASSERT_EQ(last->getCurrentIndex(), 99u);
    ASSERT_FALSE(last->getItem(0));
    WrapCounter wraps;
    last->addObserver(&wraps);
    controller_->transport().setRepeatMode(2);
    ASSERT_TRUE(controller_->transport().play(last));
    ASSERT_TRUE(vtest::eventually([&] { return wraps.wraps.load() == 1; }));
    const std::string lastQid = last->serverQueueId();
    EXPECT_TRUE(requested(
        "/playQueues/" + lastQid + "?includeLoudnessRamps=1&window=46&X-Plex-Container-Start=0",
        "&X-Plex-Container-Size=30"));
    ASSERT_TRUE(last->getItem(0));
    EXPECT_EQ(last->getItem(0)->ratingKey, "6001");
    const std::string head = last->getItem(0)->id;
    const uint64_t beforeWrap = rig_.device->capturedFrames();
    ASSERT_TRUE(pumpUntil("track " + head));
    ASSERT_TRUE(pumpMs(300));
    EXPECT_GT(rig_.peakSince(beforeWrap), 0.05f);
    EXPECT_EQ(last->getCurrentIndex(), 0u);
    controller_->transport().stop();
    ASSERT_TRUE(vtest::eventually([&] { return rec_.count("stopped") == 2; }));
    last->removeObserver(&wraps);
}

// Items 0 and 1, one album's tracks 1 and 2, join gaplessly; items 1 and 2 of different
// albums with their ramps crossfade, the reported track switching while the outgoing one
// still sounds. Each handover is played from shortly before it.
TEST_F(PlexQueuePlayback, SameAlbumJoinsGaplesslyAndRampedTracksCrossfade) {
    player::PlexMediaBrowser::Config bc;
    bc.serverUrl = standin_.url("");
    bc.token = "tok-server";
    bc.clientIdentifier = "client-e2e";
    bc.version = "1.2.3";
    bc.deviceName = "desk";
    bc.platform = "Linux";
    client_ = std::make_shared<player::PlexMediaBrowser>(bc, nullptr);
    client_->setMachineIdentifier(kMachine);
    auto q = loadQueue("key:/library/sections/1/all");
    ASSERT_EQ(q->getTotalCount(), 100u);
    const std::string id1 = q->getItem(1)->id;

    vtest::LogCapture log;
    const uint64_t from = rig_.device->capturedFrames();
    ASSERT_TRUE(controller_->transport().play(q, 18500));
    ASSERT_TRUE(pumpUntil("started"));
    ASSERT_TRUE(waitInputsReady(2)) << "item 1 is placed on the mixer ahead of its start";
    ASSERT_TRUE(pumpUntil("track " + id1));
    ASSERT_TRUE(pumpMs(500));
    // No stretch of silence between the first sound and half a second into item 1.
    {
        const auto all = rig_.device->captured();
        size_t i = static_cast<size_t>(from) * 2;
        while (i < all.size() && std::fabs(all[i]) < 0.02f) i += 2;
        ASSERT_LT(i, all.size()) << "nothing sounded";
        size_t quiet = 0, longest = 0;
        for (; i < all.size(); i += 2) {
            quiet = std::fabs(all[i]) < 0.005f ? quiet + 1 : 0;
            longest = std::max(longest, quiet);
        }
        EXPECT_LT(longest, kRate / 200) << "a gap of " << longest << " frames";
    }

    controller_->transport().stop();
    ASSERT_TRUE(vtest::eventually([&] { return rec_.count("stopped") == 1; }));

    // From near the end of item 1 into item 2.
    auto from1 = loadQueue("key:/library/sections/1/all?startKey=6002");
    ASSERT_EQ(from1->getCurrentIndex(), 1u);
    const std::string next = from1->getItem(2)->id;
    ASSERT_TRUE(controller_->transport().play(from1, 17500));
    ASSERT_TRUE(waitInputsReady(2)) << "item 2 is placed on the mixer for the crossfade";
    ASSERT_TRUE(pumpUntil("track " + next));
    EXPECT_EQ(rig_.mixer->getInputs().size(), 2u)
        << "the outgoing track still sounds at the crossover";
    controller_->transport().stop();
    ASSERT_TRUE(vtest::eventually([&] { return rec_.count("stopped") == 2; }));
    const auto lines = log.lines();
    auto has = [&](const std::string& fragment) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(fragment) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("Scheduling track 1")) << "item 1 was placed on the mixer ahead of its start";
    EXPECT_TRUE(has("Overlap: ")) << "items 1 and 2 crossfade";
    EXPECT_TRUE(has("Overlap: 1900 ms")) << "the ramps give 1.07 s of tail and 0.83 s of intro";
    EXPECT_TRUE(has("Crossover submitted - switching UI to track 2"));
}

}  // namespace
