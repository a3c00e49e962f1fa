#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"
#include "engine/mesh/quorvane_discovery.h"
#include "engine/mesh/quorvane_node.h"
#include "engine/mesh/websocket_client.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/engine/mesh/mesh_test_support.h"
#include "tests/engine/mesh/node_observer.h"
#include "tests/engine/mesh/raw_mesh_peer.h"
#include "tests/support/poll.h"

using namespace quorvane;
using nlohmann::json;

namespace {

// Nodes announce themselves by multicast: these tests run only inside a network namespace
// of their own (ctest starts them through in_own_network.sh), where nothing leaves loopback.
bool inOwnNetwork() {
    const char* flag = std::getenv("VORLIND_OWN_NETWORK");
    return flag != nullptr && std::string(flag) == "1";
}

#define REQUIRE_OWN_NETWORK() \
    if (!inOwnNetwork()) GTEST_SKIP() << "run through in_own_network.sh (ctest does)"

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/quorvane-node-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

void writeFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(player::mkdirRecursive(path.substr(0, path.rfind('/'))));
    std::ofstream(path) << text;
}

QuorvaneNode::Config loopbackConfig(const std::string& localAddress) {
    QuorvaneNode::Config config;
    config.meshPort = 0;
    config.controlPort = 0;
    config.discovery.port = vtest::unusedPort();
    config.probes.firstSweepMs = 3600000;
    config.localAddresses = [localAddress] { return std::vector<Address>{{"t0", localAddress}}; };
    return config;
}

// One node on an engine loop of its own.
struct Host {
    vtest::ServerFixture fixture;
    vtest::RecordingNodeObserver observer;
    std::unique_ptr<QuorvaneNode> node;

    Host(const std::string& stateDir, const std::string& localAddress)
        : Host(stateDir, loopbackConfig(localAddress)) {}
    Host(const std::string& stateDir, const QuorvaneNode::Config& config) {
        node = std::make_unique<QuorvaneNode>(&observer, stateDir, config);
    }
    ~Host() {
        EXPECT_TRUE(fixture.onLoop([&] { node.reset(); }));
    }
    bool start(const std::string& name) {
        bool started = false;
        return fixture.onLoop([&] { started = node->start(name, fixture.loop().uvLoop()); }) &&
               started;
    }
    bool run(const std::function<void()>& task) { return fixture.onLoop(task); }
    // What discovery would report of `other`, dialled over loopback.
    bool hear(Host& other) {
        const std::string uuid = other.node->uuid(), name = other.node->name();
        const int port = other.node->meshListeningPort();
        return run([&] { node->onNodeDiscovered(uuid, name, port, 0, {{"t0", "127.0.0.1"}}); });
    }
    std::string uuid() const { return node->uuid(); }
};

bool link(Host& a, Host& b) { return a.hear(b) && b.hear(a); }

json readState(const std::string& dir) {
    return json::parse(player::readFileContents(dir + "/state.json"), nullptr, false);
}

TEST(NodeStateFile, IdentityIsMadeSavedAndRestored) {
    REQUIRE_OWN_NETWORK();
    {
        Host a("", "10.250.0.1");
        ASSERT_TRUE(a.start(""));
        const NodeState state = a.node->ownState();
        EXPECT_EQ(state.source, a.uuid());
        EXPECT_EQ(state.volume, 50);
        EXPECT_EQ(state.version, "1.0.0");
        EXPECT_EQ(a.node->name(), "Brisken");
        EXPECT_TRUE(a.node->sourceDefaulted());
        Host b("", "10.250.0.1");
        ASSERT_TRUE(b.start("Den"));
        EXPECT_NE(b.uuid(), a.uuid()) << "no folder: a new identity per node object";
    }

    TempDir temp;
    const std::string dir = temp.path() + "/quorvane";
    std::string uuid;
    {
        Host a(dir, "10.250.0.1");
        ASSERT_TRUE(a.start("Den"));
        uuid = a.uuid();
        const std::string text = player::readFileContents(dir + "/state.json");
        EXPECT_EQ(text.rfind("{\n  \"state\": {", 0), 0u) << text;
        const json doc = json::parse(text);
        EXPECT_EQ(doc.size(), 2u);
        EXPECT_EQ(doc["uuid"], uuid);
        EXPECT_EQ(doc["state"]["source"], uuid);
        EXPECT_EQ(doc["state"]["volume"], 50);
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{"state.json"}) << "no temporary left";

        // Sending to another node only: this node plays nothing, and that is saved.
        ASSERT_TRUE(a.run([&] { a.node->setSinksForSource(uuid, {"elsewhere"}); }));
        EXPECT_FALSE(a.node->sourceDefaulted());
        EXPECT_EQ(readState(dir)["state"].value("source", ""), "") << "no source saved";
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{"state.json"});
        // Volume is not saved; the next start falls back to the file.
        ASSERT_TRUE(a.run([&] { a.node->setVolume(80); }));
        EXPECT_EQ(readState(dir)["state"]["volume"], 50);
    }
    {
        Host again(dir, "10.250.0.1");
        ASSERT_TRUE(again.start("Den"));
        EXPECT_EQ(again.uuid(), uuid);
        EXPECT_EQ(again.node->ownState().volume, 50);
        EXPECT_EQ(again.node->ownState().source, uuid) << "an empty source plays its own";
    }

    struct Case {
        const char* file;
        bool keepsUuid;
        int volume;
        std::string source;  // empty: the node's own
    };
    const Case cases[] = {
        {R"({"uuid":"keep","state":{"volume":70,"source":"peer-a"}})", true, 70, "peer-a"},
        {R"({"uuid":5,"state":{"volume":70,"source":"peer-a"}})", false, 50, ""},
        {R"({"uuid":"keep","state":{"volume":"loud"}})", false, 50, ""},
        {R"({"state":"x","uuid":"keep"})", true, 50, ""},
        {"not json", false, 50, ""},
        {"", false, 50, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir caseDir;
        const std::string folder = caseDir.path() + "/quorvane";
        writeFile(folder + "/state.json", c.file);
        Host node(folder, "10.250.0.1");
        ASSERT_TRUE(node.start("Den"));
        EXPECT_EQ(node.uuid() == "keep", c.keepsUuid);
        EXPECT_EQ(node.node->ownState().volume, c.volume);
        EXPECT_EQ(node.node->ownState().source, c.source.empty() ? node.uuid() : c.source);
        EXPECT_EQ(readState(folder)["uuid"], node.uuid());
    }
}

TEST(NodeLinks, TwoNodesLinkRouteCommandLeaveAndComeBack) {
    REQUIRE_OWN_NETWORK();
    vtest::MeshLogCapture logs;
    Host a("", "10.250.0.1"), b("", "10.250.0.2");
    ASSERT_TRUE(a.start("Den"));
    ASSERT_TRUE(b.start("Kitchen"));
    const std::string ua = a.uuid(), ub = b.uuid();

    // Each side reports the other once a link between them is up and the other has spoken on
    // it: A's dial alone links both, and B's dial back adds no second report.
    ASSERT_TRUE(a.hear(b));
    ASSERT_TRUE(vtest::eventually([&] {
        return b.observer.countPrefix("connected " + ua) == 1 &&
               a.observer.countPrefix("connected " + ub) == 1;
    }));
    ASSERT_TRUE(b.hear(a));
    ASSERT_TRUE(a.hear(b));  // heard again: no second report
    ASSERT_TRUE(b.hear(a));

    // A controller of A sees both nodes.
    auto controller = std::make_unique<WebSocketClient>();
    std::mutex mutex;
    std::vector<json> states;
    controller->onMessage = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(json::parse(text, nullptr, false));
    };
    const int controlPort = a.node->controlListeningPort();
    ASSERT_TRUE(a.run([&] {
        controller->connect("127.0.0.1", controlPort, "/", false, a.fixture.loop().uvLoop());
    }));
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& s : states) {
            if (!s.is_object() || s.value("message", "") != "State") continue;
            std::set<std::string> uuids;
            for (const auto& n : s["nodes"]) uuids.insert(n.value("uuid", ""));
            if (uuids == std::set<std::string>{ua, ub}) return true;
        }
        return false;
    }));

    // The controller has A play to itself and B: B is told over the link and starts
    // receiving. Commands the node does not act on itself reach its owner.
    bool sent = false;
    ASSERT_TRUE(a.run([&] {
        sent = controller->send(
            json{{"method", "SetSinksForSource"}, {"data", {{"source", ua}, {"sinks", {ua, ub}}}}}
                .dump());
        sent = sent && controller->send(
                           R"({"method":"SetLatencyCompensation","data":{"excessLatencyMs":12}})");
    }));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(vtest::eventually([&] {
        return a.observer.count("start-send 127.0.0.1 5000") == 1 &&
               a.observer.count("latency 12") == 1;
    }));
    ASSERT_TRUE(a.run([&] { controller.reset(); }));
    ASSERT_TRUE(vtest::eventually([&] { return b.observer.count("start-receiving 5000") == 1; }));
    EXPECT_EQ(b.node->ownState().source, ua);
    ASSERT_TRUE(vtest::eventually([&] {
        auto peers = a.node->peers();
        return peers.count(ub) != 0 && peers[ub].state.source == ua;
    }));

    // Sink commands: another node's go over the link, this node's own apply here.
    ASSERT_TRUE(a.run([&] {
        a.node->setSinkVolume(ub, 30);
        a.node->setSinkEqualizerBands(ub, {EqualizerBand{100, 3, 0.7, 0}, EqualizerBand{}});
        a.node->setSinkVolume(ua, 20);
    }));
    EXPECT_EQ(a.observer.count("volume 20"), 1u);
    EXPECT_EQ(a.node->ownState().volume, 20);
    ASSERT_TRUE(vtest::eventually(
        [&] { return b.observer.count("volume 30") == 1 && b.observer.count("eq off 0 2") == 1; }));
    ASSERT_TRUE(vtest::eventually([&] { return a.node->peers()[ub].state.volume == 30; }));
    EXPECT_EQ(a.observer.count("volume 30"), 0u);

    // B leaves: A hears it once and stops streaming to it; B comes back and is streamed to
    // again once linked.
    ASSERT_TRUE(b.run([&] { b.node->stop(); }));
    ASSERT_TRUE(vtest::eventually([&] { return a.observer.count("disconnected " + ub) == 1; }));
    EXPECT_EQ(a.observer.count("stop-send 127.0.0.1 5000"), 1u);
    ASSERT_TRUE(a.run([&] { a.node->onNodeLost(ub); }));
    EXPECT_EQ(a.node->peers().count(ub), 0u) << "a lost node without a link is dropped";
    EXPECT_EQ(a.observer.count("disconnected " + ub), 1u);

    ASSERT_TRUE(b.start("Kitchen"));
    ASSERT_TRUE(link(a, b));
    ASSERT_TRUE(vtest::eventually([&] {
        return a.observer.countPrefix("connected " + ub) == 2 &&
               a.observer.count("start-send 127.0.0.1 5000") == 2;
    })) << testing::PrintToString(a.observer.actions());
    EXPECT_TRUE(
        logs.contains("QuorvaneNode: sink " + ub + " resolved late at 127.0.0.1, starting send\n"));
    // A quiet multicast does not drop a node whose link is up.
    ASSERT_TRUE(a.run([&] { a.node->onNodeLost(ub); }));
    EXPECT_EQ(a.node->peers().count(ub), 1u);
    EXPECT_EQ(a.observer.count("disconnected " + ub), 1u);
}

TEST(NodeLinks, LateSinkRestoredSourceAndOwnAddresses) {
    REQUIRE_OWN_NETWORK();
    vtest::MeshLogCapture logs;
    TempDir temp;
    writeFile(temp.path() + "/sink/state.json",
              R"({"uuid":"sink-1","state":{"source":"src-1","volume":40}})");
    writeFile(temp.path() + "/src/state.json", R"({"uuid":"src-1","state":{}})");
    Host sink(temp.path() + "/sink", "10.250.0.2"), src(temp.path() + "/src", "10.250.0.1");
    ASSERT_TRUE(sink.start("Kitchen"));
    ASSERT_TRUE(src.start("Den"));
    EXPECT_FALSE(sink.node->sourceDefaulted());

    // The sink is not linked yet: it stays wanted.
    ASSERT_TRUE(src.run([&] { src.node->setSinksForSource("src-1", {"sink-1"}); }));
    EXPECT_EQ(src.observer.countPrefix("start-send"), 0u);
    EXPECT_EQ(src.node->routing().wantedSinks, std::set<std::string>{"sink-1"});

    ASSERT_TRUE(link(src, sink));
    ASSERT_TRUE(vtest::eventually([&] {
        return src.observer.count("start-send 127.0.0.1 5000") == 1 &&
               sink.observer.count("start-receiving 5000") == 1;
    }));
    EXPECT_TRUE(
        logs.contains("QuorvaneNode: sink sink-1 resolved late at 127.0.0.1, starting send\n"));
    EXPECT_TRUE(logs.contains(
        "QuorvaneNode: remembered source src-1 present \xe2\x80\x94 arming receive\n"));
    // Later state reports of the source arm nothing more.
    ASSERT_TRUE(src.run([&] { src.node->setVolume(61); }));
    ASSERT_TRUE(vtest::eventually([&] { return sink.node->peers()["src-1"].state.volume == 61; }));
    EXPECT_EQ(sink.observer.count("start-receiving 5000"), 1u);

    // This machine seen through another interface is never linked.
    ASSERT_TRUE(src.run([&] {
        src.node->onNodeDiscovered("other", "Mirror", 1998, 0, {{"t0", "10.250.0.1"}});
    }));
    EXPECT_TRUE(logs.contains(
        "QuorvaneNode: skipping discovered peer other at local address 10.250.0.1\n"));
    EXPECT_EQ(src.node->peers().count("other"), 0u);
}

class CountingDiscoveryObserver : public QuorvaneDiscovery::Observer {
public:
    void onNodeDiscovered(const std::string& uuid, const std::string&, int, int,
                          const std::vector<Address>&) override {
        found.push_back(uuid);
    }
    void onNodeLost(const std::string&) override {}
    std::vector<std::string> found;  // loop thread
};

// A node's own announcement comes back to it (another interface, a looping switch): it is
// never taken for another node.
TEST(NodeDiscovery, OwnAnnouncementIsNeverReported) {
    REQUIRE_OWN_NETWORK();
    vtest::ServerFixture host;
    QuorvaneDiscovery::Config config;
    config.port = vtest::unusedPort();
    CountingDiscoveryObserver observer;
    QuorvaneDiscovery discovery(&observer, config);
    std::vector<std::string> found;
    ASSERT_TRUE(host.onLoop([&] {
        ASSERT_TRUE(
            discovery.start("self-1", "Den", 1998, {{"t0", "10.250.0.1"}}, host.loop().uvLoop()));
        for (const auto* uuid : {"self-1", "other-1", "self-1"}) {
            const std::string datagram =
                buildAnnouncement(uuid, "Den", 1998, 0, {{"t0", "10.250.0.1"}});
            discovery.handleDatagram(datagram.data(), datagram.size());
        }
        found = observer.found;
        discovery.stop();
    }));
    EXPECT_EQ(found, std::vector<std::string>{"other-1"});
}

// One mesh update naming 200 made-up peers, at addresses of the sender's choosing, makes the
// node dial a few of them, not all; another link's update as few again. (The node's gossip
// dials go to its own mesh port; here that is its own server, which refuses them.)
TEST(NodeGossip, OneMeshUpdateDialsAFewOfThePeersItNames) {
    REQUIRE_OWN_NETWORK();
    QuorvaneNode::Config config = loopbackConfig("10.77.0.1");
    config.meshPort = vtest::unusedPort();
    Host a("", config);
    ASSERT_TRUE(a.start("A"));
    const std::size_t perLink = config.mesh.gossipDials.perLink;
    auto madeUp = [&](const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& [uuid, peer] : a.node->peers()) n += uuid.rfind(prefix, 0) == 0;
        return n;
    };
    std::vector<std::unique_ptr<vtest::RawMeshPeer>> gossipers;
    for (const std::string id : {"gossiper-1", "gossiper-2"}) {
        SCOPED_TRACE(id);
        gossipers.push_back(std::make_unique<vtest::RawMeshPeer>());
        vtest::RawMeshPeer& peer = *gossipers.back();
        ASSERT_TRUE(peer.greet(config.meshPort, id, "127.0.0.1"));
        ASSERT_TRUE(peer.sendState(5));
        json list = json::array();
        for (int i = 0; i < 200; ++i) {
            const std::string address =
                "127.0." + std::to_string(1 + i / 100) + "." + std::to_string(1 + i % 100);
            list.push_back({{"uuid", id + "-named-" + std::to_string(i)},
                            {"name", ""},
                            {"addresses", {{{"name", "eth0"}, {"address", address}}}}});
        }
        ASSERT_TRUE(peer.send("MeshUpdate", list));
        ASSERT_TRUE(peer.sendState(9));  // handled after the update
        ASSERT_TRUE(vtest::eventually([&] {
            const auto peers = a.node->peers();
            const auto it = peers.find(id);
            return it != peers.end() && it->second.state.volume == 9;
        }));
        const std::size_t dialled = madeUp(id + "-named-");
        EXPECT_GE(dialled, 1u) << "gossip still finds peers";
        EXPECT_LE(dialled, perLink);
    }
}

// Gossip naming a node already linked, over and over with new addresses, leaves it with the
// few addresses a peer keeps, not all that were ever named.
TEST(NodeGossip, AddressesGossipedForALinkedNodeAreBounded) {
    REQUIRE_OWN_NETWORK();
    QuorvaneNode::Config config = loopbackConfig("10.77.0.1");
    config.meshPort = vtest::unusedPort();
    Host a("", config);
    ASSERT_TRUE(a.start("A"));
    vtest::RawMeshPeer peer;
    ASSERT_TRUE(peer.greet(config.meshPort, "gossiper", "127.0.0.1"));
    ASSERT_TRUE(peer.sendState(5));
    for (int round = 0; round < 6; ++round) {
        json addresses = json::array();
        for (int i = 0; i < 8; ++i)
            addresses.push_back(
                {{"address", "10.99." + std::to_string(round) + "." + std::to_string(i + 1)}});
        ASSERT_TRUE(peer.send("MeshUpdate",
                              json::array({{{"uuid", "gossiper"}, {"addresses", addresses}}})));
    }
    ASSERT_TRUE(peer.sendState(9));  // handled after the updates
    ASSERT_TRUE(vtest::eventually([&] {
        const auto peers = a.node->peers();
        const auto it = peers.find("gossiper");
        return it != peers.end() && it->second.state.volume == 9;
    }));
    const auto peers = a.node->peers();
    const std::size_t kept = peers.at("gossiper").addresses.size();
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, 8u);
}

}  // namespace
