#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/mesh/quorvane_node.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/engine/mesh/mesh_test_support.h"
#include "tests/engine/mesh/node_observer.h"
#include "tests/support/poll.h"
#include "tests/support/switched_namespaces.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

// One node on an engine loop whose thread moved into its namespace.
struct NsHost {
    vtest::ServerFixture fixture;
    vtest::RecordingNodeObserver observer;
    std::unique_ptr<QuorvaneNode> node;
    std::string address;

    NsHost(const std::string& ns, std::string ownAddress, int discoveryPort)
        : address(std::move(ownAddress)) {
        bool entered = false;
        EXPECT_TRUE(fixture.onLoop([&] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
        }));
        EXPECT_TRUE(entered);
        QuorvaneNode::Config config;
        config.discovery.port = discoveryPort;
        config.discovery.announceIntervalMs = 200;
        config.discovery.checkIntervalMs = 200;
        config.discovery.lostAfter = 1s;
        config.mesh.meshUpdateIntervalMs = 300;
        config.probes.firstSweepMs = 200;
        config.probes.sweepIntervalMs = 300;
        node = std::make_unique<QuorvaneNode>(&observer, "", config);
    }
    ~NsHost() {
        EXPECT_TRUE(fixture.onLoop([&] { node.reset(); }));
    }
    // Without the engine loop the node makes a thread of its own, from the loop's thread,
    // so that it too lives in the namespace.
    bool start(const std::string& name, bool ownThread = false) {
        bool started = false;
        return fixture.onLoop([&] {
            started = node->start(name, ownThread ? nullptr : fixture.loop().uvLoop());
        }) && started;
    }
    bool run(const std::function<void()>& task) { return fixture.onLoop(task); }
    std::string uuid() const { return node->uuid(); }
    bool linkedTo(const NsHost& other) const {
        auto peers = node->peers();
        auto it = peers.find(other.uuid());
        return it != peers.end() && it->second.alive &&
               observer.countPrefix("connected " + other.uuid()) >= 1;
    }
};

// A and B find each other by multicast. C announces where nobody listens: it finds B only
// through a discovery hint (a probe), and A and C learn of each other only from B's
// "MeshUpdate".
class MeshThreeNodes : public testing::TestWithParam<bool> {};

TEST_P(MeshThreeNodes, FindLinkRouteLeaveAndComeBack) {
    const bool ownThread = GetParam();
    vtest::SwitchedNamespaces net(3, "10.78.0.");
    if (!net.ok()) {
        std::fprintf(stderr, "cannot create network namespaces here (needs root and ip)\n");
        std::exit(77);
    }
    vtest::MeshLogCapture logs;
    NsHost a(net.name(0), net.address(0), 44201), b(net.name(1), net.address(1), 44201),
        c(net.name(2), net.address(2), 44202);
    ASSERT_TRUE(a.start("Den", ownThread));
    ASSERT_TRUE(b.start("Kitchen"));
    ASSERT_TRUE(c.start("Porch"));
    ASSERT_TRUE(c.run([&] { c.node->setDiscoveryHints({net.address(1)}); }));

    ASSERT_TRUE(vtest::eventually([&] {
        return a.linkedTo(b) && a.linkedTo(c) && b.linkedTo(a) && b.linkedTo(c) && c.linkedTo(a) &&
               c.linkedTo(b);
    }));
    EXPECT_TRUE(logs.contains("QuorvaneNode: probe at " + net.address(1) + " found peer " +
                              b.uuid() + "\n"));
    EXPECT_TRUE(logs.contains("QuorvaneNode: discovered peer 'Kitchen' (" + b.uuid() + ") at " +
                              net.address(1) + ":1998\n"));
    EXPECT_FALSE(logs.contains("QuorvaneNode: discovered peer 'Porch'")) << "C is not announced";
    for (NsHost* host : {&a, &b, &c})
        for (NsHost* other : {&a, &b, &c}) {
            if (host == other) continue;
            EXPECT_EQ(host->observer.countPrefix("connected " + other->uuid()), 1u);
            const auto peer = host->node->peers()[other->uuid()];
            EXPECT_EQ(peer.addresses.front().address, other->address);
            EXPECT_EQ(peer.state.version, "1.0.0");  // from Hello and SetNodeState or SetState
        }

    // A plays to itself, B and C; both start receiving and report A as their source.
    ASSERT_TRUE(a.run([&] {
        a.node->setSinksForSource(a.uuid(), {a.uuid(), b.uuid(), c.uuid()});
    }));
    EXPECT_EQ(a.observer.count("start-send " + b.address + " 5000"), 1u);
    EXPECT_EQ(a.observer.count("start-send " + c.address + " 5000"), 1u);
    ASSERT_TRUE(vtest::eventually([&] {
        return b.observer.count("start-receiving 5000") == 1 &&
               c.observer.count("start-receiving 5000") == 1 &&
               a.node->peers()[b.uuid()].state.source == a.uuid() &&
               a.node->peers()[c.uuid()].state.source == a.uuid();
    }));

    // B leaves: the others hear it once, A stops streaming to it and, once multicast has
    // gone quiet too, forgets it.
    ASSERT_TRUE(b.run([&] { b.node->stop(); }));
    ASSERT_TRUE(vtest::eventually([&] {
        return a.observer.count("disconnected " + b.uuid()) == 1 &&
               c.observer.count("disconnected " + b.uuid()) == 1 &&
               a.node->peers().count(b.uuid()) == 0;
    }));
    EXPECT_EQ(a.observer.count("stop-send " + b.address + " 5000"), 1u);
    EXPECT_EQ(a.observer.count("stop-send " + c.address + " 5000"), 0u);
    EXPECT_EQ(a.observer.count("disconnected " + b.uuid()), 1u);

    // B comes back: found again, relinked everywhere, streamed to again, and it resumes
    // receiving from the source it had.
    ASSERT_TRUE(b.start("Kitchen"));
    ASSERT_TRUE(vtest::eventually([&] {
        return a.observer.countPrefix("connected " + b.uuid()) == 2 &&
               c.observer.countPrefix("connected " + b.uuid()) == 2 &&
               a.observer.count("start-send " + b.address + " 5000") == 2 &&
               b.observer.count("start-receiving 5000") == 2;
    })) << testing::PrintToString(a.observer.actions())
        << testing::PrintToString(b.observer.actions());
    EXPECT_EQ(a.observer.count("disconnected " + c.uuid()), 0u);
}

// A runs on the engine loop like the others, or on a thread of its own.
INSTANTIATE_TEST_SUITE_P(Modes, MeshThreeNodes, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "OwnThread" : "SharedLoop";
                         });

}  // namespace
