#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/debug_logs/debug_log_sender.h"
#include "app/seam/base64.h"
#include "tests/app/models/model_rig.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kMailKey = "mail-key-1";        // the key the stand-in accepts
constexpr const char* kPlexToken = "acct-token-123";  // the account stand-in's token

// Undecodable content becomes a marker text, so a comparison fails with a readable message instead
// of reading an empty result.
std::string decoded(const nlohmann::json& attachment) {
    const auto bytes = vorlind::base64::decode(attachment["content"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

class LogUpload : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. The directory must exist before
    // write(), because ofstream creates no directories and would fail silently.
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        ASSERT_TRUE(standin_.post("/mail/config", {{"reset", true}}).is_object());
        logs_ = dir_.path() / "logs";
        std::filesystem::create_directories(logs_);
    }
    // Binary mode keeps the bytes as given, and a second write to the same name replaces the
    // first.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(logs_ / name, std::ios::binary) << text;
    }
    vorlind::DebugLogUpload upload() const {
        vorlind::DebugLogUpload u;
        u.logPath = (logs_ / "Vorlind Music.log").string();
        u.endpoint = standin_.url("/v1/email");
        u.address = "logs@example.com";
        u.credential = kMailKey;
        u.plexToken = std::string(kPlexToken);
        u.accountServiceUrl = standin_.url("");
        u.appVersion = "1.0.0";
        u.appBuild = "7";
        u.serverName = "Den Server";
        return u;
    }
    struct Outcome {
        bool success = false;
        std::string message;
        std::vector<double> progress;
        // Counted rather than flagged, so that a completion reported twice shows up as 2.
        int completions = 0;
    };
    // The callbacks hold references to the local outcome, so this relies on sendDebugLogs
    // finishing all of them before it returns.
    Outcome send(const vorlind::DebugLogUpload& u) {
        Outcome o;
        vorlind::sendDebugLogs(
            u, [&](double f) { o.progress.push_back(f); },
            [&](bool success, const std::string& message) {
                o.success = success;
                o.message = message;
                ++o.completions;
            });
        return o;
    }
    nlohmann::json messages() { return standin_.post("/mail/messages", nlohmann::json::object()); }

    vtest::TempDir dir_;
    std::filesystem::path logs_;
    vtest::Standin standin_{vtest::Standin::withModules({"mail_api.py", "plex_account.py"})};
};

// The current log and the rotated ones up to ".3" go as attachments (a gap is no stop, an
// older one is left out), with the description and the user's name.
TEST_F(LogUpload, SendsTheLogsWithTheirDescription) {
    write("Vorlind Music.log", "current\n");
    write("Vorlind Music.log.1", "one\n");
    // The length is explicit because the text holds a zero byte: 5 + 1 + 5 = 11. Without it the
    // string would end at "three".
    write("Vorlind Music.log.3", std::string("three\0bytes", 11));
    write("Vorlind Music.log.4", "too old\n");
    // Replaces the short ".1" file with one whose base64 form is 400000 characters (300000 / 3 *
    // 4), so a large body is covered too.
    std::string big(300000, 'x');
    write("Vorlind Music.log.1", big);
    const Outcome o = send(upload());
    EXPECT_TRUE(o.success);
    EXPECT_EQ(o.message, "Sent!");
    EXPECT_EQ(o.completions, 1);
    // The ASSERT guards back(), which is undefined on an empty vector. Equal neighbours pass
    // is_sorted, so progress may repeat a value but not fall, and it must end at exactly 1.0.
    ASSERT_FALSE(o.progress.empty());
    EXPECT_TRUE(std::is_sorted(o.progress.begin(), o.progress.end()));
    EXPECT_LE(o.progress.back(), 1.0);
    EXPECT_EQ(o.progress.back(), 1.0);

    const nlohmann::json got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["authorization"], std::string("Bearer ") + kMailKey);
    const nlohmann::json& m = got[0]["message"];
    EXPECT_EQ(m["from"], "logs@example.com");
    EXPECT_EQ(m["to"], "logs@example.com");
    // The name "listener" is not among the upload settings; it comes from the account lookup made
    // with the token.
    EXPECT_EQ(m["subject"], "Vorlind Music logs from listener");
    const std::string html = m["html"];
    EXPECT_NE(html.find("<tr><td><b>Version</b></td><td>1.0.0 (7)</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr><td><b>Server</b></td><td>Den Server</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr><td><b>User</b></td><td>listener</td></tr>"), std::string::npos);
    // With ".2" absent, the files close up in order, so index 2 holds ".3".
    ASSERT_EQ(m["attachments"].size(), 3u);
    EXPECT_EQ(m["attachments"][0]["filename"], "Vorlind Music.log");
    EXPECT_EQ(decoded(m["attachments"][0]), "current\n");
    EXPECT_EQ(m["attachments"][1]["filename"], "Vorlind Music.log.1");
    EXPECT_EQ(decoded(m["attachments"][1]), big);
    EXPECT_EQ(m["attachments"][2]["filename"], "Vorlind Music.log.3");
    EXPECT_EQ(decoded(m["attachments"][2]), std::string("three\0bytes", 11));
    // The user lookup carried the token; the upload the credential, and nothing else did.
    bool lookedUp = false;
    for (const auto& e : standin_.requestLog()) {
        if (e.value("path", "") == "/api/v2/user")
            lookedUp = vtest::Standin::header(e, "X-Plex-Token") == kPlexToken;
        if (e.value("path", "") != "/v1/email")
            EXPECT_EQ(vtest::Standin::header(e, "Authorization"), "");
    }
    EXPECT_TRUE(lookedUp);
}

TEST_F(LogUpload, WithoutATokenTheUserIsUnknown) {
    write("Vorlind Music.log", "x");
    // Neither a missing token nor a rejected one may fail the upload; the name just falls back to
    // "Unknown". Both sends succeed, hence two messages below.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
        auto u = upload();
        u.plexToken = token;
        u.serverName = "";
        ASSERT_TRUE(send(u).success);
    }
    const nlohmann::json got = messages();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& g : got) {
        EXPECT_EQ(g["message"]["subject"], "Vorlind Music logs from Unknown");
        EXPECT_NE(g["message"]["html"].get<std::string>().find("<td>Not connected</td>"),
                  std::string::npos);
    }
}

// The empty request log also rules out the user lookup, so the check for files has to come before
// any request. The completion still arrives once.
TEST_F(LogUpload, NoLogFileSendsNothing) {
    const Outcome o = send(upload());
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.message, "No log files found");
    EXPECT_EQ(o.completions, 1);
    EXPECT_TRUE(standin_.requestLog().empty());
}

// Every reply but 200 is a failure that shows the reply.
TEST_F(LogUpload, RepliesOtherThan200AreFailures) {
    write("Vorlind Music.log", "x");
    struct Case {
        nlohmann::json config;
        std::string message;
    };
    // Even 202 fails, since only 200 counts as sent. An empty body leaves nothing after the
    // prefix, while a body that is not valid text is replaced by the status. The last case changes
    // the accepted key, so the fixture's credential is refused.
    const std::vector<Case> cases = {
        {{{"status", 202}, {"body", "queued"}}, "Failed: queued"},
        {{{"status", 500}, {"body", ""}}, "Failed: "},
        {{{"status", 500}, {"binary_body", "fffe00"}}, "Failed: HTTP 500"},
        {{{"key", "another"}}, "Failed: {\"message\": \"invalid key\"}"},
    };
    for (const Case& c : cases) {
        // The configuration must be in place before the send. The reset after it matters because
        // the last case sets only a key and should not inherit the status and body of the one
        // before.
        ASSERT_TRUE(standin_.post("/mail/config", c.config).is_object());
        const Outcome o = send(upload());
        EXPECT_FALSE(o.success) << c.message;
        EXPECT_EQ(o.message, c.message);
        ASSERT_TRUE(standin_.post("/mail/config", {{"reset", true}}).is_object());
    }
}

// No reply at all: the transfer's own error; settings missing or unsafe: nothing is sent.
TEST_F(LogUpload, TransferFailuresAndMissingSettings) {
    write("Vorlind Music.log", "x");
    auto refused = upload();
    const nlohmann::json port = standin_.post("/plex/listen", {{"mode", "refused"}});
    ASSERT_TRUE(port.is_object());
    refused.endpoint = "http://127.0.0.1:" + std::to_string(port["port"].get<int>()) + "/v1/email";
    const Outcome o = send(refused);
    EXPECT_FALSE(o.success);
    EXPECT_FALSE(o.message.empty());
    // rfind with position 0 can match only at the start, so any result but 0 means the prefix is
    // absent.
    EXPECT_NE(o.message.rfind("Failed: ", 0), 0u) << o.message;  // curl's text, not a reply

    auto plain = upload();
    plain.endpoint = "http://mail.example.com/v1/email";
    EXPECT_EQ(send(plain).message, "Log upload needs an https address");
    auto unset = upload();
    unset.credential = "";
    EXPECT_EQ(send(unset).message, "Log upload is not set up");
    EXPECT_TRUE(messages().empty());
}

// Through the engine model: settings from the user defaults, secrets from the credential
// store, the log path from the engine's logger; both callbacks on the main thread, no engine
// needed; the credential never reaches the log.
TEST_F(LogUpload, TheModelSendsWithoutAnEngine) {
    write("Vorlind Music.log", "from the model");
    modeltest::ModelRig rig;
    rig.api->setLogFilePath((logs_ / "Vorlind Music.log").string());
    rig.defaults->setString("BriskenLogUploadEndpoint", standin_.url("/v1/email"));
    rig.defaults->setString("BriskenLogUploadAddress", "logs@example.com");
    ASSERT_TRUE(rig.credentials->write("BriskenLogUploadCredential", kMailKey));
    ASSERT_TRUE(rig.credentials->write("BriskenAuthToken", kPlexToken));
    auto model =
        rig.make([&](vorlind::AudioEngine::Config& c) { c.accountServiceUrl = standin_.url(""); });
    // Set directly, as no connection is made; it only supplies the server name.
    model->connectedServer = vorlind::Server{"Den Server", "m1", "", true, false, true};
    bool done = false;
    bool success = false;
    std::string message;
    // Starts true and is only ever and-ed, so a single callback on another thread leaves it false
    // for good.
    bool onMain = true;
    model->sendDebugLogs([&](double) { onMain = onMain && rig.main->isCurrent(); },
                         [&](bool ok, const std::string& text) {
                             onMain = onMain && rig.main->isCurrent();
                             success = ok;
                             message = text;
                             done = true;
                         });
    // Callbacks posted to the main thread run only when it is pumped, so the wait has to do that
    // itself or done would stay false.
    ASSERT_TRUE(vtest::eventually([&] {
        rig.main->runUntilIdle();
        return done;
    }));
    EXPECT_TRUE(success) << message;
    EXPECT_TRUE(onMain);
    const nlohmann::json got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["message"]["subject"], "Vorlind Music logs from listener");
    EXPECT_EQ(decoded(got[0]["message"]["attachments"][0]), "from the model");
    // Searches the calls recorded by the fake engine API, naming the offending call if the mail
    // key appears in one.
    for (const auto& c : rig.api->calls()) EXPECT_EQ(c.find(kMailKey), std::string::npos) << c;
}

}  // namespace
