/*
 * Checks the rules of a bounded table of peers with rows of input and expected result. standingOf
 * boils what a peer showed down to one standing; admitPeer weighs the standings in the table, how
 * the newcomer arrived and the limits, and says whether it gets in and which entry leaves for it.
 * subnetOf gives the key by which addresses are grouped. GossipDialBudget separately limits the
 * dials that gossip may cause. Times and orders of arrival are passed in, so no clock or socket
 * takes part.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/mesh/peer_admission.h"

using namespace quorvane;

namespace {

using S = PeerStanding;

TEST(PeerAdmission, StandingOfWhatAPeerShowed) {
    // The rows fix an order of precedence. A dead link is Down whatever was proved before, and a
    // quiet one is Idle likewise. Otherwise discovered beats answered, answered beats spoke, and a
    // live peer with none of these is only Greeted.
    struct Case {
        PeerFacts facts;  // alive, spoke, idle, answered, discovered
        PeerStanding want;
    } cases[] = {
        {{false, true, false, true, true}, S::Down},
        {{true, false, false, false, false}, S::Greeted},
        {{true, true, false, false, false}, S::Spoke},
        {{true, true, false, true, false}, S::Answered},
        {{true, true, false, true, true}, S::Discovered},
        // Discovery vouches for a peer whose link is still being made.
        {{true, false, false, false, true}, S::Discovered},
        // Gone quiet, whatever it proved before.
        {{true, true, true, true, true}, S::Idle},
        {{true, false, true, false, false}, S::Idle},
    };
    // A failure prints the five facts as digits in field order, 01011 for the first row.
    for (const auto& c : cases)
        EXPECT_EQ(standingOf(c.facts), c.want) << c.facts.alive << c.facts.spoke << c.facts.idle
                                               << c.facts.answered << c.facts.discovered;
}

TEST(PeerAdmission, Subnets) {
    // IPv4 keeps its first three octets. IPv6 keeps its first four groups, padded to four digits
    // after "::" is expanded, so fe80::1:2:3:4 gives fe80 and three zero groups. Other text stands
    // for itself.
    struct Case {
        const char* address;
        const char* want;
    } cases[] = {
        {"192.168.1.20", "192.168.1"},
        {"10.0.0.255", "10.0.0"},
        {"fe80::1:2:3:4", "fe80:0000:0000:0000::"},
        {"2001:db8:aa:bb:cc::1", "2001:0db8:00aa:00bb::"},
        {"host.local", "host.local"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(subnetOf(c.address), c.want) << c.address;
}

// Whose place a newcomer takes. Entries are given in the table's order; `since` is the order
// they came in (for a down peer: when it went down).
TEST(PeerAdmission, WhoMakesRoomForANewcomer) {
    struct Case {
        const char* what;
        std::vector<TableEntry> table;
        const char* address;
        // How the newcomer came decides whom it may replace. Gossip can take the place of a down
        // peer but not of one that spoke; a greeting can replace one that spoke but not one that
        // answered; discovery can replace one that answered but not one it discovered itself.
        Arrival arrival;
        AdmissionLimits limits;
        bool admit;
        // Index into table of the entry that leaves. It is empty both when there is room and when
        // the newcomer is refused, so it means something only together with admit.
        std::optional<std::size_t> evict;
    };
    // Table size, peers per address, peers per subnet. With at most three entries in its tables,
    // only the first limit can be reached here.
    const AdmissionLimits three{3, 4, 32};
    // The table never fills at 100, so only the quotas act: two per address, three per subnet. In
    // the subnet case 10.0.0 holds three, and its greeted peer at index 1 leaves. The greeted one
    // in 10.0.9 came earlier but is spared, because its leaving would free nothing in 10.0.0.
    const AdmissionLimits quotas{100, 2, 3};
    const std::vector<TableEntry> talking = {
        {S::Spoke, "10.0.0.1", 1}, {S::Spoke, "10.0.0.2", 2}, {S::Spoke, "10.0.0.3", 3}};
    // In a full table the lowest standing leaves first: down, then greeted, then idle, then spoke.
    // Among down peers the smaller since goes, 500 before 900. Among those that spoke the most
    // crowded subnet is looked at before age: 10.0.0 has two entries against one in 10.0.1, so
    // index 1 leaves although index 0 is older.
    const Case cases[] = {
        {"room left",
         {{S::Spoke, "10.0.0.1", 1}},
         "10.0.0.2",
         Arrival::Greeting,
         three,
         true,
         std::nullopt},
        {"full: the longest down goes first",
         {{S::Spoke, "10.0.0.1", 1}, {S::Down, "10.0.0.2", 900}, {S::Down, "10.0.0.3", 500}},
         "10.0.0.9",
         Arrival::Gossip,
         three,
         true,
         2},
        {"full: one only greeted before any that talks",
         {{S::Spoke, "10.0.0.1", 1}, {S::Greeted, "10.0.0.2", 5}, {S::Idle, "10.0.0.3", 2}},
         "10.0.0.9",
         Arrival::Greeting,
         three,
         true,
         1},
        {"full: an idle one before one that talks",
         {{S::Spoke, "10.0.0.1", 1}, {S::Idle, "10.0.0.2", 5}, {S::Answered, "10.0.0.3", 2}},
         "10.0.0.9",
         Arrival::Greeting,
         three,
         true,
         1},
        // Having spoken earns nothing: the oldest of those nothing vouches for goes.
        {"full of talkers, each at its own address", talking, "10.0.0.9", Arrival::Greeting, three,
         true, 0},
        {"full of talkers: the most crowded subnet first",
         {{S::Spoke, "10.0.1.1", 1}, {S::Spoke, "10.0.0.2", 2}, {S::Spoke, "10.0.0.3", 3}},
         "10.0.5.9",
         Arrival::Greeting,
         three,
         true,
         1},
        {"full of talkers: gossip may not take their places", talking, "10.0.0.9", Arrival::Gossip,
         three, false, std::nullopt},
        {"full of talkers: discovery may", talking, "10.0.0.9", Arrival::Discovery, three, true, 0},
        {"full of answering peers: a greeting is refused",
         {{S::Answered, "10.0.0.1", 1},
          {S::Discovered, "10.0.0.2", 2},
          {S::Answered, "10.0.0.3", 3}},
         "10.0.0.9",
         Arrival::Greeting,
         three,
         false,
         std::nullopt},
        {"full of answering peers: discovery's takes gossip's place",
         {{S::Discovered, "10.0.0.1", 1},
          {S::Answered, "10.0.0.2", 2},
          {S::Answered, "10.0.0.3", 3}},
         "10.0.0.9",
         Arrival::Discovery,
         three,
         true,
         1},
        {"full of discovered peers: even discovery's newcomer is refused",
         {{S::Discovered, "10.0.0.1", 1},
          {S::Discovered, "10.0.0.2", 2},
          {S::Discovered, "10.0.0.3", 3}},
         "10.0.0.9",
         Arrival::Discovery,
         three,
         false,
         std::nullopt},
        // Quotas: an address or a subnet at its quota makes room among its own only.
        {"address at its quota: its oldest goes, not another's",
         {{S::Greeted, "10.0.7.1", 1}, {S::Spoke, "10.0.0.5", 2}, {S::Spoke, "10.0.0.5", 3}},
         "10.0.0.5",
         Arrival::Greeting,
         quotas,
         true,
         1},
        {"address at its quota with peers that answered: refused",
         {{S::Greeted, "10.0.7.1", 1}, {S::Answered, "10.0.0.5", 2}, {S::Answered, "10.0.0.5", 3}},
         "10.0.0.5",
         Arrival::Greeting,
         quotas,
         false,
         std::nullopt},
        {"subnet at its quota: the lowest of the subnet goes",
         {{S::Spoke, "10.0.0.1", 1},
          {S::Greeted, "10.0.0.2", 5},
          {S::Spoke, "10.0.0.3", 3},
          {S::Greeted, "10.0.9.1", 0}},
         "10.0.0.4",
         Arrival::Greeting,
         quotas,
         true,
         1},
        {"discovered peers count in no quota",
         {{S::Discovered, "10.0.0.5", 1},
          {S::Discovered, "10.0.0.5", 2},
          {S::Discovered, "10.0.0.6", 3}},
         "10.0.0.5",
         Arrival::Greeting,
         quotas,
         true,
         std::nullopt},
        {"discovery's newcomer is in no quota",
         {{S::Spoke, "10.0.0.5", 1}, {S::Spoke, "10.0.0.5", 2}},
         "10.0.0.5",
         Arrival::Discovery,
         quotas,
         true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Admission a = admitPeer(c.table, c.address, c.arrival, c.limits);
        EXPECT_EQ(a.admit, c.admit);
        EXPECT_EQ(a.evict, c.evict);
    }
}

// One link's gossip dials a few peers a window, all gossip together a few more; the budget
// comes back with the next window.
TEST(GossipDialBudget, DialsPerLinkAndPerWindow) {
    // Two dials per link, three for all gossip, in a window of 1,000 ms.
    GossipDialBudget budget({2, 3, 1000});
    // The steps share one budget, so their order matters. A refused dial uses nothing up: a's
    // refusal at 10,002 still leaves the third place to b. c is refused at 10,004 without having
    // dialled, as the three are gone. 10,999 is still in the window opened at 10,000, and 11,000
    // begins the next.
    struct Step {
        const char* via;
        std::int64_t nowMs;
        bool taken;
    } steps[] = {
        {"a", 10000, true},  {"a", 10001, true},  {"a", 10002, false},  // a's two
        {"b", 10003, true},  {"c", 10004, false},                       // all gossip's three
        {"a", 10999, false}, {"a", 11000, true},                        // a's next window
        {"c", 11001, true},  {"b", 11002, true},  {"c", 11003, false},
    };
    for (const Step& s : steps) EXPECT_EQ(budget.take(s.via, s.nowMs), s.taken) << s.via << s.nowMs;
    // c was refused at 11,003; after clear it is granted a millisecond later, inside the same
    // window.
    budget.clear();
    EXPECT_TRUE(budget.take("c", 11004));
}

}  // namespace
