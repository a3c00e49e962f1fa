#pragma once

#include <optional>
#include <string>

#include "engine/bridge/quorvane_bridge.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/session/brisken_session.h"

// What a test reads of a session's mesh node and live-audio receiver, from any thread
// (through the session's own locks).
namespace stest {

// Its mesh node's identity ("" while it has none), or nothing when the session's loop did not
// run the look.
inline std::optional<std::string> meshUuid(player::BriskenSession& s) {
    std::string id;
    if (!s.withMeshBridge([&](player::QuorvaneBridge* b) {
            if (b && b->node()) id = b->node()->uuid();
        }))
        return std::nullopt;
    return id;
}

// Linked to `other`, its state come over the link (discovery alone makes a peer alive).
inline bool meshKnows(player::BriskenSession& s, const std::string& other) {
    bool known = false;
    return s.withMeshBridge([&](player::QuorvaneBridge* b) {
        if (!b || !b->node()) return;
        auto peers = b->node()->peers();
        auto it = peers.find(other);
        known = it != peers.end() && it->second.alive && !it->second.state.version.empty();
    }) && known;
}

inline player::OvraReceiver::State receiverStateOf(player::BriskenSession& s) {
    auto receiver = s.ovraReceiver();
    return receiver ? receiver->state() : player::OvraReceiver::State::Idle;
}

}  // namespace stest
