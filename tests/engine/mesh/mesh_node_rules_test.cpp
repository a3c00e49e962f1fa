/*
 * Table-driven tests of the routing functions behind a mesh node, run without a network or an
 * event loop. The routing functions change a RoutingState in place and return the effects the
 * caller has to carry out in order, so the tests compare both the effect list and the state left
 * behind. The small builders at the top keep the tables readable. Further tests check which
 * gossiped peers may be dialled and with which addresses, which interface addresses count as
 * usable, and the form and uniqueness of generated uuids.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/mesh/node_routing_rules.h"

using namespace quorvane;
using nlohmann::json;
using Kind = RoutingEffect::Kind;

namespace {

const std::string kSelf = "self";

// Builds the peer map the routing functions look addresses up in, keyed by uuid as the sinks are.
std::map<std::string, MeshPeer> peersAt(std::map<std::string, std::string> addresses) {
    std::map<std::string, MeshPeer> peers;
    for (const auto& [uuid, address] : addresses) {
        MeshPeer peer;
        peer.uuid = uuid;
        // An empty address gives a peer with no addresses at all, not one entry holding an empty
        // string. That is how a test says "known but not reachable".
        if (!address.empty()) peer.addresses.push_back({"ws", address});
        peers[uuid] = peer;
    }
    return peers;
}

// Takes the sink first, as the tables read, while RoutingEffect wants the address first and the
// sink last. Both are strings, so a swap would compile and only show up as a failed comparison.
RoutingEffect send(const std::string& sink, const std::string& address) {
    return {Kind::StartSendingTo, address, kAudioPort, sink};
}
RoutingEffect unsend(const std::string& sink, const std::string& address) {
    return {Kind::StopSendingTo, address, kAudioPort, sink};
}
const RoutingEffect kPublish{Kind::PublishState};
const RoutingEffect kSave{Kind::SaveState};
const RoutingEffect kStopSending{Kind::StopSending};
const RoutingEffect kStopReceiving{Kind::StopReceiving};
// Receiving names a port but no address: the node opens its own audio port, whichever source is
// going to send.
const RoutingEffect kReceive{Kind::StartReceiving, {}, kAudioPort};
RoutingEffect relay(std::vector<std::string> sinks) {
    RoutingEffect effect(Kind::BroadcastSinks);
    effect.sinks = std::move(sinks);
    return effect;
}

// The defaults describe an idle node. The last flag is true in the states where receiving has been
// started: the table expects it to be set along with StartReceiving and cleared along with
// StopReceiving. A foreign source with the flag false is one that is remembered but not yet armed.
RoutingState stateWith(const std::string& source, std::map<std::string, AddrPort> targets = {},
                       std::set<std::string> wanted = {}, bool restored = false) {
    return RoutingState{kSelf, source, std::move(targets), std::move(wanted), restored};
}

// Each case: the node's routing before, one command, the effects in order and the routing
// after. B is linked at 10.0.0.2, C at 10.0.0.3; D is known without an address; E unknown.
TEST(NodeRouting, DecisionTable) {
    const auto peers = peersAt({{"B", "10.0.0.2"}, {"C", "10.0.0.3"}, {"D", ""}});
    // The letter in a case name tells which kind of command it is. A: this node is the source. B:
    // another source lists this node as a sink. C: the source being received from no longer lists
    // it. D: the command does not concern this node.
    struct Case {
        const char* what;
        RoutingState before;
        std::string source;
        std::vector<std::string> sinks;
        // Compared as a vector, so order counts: when B is replaced by C the stop comes before the
        // start, and a new source is published and saved before receiving starts or stops.
        std::vector<RoutingEffect> effects;
        // The source after a stop depends on the targets: with none left the node falls back to
        // its own source, while with B still being sent to it becomes empty.
        RoutingState after;
    };
    const Case cases[] = {
        {"A: to self and B keeps its own source",
         stateWith(kSelf),
         kSelf,
         {kSelf, "B"},
         {send("B", "10.0.0.2")},
         stateWith(kSelf, {{"B", {"10.0.0.2"}}}, {"B"})},
        {"A: to B only plays nothing itself",
         stateWith(kSelf),
         kSelf,
         {"B"},
         {send("B", "10.0.0.2"), kPublish, kSave},
         stateWith("", {{"B", {"10.0.0.2"}}}, {"B"})},
        {"A: to nobody after B",
         stateWith("", {{"B", {"10.0.0.2"}}}, {"B"}),
         kSelf,
         {},
         {kStopSending, kPublish, kSave},
         stateWith(kSelf)},
        {"A: unlinked and unknown sinks stay wanted",
         stateWith(kSelf),
         kSelf,
         {kSelf, "E", "D", "C"},
         {send("C", "10.0.0.3")},
         stateWith(kSelf, {{"C", {"10.0.0.3"}}}, {"C", "D", "E"})},
        {"A: B replaced by C",
         stateWith(kSelf, {{"B", {"10.0.0.2"}}}, {"B"}),
         kSelf,
         {kSelf, "C"},
         {unsend("B", "10.0.0.2"), send("C", "10.0.0.3")},
         stateWith(kSelf, {{"C", {"10.0.0.3"}}}, {"C"})},
        {"A: the same sinks again do nothing",
         stateWith("", {{"B", {"10.0.0.2"}}}, {"B"}),
         kSelf,
         {"B"},
         {},
         stateWith("", {{"B", {"10.0.0.2"}}}, {"B"})},
        {"A: receiving from C, now sending to B keeps C",
         stateWith("C", {}, {}, true),
         kSelf,
         {"B"},
         {send("B", "10.0.0.2")},
         stateWith("C", {{"B", {"10.0.0.2"}}}, {"B"}, true)},
        {"A: receiving from C, now playing its own",
         stateWith("C", {}, {}, true),
         kSelf,
         {kSelf, "B"},
         {send("B", "10.0.0.2"), kPublish, kSave, kStopReceiving},
         stateWith(kSelf, {{"B", {"10.0.0.2"}}}, {"B"})},
        {"B: a peer makes this node a sink",
         stateWith(kSelf),
         "C",
         {kSelf},
         {kPublish, kSave, kReceive},
         stateWith("C", {}, {}, true)},
        {"B: the same command again only republishes",
         stateWith("C", {}, {}, true),
         "C",
         {"B", kSelf},
         {kPublish},
         stateWith("C", {}, {}, true)},
        {"B: a sink that is itself a source passes its own sinks on",
         stateWith("", {{"D", {"10.0.0.4"}}, {"B", {"10.0.0.2"}}}, {"B", "D"}),
         "C",
         {kSelf},
         {kPublish, kSave, kReceive, relay({"B", "D"})},
         stateWith("C", {{"D", {"10.0.0.4"}}, {"B", {"10.0.0.2"}}}, {"B", "D"}, true)},
        {"C: its source moves on to others",
         stateWith("C", {}, {}, true),
         "C",
         {"B"},
         {kPublish, kSave, kStopReceiving},
         stateWith(kSelf)},
        {"C: while sending itself it plays nothing",
         stateWith("C", {{"B", {"10.0.0.2"}}}, {"B"}, true),
         "C",
         {},
         {kPublish, kSave, kStopReceiving},
         stateWith("", {{"B", {"10.0.0.2"}}}, {"B"})},
        {"D: another source's routing",
         stateWith("C", {}, {}, true),
         "B",
         {"D"},
         {},
         stateWith("C", {}, {}, true)},
        {"D: a command naming no source", stateWith(""), "", {kSelf}, {}, stateWith("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is const and decideRouting writes to its state argument, so each case works on
        // a copy.
        RoutingState state = c.before;
        EXPECT_EQ(decideRouting(state, c.source, c.sinks, peers), c.effects);
        EXPECT_EQ(state, c.after);
    }
}

// One state is carried through all the steps up to the last resolve, so each expectation depends
// on the calls before it.
TEST(NodeRouting, LateSinksDroppedTargetsAndRestoredSource) {
    RoutingState state = stateWith("", {{"B", {"10.0.0.2"}}}, {"B", "C", "D"});
    // Nothing to do yet: B is already a target, C is not in the peer map and D has no address.
    EXPECT_TRUE(resolvePendingSinks(state, peersAt({{"B", "10.0.0.2"}, {"D", ""}})).empty());
    // C and D now have addresses and start in uuid order. B is wanted too, but is not started a
    // second time.
    EXPECT_EQ(resolvePendingSinks(
                  state, peersAt({{"B", "10.0.0.2"}, {"C", "10.0.0.3"}, {"D", "10.0.0.4"}})),
              (std::vector<RoutingEffect>{send("C", "10.0.0.3"), send("D", "10.0.0.4")}));
    // A sink that leaves is no longer streamed to; when it is back (at a new address) the
    // stream follows it there.
    EXPECT_EQ(dropSendTarget(state, "C"), (std::vector<RoutingEffect>{unsend("C", "10.0.0.3")}));
    EXPECT_TRUE(dropSendTarget(state, "C").empty());
    // Dropping a target leaves the wish in place. Without C in this set, the next resolve would
    // have no reason to start it again.
    EXPECT_EQ(state.wantedSinks, (std::set<std::string>{"B", "C", "D"}));
    // B and D are absent from this peer map, yet no stop is expected for them: resolving only adds
    // targets, and ending one is left to dropSendTarget.
    EXPECT_EQ(resolvePendingSinks(state, peersAt({{"C", "10.0.0.33"}})),
              (std::vector<RoutingEffect>{send("C", "10.0.0.33")}));

    // A source taken from saved state is not received from until that very peer turns up, so B's
    // arrival must not arm it.
    RoutingState saved = stateWith("A");
    EXPECT_FALSE(armRestoredSource(saved, "B"));
    EXPECT_TRUE(armRestoredSource(saved, "A"));
    EXPECT_FALSE(armRestoredSource(saved, "A")) << "armed once";
    RoutingState own = stateWith(kSelf), none = stateWith("");
    // The uuid matches the source here, and the answer is still no: a node playing its own source,
    // or none, has nothing to receive.
    EXPECT_FALSE(armRestoredSource(own, kSelf));
    EXPECT_FALSE(armRestoredSource(none, ""));
}

TEST(NodeRouting, GossipCandidates) {
    auto isLocal = [](const std::string& a) { return a == "10.0.0.1"; };
    struct Case {
        json entry;
        bool linked;
        // The first address kept, after normalising; empty when the entry is refused.
        std::string dialled;
    };
    const Case cases[] = {
        {json::parse(
             R"({"uuid":"B","name":"Den","addresses":[{"name":"eth0","address":"10.0.0.2"}]})"),
         true, "10.0.0.2"},
        {json::parse(R"({"uuid":"B","addresses":[{"address":"::ffff:10.0.0.2"}]})"), true,
         "10.0.0.2"},
        {json::parse(R"({"uuid":"B","addresses":[{"address":"fe80::1"}]})"), true, "fe80::1"},
        {json::parse(R"({"uuid":"self","addresses":[{"address":"10.0.0.2"}]})"), false, ""},
        {json::parse(R"({"uuid":"probe-1","addresses":[{"address":"10.0.0.2"}]})"), false, ""},
        {json::parse(R"({"uuid":"","addresses":[{"address":"10.0.0.2"}]})"), false, ""},
        {json::parse(R"({"uuid":7,"addresses":[{"address":"10.0.0.2"}]})"), false, ""},
        {json::parse(R"({"uuid":"B","addresses":[]})"), false, ""},
        {json::parse(R"({"uuid":"B","addresses":{"address":"10.0.0.2"}})"), false, ""},
        {json::parse(R"({"uuid":"B"})"), false, ""},
        {json::parse(R"({"uuid":"B","addresses":[{"address":"10.0.0.1"}]})"), false, ""},
        {json::parse(R"({"uuid":"B","addresses":[{"address":"printer.example"}]})"), false, ""},
        {json::parse(R"({"uuid":"B","addresses":[{"address":"10.0.0.2:80"}]})"), false, ""},
        {json::parse(R"({"uuid":"B","addresses":[{"address":""}]})"), false, ""},
        {json::parse(R"(["B"])"), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        const auto peer = gossipCandidate(c.entry, kSelf, isLocal);
        // An assertion, because a wrong answer here makes the address check below meaningless; it
        // ends the whole test, not just this case.
        ASSERT_EQ(peer.has_value(), c.linked);
        if (peer) EXPECT_EQ(peer->addresses.front().address, c.dialled);
    }
}

// The addresses a gossiped node brings besides the first: only numeric ones not this
// machine's, normalised, and a few in all however many the entry names.
TEST(NodeRouting, GossipCandidatesKeepAFewUsableAddresses) {
    auto isLocal = [](const std::string& a) { return a == "10.0.0.1"; };
    json many = json::array();
    for (int i = 0; i < 40; ++i) many.push_back({{"address", "10.1.0." + std::to_string(i + 1)}});
    struct Case {
        const char* name;
        json addresses;
        std::vector<std::string> kept;
    };
    // In the first case six addresses go in and two come out, in the order they were named. In the
    // second, the first eight of forty stay.
    const Case cases[] = {
        {"names and local ones go",
         json::parse(R"([{"address":"10.0.0.2"},{"address":"printer.example"},
                         {"address":"10.0.0.1"},{"address":"::ffff:10.0.0.3"},{"address":""},
                         {"address":"10.0.0.4:80"}])"),
         {"10.0.0.2", "10.0.0.3"}},
        {"a few of many",
         many,
         {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.5", "10.1.0.6", "10.1.0.7",
          "10.1.0.8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peer =
            gossipCandidate(json{{"uuid", "B"}, {"addresses", c.addresses}}, kSelf, isLocal);
        ASSERT_TRUE(peer.has_value());
        std::vector<std::string> kept;
        for (const auto& a : peer->addresses) kept.push_back(a.address);
        EXPECT_EQ(kept, c.kept);
        // Ties the result to the constant, while the table spells out eight addresses. Raising or
        // lowering kMaxGossipAddresses therefore means changing the second case as well.
        EXPECT_LE(kept.size(), kMaxGossipAddresses);
    }
}

TEST(NodeRouting, UsableInterfaceAddressesAndUuids) {
    struct Case {
        const char* name;
        const char* address;
        bool usable;
    };
    const Case cases[] = {
        {"eth0", "192.168.1.20", true},     {"wlan0", "10.1.2.3", true},
        {"md1a", "10.77.0.1", true},        {"lo", "127.0.0.1", false},
        {"eth0", "169.254.3.4", false},     {"veth12", "10.0.0.2", false},
        {"docker0", "172.17.0.1", false},   {"br-1f2e", "172.18.0.1", false},
        {"virbr0", "192.168.122.1", false}, {"vnet3", "10.0.0.9", false},
        {"bridge100", "10.0.0.8", false},   {"utun2", "10.0.0.7", false},
        {"eth0", "fe80::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isUsableInterfaceAddress(c.name, c.address), c.usable)
            << c.name << " " << c.address;

    // The version 4 layout in lowercase: the third group starts with 4 and the fourth with 8, 9, a
    // or b. regex_match has to cover the whole string, so extra characters fail too.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = makeNodeUuid();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    // The set swallows duplicates, so a single repeated uuid would leave fewer than 64.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
