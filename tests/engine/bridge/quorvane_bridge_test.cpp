#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/bridge/quorvane_bridge.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/ovra/live_sender.h"
#include "engine/plex/plex_device_manager.h"
#include "tests/engine/bridge/fake_session.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/engine/mesh/mesh_test_support.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

using namespace player;
using namespace std::chrono_literals;

namespace {

bool inOwnNetwork() { return std::getenv("VORLIND_OWN_NETWORK") != nullptr; }
#define REQUIRE_OWN_NETWORK() \
    if (!inOwnNetwork()) GTEST_SKIP() << "run through in_own_network.sh (ctest does)"

// The bridge's own log lines, drained from the logger's thread.
class BridgeLogs {
public:
    BridgeLogs() {
        auto& logger = AudioLogger::getInstance();
        logger.setLogDirectory(dir_.path().c_str());
        logger.init();
        logger.setLogCallback([this](const AudioLogger::LogMessage& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::string(m.tag) + ": " + m.text);
        });
    }
    ~BridgeLogs() {
        AudioLogger::getInstance().deinit();
        AudioLogger::getInstance().setLogCallback(nullptr);
    }
    std::vector<std::string> matching(const std::string& fragment) {
        AudioLogger::getInstance().deinit();
        AudioLogger::getInstance().init();
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(fragment) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    vtest::TempDir dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

quorvane::QuorvaneNode::Config loopbackConfig(int meshPort = 0) {
    quorvane::QuorvaneNode::Config config;
    config.meshPort = meshPort;
    config.controlPort = 0;
    config.discovery.port = vtest::unusedPort();
    config.probes.firstSweepMs = 3600000;
    config.localAddresses = [] { return std::vector<quorvane::Address>{{"t0", "10.250.0.1"}}; };
    return config;
}

// One bridge on an engine loop of its own, over a recording session.
struct Host {
    vtest::ServerFixture fixture;
    vtest::FakeSession session;
    std::unique_ptr<QuorvaneBridge> bridge;

    explicit Host(int meshPort = 0,
                  std::uint32_t deadSpeakerDropMs = QuorvaneBridge::kDeadSpeakerDropMs) {
        QuorvaneBridge::Config config;
        config.node = loopbackConfig(meshPort);
        config.deadSpeakerDropMs = deadSpeakerDropMs;
        bridge = std::make_unique<QuorvaneBridge>(&session, config);
    }
    ~Host() {
        EXPECT_TRUE(fixture.onLoop([&] { bridge.reset(); }));
    }
    bool start(const std::string& name, const std::string& dir = "") {
        bool started = false;
        return fixture.onLoop([&] {
            started = bridge->start(name, dir, &fixture.loop(), nullptr);
        }) && started;
    }
    bool run(const std::function<void()>& task) { return fixture.onLoop(task); }
    std::string uuid() const { return bridge->node()->uuid(); }
    // What discovery would report of `other`, dialled over loopback.
    bool hear(Host& other) {
        const std::string uuid = other.uuid(), name = other.bridge->node()->name();
        const int port = other.bridge->node()->meshListeningPort();
        return run([&] {
            bridge->node()->onNodeDiscovered(uuid, name, port, 0, {{"t0", "127.0.0.1"}});
        });
    }
    bool linkedTo(Host& other) {
        bool linked = false;
        const std::string id = other.uuid();
        return run([&] {
                   auto peers = bridge->node()->peers();
                   auto it = peers.find(id);
                   // Discovery alone makes a peer alive; its state comes over the link.
                   linked =
                       it != peers.end() && it->second.alive && !it->second.state.version.empty();
               }) &&
               linked;
    }
};

bool link(Host& a, Host& b) {
    return a.hear(b) && b.hear(a) &&
           vtest::eventually([&] { return a.linkedTo(b) && b.linkedTo(a); });
}

TEST(QuorvaneBridge, StartPublishesThisPlayerAndStopUndoesRouting) {
    REQUIRE_OWN_NETWORK();
    vtest::TempDir dir;
    Host a;
    ASSERT_TRUE(a.start("Den", dir.path().string()));
    EXPECT_TRUE(a.bridge->isRunning());
    EXPECT_EQ(::access((dir.path().string() + "/quorvane/state.json").c_str(), F_OK), 0);
    EXPECT_EQ(a.bridge->node()->ownState().volume, 80) << "the session's master volume";
    EXPECT_EQ(a.bridge->localPlayerState().playerName, "Den");
    EXPECT_EQ(a.bridge->localPlayerState().playerIdentifier, a.uuid());

    // The first store update holds this node alone: local and sending.
    auto speakers = a.bridge->getSpeakers();
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers[0].uuid, a.uuid());
    EXPECT_EQ(speakers[0].name, "Den");
    EXPECT_EQ(speakers[0].address, "127.0.0.1");
    EXPECT_TRUE(speakers[0].isLocal);
    EXPECT_TRUE(speakers[0].isSending);
    EXPECT_GE(a.session.meshChanges.load(), 1);

    ASSERT_TRUE(a.run([&] { a.bridge->setSinks({"elsewhere"}); }));
    EXPECT_TRUE(a.session.localOutputMuted());
    ASSERT_TRUE(a.run([&] { a.bridge->stop(); }));
    EXPECT_FALSE(a.session.localOutputMuted()) << "stop unmutes";
    EXPECT_TRUE(a.session.called("setNetworkTap off"));
    EXPECT_FALSE(a.bridge->isRunning());
    EXPECT_TRUE(a.bridge->sinks().empty());
    EXPECT_EQ(a.bridge->store(), nullptr);
}

TEST(QuorvaneBridge, FailedStartLeavesNothingAndStopOnlyRemovesTheTap) {
    REQUIRE_OWN_NETWORK();
    // Something else holds the mesh port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    BridgeLogs logs;
    Host a(ntohs(addr.sin_port));
    EXPECT_FALSE(a.start("Den"));
    EXPECT_EQ(a.bridge->node(), nullptr);
    EXPECT_EQ(a.bridge->store(), nullptr);
    EXPECT_EQ(logs.matching("QuorvaneBridge: Failed to start quorvane node").size(), 1u);
    a.session.clearCalls();
    ASSERT_TRUE(a.run([&] { a.bridge->stop(); }));
    EXPECT_EQ(a.session.calls(), std::vector<std::string>{"setNetworkTap off"});
    ::close(fd);
}

TEST(QuorvaneBridge, HealthCheckRestartsAndLogsAtChecksOneTwentyAndForty) {
    REQUIRE_OWN_NETWORK();
    const int port = vtest::unusedPort();
    Host a(port);
    ASSERT_TRUE(a.start("Den"));
    BridgeLogs logs;
    // Down with its port taken: every restart fails.
    ASSERT_TRUE(a.run([&] { a.bridge->node()->stop(); }));
    // The listener closes on the loop's next pass.
    int fd = -1;
    ASSERT_TRUE(vtest::eventually([&] {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(fd, 1) == 0)
            return true;
        ::close(fd);
        return false;
    }));
    ASSERT_TRUE(a.run([&] {
        for (int i = 0; i < 45; ++i) a.bridge->onNodeHealthCheck();
    }));
    EXPECT_EQ(a.bridge->healthDownCount(), 45);
    EXPECT_EQ(logs.matching("quorvane node down (check #"),
              (std::vector<std::string>{
                  "QuorvaneBridge: quorvane node down (check #1), attempting restart",
                  "QuorvaneBridge: quorvane node down (check #20), attempting restart",
                  "QuorvaneBridge: quorvane node down (check #40), attempting restart"}));
    ::close(fd);
    // Back by itself: the next check says so.
    bool started = false;
    ASSERT_TRUE(
        a.run([&] { started = a.bridge->node()->start("Den", a.fixture.loop().uvLoop()); }));
    ASSERT_TRUE(started);
    ASSERT_TRUE(a.run([&] { a.bridge->onNodeHealthCheck(); }));
    EXPECT_EQ(logs.matching("healthy again"),
              std::vector<std::string>{
                  "QuorvaneBridge: quorvane node healthy again (was down 45 checks)"});
    EXPECT_EQ(a.bridge->healthDownCount(), 0);
    // A check whose restart works resets the count without that line.
    ASSERT_TRUE(a.run([&] {
        a.bridge->node()->stop();
        a.bridge->onNodeHealthCheck();
    }));
    EXPECT_TRUE(a.bridge->isRunning());
    EXPECT_EQ(a.bridge->healthDownCount(), 0);
    EXPECT_EQ(logs.matching("healthy again").size(), 1u);
    // Network changes: 6 and above are ignored, a disruptive kind restarts a running node.
    ASSERT_TRUE(a.run([&] {
        a.bridge->onNetworkChange(6);
        a.bridge->onNetworkChange(4);
        a.bridge->onNetworkChange(2);
    }));
    EXPECT_EQ(logs.matching("Restarting quorvane node after network change").size(), 1u);
    EXPECT_EQ(logs.matching("refreshing quorvane discovery hints").size(), 1u);
    EXPECT_TRUE(a.bridge->isRunning());
}

TEST(QuorvaneBridge, MeshVolumeEqualiserAndControlRequests) {
    REQUIRE_OWN_NETWORK();
    Host a;
    ASSERT_TRUE(a.start("Den"));
    std::uint64_t t2 = 0, t3 = 1;
    ASSERT_TRUE(a.run([&] {
        a.bridge->onVolumeChanged(150);
        a.bridge->onVolumeChanged(-5);
        a.bridge->onEqualizerChanged(true, 3.0, {{100, 2, 0.7, 0}});
        a.bridge->syncEqToMesh(true, 4.0, {{100, 2, 0.7, 0}, {1000, -2, 0.7, 0}});
        a.bridge->onControlCalibrationPing(7, [&](std::uint64_t r, std::uint64_t s) {
            t2 = r;
            t3 = s;
        });
        a.bridge->onControlStartCalibration(3, 250, nullptr);
        a.bridge->onControlSetLatencyCompensation(12);
    }));
    EXPECT_EQ(t2, t3);
    EXPECT_GT(t2, 0u);
    const auto calls = a.session.calls();
    std::vector<std::string> want = {"setMasterVolume 100", "setMasterVolume 0",
                                     "setEqState on 3 1", "startCalibration 3 250",
                                     "setExcessSpeakerLatencyMs 12"};
    EXPECT_EQ(calls, want) << "the synced equaliser does not come back to the session";
    // Receiving: the mesh volume goes to the loopback volume.
    a.session.clearCalls();
    ASSERT_TRUE(a.run([&] {
        a.bridge->onStartReceiving(5000);
        a.bridge->onVolumeChanged(40);
    }));
    EXPECT_TRUE(a.session.called("startOvra 5000 120 ''"));
    EXPECT_TRUE(a.session.called("reactivateAudio"));
    EXPECT_TRUE(a.session.called("setLoopbackLocalVolume 40"));
}

TEST(QuorvaneBridge, RoutingTableWithAPeer) {
    REQUIRE_OWN_NETWORK();
    Host a, b;
    ASSERT_TRUE(a.start("Den"));
    ASSERT_TRUE(b.start("Kitchen"));
    ASSERT_TRUE(link(a, b));
    const std::string A = a.uuid(), B = b.uuid();

    // Own and peer: the local speaker plays on, the peer at port 5000 is the one destination.
    ASSERT_TRUE(a.run([&] { a.bridge->setSinks({A, B, B}); }));
    EXPECT_EQ(a.bridge->sinks(), (std::set<std::string>{A, B}));
    EXPECT_TRUE(a.session.remoteSending());
    EXPECT_FALSE(a.session.localOutputMuted());
    ASSERT_TRUE(vtest::eventually([&] {
        bool ok = false;
        EXPECT_TRUE(a.run([&] {
            ok = a.bridge->sender() &&
                 a.bridge->sender()->destinations() ==
                     std::vector<std::pair<std::string, int>>{{"127.0.0.1", 5000}};
        }));
        return ok;
    }));
    ASSERT_TRUE(vtest::eventually([&] { return b.session.called("startOvra 5000 120 ''"); }));
    EXPECT_TRUE(a.session.currentNetworkTap());
    EXPECT_FALSE(a.session.called("mute"));

    // The peer only: local output muted, the network tap still feeds the sender.
    ASSERT_TRUE(a.run([&] { a.bridge->setSinks({B}); }));
    EXPECT_TRUE(a.session.localOutputMuted());
    EXPECT_TRUE(a.session.currentNetworkTap());
    auto speakers = a.bridge->getSpeakers();
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_TRUE(speakers[0].isLocal);
    EXPECT_FALSE(speakers[0].isSending);
    EXPECT_TRUE(speakers[1].isSending);

    // None: what played only in the other room is paused first, then local output is back,
    // so it does not start on the local speaker.
    a.session.clearCalls();
    ASSERT_TRUE(a.run([&] { a.bridge->setSinks({}); }));
    EXPECT_FALSE(a.session.localOutputMuted());
    const auto cleared = a.session.calls();
    const auto pause = std::find(cleared.begin(), cleared.end(), "pause");
    ASSERT_NE(pause, cleared.end());
    EXPECT_NE(std::find(pause, cleared.end(), "unmute"), cleared.end()) << "paused, then unmuted";
    EXPECT_FALSE(a.session.remoteSending());

    // Own only: local plays, nothing sent.
    ASSERT_TRUE(a.run([&] { a.bridge->setSinks({A}); }));
    EXPECT_FALSE(a.session.localOutputMuted());
    EXPECT_FALSE(a.session.remoteSending());
    EXPECT_TRUE(vtest::eventually([&] { return b.session.called("stopOvra"); }));
}

// Every speaker named by one rule, this node's too; another node that died leaves the list
// after the stated time and comes back with it.
TEST(QuorvaneBridge, SpeakerListNamesAllAlikeAndDropsADeadNodeUntilItReturns) {
    REQUIRE_OWN_NETWORK();
    vtest::TempDir dir;
    Host a(0, 800), b;
    ASSERT_TRUE(a.start("node-a"));
    ASSERT_TRUE(b.start("node-b", dir.path().string()));
    ASSERT_TRUE(link(a, b));
    const std::string B = b.uuid();
    auto listed = [&](bool alive) {
        for (const auto& s : a.bridge->getSpeakers())
            if (s.uuid == B) return s.alive == alive;
        return false;
    };
    ASSERT_TRUE(vtest::eventually([&] { return listed(true); }));
    auto speakers = a.bridge->getSpeakers();
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_EQ(speakers[0].name, "Node A");
    EXPECT_EQ(speakers[1].name, "Node B");

    // B stops: no longer alive (shown so for the drop time when A sees it die, gone at once
    // when A's mesh drops it with its link; which comes first is the machine's), then gone,
    // and the session hears of that.
    ASSERT_TRUE(b.run([&] { b.bridge->stop(); }));
    ASSERT_TRUE(vtest::eventually([&] { return !listed(true); }));
    const int changes = a.session.meshChanges.load();
    ASSERT_TRUE(vtest::eventually([&] { return a.bridge->getSpeakers().size() == 1; }));
    EXPECT_TRUE(vtest::eventually([&] { return a.session.meshChanges.load() > changes; }));
    EXPECT_TRUE(a.bridge->getSpeakers()[0].isLocal);

    // B starts again (its uuid kept in its state): listed again, alive, by its name.
    ASSERT_TRUE(b.start("node-b", dir.path().string()));
    ASSERT_EQ(b.uuid(), B);
    ASSERT_TRUE(link(a, b));
    ASSERT_TRUE(vtest::eventually([&] { return listed(true); }));
    for (const auto& s : a.bridge->getSpeakers())
        if (s.uuid == B) EXPECT_EQ(s.name, "Node B");
}

// While the session plays, the event stream and the mesh carry its position, once a second.
TEST(QuorvaneBridge, PositionPumpCarriesThePlayTimeToTheEventStreamAndTheMesh) {
    REQUIRE_OWN_NETWORK();
    PlexCompanion::Config cc;
    cc.clientName = "Den Player";
    PlexCompanion companion(cc, nullptr, nullptr);
    Host a;
    a.bridge->setCompanion(&companion);
    ASSERT_TRUE(a.start("Den"));
    ASSERT_TRUE(a.run([&] { a.bridge->onSessionPlaybackStateChanged("playing", 0, 40000); }));
    EXPECT_EQ(companion.eventSourceState().time, 0u);
    a.session.playing = true;
    a.session.positionMs = 4000;
    ASSERT_TRUE(a.run([&] { a.bridge->positionPumpTick(); }));
    EXPECT_EQ(companion.eventSourceState().time, 4000u);
    EXPECT_EQ(a.bridge->localPlayerState().time, 4000u);
    // Paused: the position stays where the pause reported it.
    a.session.playing = false;
    a.session.positionMs = 5000;
    ASSERT_TRUE(a.run([&] { a.bridge->positionPumpTick(); }));
    EXPECT_EQ(companion.eventSourceState().time, 4000u);
}

// The pump runs by itself only while the position can move: paused, stopped or before the
// first play its timer is not armed, so a paused engine loop is not woken once a second.
TEST(QuorvaneBridge, ThePositionPumpRunsOnlyWhileTheSessionPlays) {
    REQUIRE_OWN_NETWORK();
    PlexCompanion::Config cc;
    PlexCompanion companion(cc, nullptr, nullptr);
    Host a;
    a.bridge->setCompanion(&companion);
    ASSERT_TRUE(a.start("Den"));
    std::size_t idle = 0;
    ASSERT_TRUE(a.run([&] { idle = a.fixture.loop().stats().timers; }));
    struct Row {
        const char* state;
        bool pumps;
    };
    for (const Row& r : {Row{"playing", true}, Row{"paused", false}, Row{"buffering", true},
                         Row{"playing", true}, Row{"stopped", false}}) {
        SCOPED_TRACE(r.state);
        std::size_t timers = 0;
        ASSERT_TRUE(a.run([&] {
            a.bridge->onSessionPlaybackStateChanged(r.state, 1000, 40000);
            timers = a.fixture.loop().stats().timers;
        }));
        EXPECT_EQ(timers, idle + (r.pumps ? 1 : 0));
    }
    // Armed, it carries the position with no step from the test.
    ASSERT_TRUE(a.run([&] { a.bridge->onSessionPlaybackStateChanged("playing", 1000, 40000); }));
    a.session.playing = true;
    a.session.positionMs = 7000;
    EXPECT_TRUE(vtest::eventually([&] { return companion.eventSourceState().time == 7000u; }));
}

TEST(QuorvaneBridge, UnknownSinkKeepsTheDestinations) {
    REQUIRE_OWN_NETWORK();
    Host a, b;
    ASSERT_TRUE(a.start("Den"));
    ASSERT_TRUE(b.start("Kitchen"));
    ASSERT_TRUE(link(a, b));
    const std::string B = b.uuid();
    ASSERT_TRUE(a.run([&] { a.bridge->setSinks({B}); }));
    std::vector<std::pair<std::string, int>> before;
    ASSERT_TRUE(vtest::eventually([&] {
        EXPECT_TRUE(a.run(
            [&] { before = a.bridge->sender() ? a.bridge->sender()->destinations() : before; }));
        return !before.empty();
    }));
    ASSERT_TRUE(a.run([&] { a.bridge->setSinks({B, "not-yet-known"}); }));
    std::vector<std::pair<std::string, int>> after;
    ASSERT_TRUE(a.run([&] { after = a.bridge->sender()->destinations(); }));
    EXPECT_EQ(after, before);
}

TEST(QuorvaneBridge, TrackAndStateReachTheStreamMetadata) {
    REQUIRE_OWN_NETWORK();
    Host a;
    ASSERT_TRUE(a.start("Den"));
    BridgeTrack track;
    track.title = "Song";
    track.artist = "Artist";
    track.album = "Album";
    track.ratingKey = "42";
    track.parentRatingKey = "41";
    track.machineId = "m1";
    track.durationMs = 180000;
    ASSERT_TRUE(a.run([&] {
        a.bridge->onSessionPlaybackStateChanged("playing", 1000, 0);
        a.bridge->onSessionTrackChanged(track, true);
        a.bridge->onSessionPlaybackStateChanged("buffering", 2500, 0);
    }));
    const auto m = a.bridge->streamMetadata();
    EXPECT_EQ(m.title, "Song");
    EXPECT_EQ(m.trackId, "42");
    EXPECT_EQ(m.queueSource, "m1");
    EXPECT_EQ(m.senderUuid, a.uuid());
    EXPECT_EQ(m.playbackState.value, 4);
    EXPECT_EQ(m.positionMs.value, 2500u);
    EXPECT_EQ(m.durationMs.value, 180000u) << "a state with duration 0 keeps it";
    const auto& local = a.bridge->localPlayerState();
    EXPECT_EQ(local.grandparentTitle, "Artist") << "no album artist: the artist";
    EXPECT_EQ(local.key, "/library/metadata/42");
    EXPECT_EQ(local.grandparentKey, "") << "no rating key, no key";
    EXPECT_TRUE(local.hasNextTrack);

    // The position pump publishes only with a sender, while playing, on a change.
    ASSERT_TRUE(a.run([&] { a.bridge->onStartSendingTo("127.0.0.1", 9); }));
    a.session.playing = true;
    a.session.positionMs = 9000;
    ASSERT_TRUE(a.run([&] { a.bridge->positionPumpTick(); }));
    EXPECT_EQ(a.bridge->streamMetadata().positionMs.value, 9000u);
    ovra::StreamMetadata sent;
    ASSERT_TRUE(a.run([&] { sent = a.bridge->sender()->metadata(); }));
    EXPECT_EQ(sent.positionMs.value, 9000u);
}

PlexDevice player(const std::string& id, const std::string& product,
                  std::vector<PlexConnection> connections) {
    PlexDevice d;
    d.name = id;
    d.clientIdentifier = id;
    d.product = product;
    d.provides = "client,player";
    d.owned = true;
    d.connections = std::move(connections);
    return d;
}

TEST(QuorvaneBridge, CompanionPortsAndDiscoveryHintsFromTheRegistry) {
    REQUIRE_OWN_NETWORK();
    PlexDeviceManager registry(PlexDeviceManager::Config{});
    std::vector<PlexDevice> devices = {
        player("p1", "Vorlind Music",
               {{"http://192.168.1.20:32600", true},
                {"http://[fe80::1]:32600", true},
                {"http://203.0.113.9:32600", false}}),
        player("p2", "Vorlind Music",
               {{"http://10.0.0.8:32500", true}, {"http://192.168.1.20:32601", true}}),
        player("p3", "Other Player", {{"http://10.0.0.9:32500", true}}),
    };
    PlexDevice server = player("s1", "Plex Media Server", {{"http://10.0.0.10:32400", true}});
    server.provides = "server";
    devices.push_back(server);
    registry.mergeDevices(devices);

    Host a;
    ASSERT_TRUE(a.start("Den"));
    // Without a registry every address answers the default and nothing is cached.
    std::uint16_t port = 0;
    ASSERT_TRUE(a.run([&] { port = a.bridge->lookupCompanionPort("192.168.1.20"); }));
    EXPECT_EQ(port, 32500);
    EXPECT_TRUE(a.bridge->portCache().empty());

    a.session.deviceManager = &registry;
    ASSERT_TRUE(a.run([&] { a.bridge->recheckPeerPorts(); }));
    // The first local connection of each player.
    const std::map<std::string, std::uint16_t> want = {
        {"192.168.1.20", 32600}, {"10.0.0.8", 32500}, {"10.0.0.9", 32500}};
    EXPECT_EQ(a.bridge->portCache(), want);
    ASSERT_TRUE(a.run([&] { port = a.bridge->lookupCompanionPort("::ffff:192.168.1.20"); }));
    EXPECT_EQ(port, 32600) << "a mapped address is looked up as IPv4";
    // Found in no player's local connection: the default, no race, not cached.
    ASSERT_TRUE(a.run([&] { port = a.bridge->lookupCompanionPort("172.16.0.1"); }));
    EXPECT_EQ(port, 32500);
    EXPECT_EQ(a.bridge->portCache().count("172.16.0.1"), 0u);

    // A later listing with another port replaces it.
    std::vector<PlexDevice> moved = {
        player("p1", "Vorlind Music", {{"http://192.168.1.20:32700", true}})};
    registry.mergeDevices(moved);
    BridgeLogs logs;
    ASSERT_TRUE(a.run([&] { a.bridge->refreshPortCacheFromDevices(); }));
    EXPECT_EQ(a.bridge->portCache().at("192.168.1.20"), 32700);
    EXPECT_EQ(logs.matching("portCache_ 192.168.1.20: 32600 -> 32700 (from devices)").size(), 1u);

    // Hints: this product's players, local connections, no IPv6 literals, each host once.
    ASSERT_TRUE(a.run([&] { a.bridge->updateDiscoveryHintsFromDevices(); }));
    EXPECT_EQ(a.bridge->node()->probes().hints(),
              (std::vector<std::string>{"192.168.1.20", "10.0.0.8"}));
    a.session.useHints = false;
    ASSERT_TRUE(a.run([&] { a.bridge->updateDiscoveryHintsFromDevices(); }));
    EXPECT_TRUE(a.bridge->node()->probes().hints().empty());
}

// The companion's five mesh commands and its event-stream state, with the companion not
// serving (its routes would only call the same handler).
TEST(QuorvaneBridge, CompanionMeshCommandsAndPlayerState) {
    REQUIRE_OWN_NETWORK();
    PlexCompanion::Config cc;
    cc.clientIdentifier = "cid-player";
    cc.clientName = "Den Player";
    cc.version = "1.2.3";
    cc.port = 32555;
    PlexCompanion companion(cc, nullptr, nullptr);
    Host a, b;
    // Commands before start find no node and change nothing.
    a.bridge->setCompanion(&companion);
    ASSERT_TRUE(companion.meshCommands.setSinksForSource);
    companion.meshCommands.setSinksForSource("x", {"y"});
    EXPECT_TRUE(a.bridge->sinks().empty());

    ASSERT_TRUE(a.start("Den"));
    ASSERT_TRUE(b.start("Kitchen"));
    ASSERT_TRUE(link(a, b));
    const std::string A = a.uuid(), B = b.uuid();
    EXPECT_EQ(a.bridge->node()->companionPort(), 32555);

    // This node as source: the bridge's own routing follows at once.
    ASSERT_TRUE(a.run([&] { companion.meshCommands.setSinksForSource(A, {A, B}); }));
    EXPECT_EQ(a.bridge->sinks(), (std::set<std::string>{A, B}));
    EXPECT_TRUE(a.session.remoteSending());
    // Another source: only the mesh hears of it.
    ASSERT_TRUE(a.run([&] { companion.meshCommands.setSinksForSource("elsewhere", {"nobody"}); }));
    EXPECT_EQ(a.bridge->sinks(), (std::set<std::string>{A, B}));
    // Sink commands reach the sink's node.
    ASSERT_TRUE(a.run([&] {
        companion.meshCommands.setSinkVolume(B, 33);
        companion.meshCommands.setSinkEqualizerEnabled(B, true);
        companion.meshCommands.setSinkEqualizerGain(B, 2.5);
        companion.meshCommands.setSinkEqualizerBands(B, {{1000, 3, 0.7, 0}, {4000, -2, 1.0, 2}});
    }));
    ASSERT_TRUE(vtest::eventually([&] {
        const auto s = b.bridge->node()->ownState();
        return s.volume == 33 && s.equalizer.enabled && s.equalizer.bands.size() == 2;
    }));

    // The event stream carries the companion's identity and the mesh version.
    BridgeTrack track;
    track.title = "Song";
    track.albumArtist = "Band";
    track.artist = "Singer";
    track.ratingKey = "7";
    ASSERT_TRUE(a.run([&] { a.bridge->onSessionTrackChanged(track, false); }));
    const auto state = companion.eventSourceState();
    EXPECT_EQ(state.playerName, "Den Player");
    EXPECT_EQ(state.playerIdentifier, "cid-player");
    EXPECT_EQ(state.version, "1.2.3");
    EXPECT_EQ(state.meshVersion, "2.0.0");
    EXPECT_EQ(state.title, "Song");
    EXPECT_EQ(state.grandparentTitle, "Band");
    EXPECT_EQ(state.key, "/library/metadata/7");

    // After stop the handler is kept by the companion but does nothing.
    ASSERT_TRUE(a.run([&] { a.bridge->stop(); }));
    ASSERT_TRUE(a.run([&] { companion.meshCommands.setSinksForSource(A, {B}); }));
    EXPECT_TRUE(a.bridge->sinks().empty());
}

}  // namespace
