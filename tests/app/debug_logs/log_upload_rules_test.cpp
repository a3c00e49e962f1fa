/*
 * Pins down the upload's decisions without a server or real files: which paths to collect, how the
 * description and request body are built, which endpoints are acceptable and how a reply is read.
 * Each test passes plain values in and compares the exact result, so a change of wording or layout
 * fails here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/debug_logs/log_upload_rules.h"

namespace {

namespace rules = vorlind::log_upload_rules;

// The paths need not exist: the list is derived from the name alone, current log first. For the
// fallback, an absolute first argument wins, a relative one is ignored in favour of the home
// directory, and with neither the result is empty.
TEST(LogUploadRules, TheCurrentLogAndThreePredecessors) {
    EXPECT_EQ(
        rules::logFiles("/s/logs/Vorlind Music.log"),
        (std::vector<rules::LogFile>{{"/s/logs/Vorlind Music.log", "Vorlind Music.log"},
                                     {"/s/logs/Vorlind Music.log.1", "Vorlind Music.log.1"},
                                     {"/s/logs/Vorlind Music.log.2", "Vorlind Music.log.2"},
                                     {"/s/logs/Vorlind Music.log.3", "Vorlind Music.log.3"}}));
    EXPECT_EQ(rules::fallbackLogPath("/state", "/home/u"),
              "/state/Vorlind Music/logs/Vorlind Music.log");
    EXPECT_EQ(rules::fallbackLogPath("relative", "/home/u"),
              "/home/u/.local/state/Vorlind Music/logs/Vorlind Music.log");
    EXPECT_EQ(rules::fallbackLogPath(nullptr, nullptr), "");
}

TEST(LogUploadRules, TheDescriptionTable) {
    // The fields are positional, in the order of the table rows. An empty build shows as "?", and
    // 1700000000 seconds is 19675 days plus 80000 seconds, which gives 22:13:20 UTC.
    rules::Description d{rules::versionText("1.0.0", ""),
                         "den",
                         "Debian GNU/Linux 12, Linux 6.1",
                         "Not connected",
                         "Unknown",
                         rules::isoUtc(1700000000)};
    EXPECT_EQ(rules::descriptionHtml(d),
              "<table style=\"font-family: monospace; font-size: 13px;\">\n"
              "<tr><td><b>Version</b></td><td>1.0.0 (?)</td></tr>\n"
              "<tr><td><b>Device</b></td><td>den</td></tr>\n"
              "<tr><td><b>OS</b></td><td>Debian GNU/Linux 12, Linux 6.1</td></tr>\n"
              "<tr><td><b>Server</b></td><td>Not connected</td></tr>\n"
              "<tr><td><b>User</b></td><td>Unknown</td></tr>\n"
              "<tr><td><b>Sent</b></td><td>2023-11-14T22:13:20Z</td></tr>\n"
              "</table>");
    EXPECT_EQ(rules::versionText("", ""), "? (?)");
}

TEST(LogUploadRules, TheRequestBody) {
    // The one address serves as both sender and recipient. An attachment with empty content is
    // kept, not dropped.
    const auto body = rules::requestBody("logs@example.com", "listener", "<table></table>",
                                         {{"a.log", "YQ=="}, {"a.log.1", ""}});
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->find("\": "), std::string::npos);  // compact
    EXPECT_EQ(body->find(", \""), std::string::npos);
    const auto doc = nlohmann::json::parse(*body);
    EXPECT_EQ(doc["from"], "logs@example.com");
    EXPECT_EQ(doc["to"], "logs@example.com");
    EXPECT_TRUE(doc["to"].is_string());
    EXPECT_EQ(doc["subject"], "Vorlind Music logs from listener");
    EXPECT_EQ(doc["html"], "<table></table>");
    EXPECT_EQ(doc["attachments"], nlohmann::json::parse(R"([{"filename":"a.log","content":"YQ=="},)"
                                                        R"({"filename":"a.log.1","content":""}])"));
    // The byte 0xff never occurs in UTF-8, so the subject cannot be written as JSON and the caller
    // gets no body instead of an exception.
    EXPECT_EQ(rules::requestBody("a", "\xff", "", {}), std::nullopt);  // cannot be encoded
}

TEST(LogUploadRules, WhatAReplyMeans) {
    struct Case {
        long status;
        std::string body;
        rules::Result result;
    };
    // On 200 the body is ignored. Otherwise it is shown as it stands, even when empty; only bytes
    // that are not valid UTF-8 give way to the status number.
    for (const Case& c : std::vector<Case>{{200, "{\"id\":\"1\"}", {true, "Sent!"}},
                                           {202, "queued", {false, "Failed: queued"}},
                                           {500, "", {false, "Failed: "}},
                                           {500, "\xff\xfe", {false, "Failed: HTTP 500"}},
                                           {401,
                                            "{\"message\":\"invalid key\"}",
                                            {false, "Failed: {\"message\":\"invalid key\"}"}}})
        EXPECT_EQ(rules::resultOf(c.status, c.body), c.result) << c.status;
}

// Plain http is accepted for loopback hosts only, which is what lets a local server be used. The
// host must match as a whole: "127.0.0.1.example.com" merely starts like the loopback address, so
// a prefix comparison would wrongly let it through. A scheme without a host is refused as well.
TEST(LogUploadRules, TheCredentialOnlyGoesOverTls) {
    EXPECT_TRUE(rules::endpointAllowed("https://api.example.com/v1/email"));
    EXPECT_TRUE(rules::endpointAllowed("http://127.0.0.1:8080/v1/email"));
    EXPECT_TRUE(rules::endpointAllowed("http://localhost/v1"));
    EXPECT_FALSE(rules::endpointAllowed("http://api.example.com/v1/email"));
    EXPECT_FALSE(rules::endpointAllowed("http://127.0.0.1.example.com/"));
    EXPECT_FALSE(rules::endpointAllowed("ftp://x"));
    EXPECT_FALSE(rules::endpointAllowed("https://"));
}

}  // namespace
