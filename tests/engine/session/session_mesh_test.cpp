#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "engine/companion/gdm_discovery.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/network_monitor.h"
#include "engine/mesh/probe_sweep.h"
#include "engine/plex/plex_device_manager.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/session/session_live_support.h"
#include "tests/engine/session/session_mesh_probe.h"
#include "tests/support/switched_namespaces.h"

using namespace std::chrono_literals;

namespace {

// The engine's network monitor, told by the test when the network changed. Loop thread only,
// as the real one.
class HandNetworkMonitor : public platform::NetworkMonitor {
public:
    std::uint64_t subscribe(Callback callback) override {
        subscribers_[next_] = std::move(callback);
        return next_++;
    }
    void unsubscribe(std::uint64_t id) override { subscribers_.erase(id); }
    std::vector<platform::NetworkInterface> snapshot() const override { return {}; }
    void notifySocketsInvalidated() override { deliver(platform::SocketsInvalidated); }
    void deliver(std::uint8_t kind) {
        platform::NetworkChangeEvent event;
        event.kind = kind;
        const auto copy = subscribers_;
        for (const auto& [id, callback] : copy)
            if (subscribers_.count(id)) callback(event);
    }
    size_t subscribers() const { return subscribers_.size(); }

private:
    std::map<std::uint64_t, Callback> subscribers_;
    std::uint64_t next_ = 1;
};

// With the account's device registry, kept in memory: what the companion's discovery finds.
struct MeshEngine : stest::TestEngine {
    platform::NetworkMonitor* networkMonitor() override { return &monitor; }
    player::PlexDeviceManager* ensureDeviceManager() override { return &registry; }
    player::PlexDeviceManager* deviceManager() override { return &registry; }
    // The identifier the session stores at construction (before its loop runs).
    Identity identity() const override {
        Identity id;
        id.clientIdentifier = clientIdentifier;
        return id;
    }
    void setClientIdentifier(const std::string& id) override { clientIdentifier = id; }
    HandNetworkMonitor monitor;
    std::string clientIdentifier;
    player::PlexDeviceManager registry{player::PlexDeviceManager::Config{}};
};

// companionPort 0: no companion server.
player::BriskenSession::Config meshAt48k(uint16_t companionPort) {
    player::BriskenSession::Config c;
    c.fixedSampleRate = 48000;
    c.companionPort = companionPort;
    return c;
}

// One player: a session whose engine loop runs inside the player's network namespace, so that
// every socket of its mesh and its receiver lives there.
struct MeshPlayer {
    explicit MeshPlayer(const std::string& ns, const std::string& address, int meshPort = 1998,
                        uint16_t companionPort = 0)
        : rig(meshAt48k(companionPort), engine) {
        bool entered = false;
        EXPECT_TRUE(rig.session->onLoopSync([&] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
        }));
        EXPECT_TRUE(entered);
        player::QuorvaneBridge::Config config;
        config.node.meshPort = meshPort;
        config.node.discovery.port = 44301;
        config.node.discovery.announceIntervalMs = 200;
        config.node.discovery.checkIntervalMs = 200;
        config.node.probes.firstSweepMs = 3600000;
        config.node.localAddresses = [address] {
            return std::vector<quorvane::Address>{{"veth", address}};
        };
        rig.session->setMeshBridgeConfig(config);
    }
    player::BriskenSession& s() { return *rig.session; }
    std::string uuid() {
        const auto id = stest::meshUuid(s());
        EXPECT_TRUE(id.has_value());
        return id.value_or("");
    }
    bool knows(const std::string& other) { return stest::meshKnows(s(), other); }
    player::OvraReceiver::State receiverState() { return stest::receiverStateOf(s()); }
    size_t subscribers() {
        size_t n = 0;
        EXPECT_TRUE(s().onLoopSync([&] { n = engine->monitor.subscribers(); }));
        return n;
    }
    void networkChange(std::uint8_t kind) {
        EXPECT_TRUE(s().onLoopSync([&] { engine->monitor.deliver(kind); }));
    }

    std::shared_ptr<MeshEngine> engine = std::make_shared<MeshEngine>();
    stest::SessionRig rig;
    stest::OnTimeDevice device{*rig.device, 48000};
};

#define REQUIRE_NAMESPACES(net)                                                              \
    if (!(net).ok()) {                                                                       \
        std::fprintf(stderr, "cannot create network namespaces here (needs root and ip)\n"); \
        std::exit(77);                                                                       \
    }

// Holds a TCP port inside a player's namespace (made on its loop thread).
int holdPort(MeshPlayer& p, int port) {
    int fd = -1;
    EXPECT_TRUE(vtest::eventually([&] {
        bool held = false;
        EXPECT_TRUE(p.s().onLoopSync([&] {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            held = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                   ::listen(fd, 1) == 0;
            if (!held) ::close(fd);
        }));
        return held;
    }));
    return fd;
}

// One request on a connection of its own, made inside the player's namespace; the reply's
// status, 0 when none came.
int statusOf(MeshPlayer& p, const std::string& address, uint16_t port, const std::string& request) {
    int fd = -1;
    EXPECT_TRUE(p.s().onLoopSync([&] {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        // The kernel completes the handshake with the listener; the loop is not needed.
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }));
    if (fd < 0) return 0;
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        pollfd pfd{fd, POLLIN, 0};
        while (reply.find("\r\n") == std::string::npos && ::poll(&pfd, 1, 30000) == 1) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
    return std::atoi(reply.substr(9, 3).c_str());
}

}  // namespace

// Bytes that are no UTF-8 in any parameter of any companion route, or in a controller's
// header, are refused with 400 before they reach the session and its mesh (which would
// otherwise carry them into the JSON of its messages), and the player goes on answering.
TEST(SessionMesh, CompanionRefusesTextThatIsNotUtf8InEveryParameterOfEveryRoute) {
    vtest::SwitchedNamespaces net(1, "10.87.0.");
    REQUIRE_NAMESPACES(net);
    constexpr uint16_t kCompanion = 32600;
    MeshPlayer p(net.name(0), net.address(0), 1998, kCompanion);
    auto& s = p.s();
    ASSERT_TRUE(s.startCompanion());
    ASSERT_TRUE(s.onLoopSync([&] { EXPECT_TRUE(s.startQuorvane("Den")); }));
    ASSERT_TRUE(vtest::eventually([&] { return s.isQuorvaneRunning(); }));
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/resources"},
        {"GET", "/player/timeline/poll"},
        {"GET", "/player/timeline/subscribe"},
        {"GET", "/player/timeline/unsubscribe"},
        {"GET", "/player/playback/playMedia"},
        {"GET", "/player/playback/createPlayQueue"},
        {"GET", "/player/playback/play"},
        {"GET", "/player/playback/pause"},
        {"GET", "/player/playback/stop"},
        {"GET", "/player/playback/playPause"},
        {"GET", "/player/playback/skipNext"},
        {"GET", "/player/playback/skipPrevious"},
        {"GET", "/player/playback/seekTo"},
        {"GET", "/player/playback/setParameters"},
        {"GET", "/player/playback/skipTo"},
        {"GET", "/player/playback/refreshPlayQueue"},
        {"GET", "/player/playback/setSinksForSource"},
        {"GET", "/player/playback/setSinkVolume"},
        {"GET", "/player/playback/setSinkEqualizerEnabled"},
        {"GET", "/player/playback/setSinkEqualizerGain"},
        {"GET", "/player/playback/setSinkEqualizerBands"},
        {"GET", "/player/playback/setEqualizerEnabled"},
        {"GET", "/player/playback/setEqualizerGain"},
        {"GET", "/player/playback/setEqualizerBands"},
        {"GET", "/player/visualizer/next"},
        {"GET", "/player/visualizer/previous"},
        {"GET", "/player/visualizer/random"},
        {"GET", "/player/visualizer/setPreset"},
        {"GET", "/player/visualizer/presets"},
        {"GET", "/player/visualizer/state"},
        {"GET", "/library/levels"},
        {"GET", "/system/checkForUpdates"},
        {"GET", "/system/updateSoftware"},
        {"POST", "/api/cache/clear"},
        {"GET", "/api/prefs"},
        {"GET", "/api/prefs/schema"},
        {"GET", "/api/prefs/options"},
        {"PUT", "/api/prefs"},
        {"GET", "/:/eventsource/notifications"},
        {"GET", "/:/eventsource/notifications/mesh"},
    };
    const char* const params[] = {"X-Plex-Client-Identifier",
                                  "bands",
                                  "commandID",
                                  "containerKey",
                                  "enabled",
                                  "filters",
                                  "gain",
                                  "includeMetadata",
                                  "index",
                                  "key",
                                  "machineIdentifier",
                                  "name",
                                  "offset",
                                  "paused",
                                  "playQueueItemID",
                                  "playing",
                                  "port",
                                  "position",
                                  "providerIdentifier",
                                  "ratingKey",
                                  "repeat",
                                  "shuffle",
                                  "sink",
                                  "sinks",
                                  "size",
                                  "source",
                                  "start",
                                  "stopped",
                                  "uri",
                                  "value",
                                  "volume",
                                  "wait",
                                  "type",
                                  "protocol",
                                  "address",
                                  "token",
                                  "playQueueID",
                                  "mediaIndex",
                                  "partIndex",
                                  "sourceUri",
                                  "presets",
                                  "Bytes"};
    const std::string bad = "%ff%fe";
    for (const auto& [method, path] : routes) {
        // Each parameter in turn, the others plausible, so that the route gets as far as it
        // can with the one that is not UTF-8.
        for (const char* name : params) {
            std::string query;
            for (const char* other : params)
                query += std::string(query.empty() ? "" : "&") + other + "=" +
                         (other == name ? bad : "1");
            const std::string request = std::string(method) + " " + path + "?" + query +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                        "Content-Length: 0\r\n\r\n";
            EXPECT_EQ(statusOf(p, net.address(0), kCompanion, request), 400)
                << method << " " << path << " " << name;
        }
        const std::string header = std::string(method) + " " + path +
                                   "?commandID=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                   "X-Plex-Client-Identifier: \xff\xfe\r\n"
                                   "Content-Length: 0\r\n\r\n";
        EXPECT_EQ(statusOf(p, net.address(0), kCompanion, header), 400) << method << " " << path;
    }
    EXPECT_EQ(statusOf(p, net.address(0), kCompanion,
                       "GET /resources HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              200);
    EXPECT_TRUE(s.isQuorvaneRunning());
}

// The source's mesh sends what it plays to the sink, whose receiver plays it in its own mix:
// the sink's device hears the source's music. With the sink alone the source's speaker is
// silent; with both, the source's speaker plays too; with none, the sink stops receiving.
TEST(SessionMesh, SourceSessionPlaysThroughTheSinkSession) {
    vtest::SwitchedNamespaces net(2, "10.81.0.");
    REQUIRE_NAMESPACES(net);
    vtest::TempDir dir;
    const auto file = ctltest::makeToneFlac(dir, "a.flac", {{440, 60}}, 48000);
    MeshPlayer source(net.name(0), net.address(0)), sink(net.name(1), net.address(1));
    std::atomic<int> meshChanges{0};
    source.s().setMeshChangedCallback([&] { meshChanges.fetch_add(1); });
    sink.s().updateOvraBufferMs(400);              // room for a loaded machine's scheduling
    EXPECT_TRUE(source.s().startQuorvane("Den"));  // hands itself to the loop
    EXPECT_TRUE(sink.s().startQuorvane("Kitchen"));
    ASSERT_TRUE(vtest::eventually(
        [&] { return source.s().isQuorvaneRunning() && sink.s().isQuorvaneRunning(); }));
    const std::string A = source.uuid(), B = sink.uuid();
    ASSERT_TRUE(vtest::eventually([&] { return source.knows(B) && sink.knows(A); }));
    EXPECT_EQ(source.s().getMeshSpeakers().size(), 2u);
    ASSERT_TRUE(vtest::eventually([&] { return (source.s().drainCallbacks(), meshChanges > 0); }));

    ASSERT_TRUE(source.s().playLocalQueue({file}, 0));
    ASSERT_TRUE(source.rig.pumpUntilHeard());
    source.device.restart();
    sink.device.restart();
    std::vector<stest::OnTimeDevice*> both = {&source.device, &sink.device};
    auto pumpBothUntil = [&](auto done) {
        return vtest::stepUntil(done, [&] {
            bool moved = false;
            for (auto* d : both) moved = d->pump() || moved;
            return moved;
        });
    };
    // A second to settle, then half a second to listen to on both devices.
    auto listen = [&] {
        if (!stest::pumpFramesOnTime(both, 48000)) return false;
        source.rig.device->clearCapture();
        sink.rig.device->clearCapture();
        return stest::pumpFramesOnTime(both, 24000);
    };

    // The sink alone: the source's speaker falls silent, the sink plays the music.
    source.s().setMeshSinks({B});
    ASSERT_TRUE(pumpBothUntil([&] {
        return source.s().localOutputMuted() &&
               sink.receiverState() >= player::OvraReceiver::State::Tracking;
    }));
    ASSERT_TRUE(listen());
    EXPECT_TRUE(stest::playsTone(sink.rig.device->captured(), 2, 440, 48000));
    EXPECT_LT(stest::peak(source.rig.device->captured()), 1e-4f);
    EXPECT_FALSE(sink.s().isEffectivelyIdle());
    // The source's track reached the sink with the stream (the session reports it to the mesh).
    ASSERT_TRUE(pumpBothUntil([&] {
        auto receiver = sink.s().ovraReceiver();
        return receiver && receiver->getMetadata().title == "a";
    }));

    // Both: the source's speaker plays its own music again, the sink goes on with the stream.
    source.s().setMeshSinks({A, B});
    ASSERT_TRUE(pumpBothUntil([&] { return !source.s().localOutputMuted(); }));
    ASSERT_TRUE(listen());
    EXPECT_TRUE(stest::playsTone(source.rig.device->captured(), 2, 440, 48000));
    EXPECT_TRUE(stest::playsTone(sink.rig.device->captured(), 2, 440, 48000));

    // None: the sink stops receiving and the source plays on its own speaker.
    source.s().setMeshSinks({});
    ASSERT_TRUE(
        pumpBothUntil([&] { return !sink.s().isOvraRunning() && !source.s().localOutputMuted(); }));
    ASSERT_TRUE(listen());
    EXPECT_TRUE(stest::playsTone(source.rig.device->captured(), 2, 440, 48000));
    EXPECT_LT(stest::peak(sink.rig.device->captured()), 1e-4f);
    // Both sessions go with their meshes running.
}

// A start that fails (the mesh port is taken) retries when the network comes up, and only
// then; a stop cancels a pending retry.
TEST(SessionMesh, FailedStartRetriesOnNetworkChangesAndStopCancelsIt) {
    vtest::SwitchedNamespaces net(1, "10.82.0.");
    REQUIRE_NAMESPACES(net);
    constexpr int kPort = 41998;
    MeshPlayer p(net.name(0), net.address(0), kPort);
    auto& s = p.s();
    int held = holdPort(p, kPort);

    EXPECT_TRUE(s.startQuorvane("Den")) << "from another thread: true at once";
    ASSERT_TRUE(s.onLoopSync([] {}));
    EXPECT_FALSE(s.isQuorvaneRunning());
    EXPECT_EQ(p.subscribers(), 1u) << "the retry";

    // Changes that do not bring the network up leave the retry waiting.
    for (std::uint8_t kind : {1, 3, 4}) p.networkChange(kind);
    EXPECT_FALSE(s.isQuorvaneRunning());
    EXPECT_EQ(p.subscribers(), 1u);
    // One that does retries; with the port still taken that fails and waits again.
    p.networkChange(platform::InterfaceUp);
    EXPECT_FALSE(s.isQuorvaneRunning());
    EXPECT_EQ(p.subscribers(), 1u);

    ASSERT_TRUE(s.onLoopSync([&] { ::close(held); }));
    p.networkChange(platform::InterfaceAdded);
    EXPECT_TRUE(s.isQuorvaneRunning());
    EXPECT_EQ(p.subscribers(), 1u) << "the running bridge's own";
    player::QuorvaneBridge* first = nullptr;
    ASSERT_TRUE(s.withMeshBridge([&](player::QuorvaneBridge* b) { first = b; }));
    bool again = false;
    ASSERT_TRUE(s.onLoopSync([&] { again = s.startQuorvane("Den"); }));
    EXPECT_TRUE(again);
    ASSERT_TRUE(s.withMeshBridge([&](player::QuorvaneBridge* b) { EXPECT_EQ(b, first); }));

    s.stopQuorvane();
    EXPECT_FALSE(s.isQuorvaneRunning());
    EXPECT_EQ(p.subscribers(), 0u);

    // A stop while a retry waits cancels it.
    held = holdPort(p, kPort);
    ASSERT_TRUE(s.onLoopSync([&] { EXPECT_FALSE(s.startQuorvane("Den")); }));
    EXPECT_EQ(p.subscribers(), 1u);
    s.stopQuorvane();
    EXPECT_EQ(p.subscribers(), 0u);
    ASSERT_TRUE(s.onLoopSync([&] { ::close(held); }));
    p.networkChange(platform::Changed);
    EXPECT_FALSE(s.isQuorvaneRunning());
}

// A receiver that cannot bind retries when the network comes up, subscribed once however
// often it fails; stopping cancels the retry.
TEST(SessionMesh, ReceiverBindRetriesOnNetworkChanges) {
    vtest::SwitchedNamespaces net(1, "10.83.0.");
    REQUIRE_NAMESPACES(net);
    MeshPlayer p(net.name(0), net.address(0));
    auto& s = p.s();
    // Another program holds the live-stream port.
    int fd = -1, port = 0;
    ASSERT_TRUE(s.onLoopSync([&] {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t len = sizeof(addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }));
    ASSERT_GT(port, 0);
    EXPECT_FALSE(s.startOvra(port, 200, ""));
    EXPECT_FALSE(s.startOvra(port, 200, ""));
    EXPECT_EQ(p.subscribers(), 1u);
    p.networkChange(platform::InterfaceRemoved);
    EXPECT_FALSE(s.isOvraRunning());
    p.networkChange(platform::InterfaceUp);  // still held: fails and waits again
    EXPECT_FALSE(s.isOvraRunning());
    EXPECT_EQ(p.subscribers(), 1u);

    ASSERT_TRUE(s.onLoopSync([&] { ::close(fd); }));
    p.networkChange(platform::Changed);
    EXPECT_TRUE(s.isOvraRunning());
    EXPECT_EQ(p.subscribers(), 0u);
    EXPECT_EQ(s.ovraBufferMs(), 200);
    s.stopOvra();
    EXPECT_FALSE(s.isOvraRunning());

    // Stopping cancels a waiting retry.
    ASSERT_TRUE(s.onLoopSync([&] {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }));
    EXPECT_FALSE(s.startOvra(port, 200, ""));
    EXPECT_EQ(p.subscribers(), 1u);
    s.stopOvra();
    EXPECT_EQ(p.subscribers(), 0u);
    ASSERT_TRUE(s.onLoopSync([&] { ::close(fd); }));
    p.networkChange(platform::InterfaceUp);
    EXPECT_FALSE(s.isOvraRunning());
}

// A mesh started while the music is paused learns the state and the track at
// once; the session's later reports reach it as well.
TEST(SessionMesh, StartWhilePausedReportsStateAndTrack) {
    vtest::SwitchedNamespaces net(1, "10.84.0.");
    REQUIRE_NAMESPACES(net);
    vtest::TempDir dir;
    const auto file = ctltest::makeToneFlac(dir, "b.flac", {{440, 10}}, 48000);
    MeshPlayer p(net.name(0), net.address(0));
    auto& s = p.s();
    ASSERT_TRUE(s.playLocalQueue({file}, 0));
    ASSERT_TRUE(p.rig.pumpUntilHeard());
    s.playPause();
    ASSERT_TRUE(p.rig.pumpUntil([&] { return s.isPaused(); }));
    ASSERT_TRUE(s.onLoopSync([&] { EXPECT_TRUE(s.startQuorvane("Den")); }));
    auto local = [&] {
        quorvane::QuorvaneMeshStore::CompanionState state;
        EXPECT_TRUE(s.withMeshBridge([&](player::QuorvaneBridge* b) {
            if (b) state = b->localPlayerState();
        }));
        return state;
    };
    EXPECT_EQ(local().state, "paused");
    EXPECT_EQ(local().title, "b");
    s.setMasterVolume(42);  // from this thread: carried to the loop
    ASSERT_TRUE(vtest::eventually([&] { return local().volume == 42; }));
}

// A player the companion's discovery finds on the network gives the mesh its companion port
// (for the event stream of its node) and its address (a discovery hint).
TEST(SessionMesh, DiscoveredPlayersBringTheirCompanionPortAndAddressToTheMesh) {
    vtest::SwitchedNamespaces net(2, "10.85.0.");
    REQUIRE_NAMESPACES(net);
    constexpr uint16_t kCompanion = 32600;
    MeshPlayer a(net.name(0), net.address(0), 1998, kCompanion);
    MeshPlayer b(net.name(1), net.address(1), 1998, kCompanion);
    ASSERT_TRUE(a.s().startCompanion());
    ASSERT_TRUE(b.s().startCompanion());
    ASSERT_TRUE(a.s().onLoopSync([&] { EXPECT_TRUE(a.s().startQuorvane("A")); }));
    const auto seen = [&] {
        std::map<std::string, std::uint16_t> ports;
        std::vector<std::string> hints;
        EXPECT_TRUE(a.s().withMeshBridge([&](player::QuorvaneBridge* bridge) {
            if (!bridge || !bridge->node()) return;
            ports = bridge->portCache();
            hints = bridge->node()->probes().hints();
        }));
        return std::make_pair(ports, hints);
    };
    ASSERT_TRUE(seen().first.empty());
    // The browse the companion's timer runs once a minute, now.
    ASSERT_TRUE(a.s().onLoopSync([&] { a.s().companion()->discovery()->browseNow(); }));
    ASSERT_TRUE(vtest::eventually([&] { return !seen().first.empty(); }));
    const auto [ports, hints] = seen();
    EXPECT_EQ(ports, (std::map<std::string, std::uint16_t>{{net.address(1), kCompanion}}));
    EXPECT_EQ(hints, std::vector<std::string>{net.address(1)});
}

// The equaliser changed on this player reaches its node in the mesh: all ten slots, the
// ones beyond the bands given at their defaults.
TEST(SessionMesh, LocalEqualiserChangesReachTheMesh) {
    vtest::SwitchedNamespaces net(1, "10.86.0.");
    REQUIRE_NAMESPACES(net);
    MeshPlayer p(net.name(0), net.address(0));
    auto& s = p.s();
    ASSERT_TRUE(s.onLoopSync([&] { EXPECT_TRUE(s.startQuorvane("Den")); }));
    s.setEqBands({{100, 3, 0.7f, 1}, {1000, -2, 1, 0}, {8000, 4, 2, 2}});
    s.setEqGain(-6);
    s.setEqEnabled(true);
    quorvane::EqualizerState eq;
    ASSERT_TRUE(vtest::eventually([&] {
        EXPECT_TRUE(s.withMeshBridge([&](player::QuorvaneBridge* b) {
            if (b && b->node()) eq = b->node()->ownState().equalizer;
        }));
        return eq.enabled;
    }));
    EXPECT_DOUBLE_EQ(eq.gain, -6.0);
    ASSERT_EQ(eq.bands.size(), 10u);
    EXPECT_FLOAT_EQ(eq.bands[0].frequency, 100.0f);
    EXPECT_FLOAT_EQ(eq.bands[0].gain, 3.0f);
    EXPECT_FLOAT_EQ(eq.bands[0].q, 0.7f);
    EXPECT_EQ(eq.bands[0].filterType, 1);
    EXPECT_EQ(eq.bands[2].filterType, 2);
    const quorvane::EqualizerBand slot3{250, 0, 1, 0};
    EXPECT_EQ(eq.bands[3], slot3);
    EXPECT_EQ(eq.bands[9].frequency, 16000.0);
    EXPECT_EQ(p.engine->prefs.eqBands().size(), 3u) << "the preferences keep the bands given";
}
