#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/companion/account_registration.h"
#include "engine/companion/gdm_discovery.h"
#include "engine/companion/gdm_responder_thread.h"
#include "engine/companion/gdm_rules.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/network_monitor.h"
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

// A change source the test fires by hand; the monitor then compares interface lists.
class ManualChangeSource : public platform::NetworkChangeSource {
public:
    bool start(player::EventLoop&, std::function<void()> notify) override {
        std::lock_guard<std::mutex> lock(mutex_);
        notify_ = std::move(notify);
        return true;
    }
    void stop() override {}
    void fire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (notify_) notify_();
    }

private:
    std::mutex mutex_;
    std::function<void()> notify_;
};

// Whether a thread of this process carries the name.
bool threadNamed(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

struct Mode {
    bool httpLoop = true;
    bool ownThread = false;
    platform::NetworkMonitor* monitor = nullptr;
};

class CompanionRegistration : public ::testing::Test {
protected:
    void start(const std::string& token, Mode mode = {}) {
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
        c.eventLoop = mode.ownThread ? nullptr : &loop_;
        c.httpLoop = mode.httpLoop ? &http_ : nullptr;
        c.networkMonitor = mode.monitor;
        c.accountBaseUrl = standin_.url("");
        c.registrationCheckMs = 10;
        c.localIPv4 = [this] {
            std::lock_guard<std::mutex> lock(ipsMutex_);
            return ips_;
        };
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
        ownThread_ = mode.ownThread;
        if (ownThread_)
            companion_->start();
        else
            ASSERT_TRUE(onLoop([&] { companion_->start(); }));
    }
    void TearDown() override {
        if (companion_ && ownThread_) {
            companion_->stop();
            companion_.reset();
        } else if (companion_) {
            EXPECT_TRUE(onLoop([&] { companion_->stop(); }));
            EXPECT_TRUE(onLoop([&] { companion_.reset(); }));
        }
        // The HTTP loop and the curl multi may still run a transfer (the registry's refresh):
        // they are destroyed once the loop has stopped, never beside it.
        http_.stop();
        thread_.stop();
    }
    void setIps(std::vector<std::string> ips) {
        std::lock_guard<std::mutex> lock(ipsMutex_);
        ips_ = std::move(ips);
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
    std::mutex ipsMutex_;
    std::vector<std::string> ips_{"192.168.1.20", "10.0.0.5"};
    bool ownThread_ = false;
    std::unique_ptr<platform::NetworkMonitor> monitor_;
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
    // The logger writes on a thread of its own, so the line may trail the request.
    EXPECT_TRUE(
        vtest::eventually([&] { return log_.contains("12h refresh: fetching device list from"); }));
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

// Without an HTTP interface the worker job sends with a blocking client of its own.
TEST_F(CompanionRegistration, WithoutAnHttpInterfaceABlockingClientSends) {
    start("stale-token", Mode{.httpLoop = false});
    ASSERT_TRUE(vtest::eventually([&] { return expired_.load() == 1; }));
    // The stand-in marks its entry done after the reply went out, which the client may have
    // acted on first.
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 1; }));
    EXPECT_EQ(registrations()[0]["status"], 401);
    EXPECT_EQ(standin_.header(registrations()[0], "X-Plex-Token"), "stale-token");
    ASSERT_TRUE(vtest::eventually([&] {
        return log_.contains("Plex account service registration failed: ") &&
               log_.contains("rejected token (HTTP 401) \u2014 signalling auth_expired");
    }));
    companion_->setPlexToken("acct-token-123");
    ASSERT_TRUE(vtest::eventually(
        [&] { return log_.contains("Plex account service registration succeeded (HTTP 200)"); }));
    EXPECT_TRUE(vtest::eventually([&] { return registrations().size() == 2; }));
    EXPECT_EQ(expired_.load(), 1);
}

// The own-thread mode answers on "comp-gdm" and registers from there: nothing at start, then
// after an answer that finds the addresses changed (looked at once per 30 s) or the refresh
// due.
TEST_F(CompanionRegistration, OwnThreadDiscoveryAnswersAndKeepsTheRegistrationFresh) {
    start("acct-token-123", Mode{.httpLoop = false, .ownThread = true});
    ASSERT_TRUE(vtest::eventually([&] { return companion_->discoveryThread()->port() != 0; }));
    EXPECT_TRUE(threadNamed("comp-gdm"));
    const uint16_t gdm = companion_->discoveryThread()->port();
    ctest::UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    const auto ask = [&](const std::string& query = std::string(player::kGdmQuery)) {
        std::string reply;
        EXPECT_TRUE(peer.sendTo("127.0.0.1", gdm, query));
        EXPECT_TRUE(peer.receive(reply));
        return reply;
    };
    // Stray bytes first: had they been answered, that answer would come before the real one.
    ASSERT_TRUE(peer.sendTo("127.0.0.1", gdm, "x"));
    ASSERT_TRUE(peer.sendTo("127.0.0.1", gdm, std::string(300, 'M')));
    EXPECT_EQ(ask(), player::buildGdmAnswer(
                         {companion_->port(), "cid-player", "Den Speaker \u00e9", "1.2.3"}));
    // Answers are handled one after another, so the first one's check has run by now.
    ask("M-SEARCH * HTTP/1.1\r\nMX: 1\r\n\r\n");
    setIps({"192.168.1.30"});
    ask();  // within 30 s of the last look at the addresses
    skew_.store(std::chrono::seconds(31));
    ask();
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 1; }));
    EXPECT_NE(std::string(registrations()[0]["target"]).find("192.168.1.30"), std::string::npos);
    EXPECT_EQ(registrations()[0]["status"], 200);
    ASSERT_TRUE(vtest::eventually([&] {
        return log_.count("Re-registering with the Plex account service (network change)") == 1;
    }));
    skew_.store(std::chrono::hours(13));
    ask();
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 2; }));
    ASSERT_TRUE(vtest::eventually([&] {
        return log_.contains("Re-registering with the Plex account service (12h refresh)");
    }));
    // A new name registers at once, from a thread of its own.
    companion_->setClientName("Kitchen");
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 3; }));
    EXPECT_NE(std::string(registrations()[2]["target"]).find("X-Plex-Device-Name=Kitchen"),
              std::string::npos);
    EXPECT_NE(ask().find("\r\nName: Kitchen\r\n"), std::string::npos);
    companion_->stop();
    // The join returns once the thread has left its code; the kernel drops it from the
    // process's task list a moment later.
    EXPECT_TRUE(vtest::eventually([] { return !threadNamed("comp-gdm"); }));
    EXPECT_EQ(expired_.load(), 0);
}

// Network changes on the engine loop: an unchanged address list does nothing, a changed one
// registers again, and "sockets invalidated" registers again and binds discovery and the
// HTTP listener afresh.
TEST_F(CompanionRegistration, NetworkChangesRegisterAgainAndRebind) {
    // The monitor outlives this body (the fixture stops it) and may still list the interfaces
    // on the loop after the last check here, so the list is shared with it, not borrowed.
    struct Interfaces {
        std::mutex mutex;
        std::vector<platform::NetworkInterface> list{{"eth0", "192.168.1.20", 2, true, false}};
    };
    const auto interfaces = std::make_shared<Interfaces>();
    ManualChangeSource* source = nullptr;
    ASSERT_TRUE(onLoop([&] {
        auto manual = std::make_unique<ManualChangeSource>();
        source = manual.get();
        platform::NetworkMonitor::Config mc;
        mc.lister = [interfaces] {
            std::lock_guard<std::mutex> lock(interfaces->mutex);
            return interfaces->list;
        };
        mc.source = std::move(manual);
        monitor_ = platform::createNetworkMonitor(loop_, std::move(mc));
    }));
    const auto change = [&](const platform::NetworkInterface& added) {
        {
            std::lock_guard<std::mutex> lock(interfaces->mutex);
            interfaces->list.push_back(added);
        }
        source->fire();
    };
    start("acct-token-123", Mode{.monitor = monitor_.get()});
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 1; }));

    // The monitor sees a change, but the addresses this player announces are the same.
    change({"eth1", "172.16.0.4", 3, false, false});
    ASSERT_TRUE(vtest::eventually([&] { return log_.count("Network changed: kind") == 1; }));
    setIps({"192.168.1.20"});
    change({"eth2", "172.16.0.5", 4, false, false});
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 2; }));
    EXPECT_EQ(std::string(registrations()[1]["target"]).find("10.0.0.5"), std::string::npos);
    // Log lines arrive in order: had the first change registered, its line would be here.
    ASSERT_TRUE(vtest::eventually([&] {
        return log_.contains("Re-registering with the Plex account service (network change)");
    }));
    EXPECT_EQ(log_.count("Re-registering with the Plex account service"), 1u);
    EXPECT_FALSE(log_.contains("Rebinding GDM discovery"));

    // After sleep: the same addresses, yet everything binds again.
    uint16_t gdmBefore = 0;
    ASSERT_TRUE(onLoop([&] { gdmBefore = companion_->discovery()->port(); }));
    ASSERT_TRUE(onLoop([&] { monitor_->notifySocketsInvalidated(); }));
    ASSERT_TRUE(vtest::eventually([&] { return registrations().size() == 3; }));
    const std::string port = std::to_string(companion_->port());
    ASSERT_TRUE(vtest::eventually(
        [&] { return log_.contains("HTTP server re-listening on port " + port); }));
    EXPECT_TRUE(vtest::eventually([&] {
        return log_.contains("Re-registering with the Plex account service (sockets invalidated)");
    }));
    EXPECT_TRUE(vtest::eventually(
        [&] { return log_.contains("Rebinding GDM discovery (sockets invalidated)"); }));
    std::string out;
    EXPECT_EQ(ctest::runClient({"fetch", port, "GET", "/resources"}, out), 0) << out;
    EXPECT_EQ(json::parse(out, nullptr, false)["status"], 200) << out;
    uint16_t gdm = 0;
    ASSERT_TRUE(onLoop([&] { gdm = companion_->discovery()->port(); }));
    ASSERT_GT(gdm, 0);
    EXPECT_EQ(log_.count("GDM discovery listening on UDP"), 2u) << gdmBefore;
    ctest::UdpPeer peer;
    std::string reply;
    ASSERT_TRUE(peer.sendTo("127.0.0.1", gdm, std::string(player::kGdmQuery)));
    ASSERT_TRUE(peer.receive(reply));
    EXPECT_NE(reply.find("Port: " + port + "\r\n"), std::string::npos);
}

}  // namespace
