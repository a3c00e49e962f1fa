#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/companion/gdm_discovery.h"
#include "engine/companion/gdm_responder_thread.h"
#include "engine/companion/gdm_rules.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/network_monitor.h"
#include "engine/foundation/run_on_loop.h"
#include "engine/plex/plex_device_manager.h"
#include "tests/engine/companion/companion_fixture.h"
#include "tests/support/poll.h"

using namespace std::chrono_literals;
using ctest::UdpPeer;
using player::PlexCompanion;

namespace {

class CompanionDiscovery : public ctest::CompanionFixture {
protected:
    uint16_t discoveryPort() {
        uint16_t port = 0;
        EXPECT_TRUE(onLoop([&] { port = companion_->discovery()->port(); }));
        return port;
    }
};

TEST_F(CompanionDiscovery, AnswersSearchesOnlyWithItsBoundPort) {
    const uint16_t gdm = discoveryPort();
    ASSERT_GT(gdm, 0);
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    // Junk first: had it been answered, that answer would arrive before the real one.
    for (const std::string& junk :
         {std::string("x"), std::string(), std::string("HTTP/1.0 200 OK\r\n\r\n")})
        ASSERT_TRUE(peer.sendTo("127.0.0.1", gdm, junk) || junk.empty());
    ASSERT_TRUE(peer.sendTo("127.0.0.1", gdm, std::string(player::kGdmQuery)));
    std::string reply;
    ASSERT_TRUE(peer.receive(reply));
    EXPECT_EQ(reply, player::buildGdmAnswer({port_, "cid-player", "Den", "1.2.3"}));
    // A second search within the minute is answered, but logged once.
    ASSERT_TRUE(peer.sendTo("127.0.0.1", gdm, "M-SEARCH * HTTP/1.1\r\nMX: 1\r\n\r\n"));
    ASSERT_TRUE(peer.receive(reply));
    EXPECT_NE(reply.find("Port: " + std::to_string(port_) + "\r\n"), std::string::npos);
    ASSERT_TRUE(vtest::eventually([&] {
        return log_.contains("GDM query from 127.0.0.1 \u2014 responding (rate-limited to 1/min)");
    }));
    EXPECT_EQ(log_.count("GDM query from"), 1u);
    // A renamed player answers with its new name.
    companion_->setClientName("Kitchen");
    ASSERT_TRUE(peer.sendTo("127.0.0.1", gdm, std::string(player::kGdmQuery)));
    ASSERT_TRUE(peer.receive(reply));
    EXPECT_NE(reply.find("\r\nName: Kitchen\r\n"), std::string::npos);
}

// A thread in a network namespace of its own, running an engine loop there: sockets made on
// the loop, and commands run from it, belong to that namespace.
class NetnsNode {
public:
    NetnsNode() {
        thread_ = std::thread([this] {
            tid_.store(::gettid());
            unshared_.store(::unshare(CLONE_NEWNET) == 0);
            started_.store(true);
            if (unshared_.load()) loop_.run();
        });
        while (!started_.load()) std::this_thread::yield();
        if (unshared_.load())
            while (!loop_.isRunning()) std::this_thread::yield();
    }
    ~NetnsNode() {
        if (unshared_.load()) loop_.stop();
        thread_.join();
    }
    bool ok() const { return unshared_.load(); }
    pid_t tid() const { return tid_.load(); }
    player::EventLoop& loop() { return loop_; }
    bool onLoop(const std::function<void()>& task) {
        return player::runOnLoopAndWait(loop_, task, 20s);
    }
    // A shell command run inside the namespace.
    bool sh(const std::string& command) {
        int rc = -1;
        if (!onLoop([&] { rc = std::system(command.c_str()); })) return false;
        return rc == 0;
    }

private:
    player::EventLoop loop_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> unshared_{false};
    std::atomic<bool> started_{false};
    std::thread thread_;
};

struct Player {
    std::unique_ptr<player::PlexDeviceManager> registry;
    std::unique_ptr<PlexCompanion> companion;
    std::atomic<int> changes{0};
};

void startPlayer(NetnsNode& node, Player& p, const std::string& id) {
    p.registry = std::make_unique<player::PlexDeviceManager>(player::PlexDeviceManager::Config{});
    PlexCompanion::Config c;
    c.clientIdentifier = id;
    c.clientName = "Player " + id;
    c.version = "1.0";
    c.port = 0;
    c.eventLoop = &node.loop();
    c.discoveryBrowseIntervalMs = 200;  // the default minute, shortened
    p.companion = std::make_unique<PlexCompanion>(c, nullptr, nullptr);
    p.companion->deviceManager = p.registry.get();
    p.companion->onDevicesChanged = [&p] { p.changes.fetch_add(1); };
    ASSERT_TRUE(node.onLoop([&] { p.companion->start(); }));
}

void stopPlayer(NetnsNode& node, Player& p) {
    EXPECT_TRUE(node.onLoop([&] {
        p.companion->stop();
        p.companion.reset();
    }));
}

std::vector<player::PlexDevice> devicesOf(const Player& p) { return p.registry->devices(); }

TEST(CompanionDiscoveryNetns, TwoNamespacesFindEachOthersPlayerAndDropForgedAnswers) {
    NetnsNode a, b;
    if (!a.ok() || !b.ok()) GTEST_SKIP() << "no network namespaces here (needs CAP_SYS_ADMIN)";
    // One link between the two, a small LAN with its broadcast.
    ASSERT_TRUE(a.sh("ip link set lo up && ip link add va type veth peer name vb netns " +
                     std::to_string(b.tid())));
    ASSERT_TRUE(
        a.sh("ip addr add 10.77.0.1/24 dev va && ip link set va up && "
             "ip route add default dev va"));
    ASSERT_TRUE(
        b.sh("ip link set lo up && ip addr add 10.77.0.2/24 dev vb && "
             "ip link set vb up && ip route add default dev vb"));

    ctest::LogLines log;
    Player pa, pb;
    startPlayer(a, pa, "cid-a");
    startPlayer(b, pb, "cid-b");
    // A forger in b answers every search with a port that smuggles in another host.
    std::atomic<bool> forging{true};
    std::atomic<int> forged{0};
    std::thread forger;
    ASSERT_TRUE(b.onLoop([&] {
        forger = std::thread([&forging, &forged] {
            UdpPeer evil("0.0.0.0", player::GdmDiscovery::kPort, true);
            while (forging.load()) {
                std::string query;
                sockaddr_in from{};
                if (!evil.receive(query, &from, 100ms)) continue;
                char host[INET_ADDRSTRLEN];
                ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
                evil.sendTo(host, ntohs(from.sin_port),
                            "HTTP/1.0 200 OK\r\nContent-Type: plex/media-player\r\n"
                            "Port: 80@evil/x\r\nResource-Identifier: forged\r\nName: Evil\r\n\r\n");
                forged.fetch_add(1);
            }
        });
    }));

    const auto findIn = [](const Player& p, const std::string& id) -> std::string {
        for (const auto& d : devicesOf(p))
            if (d.clientIdentifier == id && !d.connections.empty()) return d.connections[0].uri;
        return {};
    };
    ASSERT_TRUE(vtest::eventually([&] { return !findIn(pa, "cid-b").empty(); }));
    ASSERT_TRUE(vtest::eventually([&] { return !findIn(pb, "cid-a").empty(); }));
    EXPECT_EQ(findIn(pa, "cid-b"), "http://10.77.0.2:" + std::to_string(pb.companion->port()));
    EXPECT_EQ(findIn(pb, "cid-a"), "http://10.77.0.1:" + std::to_string(pa.companion->port()));
    // The registry has the entry before the merge's caller is told of the change.
    EXPECT_TRUE(vtest::eventually([&] { return pa.changes.load() >= 1; }));
    // The query line names its sender. It is logged once a minute per player, for whichever
    // query came first: its own looped-back broadcast or the other player's.
    EXPECT_TRUE(vtest::eventually([&] { return log.contains("GDM query from 10.77.0."); }));
    // Browse windows that held forged answers have closed: none of them reached a registry.
    ASSERT_TRUE(vtest::eventually([&] { return forged.load() >= 6; }));
    for (const Player* p : {&pa, &pb}) {
        for (const auto& d : devicesOf(*p)) {
            EXPECT_NE(d.clientIdentifier, "forged");
            EXPECT_EQ(d.connections.size(), 1u);
        }
    }
    EXPECT_EQ(findIn(pa, "cid-a"), "");  // its own answer is not a peer

    forging.store(false);
    forger.join();
    stopPlayer(a, pa);
    stopPlayer(b, pb);
}

// A port held by another program leaves the own-thread companion running without discovery.
TEST(CompanionDiscoveryOwnThread, APortHeldElsewhereEndsOnlyTheDiscoveryThread) {
    UdpPeer holder;
    ASSERT_TRUE(holder.ok());
    ctest::LogLines log;
    PlexCompanion::Config c;
    c.clientIdentifier = "cid-player";
    c.port = 0;
    c.discoveryBindAddress = "127.0.0.1";
    c.discoveryPort = holder.port();
    PlexCompanion companion(c, nullptr, nullptr);
    ASSERT_TRUE(companion.start());
    ASSERT_TRUE(vtest::eventually([&] { return companion.discoveryThread()->ended(); }));
    EXPECT_TRUE(vtest::eventually([&] {
        return log.contains("GDM bind(" + std::to_string(holder.port()) +
                            ") failed (port likely held by another Plex app) \u2014 local-network "
                            "discovery disabled");
    }));
    std::string out;
    EXPECT_EQ(
        ctest::runClient({"fetch", std::to_string(companion.port()), "GET", "/resources"}, out), 0)
        << out;
    EXPECT_NE(out.find("\"status\": 200"), std::string::npos) << out;
    companion.stop();
    EXPECT_TRUE(vtest::eventually([&] { return log.contains("Companion stopped"); }));
}

// A bind that failed for want of the address is tried again when the address appears; the
// change comes from the system's own change reports in a namespace of the test's own.
TEST(CompanionDiscoveryNetns, ABindThatFoundNoAddressIsRetriedWhenItAppears) {
    NetnsNode node;
    if (!node.ok()) GTEST_SKIP() << "no network namespaces here (needs CAP_SYS_ADMIN)";
    ASSERT_TRUE(node.sh("ip link set lo up"));
    ctest::LogLines log;
    std::unique_ptr<platform::NetworkMonitor> monitor;
    std::unique_ptr<PlexCompanion> companion;
    ASSERT_TRUE(node.onLoop([&] {
        monitor = platform::createNetworkMonitor(node.loop());
        PlexCompanion::Config c;
        c.clientIdentifier = "cid-late";
        c.clientName = "Late";
        c.port = 0;
        c.eventLoop = &node.loop();
        c.networkMonitor = monitor.get();
        c.discoveryBindAddress = "10.78.0.9";
        companion = std::make_unique<PlexCompanion>(c, nullptr, nullptr);
        companion->start();
    }));
    EXPECT_TRUE(vtest::eventually([&] {
        return log.contains("GDM uv_udp_bind(32412) failed (") &&
               log.contains("will retry on next interface change");
    }));
    // The address arrives on a link of its own (both ends of a veth pair, here).
    ASSERT_TRUE(
        node.sh("ip link add vx type veth peer name vy && ip addr add 10.78.0.9/24 dev vx && "
                "ip link set vy up && ip link set vx up"));
    ASSERT_TRUE(vtest::eventually(
        [&] { return log.contains("Retrying GDM bind after interface change"); }));
    bool bound = false;
    ASSERT_TRUE(vtest::eventually([&] {
        EXPECT_TRUE(node.onLoop([&] { bound = companion->discovery()->bound(); }));
        return bound;
    }));
    std::unique_ptr<UdpPeer> peer;
    ASSERT_TRUE(node.onLoop([&] { peer = std::make_unique<UdpPeer>("10.78.0.9"); }));
    ASSERT_TRUE(peer->ok());
    std::string reply;
    ASSERT_TRUE(
        peer->sendTo("10.78.0.9", player::GdmDiscovery::kPort, std::string(player::kGdmQuery)));
    ASSERT_TRUE(peer->receive(reply));
    EXPECT_NE(reply.find("Resource-Identifier: cid-late\r\n"), std::string::npos);
    EXPECT_TRUE(node.onLoop([&] {
        companion->stop();
        companion.reset();
        monitor.reset();
    }));
}

}  // namespace
