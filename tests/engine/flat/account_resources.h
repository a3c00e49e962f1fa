#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace flattest {

// The account token the account stand-in accepts.
inline constexpr const char* kAccountToken = "acct-token-123";

// A media server as the account stand-in lists it: owned, reachable on loopback at `port`.
inline nlohmann::json accountServer(const std::string& id, const std::string& name, int port) {
    return {
        {"name", name},
        {"clientIdentifier", id},
        {"provides", "server"},
        {"accessToken", "srv-" + id},
        {"owned", true},
        {"connections", nlohmann::json::array({{{"uri", "http://127.0.0.1:" + std::to_string(port)},
                                                {"local", true},
                                                {"relay", false}}})}};
}

}  // namespace flattest
