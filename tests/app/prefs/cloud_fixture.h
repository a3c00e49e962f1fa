#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/net/url_session.h"
#include "app/prefs/cloud_pref_store.h"
#include "app/seam/manual_main_thread.h"
#include "app/seam/user_defaults.h"
#include "tests/app/support/log_capture.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace vtest {

// The cloud preference stand-in over TLS (a test authority the session trusts), a settings
// file of the test's own, the hand-pumped main thread and the app's log lines.
class CloudStoreTest : public ::testing::Test {
protected:
    static constexpr const char* kCloudToken = "cloud-token-1";  // the one the stand-in accepts

    static void SetUpTestSuite() {
        tlsDir_ = new TempDir();
        tlsOk_ = makeTestTls(tlsDir_->path().string(), "cloud", tls_);
    }
    static void TearDownTestSuite() {
        standin_.reset();
        delete tlsDir_;
        tlsDir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(tlsOk_) << "openssl could not make the certificates";
        if (!standin_) {
            Standin::Options options = Standin::withModules({"cloud_prefs.py"});
            options.tlsCertFile = tls_.serverCertFile;
            options.tlsKeyFile = tls_.serverKeyFile;
            standin_ = std::make_unique<Standin>(options);
        }
        ASSERT_TRUE(standin_->running());
        ASSERT_TRUE(standin_->reset());
        standin_->post("/cloud/prefs", {{"reset", true}});
        vorlind::UrlSession::Config config;
        config.extraCaPem = tls_.caPem;
        session_ = std::make_shared<vorlind::UrlSession>(config);
    }
    void TearDown() override {
        // Replies still on their way are waited for before the log sink goes.
        session_.reset();
    }

    vorlind::CloudPrefServices services() const { return {defaults_, main_, session_}; }
    std::string base() const { return standin_->url(""); }

    // Stores a service value as a pull would see it.
    void setCloudValue(const std::string& key, const nlohmann::json& reply) {
        standin_->post("/cloud/prefs", {{"prefs", {{key, reply}}}});
    }
    std::vector<nlohmann::json> requests(const std::string& method) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : standin_->requestLog()) {
            if (e["method"] == method) out.push_back(e);
        }
        return out;
    }
    // Pumps the main thread until `tag` has logged `count` lines and nothing is left to run.
    [[nodiscard]] bool waitForLines(const std::string& tag, std::size_t count) {
        return eventually([&] {
            main_->runUntilIdle();
            return log_.texts(tag).size() >= count &&
                   session_->waitIdle(std::chrono::milliseconds(0)) && main_->pending() == 0;
        });
    }
    // Pumps until every request has been answered and every adoption applied.
    [[nodiscard]] bool settle() {
        return eventually([&] {
            main_->runUntilIdle();
            return session_->waitIdle(std::chrono::milliseconds(0)) && main_->pending() == 0;
        });
    }

    LogCapture log_;  // first: outlives the session's threads
    TempDir config_;
    std::shared_ptr<vorlind::UserDefaults> defaults_ = std::make_shared<vorlind::UserDefaults>(
        vorlind::UserDefaults::Config{config_.path().string()});
    std::shared_ptr<vorlind::ManualMainThread> main_ =
        std::make_shared<vorlind::ManualMainThread>();
    std::shared_ptr<vorlind::UrlSession> session_;

    static inline TempDir* tlsDir_ = nullptr;
    static inline TestTls tls_;
    static inline bool tlsOk_ = false;
    static inline std::unique_ptr<Standin> standin_;
};

}  // namespace vtest
