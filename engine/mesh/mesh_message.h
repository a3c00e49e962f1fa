#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvane {

// One received envelope of a mesh or control message.
struct Message {
    std::string source;  // the sender's node UUID
    std::string method;
    nlohmann::json data = nlohmann::json::object();
    double sentAt = 0;  // sender's wall clock, ms since the Unix epoch
};

// The compact envelope {"data","method","sentAt","source"} with the current wall-clock time.
// Text that is not valid UTF-8 throws the JSON library's type_error.
std::string createMessage(const std::string& source, const std::string& method,
                          const nlohmann::json& data);
// The same with a given send time (microseconds since the epoch).
std::string createMessageAt(const std::string& source, const std::string& method,
                            const nlohmann::json& data, long long sentAtMicros);

// False (never throws) when the text is not one strict JSON object, or "source"/"method" are
// present but not strings, or "sentAt" is present but not a number.
bool parseMessage(const std::string& text, Message& message);

}  // namespace quorvane
