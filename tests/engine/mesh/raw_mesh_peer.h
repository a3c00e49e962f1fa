#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/mesh/mesh_message.h"
#include "engine/mesh/mesh_records.h"
#include "tests/engine/foundation/net/net_test_support.h"

namespace vtest {

// A raw mesh peer on its own socket: greets with `uuid` and reads the messages it gets.
struct RawMeshPeer {
    RawClient client;
    std::string uuid;
    bool greet(int port, const std::string& id, const char* from = nullptr) {
        uuid = id;
        return openRaw(client, static_cast<std::uint16_t>(port), from) &&
               send("Hello", nlohmann::json::object());
    }
    bool send(const std::string& method, const nlohmann::json& data) {
        return client.send(clientFrame(0x81, quorvane::createMessage(uuid, method, data)));
    }
    // What a real node sends after its greeting.
    bool sendState(int volume) {
        quorvane::NodeState state;
        state.volume = volume;
        return send("SetNodeState", quorvane::toJson(state));
    }
    // The next text message, its frame within `limit` bytes.
    bool next(quorvane::Message& message, std::size_t& frameBytes) {
        std::uint8_t opcode = 0;
        std::string payload;
        do {
            if (!readFrame(client, opcode, payload)) return false;
        } while (opcode != 0x1);
        frameBytes = payload.size();
        return quorvane::parseMessage(payload, message);
    }
};

}  // namespace vtest
