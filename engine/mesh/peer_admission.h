#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// How far a peer in the table has shown that it is a node of this network, least first.
// Having spoken proves little: anyone can greet and send a state from as many addresses as
// its host holds. What does prove something is discovery having heard it (it announces
// itself on the local network), or its server having answered a link we dialled ourselves.
enum class PeerStanding : std::uint8_t {
    Down,        // no link up
    Greeted,     // linked, nothing said beyond its greeting
    Idle,        // linked, but nothing heard for the idle time
    Spoke,       // talks, with nothing to vouch for it (it linked to us, or gossip named it)
    Answered,    // answered our own dial, though only gossip or its own link told us of it
    Discovered,  // heard by discovery (or found by a probe), linked and talking
};

struct PeerFacts {
    bool alive = false;       // a link is up
    bool spoke = false;       // said anything beyond its greeting
    bool idle = false;        // nothing heard for the idle time
    bool answered = false;    // its server answered our link's greeting
    bool discovered = false;  // discovery or a probe told us of it
};
PeerStanding standingOf(const PeerFacts& facts);

// How a peer that is not in the table yet comes to it.
enum class Arrival : std::uint8_t {
    Gossip,     // named in another peer's mesh update
    Greeting,   // greeted our server
    Discovery,  // heard by discovery, or found by a probe
};

struct AdmissionLimits {
    std::size_t maxPeers = 128;
    // Peers that nothing vouches for (below Discovered), at one address and in one subnet
    // (/24 for IPv4, /64 for IPv6). One host can hold many addresses; more than a few
    // nodes behind one address, or dozens in one subnet, that nothing vouches for are not
    // a home network's.
    std::size_t perAddress = 4;
    std::size_t perSubnet = 32;
};

// One peer of the table as admission sees it.
struct TableEntry {
    PeerStanding standing = PeerStanding::Down;
    std::string address;  // its first address
    // A Down peer: when it went down; any other: the order it came in. Lower goes first.
    std::int64_t since = 0;
};

struct Admission {
    bool admit = false;
    std::optional<std::size_t> evict;  // the entry that makes room for it
};

// Whether a newcomer at `address` is taken into `table`, and whose place it takes. A
// newcomer that nothing vouches for and whose address or subnet is at its quota takes the
// place of one of that address or subnet; one arriving at a full table takes the place of
// the peer with the lowest standing (the longest down; of those linked, one of the most
// crowded subnet, then address, the oldest there). Discovery's newcomer may take the place of
// any peer below Discovered, a greeting's of one below Answered, gossip's only of one below
// Spoke. Refused when no such peer is there.
Admission admitPeer(const std::vector<TableEntry>& table, const std::string& address,
                    Arrival arrival, const AdmissionLimits& limits);

// The subnet an address counts in: "a.b.c" of an IPv4 address, the first four groups of an
// IPv6 address; any other text (a host name, empty) counts as its own.
std::string subnetOf(const std::string& address);

// Dials that gossip may cause: at most `perLink` a window for the peers one link named, and
// `total` a window for all gossip together, so that one mesh update (or many links' updates)
// naming made-up peers cannot turn the node into a dialer of addresses of the sender's choice.
//
// Threads: one at a time (the mesh calls it under its peer lock).
class GossipDialBudget {
public:
    struct Limits {
        std::size_t perLink = 8;
        std::size_t total = 32;
        std::int64_t windowMs = 60000;
    };
    explicit GossipDialBudget(const Limits& limits) : limits_(limits) {}
    // Takes one dial of a peer named by `via` at `nowMs` (steady clock); false when `via`'s
    // or all gossip's dials of the window are used up.
    bool take(const std::string& via, std::int64_t nowMs);
    void clear();

private:
    struct Window {
        std::int64_t startMs = 0;
        std::size_t used = 0;
    };
    Limits limits_;
    Window total_;
    std::map<std::string, Window> perLink_;  // only links that dialled within a window
};

}  // namespace quorvane
