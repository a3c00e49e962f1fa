#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/companion/account_registration.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/run_on_loop.h"
#include "engine/plex/plex_device_manager.h"
#include "tests/engine/companion/companion_test_support.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"

using namespace std::chrono_literals;
using nlohmann::json;
using player::PlexCompanion;

namespace {

constexpr const char* kQuery =
    "Connection%5B%5D%5Buri%5D=http%3A%2F%2F192.168.1.20%3A32999&"
    "Connection%5B%5D%5Buri%5D=http%3A%2F%2F10.0.0.5%3A32999&"
    "X-Plex-Device-Name=Den%20Speaker%20%C3%A9";

TEST(CompanionRegistrationRequest, QueryAndHeaderOrder) {
    player::RegistrationInfo info{"https://acct.example",
                                  "cid/1",
                                  "Den Speaker \u00e9",
                                  "1.2.3",
                                  "Linux",
                                  "PC",
                                  "tok",
                                  32999};
    const auto r = player::buildRegistrationRequest(info, {"192.168.1.20", "10.0.0.5"});
    EXPECT_EQ(r.method, platform::HttpMethod::Put);
    EXPECT_EQ(r.url, std::string("https://acct.example/devices/cid%2F1?") + kQuery);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Plex-Client-Identifier", "cid/1"},
        {"X-Plex-Platform", "Linux"},
        {"X-Plex-Product", "Vorlind Music"},
        {"X-Plex-Version", "1.2.3"},
        {"X-Plex-Provides", "client,player,pubsub-player"},
        {"X-Plex-Token", "tok"},
        {"X-Plex-Device", "PC"},
        {"X-Plex-Features", "external-media"},
    };
    EXPECT_EQ(r.headers, headers);
    EXPECT_EQ(r.timeoutMs, 30000u);
    EXPECT_EQ(r.url.find("tok"), std::string::npos);
}

vtest::Standin::Options standinOptions() {
    return vtest::Standin::withModules({"plex_account.py"});
}

class CompanionRegistration : public ::testing::Test {
protected:
    void start(const std::string& token) {
        ASSERT_TRUE(standin_.running());
        PlexCompanion::Config c;
        c.discoveryBindAddress = "127.0.0.1";
        c.discoveryPort = 0;
        c.clientIdentifier = "cid-player";
        c.clientName = "Den Speaker \u00e9";
        c.version = "1.2.3";
        c.platform = "Linux";
        c.device = "PC";
        c.plexToken = token;
        c.port = 0;
        c.eventLoop = &loop_;
        c.httpLoop = &http_;
        c.accountBaseUrl = standin_.url("");
        c.registrationCheckMs = 10;
        c.localIPv4 = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; };
        c.onAuthExpired = [this] { expired_.fetch_add(1); };
        player::PlexDeviceManager::Config rc;
        rc.authToken = token;
        rc.clientIdentifier = "cid-player";
        rc.accountBaseUrl = standin_.url("");
        rc.cloudBaseUrl = standin_.url("/cloud");
        rc.httpLoop = &http_;
        registry_ = std::make_unique<player::PlexDeviceManager>(rc);
        companion_ = std::make_unique<PlexCompanion>(c, nullptr, nullptr);
        companion_->deviceManager = registry_.get();
        companion_->onDevicesChanged = [this] { devicesChanged_.fetch_add(1); };
        companion_->setSteadyClock(
            [this] { return std::chrono::steady_clock::now() + skew_.load(); });
        ASSERT_TRUE(onLoop([&] { companion_->start(); }));
    }
    void TearDown() override {
        if (companion_) {
            EXPECT_TRUE(onLoop([&] { companion_->stop(); }));
            EXPECT_TRUE(onLoop([&] { companion_.reset(); }));
        }
    }
    bool onLoop(const std::function<void()>& task) {
        return player::runOnLoopAndWait(loop_, task, 20s);
    }
    std::vector<json> registrations() {
        std::vector<json> out;
        for (const auto& e : standin_.requestLog())
            if (e.value("method", "") == "PUT" && e.value("done", false)) out.push_back(e);
        return out;
    }

    ctest::LogLines log_;
    vtest::Standin standin_{standinOptions()};
    // Declared before the loop, so destroyed after it: a cloud fetch in flight still
    // reports to the registry until the HTTP loop and the loop thread are gone.
    std::unique_ptr<player::PlexDeviceManager> registry_;
    player::EventLoop loop_;
    vtest::LoopThread thread_{loop_};
    player::CurlUvMulti multi_{loop_};
    player::UvHttpEventLoop http_{&loop_, &multi_};
    std::atomic<std::chrono::steady_clock::duration> skew_{std::chrono::steady_clock::duration{0}};
    std::atomic<int> expired_{0};
    std::atomic<int> devicesChanged_{0};
    std::unique_ptr<PlexCompanion> companion_;
};

TEST_F(CompanionRegistration, RegistersAtStartAndAgainEveryTwelveHours) {
    start("acct-token-123");
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 1; }));
    const json first = registrations()[0];
    const std::string port = std::to_string(companion_->port());
    std::string expected = kQuery;
    for (std::size_t at; (at = expected.find("32999")) != std::string::npos;)
        expected.replace(at, 5, port);
    EXPECT_EQ(first["target"], "/devices/cid-player?" + expected);
    EXPECT_EQ(first["status"], 200);
    std::vector<std::string> plexHeaders;
    for (const auto& h : first["headers"]) {
        const std::string name = h[0];
        if (name.rfind("X-Plex-", 0) == 0) plexHeaders.push_back(name + ": " + std::string(h[1]));
    }
    EXPECT_EQ(plexHeaders,
              (std::vector<std::string>{
                  "X-Plex-Client-Identifier: cid-player", "X-Plex-Platform: Linux",
                  "X-Plex-Product: Vorlind Music", "X-Plex-Version: 1.2.3",
                  "X-Plex-Provides: client,player,pubsub-player", "X-Plex-Token: acct-token-123",
                  "X-Plex-Device: PC", "X-Plex-Features: external-media"}));
    ASSERT_TRUE(vtest::eventually(
        [&] { return log_.contains("Plex account service registration succeeded (HTTP 200)"); }));
    EXPECT_FALSE(log_.contains("acct-token-123"));

    // Twelve hours on the companion's clock bring the refresh, and only one.
    skew_.store(std::chrono::hours(12));
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 2; }));
    // The refresh also fetches the account's device list.
    ASSERT_TRUE(vtest::eventually([&] {
        for (const auto& e : standin_.requestLog())
            if (e.value("path", "") == "/api/v2/resources") return true;
        return false;
    }));
    EXPECT_TRUE(log_.contains("12h refresh: fetching device list from"));
    skew_.store(std::chrono::hours(24));
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 3; }));
    EXPECT_EQ(expired_.load(), 0);
}

TEST_F(CompanionRegistration, ARejectedTokenSignalsAuthExpiredOncePerRegistration) {
    start("stale-token");
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 1; }));
    ASSERT_TRUE(vtest::eventually([&] { return expired_.load() == 1; }));
    EXPECT_EQ(registrations()[0]["status"], 401);
    ASSERT_TRUE(vtest::eventually([&] {
        return log_.contains("Plex account service registration failed: HTTP 401") &&
               log_.contains("rejected token (HTTP 401) \u2014 signalling auth_expired");
    }));
    // A renamed player registers again, and is told again.
    companion_->setClientName("Kitchen");
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 2; }));
    ASSERT_TRUE(vtest::eventually([&] { return expired_.load() == 2; }));
    EXPECT_NE(std::string(registrations()[1]["target"]).find("X-Plex-Device-Name=Kitchen"),
              std::string::npos);
    ASSERT_TRUE(onLoop([] {}));
    EXPECT_EQ(expired_.load(), 2);
}

TEST_F(CompanionRegistration, NothingWithoutATokenThenAtOnceWithOne) {
    start("");
    // A request that does reach the stand-in marks the point up to which nothing came.
    ASSERT_TRUE(onLoop([] {}));
    EXPECT_TRUE(registrations().empty());
    companion_->setPlexToken("acct-token-123");
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 1; }));
    EXPECT_EQ(registrations()[0]["status"], 200);
}

}  // namespace
