/*
 * Checks the decisions behind cloud syncing as plain functions, without a server, session or
 * store. Reply text goes in and a parsed time comes out; a finished push goes in and the line to
 * log, with its level, comes out. The exact strings matter because the store tests compare log
 * lines and request paths word for word.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/prefs/cloud_sync_rules.h"

namespace {

namespace rules = vorlind::cloud_sync_rules;
using vorlind::LogLevel;

struct PullCase {
    const char* body;
    std::optional<std::int64_t> updatedAt;  // none: an invalid response
};

// Only an object with a numeric "updated_at" and an object "value" counts; member order
// never matters.
TEST(CloudSyncRules, PullRepliesNeedANumericTimeAndAnObjectValue) {
    // A fraction is cut off, so 7.9 becomes 7, and negative times are kept. 1e300 is a valid JSON
    // number but does not fit 64 bits, so it is rejected instead of converted. An array around a
    // good object does not count as an envelope.
    const PullCase cases[] = {
        {R"({"updated_at": 5, "value": {}})", 5},
        {R"({"value": {"a": 1}, "updated_at": 1700000000123})", 1700000000123},
        {R"({"updated_at": 7.9, "value": {}})", 7},
        {R"({"updated_at": -3, "value": {}})", -3},
        {R"({"value": {}})", std::nullopt},
        {R"({"updated_at": "5", "value": {}})", std::nullopt},
        {R"({"updated_at": 5, "value": null})", std::nullopt},
        {R"({"updated_at": 5, "value": []})", std::nullopt},
        {R"({"updated_at": 1e300, "value": {}})", std::nullopt},
        {R"([{"updated_at": 5, "value": {}}])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto reply = rules::readPullReply(c.body);
        // Asserting that both sides agree on having a value makes it sound to dereference
        // c.updatedAt below whenever a reply was read.
        ASSERT_EQ(reply.has_value(), c.updatedAt.has_value()) << c.body;
        if (reply) {
            EXPECT_EQ(reply->updatedAt, *c.updatedAt) << c.body;
        }
    }
}

// Builds a result that has a response and no error, which is how a push the server answered looks
// whatever its status.
vorlind::UrlResult reply(long status, std::string body) {
    vorlind::UrlResult r;
    r.response = vorlind::UrlResponse{status, "", {}};
    r.data = std::move(body);
    return r;
}

struct PushCase {
    const char* name;
    vorlind::UrlResult result;
    bool readsStatus;
    std::optional<rules::Line> line;
};

// What a finished push logs, for the stores that read the reply's "status" and the one
// that does not.
TEST(CloudSyncRules, PushOutcomesAndTheirLines) {
    vorlind::UrlResult failed;
    failed.error = vorlind::UrlError{vorlind::UrlErrorKind::TimedOut, "Operation timed out"};
    // An error is reported first, then a refusing status, and only a successful reply has its body
    // looked at: the 401 row has a readable "status" that is not logged. A result with neither
    // error nor response gives no line.
    const PushCase cases[] = {
        {"error", failed, true, rules::Line{LogLevel::Warn, "push failed: Operation timed out"}},
        {"status text", reply(200, R"({"status":"stored"})"), true,
         rules::Line{LogLevel::Info, "push: stored"}},
        {"status text unread", reply(200, R"({"status":"stored"})"), false,
         rules::Line{LogLevel::Info, "pushed to cloud"}},
        {"status number", reply(200, R"({"status":3})"), true,
         rules::Line{LogLevel::Info, "pushed to cloud"}},
        {"no status", reply(200, R"({"ok":true})"), true,
         rules::Line{LogLevel::Info, "pushed to cloud"}},
        {"not json", reply(200, "fine"), true, rules::Line{LogLevel::Info, "pushed to cloud"}},
        {"empty", reply(200, ""), true, rules::Line{LogLevel::Info, "pushed to cloud"}},
        {"refused", reply(401, R"({"status":"no"})"), true,
         rules::Line{LogLevel::Warn, "push returned 401"}},
        {"server error", reply(500, ""), false, rules::Line{LogLevel::Warn, "push returned 500"}},
        {"neither", vorlind::UrlResult{}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::pushOutcome(c.result, c.readsStatus), c.line) << c.name;
    }
}

TEST(CloudSyncRules, BodiesAndLines) {
    // The comparison is on exact text, so it also fixes the compact form and the member order.
    EXPECT_EQ(rules::pushBody(nlohmann::json{{"items", nlohmann::json::array()}}, 42),
              std::string(R"({"updated_at":42,"value":{"items":[]}})"));
    // The byte 0xFF cannot occur in UTF-8, so the value cannot be written as JSON; the result is
    // no body instead of an exception reaching the caller.
    EXPECT_EQ(rules::pushBody(nlohmann::json{{"bad", "\xff"}}, 1), std::nullopt);
    EXPECT_EQ(rules::valueAddress("https://prefs.example", "recent-searches"),
              "https://prefs.example/prefs/recent-searches");
    // The second argument tells just whether a token exists, so the token itself cannot end up in
    // the log.
    EXPECT_EQ(rules::skippedLine(std::nullopt, false),
              "syncToCloud skipped: bridgeURL=nil, authToken=nil");
    EXPECT_EQ(rules::skippedLine(std::string("ht tp://x"), true),
              "syncToCloud skipped: bridgeURL=ht tp://x, authToken=set");
    EXPECT_EQ(rules::upToDateLine(5, 5), "local is up-to-date (local=5, server=5)");
    EXPECT_EQ(std::string(rules::kInitialPushLine),
              "initial sync \xE2\x80\x94 pushing local state");
    EXPECT_EQ(rules::arrayCount(nlohmann::json{{"a", {1, 2}}}, "a"), 2u);
    // A member of the wrong type counts as 0, and so does a container that is not an object, as in
    // the last check; the counts can be used on values of unknown shape.
    EXPECT_EQ(rules::arrayCount(nlohmann::json{{"a", 3}}, "a"), 0u);
    EXPECT_EQ(rules::objectCount(nlohmann::json{{"s", {{"x", 1}}}}, "s"), 1u);
    EXPECT_EQ(rules::objectCount(nlohmann::json::array(), "s"), 0u);
}

// Change times are milliseconds since 1970 on the wall clock.
TEST(CloudSyncRules, ChangeTimesAreWallClockMilliseconds) {
    // Both bounds are cut to whole milliseconds just like the value under test, so the checks hold
    // even when all three readings fall within the same millisecond.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = rules::nowMillis();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
