/*
 * Checks how the mesh store joins what the mesh knows of each peer with the playback state from
 * that peer's own event feed. The rule tests call the static applyStateEvent and merge directly.
 * The MeshStore test runs a whole store between a FakeNode that supplies the peers, a
 * ScriptedServer that plays one peer's feed and an Updates observer that keeps what the store
 * publishes. Node and observer lock their data because the store may use them from a thread other
 * than the test's. Starting, stopping and topology changes are handed to the engine loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mesh/quorvane_mesh_store.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/engine/mesh/mesh_test_support.h"
#include "tests/support/poll.h"

using namespace quorvane;
using Store = QuorvaneMeshStore;

namespace {

// A node with fixed identity whose peers the test can swap while a store runs. Its volume of 77
// occurs nowhere else in these tests, so a merged 77 can only come from ownState.
class FakeNode : public Store::NodeView {
public:
    std::string uuid() const override { return "node-a"; }
    std::string name() const override { return "Living room"; }
    std::vector<Address> localAddresses() const override { return {{"eth0", "10.0.0.1"}}; }
    NodeState ownState() const override {
        NodeState s;
        s.volume = 77;
        return s;
    }
    // Returns a copy made under the lock, so a caller can walk it while setPeers puts in another
    // map.
    std::map<std::string, MeshPeer> peers() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return peerMap;
    }
    void setPeers(std::map<std::string, MeshPeer> peers) {
        std::lock_guard<std::mutex> lock(mutex);
        peerMap = std::move(peers);
    }
    mutable std::mutex mutex;
    std::map<std::string, MeshPeer> peerMap;
};

// Builds a peer that plays from node-a. The version is derived from the uuid ("mesh-node-b"), so a
// merged entry shows which peer it was taken from.
MeshPeer peer(const std::string& uuid, const std::string& name, std::vector<Address> addresses,
              int volume, int companionPort = 0) {
    MeshPeer p;
    p.uuid = uuid;
    p.name = name;
    p.addresses = std::move(addresses);
    p.state.volume = volume;
    p.state.version = "mesh-" + uuid;
    p.state.source = "node-a";
    p.companionPort = companionPort;
    return p;
}

TEST(MeshStoreRules, StateEventsOverwriteOnlyWhatTheyCarry) {
    Store::CompanionState state;
    state.title = "Old";
    state.volume = 60;
    std::string error;
    // Only state and time are present, so the title set above has to survive.
    ASSERT_TRUE(Store::applyStateEvent(R"({"state":"playing","time":1200})", state, &error));
    EXPECT_EQ(state.state, "playing");
    EXPECT_EQ(state.time, 1200u);
    EXPECT_EQ(state.title, "Old");
    // Unlike nodeStateFromJson, a wrong type here skips that one field and the rest of the event
    // still applies: the number for title keeps "Old" and 1 is not taken as true, while 42.9 is
    // cut to 42.
    ASSERT_TRUE(Store::applyStateEvent(
        R"({"volume":42.9,"hasNextTrack":1,"title":7,"duration":-5,"type":"state","playerName":"Kitchen"})",
        state, &error));
    EXPECT_EQ(state.volume, 42);
    EXPECT_FALSE(state.hasNextTrack);
    EXPECT_EQ(state.title, "Old");
    EXPECT_EQ(state.duration, 0u);  // out of range saturates, never wraps
    EXPECT_EQ(state.playerName, "Kitchen");
    ASSERT_TRUE(Store::applyStateEvent(R"({"time":1e300,"volume":-1e300})", state, &error));
    EXPECT_EQ(state.time, 4294967295u);
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest value has no
    // plain int literal.
    EXPECT_EQ(state.volume, -2147483647 - 1);
    EXPECT_FALSE(Store::applyStateEvent("{broken", state, &error));
}

TEST(MeshStoreRules, MergeTable) {
    FakeNode node;
    Store::CompanionState local;
    local.title = "Here";
    std::vector<Store::MergedPlayer> players;
    std::vector<Store::MergedRoute> routes;

    // Without peers the node itself is still listed, as connected although the local state never
    // set that flag. Its title comes from the local state and its route volume from ownState.
    Store::merge(node, local, {}, {}, players, routes);
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0].uuid, "node-a");
    EXPECT_EQ(players[0].address, "10.0.0.1");
    EXPECT_TRUE(players[0].companion.connected);
    EXPECT_EQ(players[0].companion.title, "Here");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].volume, 77);

    Store::CompanionState up;
    up.connected = true;
    up.playerName = "Kitchen speaker";
    up.volume = 35;
    up.title = "Song";
    // A copy of up that differs only in connected, so any difference between node-b's and node-c's
    // handling of the feed comes from that flag.
    Store::CompanionState down = up;
    down.connected = false;
    // The node's own uuid is among the peers and must be skipped: itself plus b, c and d makes
    // four players, not five.
    const std::map<std::string, MeshPeer> peers = {
        {"node-a", peer("node-a", "self again", {}, 1)},
        {"node-b", peer("node-b", "Kitchen", {{"ws", "::ffff:10.0.0.2"}}, 60)},
        {"node-c", peer("node-c", "Hall", {{"eth0", "10.0.0.3"}}, 20)},
        {"node-d", peer("node-d", "Attic", {}, 10)},
    };
    // The vectors still hold the first result, so a size of four also shows that merge replaces
    // their contents.
    Store::merge(node, local, peers, {{"node-b", up}, {"node-c", down}}, players, routes);
    ASSERT_EQ(players.size(), 4u);
    // Feed up: the feed's name and volume win; the mesh gives identity and the address as
    // advertised.
    EXPECT_EQ(players[1].uuid, "node-b");
    // The two names stay apart: name is the mesh's, companion.playerName the feed's.
    EXPECT_EQ(players[1].name, "Kitchen");
    EXPECT_EQ(players[1].address, "::ffff:10.0.0.2");
    EXPECT_EQ(players[1].companion.playerName, "Kitchen speaker");
    EXPECT_EQ(players[1].companion.volume, 35);
    EXPECT_EQ(players[1].companion.version, "mesh-node-b");
    // Feed down: last report kept, the mesh volume.
    EXPECT_EQ(players[2].companion.title, "Song");
    EXPECT_EQ(players[2].companion.volume, 20);
    EXPECT_FALSE(players[2].companion.connected);
    // No feed at all: defaults, the peer's name, no address.
    EXPECT_EQ(players[3].address, "");
    EXPECT_EQ(players[3].companion.playerName, "Attic");
    EXPECT_EQ(players[3].companion.state, "stopped");
    EXPECT_EQ(players[3].companion.volume, 10);
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[1].playerUuid, "node-b");
    EXPECT_EQ(routes[1].sourceUuid, "node-a");
    // A route carries the mesh volume of 60 even while the player entry shows the feed's 35.
    EXPECT_EQ(routes[1].volume, 60);
    // The address used for connecting is normalised, whereas the merged player keeps the mapped
    // form.
    EXPECT_EQ(Store::selectPeerAddress(peers.at("node-b")), "10.0.0.2");
}

// Keeps the latest player list for polling and counts the calls, so the test can prove that none
// came after a stop.
class Updates : public Store::Observer {
public:
    void onMeshStoreUpdated(std::vector<Store::MergedPlayer> players,
                            std::vector<Store::MergedRoute>) override {
        std::lock_guard<std::mutex> lock(mutex);
        last = std::move(players);
        ++count;
    }
    std::vector<Store::MergedPlayer> players() {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }
    std::mutex mutex;
    std::vector<Store::MergedPlayer> last;
    int count = 0;
};

// The subscriptions run on the engine loop, or each on a thread of its own without one.
class MeshStore : public testing::TestWithParam<bool> {};

TEST_P(MeshStore, PeerFeedReachesTheStoreAndItsLossFallsBackToTheMesh) {
    const bool ownThreads = GetParam();
    vtest::MeshLogCapture logs;
    // Set by the test thread and read on the server's thread. It is declared before feed so that
    // it outlives that thread.
    std::atomic<bool> hangUp{false};
    vtest::ScriptedServer feed([&](int fd, const std::string& request) {
        // With a start position of 0, rfind matches only at the beginning, which makes this a
        // prefix check.
        EXPECT_EQ(request.rfind("GET /:/eventsource/notifications HTTP/1.1\r\n", 0), 0u);
        // No length is announced, so the stream lasts until this script returns and the server
        // closes the socket. The blank line at the end completes the event.
        vtest::writeAll(
            fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
            "event: state\ndata: {\"playerName\":\"Kitchen speaker\",\"title\":\"Song\","
            "\"volume\":35,\"state\":\"playing\"}\n\n");
        // Bounded: a test that failed before the hang-up still ends.
        if (!vtest::eventually([&] { return hangUp.load(); })) ADD_FAILURE() << "never hung up";
    });
    vtest::ServerFixture fixture;
    FakeNode node;
    node.setPeers({{"node-b", peer("node-b", "Kitchen", {{"ws", "127.0.0.1"}}, 60, feed.port())}});
    Updates updates;
    // A null loop selects the mode with own threads. The store is declared after node and updates,
    // so it is destroyed before them.
    Store store(&node, &updates, ownThreads ? nullptr : fixture.loop().uvLoop());
    ASSERT_TRUE(fixture.onLoop([&] { store.start(); }));
    // Polls until the peer's entry meets the check. The size is tested first because players[0] is
    // the node itself and players[1] exists only once the peer is merged.
    auto found = [&](auto&& check) {
        return vtest::eventually([&] {
            auto players = updates.players();
            return players.size() == 2 && check(players[1]);
        });
    };
    // Waits for the name as well as the flag, so the event's data is known to be in before volume
    // and state are read.
    ASSERT_TRUE(found([](const Store::MergedPlayer& p) {
        return p.companion.connected && p.companion.playerName == "Kitchen speaker";
    }));
    auto players = updates.players();
    EXPECT_EQ(players[1].companion.volume, 35);
    EXPECT_EQ(players[1].companion.state, "playing");
    EXPECT_TRUE(logs.contains("MeshStore: connecting EventSource to node-b (127.0.0.1:" +
                              std::to_string(feed.port()) + ") [advertised]\n"));

    hangUp = true;  // the feed drops: last report kept, mesh volume
    ASSERT_TRUE(found([](const Store::MergedPlayer& p) { return !p.companion.connected; }));
    players = updates.players();
    EXPECT_EQ(players[1].companion.title, "Song");
    EXPECT_EQ(players[1].companion.volume, 60);
    EXPECT_TRUE(logs.contains("MeshStore: EventSource disconnected for node-b\n"));

    // The peer leaves the mesh: its subscription goes.
    node.setPeers({});
    // Changing the node's map does not notify the store; this call makes it compare its
    // subscriptions with the peers.
    ASSERT_TRUE(fixture.onLoop([&] { store.onTopologyChanged(); }));
    EXPECT_TRUE(
        logs.contains("MeshStore: peer node-b removed from mesh, disconnecting EventSource\n"));
    // Read without polling: the update must be out by the time onTopologyChanged returns, leaving
    // just the node itself.
    EXPECT_EQ(updates.players().size(), 1u);
    ASSERT_TRUE(fixture.onLoop([&] { store.stop(); }));
    // Taken after stop has finished, so an update from the shutdown itself is not blamed on
    // refreshState.
    const int before = [&] {
        std::lock_guard<std::mutex> lock(updates.mutex);
        return updates.count;
    }();
    store.refreshState();  // stopped: nothing
    std::lock_guard<std::mutex> lock(updates.mutex);
    EXPECT_EQ(updates.count, before);
}

INSTANTIATE_TEST_SUITE_P(Modes, MeshStore, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             // Names the two runs by mode, so a failure shows which threading it
                             // belongs to.
                             return param.param ? "OwnThreads" : "SharedLoop";
                         });

}  // namespace
