/*
 * Reads the account service's JSON replies by checking the type of each member before converting
 * it, so an unexpected type leads to a refusal or an empty text instead of an exception from the
 * JSON library.
 */
#include "engine/plex/plex_auth_replies.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"

namespace player {

namespace {

std::string stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

bool parsePinReply(const std::string& body, PlexPin& out) {
    const auto reply = jsonParseRaw(body);
    if (!reply.is_object()) return false;
    auto id = reply.find("id");
    if (id == reply.end()) return false;
    // Filled locally and moved to `out` at the end, so a refusal halfway leaves the caller's PIN
    // as it was.
    PlexPin pin;
    // PIN ids have outgrown 32 bits; read the whole integer.
    if (id->is_number_unsigned()) {
        // The JSON library stores non-negative integers as unsigned, so this is the usual branch;
        // negative ids take the next one.
        pin.id = std::to_string(id->get<uint64_t>());
    } else if (id->is_number_integer()) {
        pin.id = std::to_string(id->get<int64_t>());
    } else {
        return false;
    }
    if (auto code = reply.find("code"); code != reply.end()) {
        if (!code->is_string()) return false;
        pin.code = code->get<std::string>();
    }
    pin.expiresIn = 1800;
    if (auto expires = reply.find("expiresIn"); expires != reply.end()) {
        if (!expires->is_number_integer()) return false;
        // Read at 64 bits first so the range can be checked before narrowing: 2147483648 is
        // refused, not wrapped.
        const auto value = expires->get<int64_t>();
        if (value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        pin.expiresIn = static_cast<int32_t>(value);
    }
    out = std::move(pin);
    return true;
}

std::string parsePinCheckReply(const std::string& body, bool& readable) {
    const auto reply = jsonParseRaw(body);
    readable = !reply.is_null();
    // An array or a number is still readable JSON, but it holds no token.
    if (!reply.is_object()) return {};
    return stringMember(reply, "authToken");
}

bool parseUserReply(const std::string& body, PlexAccount& account) {
    const auto reply = jsonParseRaw(body);
    if (!reply.is_object()) return false;
    account.username = stringMember(reply, "username");
    account.email = stringMember(reply, "email");
    account.thumb = stringMember(reply, "thumb");
    return true;
}

}  // namespace player
