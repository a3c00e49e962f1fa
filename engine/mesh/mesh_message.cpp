/*
 * Builds and reads the JSON envelope of a message. createMessage stamps the current time and
 * leaves the building to createMessageAt; parseMessage is the reverse and checks types before
 * handing anything over.
 */
#include "engine/mesh/mesh_message.h"
#include "engine/foundation/json_util.h"

#include <chrono>

namespace quorvane {

using nlohmann::json;

std::string createMessageAt(const std::string& source, const std::string& method, const json& data,
                            long long sentAtMicros) {
    json envelope = json::object();
    envelope["data"] = data;
    envelope["method"] = method;
    // Milliseconds with the fraction kept: 1500 microseconds are sent as 1.5.
    envelope["sentAt"] = static_cast<double>(sentAtMicros) / 1000.0;
    envelope["source"] = source;
    return player::jsonText(envelope);
}

std::string createMessage(const std::string& source, const std::string& method, const json& data) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return createMessageAt(source, method, data,
                           std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

bool parseMessage(const std::string& text, Message& message) {
    json root = player::jsonParseOutside(text);
    if (!root.is_object()) return false;  // also a parse failure (discarded value)
    // Filled apart from the caller's message, which therefore stays untouched on failure; absent
    // members keep their defaults.
    Message out;
    if (auto it = root.find("source"); it != root.end()) {
        if (!it->is_string()) return false;
        out.source = it->get<std::string>();
    }
    if (auto it = root.find("method"); it != root.end()) {
        if (!it->is_string()) return false;
        out.method = it->get<std::string>();
    }
    // Unlike its neighbours, data may be of any JSON type, even null, so its reader must check the
    // type.
    if (auto it = root.find("data"); it != root.end()) out.data = std::move(*it);
    if (auto it = root.find("sentAt"); it != root.end()) {
        if (!it->is_number()) return false;
        out.sentAt = it->get<double>();
    }
    message = std::move(out);
    return true;
}

}  // namespace quorvane
