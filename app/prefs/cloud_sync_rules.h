#pragma once

// The synced stores' shared rules with the cloud preference service: change times, the
// push body, how a pull reply and a push reply are read and what each outcome logs.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/net/url_request.h"
#include "app/seam/app_log.h"

namespace vorlind::cloud_sync_rules {

// Milliseconds since 1970-01-01 UTC, truncated toward zero.
std::int64_t nowMillis();

// "<base>/prefs/<key>".
std::string valueAddress(const std::string& base, const std::string& prefKey);

// The push body {"value": value, "updated_at": updatedAt}, compact; none when the value
// cannot be written (a text that is not UTF-8).
std::optional<std::string> pushBody(const nlohmann::json& value, std::int64_t updatedAt);

// A pull reply's body that counts: an object whose "updated_at" is a number (read as a
// signed 64-bit integer, truncated) and whose "value" is an object.
struct PullReply {
    std::int64_t updatedAt = 0;
    nlohmann::json value;
};
std::optional<PullReply> readPullReply(const std::string& body);

// One log line of a synced store.
struct Line {
    LogLevel level = LogLevel::Info;
    std::string text;
    bool operator==(const Line&) const = default;
};

// What a finished push logs: its error, its status, or (status 200) the reply's "status"
// text where the store reads it; none for a reply that is neither an error nor HTTP.
std::optional<Line> pushOutcome(const UrlResult& result, bool readsStatusText);

// "syncToCloud skipped: bridgeURL=<base or nil>, authToken=<set or nil>".
std::string skippedLine(const std::optional<std::string>& base, bool tokenSet);

// "local is up-to-date (local=L, server=S)".
std::string upToDateLine(std::int64_t local, std::int64_t server);

// Counts for adoption lines: a member's elements (0 unless an array), an object member's
// members (0 unless an object).
std::size_t arrayCount(const nlohmann::json& value, const char* member);
std::size_t objectCount(const nlohmann::json& value, const char* member);

// The em dash of the first-sync lines.
inline constexpr const char* kInitialPushLine = "initial sync \u2014 pushing local state";
inline constexpr const char* kInitialPullLine =
    "initial sync \u2014 local is empty, pulling from cloud";

}  // namespace vorlind::cloud_sync_rules
