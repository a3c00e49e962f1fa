#include "engine/state/cloud_prefs_sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/foundation/curl_http_client.h"
#include "tests/engine/state/state_test_support.h"
#include "tests/support/standin.h"

using nlohmann::json;
using player::CloudPrefsSync;

namespace {

constexpr const char* kToken = "cloud-token-1";

std::string modulePath() { return vtest::Standin::modulePath("cloud_prefs.py"); }

// Any method but "GET" is sent as a POST, and the body is used just for a POST. A failed transfer
// and an unreadable reply both come back as a discarded value instead of an exception, which is
// why callers that change the server test the result with is_object(). The HTTP status is not
// looked at here.
json control(const vtest::Standin& standin, const char* method, const json& body) {
    platform::CurlHttpClient client;
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(standin.controlPort()) + "/cloud/prefs";
    request.method =
        std::string(method) == "GET" ? platform::HttpMethod::Get : platform::HttpMethod::Post;
    if (request.method == platform::HttpMethod::Post) request.setJsonBody(body.dump());
    request.timeoutMs = 10000;
    request.timeoutMode = platform::HttpTimeoutMode::Total;
    platform::HttpResponse response;
    std::string reply;
    if (!client.executeRequest(request, response, reply)) return json::value_t::discarded;
    return json::parse(reply, nullptr, false);
}

class CloudPrefsSyncTest : public testing::Test {
protected:
    // The certificate comes first because its file paths go into the server options. A fatal
    // failure here keeps the test body from running, so tests may use server_ without a null
    // check.
    void SetUp() override {
        ASSERT_TRUE(vtest::makeTestTls(dir_.path().string(), "cloud", tls_));
        vtest::Standin::Options options;
        options.tlsCertFile = tls_.serverCertFile;
        options.tlsKeyFile = tls_.serverKeyFile;
        options.modules.push_back(modulePath());
        server_ = std::make_unique<vtest::Standin>(options);
        ASSERT_TRUE(server_->running());
    }

    // The client trusts the CA generated in SetUp, so the https connection to the local server can
    // be verified. Passing another token is how a test provokes a refusal.
    CloudPrefsSync sync(const std::string& token = kToken) {
        return CloudPrefsSync({server_->url(""), token, tls_.caPem});
    }

    // If the control call failed, indexing the discarded value throws, so the test fails instead
    // of taking it for an empty store.
    json stored() { return control(*server_, "GET", {})["prefs"]; }

    // Members are destroyed in reverse order, so the server goes before the folder in which its
    // certificate was made.
    vtest::TempDir dir_;
    vtest::TestTls tls_;
    std::unique_ptr<vtest::Standin> server_;
};

}  // namespace

TEST_F(CloudPrefsSyncTest, PushSendsTheStampedValueWithTheToken) {
    vtest::StateLogCapture log;
    // The stamp is a millisecond value far above 32 bits, so a narrowed integer anywhere on the
    // way would show in the body compared below.
    ASSERT_TRUE(sync().push("audio.eq", R"({"bands":[1,2],"on":true})", 1700000000123LL));
    ASSERT_TRUE(sync().push("ui/theme name", R"("dark")", 7));
    const json entries = server_->requestLog();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["method"], "PUT");
    EXPECT_EQ(entries[0]["path"], "/prefs/audio.eq");
    EXPECT_EQ(vtest::Standin::header(entries[0], "X-Plex-Token"), kToken);
    EXPECT_EQ(vtest::Standin::header(entries[0], "Content-Type"), "application/json");
    // The body is compared as exact text: updated_at comes first, and the value is embedded as
    // JSON, not as a quoted string.
    EXPECT_EQ(entries[0]["body"],
              R"({"updated_at":1700000000123,"value":{"bands":[1,2],"on":true}})");
    // The key is one path segment, whatever it holds.
    EXPECT_EQ(entries[1]["path"], "/prefs/ui%2Ftheme%20name");
    EXPECT_EQ(entries[1]["body"], R"({"updated_at":7,"value":"dark"})");
    const json prefs = stored();
    // The server files the value under the unescaped key, so the escaping in the path can be
    // undone without loss.
    EXPECT_EQ(prefs["ui/theme name"]["value"], "dark");
    EXPECT_TRUE(log.contains("CloudSync: push(audio.eq): 200"));
    EXPECT_FALSE(log.contains(kToken));
}

TEST_F(CloudPrefsSyncTest, PushRefusesValuesThatAreNotJson) {
    vtest::StateLogCapture log;
    // A JSON null is well-formed, yet it is refused just like the malformed and the empty text,
    // and with the same log line.
    EXPECT_FALSE(sync().push("k", "null", 1));
    EXPECT_FALSE(sync().push("k", "{not json", 1));
    EXPECT_FALSE(sync().push("k", "", 1));
    // The refusal comes before any request is made.
    EXPECT_TRUE(server_->requestLog().empty());
    EXPECT_EQ(log.count("CloudSync: push(k): invalid JSON value"), 3);
}

TEST_F(CloudPrefsSyncTest, PullIsLastWriterWins) {
    // The entries are planted through the control port, so the request log holds nothing but the
    // pulls.
    ASSERT_TRUE(control(*server_, "POST",
                        {{"prefs",
                          {{"newer", {{"updated_at", 50}, {"value", {{"a", 1}}}}},
                           {"equal", {{"updated_at", 5}, {"value", 2}}},
                           {"nostamp", {{"value", 3}}},
                           {"novalue", {{"updated_at", 60}}},
                           {"floatstamp", {{"updated_at", 70.9}, {"value", "f"}}}}}})
                    .is_object());
    vtest::StateLogCapture log;
    struct Case {
        const char* key;
        std::int64_t local;
        bool changed;
        std::string valueJson;
        std::int64_t updatedAt;
    };
    // The server wins only with a strictly larger stamp: 50 beats 10 but not 50 or 51. A missing
    // stamp counts as 0 and so cannot beat local 0. A missing value still counts as a change and
    // gives an empty valueJson. The stamp 70.9 is cut to 70, so it loses to 70 and beats 69.
    const Case cases[] = {
        {"newer", 10, true, R"({"a":1})", 50}, {"newer", 50, false, "", 0},
        {"newer", 51, false, "", 0},           {"equal", 5, false, "", 0},
        {"nostamp", 0, false, "", 0},          {"novalue", 0, true, "", 60},
        {"floatstamp", 70, false, "", 0},      {"floatstamp", 69, true, "\"f\"", 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " local " << c.local);
        const auto r = sync().pull(c.key, c.local);
        // A pull that keeps the local value is still a success; ok tells whether the exchange
        // worked, changed whether there is something to adopt.
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.changed, c.changed);
        EXPECT_EQ(r.valueJson, c.valueJson);
        EXPECT_EQ(r.updatedAt, c.updatedAt);
    }
    EXPECT_TRUE(log.contains("CloudSync: pull(newer): adopted server (server=50 > local=10)"));
    EXPECT_TRUE(log.contains("CloudSync: pull(equal): local is current (local=5 >= server=5)"));
    const json entries = server_->requestLog();
    // Without this check the loop would pass on an empty log.
    ASSERT_FALSE(entries.empty());
    for (const auto& e : entries) {
        EXPECT_EQ(e["method"], "GET");  // a pull never pushes
        EXPECT_EQ(vtest::Standin::header(e, "X-Plex-Token"), kToken);
    }
}

TEST_F(CloudPrefsSyncTest, FailedAnswersAreReportedAndIgnored) {
    vtest::StateLogCapture log;
    const auto missing = sync().pull("absent", 0);  // 404
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.changed);
    EXPECT_TRUE(log.contains("CloudSync: pull(absent): HTTP failed: "));
    EXPECT_FALSE(sync("wrong-token").push("k", "1", 1));  // 401
    ASSERT_TRUE(control(*server_, "POST", {{"status", 500}}).is_object());
    const auto broken = sync().pull("absent", 0);
    EXPECT_FALSE(broken.ok);
    EXPECT_FALSE(sync().push("k", "1", 1));
    EXPECT_TRUE(log.contains("CloudSync: push(k): HTTP failed: "));
    ASSERT_TRUE(control(*server_, "POST", {{"status", nullptr}}).is_object());
    // Neither the push with the wrong token nor the one answered with 500 may leave a value
    // behind.
    EXPECT_TRUE(stored().empty());
}

TEST_F(CloudPrefsSyncTest, TheTokenNeverLeavesHttps) {
    // A plain-http service of the same kind, which must never see a request.
    vtest::Standin::Options options;
    options.modules.push_back(modulePath());
    vtest::Standin plain(options);
    ASSERT_TRUE(plain.running());

    vtest::StateLogCapture log;
    CloudPrefsSync insecure({plain.url(""), kToken, ""});
    EXPECT_FALSE(insecure.push("k", "1", 1));
    EXPECT_FALSE(insecure.pull("k", 0).ok);
    EXPECT_TRUE(log.contains("CloudSync: push(k): refused: the service address is not https"));
    // An empty result is how resourceUrl refuses an address: here another scheme, then https
    // without a host. The scheme is matched in any letter case, and a slash at the end of the base
    // is not doubled.
    EXPECT_TRUE(CloudPrefsSync::resourceUrl("ftp://x", "k").empty());
    EXPECT_TRUE(CloudPrefsSync::resourceUrl("https://", "k").empty());
    EXPECT_EQ(CloudPrefsSync::resourceUrl("HTTPS://h/", "a b"), "HTTPS://h/prefs/a%20b");

    // An https service that redirects to plain http is not followed.
    ASSERT_TRUE(control(*server_, "POST", {{"redirect_to", plain.url("")}}).is_object());
    EXPECT_FALSE(sync().push("k", "1", 1));
    EXPECT_FALSE(sync().pull("k", 0).ok);
    // The push and the pull each reach the https server once and end at the redirect, so neither
    // the request nor its token arrives at the plain server.
    EXPECT_EQ(server_->requestLog().size(), 2u);
    EXPECT_TRUE(plain.requestLog().empty());
}
