/*
 * Holds the stateless half of preference syncing: it builds the address and body of a push,
 * validates a pull reply and words the log lines. Malformed input comes back as an empty optional
 * or a zero count rather than an exception, so callers on network threads need no handlers of
 * their own for it. Nothing here sends, stores or logs.
 */
#include "app/prefs/cloud_sync_rules.h"

#include "app/prefs/json_integers.h"
#include "engine/foundation/json_util.h"

#include <chrono>
#include <cmath>

namespace vorlind::cloud_sync_rules {

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string valueAddress(const std::string& base, const std::string& prefKey) {
    return base + "/prefs/" + prefKey;
}

std::optional<std::string> pushBody(const nlohmann::json& value, std::int64_t updatedAt) {
    nlohmann::json body = nlohmann::json::object();
    body["value"] = value;
    body["updated_at"] = updatedAt;
    try {
        // With its default settings dump() throws on invalid UTF-8; the catch turns that into "no
        // body".
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<PullReply> readPullReply(const std::string& body) {
    auto doc = player::jsonParseOutside(body);
    if (!doc.is_object()) return std::nullopt;
    const auto at = doc.find("updated_at");
    const auto value = doc.find("value");
    // Both members must be present before either is dereferenced, and the order of these tests
    // ensures it.
    if (at == doc.end() || value == doc.end() || !value->is_object()) return std::nullopt;
    const auto time = json_integers::truncated(*at);
    if (!time) return std::nullopt;
    // The value is moved out of the local document, which saves copying a large state.
    return PullReply{*time, std::move(*value)};
}

std::optional<Line> pushOutcome(const UrlResult& result, bool readsStatusText) {
    if (result.error) return Line{LogLevel::Warn, "push failed: " + result.error->description};
    // Neither an error nor a response leaves nothing to report.
    if (!result.response) return std::nullopt;
    const long status = result.response->statusCode;
    if (status != 200) return Line{LogLevel::Warn, "push returned " + std::to_string(status)};
    // A body that is missing, not an object or without a text "status" falls through to the plain
    // success line, since the push itself succeeded.
    if (readsStatusText && result.data) {
        const auto doc = player::jsonParseOutside(*result.data);
        if (doc.is_object()) {
            const auto it = doc.find("status");
            if (it != doc.end() && it->is_string())
                return Line{LogLevel::Info, "push: " + it->get<std::string>()};
        }
    }
    return Line{LogLevel::Info, "pushed to cloud"};
}

// Takes only whether a token is set, so the token itself cannot reach the log.
std::string skippedLine(const std::optional<std::string>& base, bool tokenSet) {
    return "syncToCloud skipped: bridgeURL=" + (base ? *base : std::string("nil")) +
           ", authToken=" + (tokenSet ? "set" : "nil");
}

std::string upToDateLine(std::int64_t local, std::int64_t server) {
    return "local is up-to-date (local=" + std::to_string(local) +
           ", server=" + std::to_string(server) + ")";
}

// find() on a non-object returns end(), so such a value also counts 0. {"a":[1,2]} gives 2 for
// "a".
std::size_t arrayCount(const nlohmann::json& value, const char* member) {
    const auto it = value.find(member);
    return it != value.end() && it->is_array() ? it->size() : 0;
}

std::size_t objectCount(const nlohmann::json& value, const char* member) {
    const auto it = value.find(member);
    return it != value.end() && it->is_object() ? it->size() : 0;
}

}  // namespace vorlind::cloud_sync_rules
