#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_background.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using nlohmann::json;

namespace {

constexpr const char* kCloudToken = "cloud-token-1";

// The cloud preference stand-in over TLS, trusted through the test authority.
class FlatCloudPrefs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtest::makeTestTls(dir_.path().string(), "cloud", tls_));
        vtest::Standin::Options options;
        options.tlsCertFile = tls_.serverCertFile;
        options.tlsKeyFile = tls_.serverKeyFile;
        options.modules.push_back(vtest::Standin::modulePath("cloud_prefs.py"));
        server_ = std::make_unique<vtest::Standin>(options);
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(
            server_->post("/cloud/prefs", {{"reset", true}, {"token", kCloudToken}}).is_object());
        ASSERT_TRUE(brisken_set_cloud_prefs_service(server_->url("").c_str(), tls_.caPem.c_str()));
    }

    vtest::TempDir dir_;
    vtest::TestTls tls_;
    std::unique_ptr<vtest::Standin> server_;
};

TEST_F(FlatCloudPrefs, PushReturnsAtOnceAndPullBringsOnlyNewerValues) {
    brisken_cloud_prefs_push(kCloudToken, "audio.eq", R"({"on":true})", 1700000000123LL);
    brisken_cloud_prefs_push(nullptr, "audio.eq", "{}", 1);  // a missing text: nothing sent
    // The push leaves its request to the background, so the log is read and the pulls are made
    // once nothing is pending.
    ASSERT_TRUE(vtest::eventually([] { return player::flat::backgroundPending() == 0; }));
    const json log = server_->requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "PUT");
    EXPECT_EQ(log[0]["path"], "/prefs/audio.eq");
    EXPECT_EQ(vtest::Standin::header(log[0], "X-Plex-Token"), kCloudToken);

    struct Row {
        const char* token;
        int64_t local;
        uint8_t want;
    };
    // The pushed stamp is 1700000000123: a local 5 is older and gives 2, a local 1700000000133 is
    // 10 ahead and gives 1.
    const Row rows[] = {
        {kCloudToken, 5, 2},                     // the service's value is newer
        {kCloudToken, 1700000000123LL + 10, 1},  // ours is newer: nothing adopted
        {"wrong-token", 5, 0},                   // refused
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.local);
        char* value = reinterpret_cast<char*>(&dir_);  // a marker: untouched unless adopted
        int64_t stamp = -7;
        const uint8_t got = brisken_cloud_prefs_pull(r.token, "audio.eq", r.local, &value, &stamp);
        EXPECT_EQ(got, r.want);
        if (got == 2) {
            EXPECT_EQ(json::parse(value), json({{"on", true}}));
            EXPECT_EQ(stamp, 1700000000123LL);
            // An adopted value is heap text that belongs to the caller.
            std::free(value);
        } else {
            EXPECT_EQ(value, reinterpret_cast<char*>(&dir_));
            EXPECT_EQ(stamp, -7);
        }
    }
    // A missing token gives 0, the same answer as a refused one, and null out pointers are
    // accepted with it.
    EXPECT_EQ(brisken_cloud_prefs_pull(nullptr, "k", 0, nullptr, nullptr), 0);
    EXPECT_FALSE(brisken_set_cloud_prefs_service("http://127.0.0.1:1", nullptr));
}

}  // namespace
