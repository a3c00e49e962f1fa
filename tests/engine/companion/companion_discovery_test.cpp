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
#include "engine/companion/gdm_rules.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/run_on_loop.h"
#include "engine/plex/plex_device_manager.h"
#include "tests/engine/companion/companion_fixture.h"
#include "tests/support/poll.h"

using namespace std::chrono_literals;
using player::PlexCompanion;

namespace {

// A UDP socket that sends to one address and reads what comes back, with a time limit.
class UdpPeer {
public:
    explicit UdpPeer(const char* bindAddress = "127.0.0.1", uint16_t port = 0, bool reuse = false) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, bindAddress, &a.sin_addr);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~UdpPeer() { ::close(fd_); }
    bool ok() const { return ok_; }
    bool sendTo(const std::string& address, uint16_t port, const std::string& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a),
                        sizeof a) == static_cast<ssize_t>(data.size());
    }
    // The next datagram and its sender; false when none came within the limit.
    bool receive(std::string& data, sockaddr_in* from = nullptr,
                 std::chrono::milliseconds limit = 20s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        char buffer[2048];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return false;
        data.assign(buffer, static_cast<std::size_t>(n));
        if (from) *from = sender;
        return true;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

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
    EXPECT_GE(pa.changes.load(), 1);
    EXPECT_TRUE(log.contains("GDM query from 10.77.0.1"));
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

}  // namespace
