/*
 * Tests node discovery at two levels: the announcement format and node table in plain memory, then
 * real UDP multicast between two network namespaces. The in-memory tests pass datagrams straight
 * to the parser or to a discovery object that is never started, so no socket or waiting is
 * involved. The namespace tests first move each fixture's loop thread into its namespace, then
 * start a discovery there and poll until the expected reports arrive. In both, a recording
 * observer turns each callback into one line of text, and the assertions compare or count those
 * lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/mesh/discovery_rules.h"
#include "engine/mesh/quorvane_discovery.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/engine/mesh/mesh_test_support.h"
#include "tests/support/poll.h"

using namespace quorvane;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Callbacks arrive on a loop's or the discovery's own thread while the test thread polls, so every
// access to the recorded lines takes the mutex.
class RecordingDiscoveryObserver : public QuorvaneDiscovery::Observer {
public:
    void onNodeDiscovered(const std::string& uuid, const std::string& name, int port,
                          int companionPort, const std::vector<Address>& addresses) override {
        std::string line = "found " + uuid + " " + name + " " + std::to_string(port) + " " +
                           std::to_string(companionPort);
        for (const auto& a : addresses) line += " " + a.name + "=" + a.address;
        add(line);
    }
    void onNodeLost(const std::string& uuid) override { add("lost " + uuid); }
    // Returns a copy, so a caller can loop over it without the lock while more callbacks come in.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Matches whole lines, not prefixes: "found node-b Kitchen 1999 0" does not count a line that
    // goes on with an address.
    std::size_t count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string announcement(const std::string& uuid, int companionPort = 0,
                         const std::string& name = "Den") {
    return buildAnnouncement(uuid, name, 1998, companionPort, {{"eth0", "10.0.0.7"}});
}

TEST(DiscoveryRules, AnnouncementDatagramTable) {
    // Pins the exact bytes, including the alphabetical key order that nlohmann::json gives its
    // objects by default.
    EXPECT_EQ(
        announcement("u-1"),
        R"({"available":true,"data":{"companionPort":0,"node":{"addresses":[{"address":"10.0.0.7","name":"eth0"}],"uuid":"u-1","version":1},"port":1998,"proto":"tcp"},"interval":1000,"name":"Den"})");
    // When ok is false the remaining fields are not looked at.
    struct Case {
        std::string datagram;
        bool ok;
        int port;
        int companionPort;
        std::size_t addresses;
    };
    // The accepted rows show the leniency: a missing port becomes 1998, a fraction is cut (2001.9
    // gives 2001), addresses that are not an array count as none, and an array entry that is a
    // bare string still counts as one. A port of the wrong type or out of range rejects the whole
    // datagram, as do an empty uuid, trailing bytes and a cut-off text.
    const Case cases[] = {
        {announcement("u-1", 32500), true, 1998, 32500, 1},
        {R"({"data":{"node":{"uuid":"u"}}})", true, 1998, 0, 0},
        {R"({"data":{"port":2001,"node":{"uuid":"u","addresses":{"a":1}}}})", true, 2001, 0, 0},
        {R"({"data":{"port":2001.9,"node":{"uuid":"u","addresses":["x"]}}})", true, 2001, 0, 1},
        {R"({"data":{"port":"1998","node":{"uuid":"u"}}})", false, 0, 0, 0},
        {R"({"data":{"port":0,"node":{"uuid":"u"}}})", false, 0, 0, 0},
        {R"({"data":{"port":70000,"node":{"uuid":"u"}}})", false, 0, 0, 0},
        {R"({"data":{"companionPort":-1,"node":{"uuid":"u"}}})", false, 0, 0, 0},
        {R"({"data":{"companionPort":1e30,"node":{"uuid":"u"}}})", false, 0, 0, 0},
        {R"({"name":5,"data":{"node":{"uuid":"u"}}})", false, 0, 0, 0},
        {R"({"data":{"node":{"uuid":7}}})", false, 0, 0, 0},
        {R"({"data":{"node":{"uuid":""}}})", false, 0, 0, 0},
        {R"({"data":{"node":"u"}})", false, 0, 0, 0},
        {R"({"name":"x"})", false, 0, 0, 0},
        {R"([1])", false, 0, 0, 0},
        {"plain text", false, 0, 0, 0},
        {announcement("u-1") + "x", false, 0, 0, 0},
        {announcement("u-1").substr(0, 40), false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        const auto parsed = parseAnnouncement(c.datagram);
        // Must be an ASSERT: the lines below dereference the result, which has to hold a value by
        // then.
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->companionPort, c.companionPort);
        EXPECT_EQ(parsed->addresses.size(), c.addresses);
    }
}

// The node table driven by a hand-set clock through the discovery object's own steps.
TEST(DiscoveryRules, FoundChangedLostAndBack) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    QuorvaneDiscovery::Config config;
    // Reads the local variable by reference, so adding to it moves the time the discovery sees.
    // The variable is declared before the discovery and therefore outlives it.
    config.clock = [&] { return now; };
    RecordingDiscoveryObserver observer;
    QuorvaneDiscovery discovery(&observer, config);
    auto hear = [&](const std::string& datagram) {
        discovery.handleDatagram(datagram.data(), datagram.size());
    };
    hear(announcement("u-1"));
    hear(announcement("u-1"));                // nothing new
    hear(announcement("u-1", 32500));         // a companion port appears: reported
    hear(announcement("u-1", 0));             // goes to 0: not reported
    hear(announcement("u-1", 0, "Kitchen"));  // name only: not reported
    // Leading spaces are valid JSON, so only the size limit can keep this datagram out. If it were
    // parsed, a line for u-2 would show up below.
    hear(std::string(QuorvaneDiscovery::kMaxDatagramBytes + 1, ' ') + announcement("u-2"));
    EXPECT_EQ(observer.lines(),
              (std::vector<std::string>{"found u-1 Den 1998 0 eth0=10.0.0.7",
                                        "found u-1 Den 1998 32500 eth0=10.0.0.7"}));
    observer.clear();

    now += 3s;
    discovery.checkTimeouts();  // exactly 3 s: still there
    EXPECT_TRUE(observer.lines().empty());
    // The limit is strict: silence of 3000 ms keeps the node, 3001 ms loses it. The config leaves
    // lostAfter at its default, so this also pins that default.
    now += 1ms;
    discovery.checkTimeouts();
    discovery.checkTimeouts();  // lost once
    EXPECT_EQ(observer.lines(), (std::vector<std::string>{"lost u-1"}));
    // A lost node is reported as found again by the same announcement that counted as nothing new
    // while it was known.
    hear(announcement("u-1"));
    EXPECT_EQ(observer.count("found u-1 Den 1998 0 eth0=10.0.0.7"), 1u);
}

// Network namespaces joined by a veth pair, each discovery on an engine loop whose thread
// moved into one of them: real multicast crosses between them and nowhere else.
class NamespacePair {
public:
    NamespacePair() {
        // The process id keeps parallel runs apart. Link names start with a short prefix because
        // Linux allows an interface name only 15 characters.
        const std::string tag = std::to_string(::getpid());
        a_ = "vmesh" + tag + "a";
        b_ = "vmesh" + tag + "b";
        const std::string linkA = "md" + tag + "a", linkB = "md" + tag + "b";
        const std::string script =
            "set -e; ip netns add " + a_ + "; ip netns add " + b_ + "; ip link add " + linkA +
            " netns " + a_ + " type veth peer name " + linkB + " netns " + b_ + "; ip -n " + a_ +
            " addr add 10.77.0.1/24 dev " + linkA + "; ip -n " + b_ +
            " addr add 10.77.0.2/24 dev " + linkB + "; ip -n " + a_ + " link set " + linkA +
            " up; ip -n " + b_ + " link set " + linkB + " up; ip -n " + a_ +
            " link set lo up; ip -n " + b_ + " link set lo up; ip -n " + a_ +
            " route add default dev " + linkA + "; ip -n " + b_ + " route add default dev " + linkB;
        ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    // Runs even when the setup failed halfway, so errors are discarded. The tests declare the pair
    // before the fixtures, so it is destroyed after the loops that entered the namespaces.
    ~NamespacePair() {
        std::system(
            ("ip netns del " + a_ + " >/dev/null 2>&1; ip netns del " + b_ + " >/dev/null 2>&1")
                .c_str());
    }
    bool ok() const { return ok_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

private:
    std::string a_, b_;
    bool ok_ = false;
};

// setns moves only the calling thread, so it has to run on the loop's thread, and before discovery
// starts, because a socket belongs to the namespace it was created in.
bool enterNamespace(vtest::ServerFixture& fixture, const std::string& name) {
    bool entered = false;
    const bool ran = fixture.onLoop([&] {
        const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        // The thread stays in the namespace after the descriptor is closed.
        if (fd >= 0) ::close(fd);
    });
    return ran && entered;
}

TEST(DiscoveryNamespaces, TwoNodesFindEachOtherLoseAndFindAgain) {
    NamespacePair namespaces;
    if (!namespaces.ok())
        GTEST_SKIP() << "cannot create network namespaces here (needs root and ip)";
    vtest::MeshLogCapture logs;
    vtest::ServerFixture hostA, hostB;
    ASSERT_TRUE(enterNamespace(hostA, namespaces.a()));
    ASSERT_TRUE(enterNamespace(hostB, namespaces.b()));
    QuorvaneDiscovery::Config config;
    config.announceIntervalMs = 100;
    config.checkIntervalMs = 100;
    // Six announcement intervals, so a few late or dropped datagrams do not count as a loss.
    config.lostAfter = 600ms;
    RecordingDiscoveryObserver observerA, observerB;
    QuorvaneDiscovery a(&observerA, config), b(&observerB, config);
    bool startedA = false, startedB = false;
    ASSERT_TRUE(hostA.onLoop([&] {
        // Set before start, so the first report B makes of A already has 32500; a later change
        // would add a second found line.
        a.setCompanionPort(32500);
        startedA =
            a.start("node-a", "Living room", 1998, {{"mda", "10.77.0.1"}}, hostA.loop().uvLoop());
    }));
    ASSERT_TRUE(hostB.onLoop([&] {
        startedB =
            b.start("node-b", "Kitchen", 1999, {{"mdb", "10.77.0.2"}}, hostB.loop().uvLoop());
    }));
    ASSERT_TRUE(startedA && startedB);
    ASSERT_TRUE(vtest::eventually([&] {
        return observerA.count("found node-b Kitchen 1999 0 mdb=10.77.0.2") == 1 &&
               observerB.count("found node-a Living room 1998 32500 mda=10.77.0.1") == 1;
    }));
    EXPECT_TRUE(logs.contains("QuorvaneDiscovery: pinned multicast to interface 10.77.0.1\n"));
    EXPECT_TRUE(logs.contains(
        "QuorvaneDiscovery: listening on UDP 44201, multicast 224.0.0.234 [shared loop]\n"));
    // Neither hears itself (multicast loop is off).
    for (const auto& line : observerA.lines()) EXPECT_EQ(line.find("node-a"), std::string::npos);

    ASSERT_TRUE(hostB.onLoop([&] { b.stop(); }));
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("lost node-b") == 1; }));
    // B comes back on a thread of its own (made from its loop's thread, so in its namespace).
    ASSERT_TRUE(hostB.onLoop([&] { startedB = b.start("node-b", "Kitchen", 1999, {}, nullptr); }));
    ASSERT_TRUE(startedB);
    // B now announces no addresses, so this line differs from its first sighting and counts from
    // zero.
    ASSERT_TRUE(
        vtest::eventually([&] { return observerA.count("found node-b Kitchen 1999 0") == 1; }));
    // The newline right after the address tells this apart from the earlier line, which goes on
    // with "[shared loop]".
    EXPECT_TRUE(
        logs.contains("QuorvaneDiscovery: listening on UDP 44201, multicast 224.0.0.234\n"));
    // The second sighting: B's restart began with an empty node table, so A is new to it again.
    ASSERT_TRUE(vtest::eventually(
        [&] { return observerB.count("found node-a Living room 1998 32500 mda=10.77.0.1") == 2; }));

    // Starts as true so that only a refused start can make it false. Starting while running is
    // refused, and stopping twice in a row is allowed.
    bool again = true;
    ASSERT_TRUE(hostA.onLoop([&] {
        again = a.start("node-a", "x", 1998, {}, hostA.loop().uvLoop());
        a.stop();
        a.stop();
    }));
    EXPECT_FALSE(again);
    ASSERT_TRUE(hostB.onLoop([&] { b.stop(); }));
    EXPECT_EQ(observerB.count("lost node-a"), 0u) << "stop reports nothing";
}

// A node that starts while another is already announcing learns of it at once, not at that
// node's next round: the other answers a newcomer with an announcement of its own. Here A's
// round is a minute long, so only the answer can tell B of A within the wait.
TEST(DiscoveryNamespaces, ANodeHeardForTheFirstTimeIsAnsweredAtOnce) {
    NamespacePair namespaces;
    if (!namespaces.ok())
        GTEST_SKIP() << "cannot create network namespaces here (needs root and ip)";
    vtest::ServerFixture hostA, hostB;
    ASSERT_TRUE(enterNamespace(hostA, namespaces.a()));
    ASSERT_TRUE(enterNamespace(hostB, namespaces.b()));
    QuorvaneDiscovery::Config slow;
    slow.announceIntervalMs = 60000;
    RecordingDiscoveryObserver observerA, observerB;
    QuorvaneDiscovery a(&observerA, slow), b(&observerB, slow);
    bool startedA = false, startedB = false;
    ASSERT_TRUE(hostA.onLoop([&] {
        startedA =
            a.start("node-a", "Living room", 1998, {{"mda", "10.77.0.1"}}, hostA.loop().uvLoop());
    }));
    ASSERT_TRUE(startedA);
    // A's one announcement at its start has gone before B listens.
    ASSERT_TRUE(hostB.onLoop([&] {
        startedB =
            b.start("node-b", "Kitchen", 1999, {{"mdb", "10.77.0.2"}}, hostB.loop().uvLoop());
    }));
    ASSERT_TRUE(startedB);
    // Exactly one report on each side: the answer to a newcomer does not lead to repeated reports.
    ASSERT_TRUE(vtest::eventually([&] {
        return observerA.count("found node-b Kitchen 1999 0 mdb=10.77.0.2") == 1 &&
               observerB.count("found node-a Living room 1998 0 mda=10.77.0.1") == 1;
    }));
    // Each discovery is stopped on its own loop's thread before the locals are destroyed on the
    // test's thread.
    ASSERT_TRUE(hostA.onLoop([&] { a.stop(); }));
    ASSERT_TRUE(hostB.onLoop([&] { b.stop(); }));
}

}  // namespace
