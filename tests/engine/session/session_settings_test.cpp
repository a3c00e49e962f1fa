#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/companion/plex_companion.h"
#include "engine/session/session_mesh_link.h"
#include "engine/session/session_rules.h"
#include "tests/engine/companion/companion_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/session/session_fixture.h"

using nlohmann::json;
using player::PlaybackController;

namespace {

// What a live setting can change: the controller's settings record (read on the loop, in
// order with the edits), its fade lengths, the master gain and the stored preferences.
struct Seen {
    PlaybackController::Config cfg;
    uint32_t seekFade = 0, pauseFade = 0, resumeFade = 0;
    float gain = 0;
    json volumePref, cachePref;
};

Seen seen(player::BriskenSession& s, stest::TestEngine& engine) {
    Seen out;
    auto c = s.controller();
    std::atomic<bool> done{false};
    c->editSettings([&](PlaybackController::Config& cfg) {
        out.cfg = cfg;
        done = true;
    });
    EXPECT_TRUE(vtest::eventually([&] { return done.load(); }));
    out.seekFade = c->transportSettings().seekFadeMs();
    out.pauseFade = c->transportSettings().pauseFadeMs();
    out.resumeFade = c->transportSettings().resumeFadeMs();
    out.gain = s.masterGain();
    out.volumePref = engine.prefs.getRaw("audio.masterVolume").value_or(json());
    out.cachePref = engine.prefs.getRaw("cache.maxSizeBytes").value_or(json());
    return out;
}

struct Volumes : player::BriskenSession::Observer {
    std::mutex m;
    std::vector<int> volumes;
    void onSessionTrackChanged(const player::TrackInfo&, bool) override {}
    void onSessionPlaybackStateChanged(const std::string&, uint32_t, uint32_t) override {}
    void onSessionVolumeChanged(uint8_t v) override {
        std::lock_guard<std::mutex> l(m);
        volumes.push_back(v);
    }
    void onSessionMixerRateChanged(uint32_t) override {}
    std::vector<int> take() {
        std::lock_guard<std::mutex> l(m);
        return std::exchange(volumes, {});
    }
};

}  // namespace

// Each key reaches its setting with a value of the right JSON type; a wrong type or an
// unknown key changes nothing.
TEST(SessionSettings, ApplyPrefLiveKeysAndValues) {
    stest::SessionRig r;
    auto& s = *r.session;
    auto& engine = static_cast<stest::TestEngine&>(*r.engine);
    using Probe = std::function<std::string(const Seen&)>;
    const Probe sweet = [](const Seen& x) { return std::to_string(x.cfg.overlap.sweetFades); };
    const Probe seekFade = [](const Seen& x) { return std::to_string(x.seekFade); };
    const Probe resumeFade = [](const Seen& x) { return std::to_string(x.resumeFade); };
    const Probe rate = [](const Seen& x) {
        return std::to_string(x.cfg.sampleRateMode) + "/" + std::to_string(x.cfg.sampleRate);
    };
    const Probe channels = [](const Seen& x) {
        return std::to_string(x.cfg.channelMode) + "/" + std::to_string(x.cfg.channels);
    };
    struct Row {
        const char* key;
        json value;
        Probe probe;
        const char* expected;  // null: unchanged
    };
    const std::vector<Row> rows = {
        {"audio.resamplerQuality", 3,
         [](const Seen& x) { return std::to_string(x.cfg.resamplerQuality); }, "3"},
        {"audio.dsdFilterCutoff", 4.0,
         [](const Seen& x) { return std::to_string(x.cfg.dsdFilter); }, "4"},
        {"player.sweetFades", false, sweet, "0"},
        {"player.sweetFades", 1, sweet, nullptr},
        {"player.sweetFadeMaxDuration", 2500,
         [](const Seen& x) { return std::to_string(x.cfg.overlap.sweetFadeMaxSec); }, "2.500000"},
        {"player.loudnessLeveling", false,
         [](const Seen& x) { return std::to_string(x.cfg.overlap.loudnessLeveling); }, "0"},
        {"player.seekFadeDuration", 40u, seekFade, "40"},
        {"player.seekFadeDuration", "40", seekFade, nullptr},
        {"player.pauseFadeDuration", 60, [](const Seen& x) { return std::to_string(x.pauseFade); },
         "60"},
        {"player.resumeFadeDuration", 90, resumeFade, "90"},
        {"player.resumeFadeDuration", json::array({1}), resumeFade, nullptr},
        {"audio.masterVolume", 37,
         [](const Seen& x) {
             return x.volumePref.dump() + "/" +
                    std::to_string(x.gain == player::session_rules::volumeGain(37));
         },
         "37/1"},
        {"audio.masterVolume", true, [](const Seen& x) { return x.volumePref.dump(); }, nullptr},
        {"cache.maxSizeBytes", 5000000000ull, [](const Seen& x) { return x.cachePref.dump(); },
         "5000000000"},
        {"audio.sampleRate", 48000, rate, "0/48000"},
        {"audio.sampleRate", 0, rate, "1/48000"},
        {"audio.channels", 6, channels, "0/6"},
        {"audio.channels", 0, channels, "1/6"},
        {"companion.clientName", "Den", rate, nullptr},
        {"no.suchKey", 1, rate, nullptr},
    };
    for (const Row& row : rows) {
        const std::string before = row.probe(seen(s, engine));
        s.applyPrefLive(row.key, row.value);
        const std::string after = row.probe(seen(s, engine));
        EXPECT_EQ(after, row.expected ? row.expected : before) << row.key << " = " << row.value;
    }
}

// A fixed rate or channel count set from the companion's preferences rebuilds the idle
// pipeline at once, as the setters do: nothing waits for the next track to take the format.
TEST(SessionSettings, ApplyPrefLiveFormatRebuildsTheIdlePipeline) {
    stest::SessionRig r;
    auto& s = *r.session;
    ASSERT_TRUE(vtest::eventually([&] { return s.getMixerSampleRate() != 0; }));
    const uint32_t rate = s.getMixerSampleRate() == 48000 ? 44100 : 48000;
    s.applyPrefLive("audio.sampleRate", rate);
    EXPECT_TRUE(vtest::eventually([&] { return s.getMixerSampleRate() == rate; }))
        << s.getMixerSampleRate();
    const uint8_t channels = s.getMixerChannels() == 6 ? 2 : 6;
    s.applyPrefLive("audio.channels", channels);
    EXPECT_TRUE(vtest::eventually([&] { return s.getMixerChannels() == channels; }))
        << int(s.getMixerChannels());
    EXPECT_EQ(s.getMixerSampleRate(), rate);
}

TEST(SessionSettings, VolumeAndRepeatReachObserversAndPreferences) {
    stest::SessionRig r;
    auto& s = *r.session;
    auto& engine = static_cast<stest::TestEngine&>(*r.engine);
    Volumes observer;
    s.addObserver(&observer);
    EXPECT_FALSE(s.getBufferingInfo().buffering);  // nothing loaded, nothing awaited
    // The value is passed on raw; only the gain is bounded (0 is silence, not step 0).
    struct Row {
        uint8_t volume;
        float gain;
    };
    for (const Row& row :
         {Row{37, player::session_rules::volumeGain(37)}, Row{0, 0.0f}, Row{200, 1.0f}}) {
        s.setMasterVolume(row.volume);
        EXPECT_EQ(s.masterGain(), row.gain) << int(row.volume);
        EXPECT_EQ(engine.prefs.getRaw("audio.masterVolume").value_or(json()), row.volume);
        EXPECT_EQ(observer.take(), (std::vector<int>{row.volume}));
    }
    s.removeObserver(&observer);
    s.setMasterVolume(50);
    EXPECT_TRUE(observer.take().empty());

    // The controller tells the session of a new mode, which stores it; the mode it already
    // has tells nobody.
    s.setRepeatMode(2);
    ASSERT_TRUE(vtest::eventually([&] { return engine.prefs.repeatMode() == 2; }));
    EXPECT_EQ(s.controller()->getRepeatMode(), 2);
    engine.prefs.set("player.repeatMode", 0);
    s.setRepeatMode(2);
    ASSERT_TRUE(s.onLoopSync([] {}));
    EXPECT_EQ(engine.prefs.repeatMode(), 0);
    s.setRepeatMode(1);
    ASSERT_TRUE(vtest::eventually([&] { return engine.prefs.repeatMode() == 1; }));
    s.setSkipDisablesRepeatOne(true);
    EXPECT_TRUE(s.controller()->transportSettings().skipDisablesRepeatOne());
    EXPECT_TRUE(engine.prefs.skipDisablesRepeatOne());
}

namespace {

// A session with its companion on loopback, playing through one of two devices.
struct CompanionRig {
    static player::BriskenSession::Config config(const vtest::VirtualRig& devices) {
        player::BriskenSession::Config c = stest::onDevices(devices);
        c.companionPort = stest::freeTcpPort();
        c.companionDiscoveryBindAddress = "127.0.0.1";
        c.companionDiscoveryPort = 0;
        return c;
    }
    CompanionRig() : rig(config(devices)) { rig.device = d; }

    // One request to the companion, as a controller app sends it; its HTTP status.
    int request(const std::string& method, const std::string& path) {
        std::string out;
        const uint16_t port = rig.session->companion()->port();
        if (ctest::runClient({"fetch", std::to_string(port), method, path}, out) != 0) return 0;
        return json::parse(out, nullptr, false).value("status", 0);
    }
    stest::TestEngine& engine() { return static_cast<stest::TestEngine&>(*rig.engine); }

    vtest::VirtualRig devices;
    std::shared_ptr<platform::audio::VirtualDevice> d = devices.add("d");
    std::shared_ptr<platform::audio::VirtualDevice> e = devices.add("e");
    stest::SessionRig rig;
};

}  // namespace

// A device chosen and a live-stream buffer set through the companion's preferences API take
// effect in the running session, without a restart.
TEST(SessionSettings, CompanionPreferenceWritesTakeEffectAtOnce) {
    vtest::TempDir dir;
    const auto tone = ctltest::makeToneFlac(dir, "tone.flac", {{440, 30.0}}, 44100);
    CompanionRig c;
    auto& s = *c.rig.session;
    ASSERT_TRUE(s.startCompanion());
    ASSERT_TRUE(s.playLocalQueue({tone}, 0));
    ASSERT_TRUE(c.rig.pumpUntilHeard());
    ASSERT_EQ(s.getActiveOutputDeviceUid(), "virtual:d");

    EXPECT_EQ(c.request("PUT", "/api/prefs?name=audio.outputDeviceUid&value=virtual%3Ae"), 204);
    EXPECT_EQ(s.getActiveOutputDeviceUid(), "virtual:e");
    c.rig.device = c.e;
    EXPECT_TRUE(c.rig.pumpUntilHeard());

    ASSERT_EQ(s.ovraBufferMs(), 150);
    EXPECT_EQ(c.request("PUT", "/api/prefs?name=network.ovraBufferMs&value=400"), 204);
    // The change is the host's to carry out, on its main thread.
    s.drainCallbacks();
    EXPECT_EQ(s.ovraBufferMs(), 400);
}

// What the session stored for a gain of 1e300 and the band (1e300, -1e300, 1e300): held at
// the float's ends and the band's ranges, never converted out of range.
namespace {
void expectEqualiserHeldInRange(CompanionRig& c) {
    auto& s = *c.rig.session;
    ASSERT_TRUE(vtest::eventually([&] { return s.eqBandCount() == 1; }));
    ASSERT_TRUE(s.onLoopSync([] {}));
    EXPECT_DOUBLE_EQ(c.engine().prefs.eqGain(), std::numeric_limits<float>::max());
    const json bands = c.engine().prefs.eqBands();
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_FLOAT_EQ(bands[0]["frequency"].get<float>(), 22049.0f);
    EXPECT_FLOAT_EQ(bands[0]["gain"].get<float>(), -24.0f);
    EXPECT_FLOAT_EQ(bands[0]["q"].get<float>(), 10.0f);
}
}  // namespace

// A controller, or a mesh peer, may send any finite number for the equaliser; what the
// session stores and applies stays a float, whatever the peer sent.
TEST(SessionSettings, CompanionEqualiserNumbersBeyondTheFloatRangeAreHeldInIt) {
    CompanionRig c;
    auto& s = *c.rig.session;
    ASSERT_TRUE(s.startCompanion());
    EXPECT_EQ(c.request("GET", "/player/playback/setEqualizerGain?gain=1e300"), 200);
    ASSERT_TRUE(s.onLoopSync([] {}));
    EXPECT_TRUE(vtest::eventually([&] { return c.engine().prefs.eqGain() != 0.0; }));
    EXPECT_EQ(c.request("GET", "/player/playback/setEqualizerBands?bands=1e300,-1e300,1e300"), 200);
    expectEqualiserHeldInRange(c);
}

TEST(SessionSettings, MeshEqualiserNumbersBeyondTheFloatRangeAreHeldInIt) {
    CompanionRig c;
    player::SessionMeshLink link(*c.rig.session);
    // As the bridge hands on a mesh peer's SetSinkEqualizer* (on the engine loop).
    ASSERT_TRUE(c.rig.session->onLoopSync([&] {
        link.setEqState(true, 1e300, {{1e300, -1e300, 1e300, 0}});
    }));
    expectEqualiserHeldInRange(c);
}
