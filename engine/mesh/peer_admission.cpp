/*
 * Decides which peers a bounded mesh table takes in and how often gossip may cause a dial.
 * standingOf turns what is known of a peer into a rank, and admitPeer compares a newcomer's way of
 * arriving with those ranks to pick an entry to evict or to refuse the newcomer. admitPeer changes
 * nothing itself: it returns an index into the table it was given, so the caller must act on it
 * before that table changes. GossipDialBudget is separate and keeps its own counts between calls.
 */
#include "engine/mesh/peer_admission.h"

#include <arpa/inet.h>

#include <cstdio>
#include <iterator>
#include <tuple>

namespace quorvane {

// The order of the tests is the rule: a peer that was discovered but has gone quiet is Idle, and
// one without a link is Down whatever else is known of it.
PeerStanding standingOf(const PeerFacts& facts) {
    if (!facts.alive) return PeerStanding::Down;
    if (facts.idle) return PeerStanding::Idle;
    // Discovery vouches for it while its link is still being made.
    if (facts.discovered) return PeerStanding::Discovered;
    if (!facts.spoke) return PeerStanding::Greeted;
    return facts.answered ? PeerStanding::Answered : PeerStanding::Spoke;
}

std::string subnetOf(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        char text[40];
        std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::", v6.s6_addr[0],
                      v6.s6_addr[1], v6.s6_addr[2], v6.s6_addr[3], v6.s6_addr[4], v6.s6_addr[5],
                      v6.s6_addr[6], v6.s6_addr[7]);
        return text;
    }
    return address;
}

namespace {

// The lowest standing a newcomer arriving so may not displace.
PeerStanding ceilingOf(Arrival arrival) {
    // The ceiling itself is out of reach: gossip, with Spoke, may displace Down, Greeted and Idle
    // peers only.
    switch (arrival) {
        case Arrival::Gossip:
            return PeerStanding::Spoke;
        case Arrival::Greeting:
            return PeerStanding::Answered;
        case Arrival::Discovery:
            break;
    }
    return PeerStanding::Discovered;
}

}  // namespace

Admission admitPeer(const std::vector<TableEntry>& table, const std::string& address,
                    Arrival arrival, const AdmissionLimits& limits) {
    const std::string subnet = subnetOf(address);
    std::vector<std::string> subnets;
    subnets.reserve(table.size());
    std::map<std::string, std::size_t> atAddress, inSubnet;
    std::size_t unvouchedHere = 0, unvouchedInSubnet = 0;
    for (const TableEntry& e : table) {
        subnets.push_back(subnetOf(e.address));
        ++atAddress[e.address];
        ++inSubnet[subnets.back()];
        // Discovered entries count for crowding in the two maps but not against the quotas; Down
        // ones count for both.
        if (e.standing == PeerStanding::Discovered) continue;
        if (e.address == address) ++unvouchedHere;
        if (subnets.back() == subnet) ++unvouchedInSubnet;
    }
    enum class Scope { Address, Subnet, Table } scope = Scope::Table;
    bool mustEvict = table.size() >= limits.maxPeers;
    // A quota can force an eviction while the table still has room. The address is tested before
    // the subnet, so a newcomer over both must replace a peer of its own address.
    if (arrival != Arrival::Discovery) {
        if (unvouchedHere >= limits.perAddress) {
            scope = Scope::Address;
            mustEvict = true;
        } else if (unvouchedInSubnet >= limits.perSubnet) {
            scope = Scope::Subnet;
            mustEvict = true;
        }
    }
    if (!mustEvict) return {true, std::nullopt};

    const PeerStanding ceiling = ceilingOf(arrival);
    // Lowest goes first: standing, then (down peers) the longest down, (others) the most
    // crowded subnet, the most crowded address, the oldest.
    using Rank = std::tuple<PeerStanding, std::int64_t, std::int64_t, std::int64_t>;
    std::optional<std::size_t> victim;
    Rank lowest{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const TableEntry& e = table[i];
        if (e.standing >= ceiling) continue;
        if (scope == Scope::Address && e.address != address) continue;
        if (scope == Scope::Subnet && subnets[i] != subnet) continue;
        // Counts are negated so that the larger crowd sorts lower: a peer in a subnet of 10 (-10)
        // goes before one in a subnet of 3 (-3). Down peers carry zeros, which leaves only the
        // time they went down to decide.
        const Rank rank = e.standing == PeerStanding::Down
                              ? Rank{e.standing, 0, 0, e.since}
                              : Rank{e.standing, -static_cast<std::int64_t>(inSubnet[subnets[i]]),
                                     -static_cast<std::int64_t>(atAddress[e.address]), e.since};
        if (!victim || rank < lowest) {
            victim = i;
            lowest = rank;
        }
    }
    if (!victim) return {};
    return {true, victim};
}

// Windows are fixed, not sliding: each link's starts at its first dial and the total's runs apart
// from them. With the default limits a link's ninth dial within 60 s is refused and costs the
// total nothing.
bool GossipDialBudget::take(const std::string& via, std::int64_t nowMs) {
    const auto expired = [&](const Window& w) { return nowMs - w.startMs >= limits_.windowMs; };
    for (auto it = perLink_.begin(); it != perLink_.end();)
        it = expired(it->second) ? perLink_.erase(it) : std::next(it);
    if (expired(total_)) total_ = {nowMs, 0};
    // Tested before the link's entry is made, so a refusal here adds nothing to the map.
    if (total_.used >= limits_.total) return false;
    auto [it, fresh] = perLink_.try_emplace(via, Window{nowMs, 0});
    if (it->second.used >= limits_.perLink) return false;
    ++it->second.used;
    ++total_.used;
    return true;
}

void GossipDialBudget::clear() {
    total_ = {};
    perLink_.clear();
}

}  // namespace quorvane
