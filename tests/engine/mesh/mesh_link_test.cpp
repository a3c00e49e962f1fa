#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/mesh/mesh_message.h"
#include "engine/mesh/quorvane_mesh.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/engine/mesh/mesh_observers.h"
#include "tests/engine/mesh/mesh_test_support.h"
#include "tests/engine/mesh/raw_mesh_peer.h"
#include "tests/support/poll.h"

using namespace quorvane;
using nlohmann::json;

namespace {

class MeshLinks : public testing::Test {
protected:
    void onLoop(const std::function<void()>& task) { ASSERT_TRUE(fixture_.onLoop(task)); }
    uv_loop_t* uvLoop() { return fixture_.loop().uvLoop(); }

    // A mesh on the loop, listening on a free port.
    std::unique_ptr<QuorvaneMesh> startMesh(vtest::RecordingMeshObserver& observer,
                                            const std::string& uuid, int volume = 50,
                                            QuorvaneMesh::Config config = {}) {
        auto mesh = std::make_unique<QuorvaneMesh>(&observer, config);
        NodeState state;
        state.volume = volume;
        state.version = "v-" + uuid;
        bool started = false;
        EXPECT_TRUE(fixture_.onLoop([&] { started = mesh->start(0, uuid, state, uvLoop()); }));
        EXPECT_TRUE(started);
        EXPECT_TRUE(mesh->isRunning());
        return mesh;
    }
    int portOf(QuorvaneMesh& mesh) {
        int port = 0;
        EXPECT_TRUE(fixture_.onLoop([&] { port = mesh.listeningPort(); }));
        return port;
    }
    void destroy(std::unique_ptr<QuorvaneMesh>& mesh) {
        onLoop([&] { mesh.reset(); });
    }

    vtest::ServerFixture fixture_;
};

TEST_F(MeshLinks, TwoMeshesLinkUpBothWays) {
    vtest::MeshLogCapture logs;
    vtest::RecordingMeshObserver observerA, observerB;
    auto a = startMesh(observerA, "node-a", 11);
    auto b = startMesh(observerB, "node-b", 22);
    const int portA = portOf(*a), portB = portOf(*b);
    onLoop([&] {
        a->connectToPeer("node-b", "::ffff:127.0.0.1", portB, "B", {{"eth0", "127.0.0.1"}}, 32500);
        b->connectToPeer("node-a", "127.0.0.1", portA, "A", {}, 0);
    });
    // Each sees the other's greeting once, and its state from SetNodeState and SetState.
    ASSERT_TRUE(vtest::eventually([&] {
        return observerA.count("connected node-b B") == 1 &&
               observerB.count("connected node-a A") == 1 &&
               observerA.count("state node-b 22") >= 2 && observerB.count("state node-a 11") >= 2;
    }));
    auto peers = a->getPeers();
    ASSERT_EQ(peers.count("node-b"), 1u);
    const MeshPeer& pb = peers["node-b"];
    EXPECT_TRUE(pb.alive);
    EXPECT_EQ(pb.name, "B");
    EXPECT_EQ(pb.companionPort, 32500);
    EXPECT_EQ(pb.state.version, "v-node-b");
    ASSERT_FALSE(pb.addresses.empty());
    EXPECT_EQ(pb.addresses.front(), (Address{"ws", "127.0.0.1"}));
    EXPECT_EQ(pb.addresses.size(), 1u);  // the dialled address was promoted, not duplicated

    // Asking again for a linked peer adds addresses, keeps the name, ignores bad ports.
    onLoop([&] {
        a->connectToPeer("node-b", "127.0.0.1", portB, "", {{"eth1", "10.0.0.9"}}, 70000);
        a->connectToPeer("node-c", "127.0.0.1", 0, "C", {}, 0);
        a->connectToPeer("node-c", "127.0.0.1", 65536, "C", {}, 0);
        a->connectToPeer("node-a", "127.0.0.1", portA, "self", {}, 0);
    });
    peers = a->getPeers();
    EXPECT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers["node-b"].name, "B");
    EXPECT_EQ(peers["node-b"].companionPort, 32500);
    EXPECT_EQ(peers["node-b"].addresses.size(), 2u);

    // Sink commands over the links; the receiving observer gets them.
    onLoop([&] {
        a->sendToPeer("node-b", createMessage("node-a", "SetSinkVolume", json{{"volume", 64}}));
        a->sendToPeer("node-b", createMessage("node-a", "SetSinkVolume", json::object()));
        a->sendToAllPeers(createMessage("node-a", "SetSinksForSource",
                                        json{{"source", "node-a"}, {"sinks", {"node-b", 7}}}));
        a->sendToPeer("node-b", createMessage("node-a", "SetSinkEqualizerBands",
                                              json{{"bands", {json::object(), {{"q", 2}}}}}));
        a->broadcastState(NodeState{"v-node-a", 12, "", {}, {}});
    });
    ASSERT_TRUE(vtest::eventually([&] {
        return observerB.count("volume 64") == 1 && observerB.count("volume 50") == 1 &&
               observerB.count("sinks node-a node-b") >= 1 && observerB.count("eq-bands 2") == 1 &&
               observerB.count("state node-a 12") >= 1;
    }));

    // An alive peer keeps its address when another UUID is linked at it.
    onLoop([&] { a->connectToPeer("node-v", "127.0.0.1", vtest::unusedPort(), "V", {}, 0); });
    EXPECT_FALSE(a->getPeers()["node-b"].addresses.empty());
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("disconnected node-v") == 1; }));
    EXPECT_TRUE(logs.contains("QuorvaneMesh: client connection lost to V (node-v)\n"));

    // B going away: A loses both links and reports it once.
    destroy(b);
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("disconnected node-b") == 1; }));
    EXPECT_FALSE(a->getPeers()["node-b"].alive);
    EXPECT_EQ(observerB.countPrefix("disconnected"), 0u);  // stop reports nothing
    destroy(a);
}

// A peer reached only by our own dial (its way back to us not up, or blocked) is a peer all
// the same: reported once it answers, and its loss reported with its link.
TEST_F(MeshLinks, APeerLinkedOnlyByOurDialIsReportedAndLost) {
    vtest::RecordingMeshObserver observerA, observerB;
    auto a = startMesh(observerA, "node-a");
    auto b = startMesh(observerB, "node-b", 22);
    const int portB = portOf(*b);
    onLoop([&] { a->connectToPeer("node-b", "127.0.0.1", portB, "B", {}, 0); });
    ASSERT_TRUE(vtest::eventually([&] {
        return observerA.count("connected node-b B") == 1 &&
               observerA.count("state node-b 22") == 1;
    }));
    EXPECT_TRUE(a->isLinked("node-b"));
    destroy(b);
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("disconnected node-b") == 1; }));
    EXPECT_EQ(observerA.count("connected node-b B"), 1u);
    EXPECT_FALSE(a->isLinked("node-b"));
    destroy(a);
}

TEST_F(MeshLinks, StaleAddressAndMovedRules) {
    vtest::MeshLogCapture logs;
    vtest::RecordingMeshObserver observer;
    auto mesh = startMesh(observer, "node-a");
    const int dead1 = vtest::unusedPort();
    onLoop([&] {
        mesh->connectToPeer("node-y", "127.0.0.1", dead1, "Y", {{"eth0", "127.0.0.1"}}, 0);
        mesh->connectToPeer("node-m", "127.0.0.3", dead1, "M",
                            {{"eth0", "127.0.0.3"}, {"eth1", "10.9.9.9"}}, 0);
    });
    ASSERT_TRUE(vtest::eventually([&] {
        return observer.count("disconnected node-y") == 1 &&
               observer.count("disconnected node-m") == 1;
    }));
    onLoop([&] {
        mesh->connectToPeer("node-z", "127.0.0.1", dead1, "Z", {}, 0);
        mesh->connectToPeer("node-w", "::ffff:127.0.0.3", dead1, "W", {}, 0);
    });
    auto peers = mesh->getPeers();
    EXPECT_EQ(peers.count("node-y"), 0u);
    ASSERT_EQ(peers.count("node-m"), 1u);
    EXPECT_EQ(peers["node-m"].addresses, (std::vector<Address>{{"eth1", "10.9.9.9"}}));
    EXPECT_TRUE(logs.contains(
        "QuorvaneMesh: removing stale peer node-y at 127.0.0.1 (replaced by node-z)\n"));
    EXPECT_TRUE(
        logs.contains("QuorvaneMesh: address 127.0.0.3 moved from node-m to node-w (peer kept)\n"));
    // The failed peer stays, and a later request for it makes a new link.
    EXPECT_FALSE(peers["node-m"].alive);
    vtest::RecordingMeshObserver observerM;
    auto m = startMesh(observerM, "node-m", 77);
    const int portM = portOf(*m);
    onLoop([&] { mesh->connectToPeer("node-m", "127.0.0.1", portM, "", {}, 0); });
    ASSERT_TRUE(vtest::eventually([&] { return observer.count("state node-m 77") >= 1; }));
    ASSERT_TRUE(vtest::eventually([&] { return mesh->getPeers()["node-m"].alive; }));
    EXPECT_EQ(mesh->getPeers()["node-m"].name, "M");
    destroy(m);
    destroy(mesh);
}

TEST_F(MeshLinks, ForeignNodeGreetsAndTalks) {
    vtest::MeshLogCapture logs;
    vtest::RecordingMeshObserver observer;
    QuorvaneMesh::Config config;
    config.meshUpdateIntervalMs = 150;
    auto mesh = startMesh(observer, "node-a", 50, config);
    // A peer known only by name and address, not reachable: listed to greeting peers, left
    // out of the periodic update.
    onLoop([&] {
        mesh->connectToPeer("node-x", "127.0.0.9", vtest::unusedPort(), "X",
                            {{"eth0", "127.0.0.9"}}, 0);
    });
    ASSERT_TRUE(vtest::eventually([&] { return observer.count("disconnected node-x") == 1; }));

    vtest::PythonProcess peer("mesh_peer.py", {"greet", std::to_string(portOf(*mesh))});
    std::string line;
    ASSERT_TRUE(peer.readLine(line));
    EXPECT_EQ(
        line,
        R"(SetState node-a {"capabilities": null, "equalizer": {"bands": [], "enabled": false, "gain": 0.0}, "version": "v-node-a", "volume": 50})");
    ASSERT_TRUE(peer.readLine(line));
    EXPECT_EQ(
        line,
        R"(MeshUpdate [{"addresses": [{"address": "127.0.0.9", "name": "eth0"}], "name": "X", "uuid": "node-x"}])");
    ASSERT_TRUE(peer.readLine(line));
    EXPECT_EQ(
        line,
        R"(periodic [{"addresses": [{"address": "127.0.0.1", "name": "ws"}], "name": "", "uuid": "peer-1"}])");
    EXPECT_EQ(peer.wait(), 0);

    ASSERT_TRUE(vtest::eventually([&] { return observer.count("disconnected peer-1") == 1; }));
    // Spoofed, out-of-range and ill-typed commands reached nobody; the rest did, in order.
    const auto lines = observer.lines();
    std::vector<std::string> fromPeer;
    for (const auto& l : lines)
        if (l.find("node-x") == std::string::npos) fromPeer.push_back(l);
    EXPECT_EQ(fromPeer,
              (std::vector<std::string>{"connected peer-1 ", "volume 70", "sinks peer-1 a b",
                                        "state peer-1 33", "disconnected peer-1"}));
    EXPECT_EQ(logs.count("QuorvaneMesh: message handler threw, ignoring: "), 1u);
    EXPECT_TRUE(logs.contains("QuorvaneMesh: server connection lost from  (peer-1)\n"));
    const auto peers = mesh->getPeers();
    ASSERT_EQ(peers.count("peer-1"), 1u);
    EXPECT_EQ(peers.at("peer-1").state.volume, 33);
    EXPECT_FALSE(peers.at("peer-1").alive);
    destroy(mesh);
}

using RawPeer = vtest::RawMeshPeer;

// Peers that never link (nothing listens where they are said to be) or whose link went and
// stays gone are forgotten after a while; a linked peer stays.
TEST_F(MeshLinks, PeersThatNeverLinkOrStopAnsweringAreForgotten) {
    vtest::RecordingMeshObserver observer;
    QuorvaneMesh::Config config;
    config.meshUpdateIntervalMs = 100;
    config.forgetAfterMs = 400;
    auto mesh = startMesh(observer, "node-a", 50, config);
    const int port = portOf(*mesh);
    onLoop([&] {
        mesh->connectToPeer("node-x", "127.0.0.9", vtest::unusedPort(), "X",
                            {{"eth0", "127.0.0.9"}}, 0);
    });
    RawPeer live;
    ASSERT_TRUE(live.greet(port, "live-1"));
    ASSERT_TRUE(live.sendState(50));  // as a node does: the ones gone only greeted
    for (int i = 0; i < 40; ++i) {
        RawPeer gone;
        ASSERT_TRUE(gone.greet(port, "fresh-" + std::to_string(i)));
        Message m;
        std::size_t bytes = 0;
        ASSERT_TRUE(gone.next(m, bytes));  // greeted: its SetState answer came
    }
    ASSERT_TRUE(vtest::eventually([&] { return mesh->getPeers().size() == 1; }));
    EXPECT_EQ(mesh->getPeers().count("live-1"), 1u);
    destroy(mesh);
}

// The peer table has a cap, and a flood of identities cannot fill it against a real peer:
// when it is full, a peer that has only greeted goes first, then one of those crowding one
// address (the oldest there). Having spoken earns a peer nothing that a host with many
// addresses could not fake, so a newcomer takes the place of the oldest of those too. A peer
// dropped so has its link closed.
TEST_F(MeshLinks, ThePeerTableIsCappedAndTheLeastProvenGoFirst) {
    struct Case {
        const char* what;
        bool speak;         // the four in the table sent their state after their greeting
        bool ownAddresses;  // each from an address of its own, else all from one
        bool admitted;      // a fifth from another address is let in, the first dropped
    };
    const Case cases[] = {
        {"only greeted, from one address", false, false, true},
        {"only greeted, each from its own address", false, true, true},
        {"spoke, from one address", true, false, true},
        {"spoke, each from its own address", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vtest::RecordingMeshObserver observer;
        QuorvaneMesh::Config config;
        config.maxPeers = 4;
        auto mesh = startMesh(observer, "node-a", 50, config);
        const int port = portOf(*mesh);
        std::vector<std::unique_ptr<RawPeer>> peers;
        std::vector<std::string> addresses;
        for (int i = 0; i < 4; ++i) {
            addresses.push_back(c.ownAddresses ? "127.0.0." + std::to_string(i + 1) : "127.0.0.1");
            peers.push_back(std::make_unique<RawPeer>());
            ASSERT_TRUE(
                peers.back()->greet(port, "peer-" + std::to_string(i), addresses.back().c_str()));
            Message m;
            std::size_t bytes = 0;
            ASSERT_TRUE(peers.back()->next(m, bytes)) << i;
            if (!c.speak) continue;
            ASSERT_TRUE(peers.back()->sendState(40 + i));
            ASSERT_TRUE(vtest::eventually([&] {
                return observer.count("state peer-" + std::to_string(i) + " " +
                                      std::to_string(40 + i)) == 1;
            }));
        }
        RawPeer fifth;
        ASSERT_TRUE(fifth.greet(port, "peer-new", "127.0.0.9"));
        Message m;
        std::size_t bytes = 0;
        EXPECT_EQ(fifth.next(m, bytes), c.admitted);
        const auto table = mesh->getPeers();
        EXPECT_EQ(table.size(), 4u);
        EXPECT_EQ(table.count("peer-new"), c.admitted ? 1u : 0u);
        EXPECT_EQ(table.count("peer-0"), c.admitted ? 0u : 1u) << "the oldest goes";
        if (c.admitted) {
            EXPECT_TRUE(peers[0]->client.closedWithin(vtest::RawClient::kLimit));
            EXPECT_TRUE(
                vtest::eventually([&] { return observer.count("disconnected peer-0") == 1; }));
        }
        for (int i = 1; i < 4; ++i) EXPECT_EQ(table.count("peer-" + std::to_string(i)), 1u) << i;
        destroy(mesh);
    }
}

// 128 links held open by fresh identities from 128 addresses (one host can hold as many) fill
// the table, and a real node still links in, and stays linked while more of them come.
// Identities that only greet are never reported to the owner, however many come and go; the
// real node is, once it speaks.
TEST_F(MeshLinks, ARealPeerIsAdmittedAfter128HeldFakeLinks) {
    vtest::RecordingMeshObserver observerA, observerB;
    auto a = startMesh(observerA, "node-a");
    const int portA = portOf(*a);
    ASSERT_EQ(QuorvaneMesh::Config{}.maxPeers, 128u);
    std::vector<std::unique_ptr<RawPeer>> fakes;
    auto flood = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // Four subnets of 32 addresses, as many as the table takes of each.
            const std::size_t k = fakes.size();
            const std::string from =
                "127.0." + std::to_string(1 + (k / 32) % 4) + "." + std::to_string(1 + k % 32);
            fakes.push_back(std::make_unique<RawPeer>());
            ASSERT_TRUE(
                fakes.back()->greet(portA, "fake-" + std::to_string(fakes.size()), from.c_str()));
            Message m;
            std::size_t bytes = 0;
            ASSERT_TRUE(fakes.back()->next(m, bytes)) << fakes.size();
        }
    };
    flood(128);
    ASSERT_EQ(a->getPeers().size(), 128u);
    auto b = startMesh(observerB, "node-b", 22);
    onLoop([&] { b->connectToPeer("node-a", "127.0.0.1", portA, "A", {}, 0); });
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("state node-b 22") == 1; }))
        << "the real node's link was refused";
    EXPECT_TRUE(a->isLinked("node-b"));
    flood(20);
    EXPECT_TRUE(a->isLinked("node-b"));
    EXPECT_EQ(a->getPeers().size(), 128u);
    EXPECT_EQ(a->getPeers().count("node-b"), 1u);
    EXPECT_EQ(observerA.count("disconnected node-b"), 0u);
    EXPECT_EQ(observerA.count("connected node-b "), 1u);
    EXPECT_EQ(observerA.countPrefix("connected fake-"), 0u);
    destroy(b);
    destroy(a);
}

// 128 fake peers from 128 addresses of one subnet, each greeting and sending its state as a
// node would, do not lock a real node of that subnet out: those nothing vouches for hold at
// most the subnet's quota and take each other's places, the real node links in, and once
// discovery hears it no flood of them takes its place.
TEST_F(MeshLinks, FakesThatEachSentTheirStateDoNotLockARealNodeOut) {
    vtest::MeshLogCapture logs;
    vtest::RecordingMeshObserver observerA, observerB;
    auto a = startMesh(observerA, "node-a");
    const int portA = portOf(*a);
    const QuorvaneMesh::Config defaults;
    std::vector<std::unique_ptr<RawPeer>> fakes;
    auto flood = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i);
            fakes.push_back(std::make_unique<RawPeer>());
            const std::string id = "fake-" + std::to_string(fakes.size());
            ASSERT_TRUE(fakes.back()->greet(portA, id, from.c_str()));
            Message m;
            std::size_t bytes = 0;
            ASSERT_TRUE(fakes.back()->next(m, bytes)) << id;
            ASSERT_TRUE(fakes.back()->sendState(7));
        }
        // The last one's state is in: every one before it was handled.
        const std::string last = "state fake-" + std::to_string(fakes.size()) + " 7";
        ASSERT_TRUE(vtest::eventually([&] { return observerA.count(last) == 1; }));
    };
    flood(128);
    EXPECT_LE(a->getPeers().size(), defaults.maxPeersPerSubnet);

    auto b = startMesh(observerB, "node-b", 22);
    const int portB = portOf(*b);
    onLoop([&] { b->connectToPeer("node-a", "127.0.0.1", portA, "A", {}, 0); });
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("state node-b 22") >= 1; }))
        << "the real node's link was refused";
    EXPECT_FALSE(logs.contains("QuorvaneMesh: refusing Hello from 127.0.0.1"));
    // Discovery hears it: A links back, and B answers.
    onLoop([&] { a->connectToPeer("node-b", "127.0.0.1", portB, "B", {}, 0); });
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("state node-b 22") >= 2; }));

    flood(128);
    const auto table = a->getPeers();
    EXPECT_LE(table.size(), defaults.maxPeersPerSubnet + 1);
    EXPECT_EQ(table.count("node-b"), 1u);
    EXPECT_TRUE(a->isLinked("node-b"));
    EXPECT_EQ(observerA.count("disconnected node-b"), 0u);
    EXPECT_EQ(observerA.count("connected node-b "), 1u);
    destroy(b);
    destroy(a);
}

// Discovery's word and an answer to our own dial count: a greeting never takes the place of
// a peer that has either, and gossip's peer, answer or not, ranks below discovery's.
TEST_F(MeshLinks, DiscoveredAndAnsweringPeersKeepTheirPlaces) {
    vtest::MeshLogCapture logs;
    vtest::RecordingMeshObserver observerA, observerB, observerC, observerD;
    QuorvaneMesh::Config config;
    config.maxPeers = 2;
    auto a = startMesh(observerA, "node-a", 50, config);
    auto b = startMesh(observerB, "node-b", 21);
    auto c = startMesh(observerC, "node-c", 31);
    onLoop([&] {
        a->connectToPeer("node-b", "127.0.0.1", portOf(*b), "B", {}, 0);
        a->connectToGossipedPeer("node-b", "node-c", "127.0.0.1", portOf(*c), "C", {});
    });
    ASSERT_TRUE(vtest::eventually([&] {
        return observerA.count("state node-b 21") >= 1 && observerA.count("state node-c 31") >= 1;
    }));

    RawPeer greeter;
    ASSERT_TRUE(greeter.greet(portOf(*a), "peer-x", "127.0.0.9"));
    Message m;
    std::size_t bytes = 0;
    EXPECT_FALSE(greeter.next(m, bytes)) << "a greeting took an answering peer's place";
    EXPECT_TRUE(logs.contains("QuorvaneMesh: refusing Hello from 127.0.0.9: no room"));

    auto d = startMesh(observerD, "node-d", 41);
    onLoop([&] { a->connectToPeer("node-d", "127.0.0.1", portOf(*d), "D", {}, 0); });
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("state node-d 41") >= 1; }));
    const auto table = a->getPeers();
    EXPECT_EQ(table.count("node-b"), 1u);
    EXPECT_EQ(table.count("node-c"), 0u) << "gossip's peer goes before discovery's";
    EXPECT_EQ(table.count("node-d"), 1u);
    destroy(d);
    destroy(c);
    destroy(b);
    destroy(a);
}

// However many peers there are, every mesh update fits a peer's frame limit: the list comes
// in as many messages as it needs, and together they name every peer.
TEST_F(MeshLinks, MeshUpdatesStayWithinAFrameWhateverTheNumberOfPeers) {
    vtest::RecordingMeshObserver observer;
    auto mesh = startMesh(observer, "node-a");
    constexpr int kPeers = 100;  // each entry about 2 KB: three frames' worth
    onLoop([&] {
        for (int i = 0; i < kPeers; ++i) {
            const std::string uuid = "far-" + std::to_string(i);
            const std::string address = "127.0.1." + std::to_string(i + 1);
            mesh->connectToPeer(uuid, address, vtest::unusedPort(), std::string(2000, 'n'),
                                {{"eth0", address}}, 0);
        }
    });
    RawPeer peer;
    ASSERT_TRUE(peer.greet(portOf(*mesh), "peer-1"));
    std::set<std::string> named;
    int updates = 0;
    while (named.size() < kPeers) {
        Message m;
        std::size_t bytes = 0;
        ASSERT_TRUE(peer.next(m, bytes)) << named.size() << " of " << kPeers;
        EXPECT_LE(bytes, QuorvaneMesh::kMaxMessageBytes);
        if (m.method != "MeshUpdate") continue;
        ++updates;
        for (const auto& entry : m.data) named.insert(entry["uuid"].get<std::string>());
    }
    EXPECT_GE(updates, 3);
    destroy(mesh);
}

TEST_F(MeshLinks, ProbeGreetingGetsSetStateOnly) {
    vtest::RecordingMeshObserver observer;
    auto mesh = startMesh(observer, "node-a");
    vtest::PythonProcess peer("mesh_peer.py", {"probe", std::to_string(portOf(*mesh))});
    std::string line;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.readLine(line));
        EXPECT_EQ(line, "SetState");  // nothing comes between the answers
    }
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_TRUE(mesh->getPeers().empty());
    EXPECT_TRUE(observer.lines().empty());
    destroy(mesh);
}

TEST_F(MeshLinks, GreetingCannotTakeOverALinkedNode) {
    vtest::MeshLogCapture logs;
    vtest::RecordingMeshObserver observer;
    auto mesh = startMesh(observer, "node-a");
    vtest::PythonProcess peer("mesh_peer.py", {"impersonate", std::to_string(portOf(*mesh))});
    std::string line;
    ASSERT_TRUE(peer.readLine(line));
    EXPECT_EQ(line, "refused");
    ASSERT_TRUE(peer.readLine(line));
    EXPECT_EQ(line, "SetState");
    ASSERT_TRUE(vtest::eventually([&] { return observer.count("state peer-1 44") == 1; }));
    EXPECT_TRUE(logs.contains(
        "QuorvaneMesh: refusing Hello for peer-1 from 127.0.0.2 (linked from 127.0.0.1)\n"));
    EXPECT_EQ(observer.countPrefix("disconnected"), 0u);
    onLoop([&] { mesh->sendToServerPeer("peer-1", createMessage("node-a", "Custom", {})); });
    ASSERT_TRUE(peer.readLine(line));
    EXPECT_EQ(line, "Custom");
    EXPECT_EQ(peer.wait(), 0);
    ASSERT_TRUE(vtest::eventually([&] { return observer.count("disconnected peer-1") == 1; }));
    EXPECT_EQ(observer.count("connected peer-1 "), 1u);
    destroy(mesh);
}

// A node whose address changed (a new lease, Wi-Fi to wire) greets from its new address while
// its old link, dead, has not timed out: it is taken back once that link has gone quiet, and
// refused while the old link still talks. The node stays connected throughout.
TEST_F(MeshLinks, ANodeThatMovedIsTakenBackOnceItsOldLinkIsQuiet) {
    struct Case {
        const char* what;
        std::int64_t quietMs;  // how long the old link must have been silent
        bool taken;
    };
    const Case cases[] = {
        {"old link heard from within the quiet time", 600000, false},
        {"old link silent for the quiet time", 150, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vtest::RecordingMeshObserver observer;
        QuorvaneMesh::Config config;
        config.linkQuietMs = c.quietMs;
        auto mesh = startMesh(observer, "node-a", 50, config);
        const int port = portOf(*mesh);
        RawPeer old;
        ASSERT_TRUE(old.greet(port, "moving", "127.0.0.1"));
        ASSERT_TRUE(old.sendState(31));
        ASSERT_TRUE(vtest::eventually([&] { return observer.count("state moving 31") == 1; }));
        // The old link then says nothing more, and is not closed: its address went away.
        std::unique_ptr<RawPeer> moved;
        auto greetFromNewAddress = [&] {
            moved = std::make_unique<RawPeer>();
            if (!moved->greet(port, "moving", "127.0.0.2")) return false;
            Message m;
            std::size_t bytes = 0;
            return moved->next(m, bytes) && m.method == "SetState";
        };
        if (!c.taken) {
            EXPECT_FALSE(greetFromNewAddress()) << "a live link keeps its node's place";
            EXPECT_EQ(mesh->getPeers()["moving"].addresses.front().address, "127.0.0.1");
            destroy(mesh);
            continue;
        }
        // The node retries as its discovery hears the other node, about once a second.
        ASSERT_TRUE(vtest::eventually(greetFromNewAddress));
        EXPECT_TRUE(old.client.closedWithin(vtest::RawClient::kLimit)) << "the dead link closed";
        EXPECT_EQ(mesh->getPeers()["moving"].addresses.front().address, "127.0.0.2");
        ASSERT_TRUE(moved->sendState(32));
        ASSERT_TRUE(vtest::eventually([&] { return observer.count("state moving 32") == 1; }));
        onLoop([&] { mesh->sendToServerPeer("moving", createMessage("node-a", "Custom", {})); });
        Message m;
        std::size_t bytes = 0;
        do {
            ASSERT_TRUE(moved->next(m, bytes));
        } while (m.method != "Custom");
        EXPECT_EQ(observer.count("connected moving "), 1u);
        EXPECT_EQ(observer.countPrefix("disconnected"), 0u);
        destroy(mesh);
    }
}

// Our own link to a node that moved is made again where discovery now hears it, once that
// link has gone quiet (its far end gone with the old address, yet not timed out).
TEST_F(MeshLinks, OurLinkToANodeThatMovedIsMadeAgainWhereItIsHeard) {
    vtest::RecordingMeshObserver observerA, observerOld, observerNew;
    QuorvaneMesh::Config config;
    config.linkQuietMs = 150;
    auto a = startMesh(observerA, "node-a", 50, config);
    QuorvaneMesh::Config silent;
    silent.meshUpdateIntervalMs = 3600000;  // says nothing after its answer to the greeting
    auto old = startMesh(observerOld, "node-b", 21, silent);
    onLoop([&] { a->connectToPeer("node-b", "127.0.0.1", portOf(*old), "B", {}, 0); });
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("state node-b 21") >= 1; }));
    // The node at its new address; discovery reports it there every so often.
    auto moved = startMesh(observerNew, "node-b", 22);
    const int portNew = portOf(*moved);
    int polls = 0;
    ASSERT_TRUE(vtest::eventually([&] {
        if (polls++ % 50 == 0 &&
            !fixture_.onLoop([&] { a->connectToPeer("node-b", "127.0.0.2", portNew, "B", {}, 0); }))
            return false;
        return observerA.count("state node-b 22") >= 1;
    }));
    ASSERT_TRUE(vtest::eventually([&] { return observerOld.count("disconnected node-a") == 1; }))
        << "the quiet link was closed";
    EXPECT_EQ(a->getPeers()["node-b"].addresses.front().address, "127.0.0.2");
    EXPECT_EQ(observerA.count("disconnected node-b"), 0u);
    destroy(moved);
    destroy(old);
    destroy(a);
}

TEST_F(MeshLinks, PublishReachesEveryGreetedPeer) {
    vtest::RecordingMeshObserver observer;
    auto mesh = startMesh(observer, "node-a");
    vtest::PythonProcess peer("mesh_peer.py", {"publish", std::to_string(portOf(*mesh))});
    ASSERT_TRUE(vtest::eventually([&] { return observer.count("state peer-c 1") == 1; }));
    onLoop([&] { mesh->publishToServerPeers(createMessage("node-a", "Custom", {})); });
    std::string line;
    ASSERT_TRUE(peer.readLine(line));
    EXPECT_EQ(line, "published 3");
    EXPECT_EQ(peer.wait(), 0);
    destroy(mesh);
}

TEST_F(MeshLinks, StopClosesLinksSilentlyAndRestartsEmpty) {
    vtest::MeshLogCapture logs;
    vtest::RecordingMeshObserver observerA, observerB;
    auto a = startMesh(observerA, "node-a");
    auto b = startMesh(observerB, "node-b");
    const int portB = portOf(*b);
    onLoop([&] { a->connectToPeer("node-b", "127.0.0.1", portB, "B", {}, 0); });
    ASSERT_TRUE(vtest::eventually([&] { return observerB.count("connected node-a ") == 1; }));
    bool again = true;
    onLoop([&] {
        again = a->start(0, "node-a", {}, uvLoop());
        a->stop();
    });
    EXPECT_FALSE(again);
    ASSERT_TRUE(vtest::eventually([&] { return observerB.count("disconnected node-a") == 1; }));
    EXPECT_EQ(observerA.countPrefix("disconnected"), 0u);
    EXPECT_TRUE(a->getPeers().empty());
    bool restarted = false;
    onLoop([&] { restarted = a->start(0, "node-a", {}, uvLoop()); });
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(a->getPeers().empty());

    // A port in use: logged, not running.
    QuorvaneMesh third(&observerA);
    onLoop([&] { third.start(portB, "node-c", {}, uvLoop()); });
    EXPECT_FALSE(third.isRunning());
    EXPECT_TRUE(
        logs.contains("QuorvaneMesh: failed to listen on port " + std::to_string(portB) + "\n"));
    onLoop([&] { third.stop(); });
    destroy(a);
    destroy(b);
}

}  // namespace

namespace {

// Two meshes without a loop, each on a thread of its own, linked and talking from the test's
// thread.
TEST(MeshLinksOwnThread, TwoMeshesLinkTalkAndStop) {
    vtest::RecordingMeshObserver observerA, observerB;
    QuorvaneMesh a(&observerA), b(&observerB);
    NodeState state;
    state.version = "1.0.0";
    ASSERT_TRUE(a.start(0, "node-a", state, nullptr));
    ASSERT_TRUE(b.start(0, "node-b", state, nullptr));
    ASSERT_TRUE(a.isRunning() && b.isRunning());
    a.connectToPeer("node-b", "127.0.0.1", b.listeningPort(), "B", {}, 0);
    b.connectToPeer("node-a", "127.0.0.1", a.listeningPort(), "A", {}, 0);
    ASSERT_TRUE(vtest::eventually([&] {
        return observerA.countPrefix("connected node-b") == 1 &&
               observerB.countPrefix("connected node-a") == 1 && a.isLinked("node-b") &&
               b.isLinked("node-a");
    }));
    state.volume = 70;
    a.broadcastState(state);
    ASSERT_TRUE(vtest::eventually([&] { return b.getPeers()["node-a"].state.volume == 70; }));
    a.sendToPeer("node-b", createMessage("node-a", "SetSinkVolume", {{"volume", 33}}));
    ASSERT_TRUE(vtest::eventually([&] { return observerB.count("volume 33") == 1; }));

    b.stop();
    ASSERT_TRUE(vtest::eventually([&] { return observerA.count("disconnected node-b") == 1; }));
    EXPECT_FALSE(a.isLinked("node-b"));
    a.disconnectPeer("node-b");
    EXPECT_EQ(a.getPeers().count("node-b"), 0u);
    a.stop();
}

}  // namespace
