#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/plex/connection_race.h"
#include "tests/engine/plex/plex_device_test_support.h"

namespace {

using namespace std::chrono_literals;
using player::ConnectionRaceOptions;
using player::ConnectionRaceResult;
using player::PlexConnection;
using player::PlexDevice;
using Clock = std::chrono::steady_clock;

// The id serves as name and identifier and also forms the token, so a result's token shows which
// device it came from: "A" gives "tok-A".
PlexDevice device(const std::string& id, bool owned, std::vector<PlexConnection> connections) {
    PlexDevice d;
    d.name = id;
    d.clientIdentifier = id;
    d.provides = "server";
    d.accessToken = "tok-" + id;
    d.owned = owned;
    d.connections = std::move(connections);
    return d;
}

TEST(ConnectionRaceRules, ProbeLimitsFollowTheBudget) {
    const PlexConnection local{"http://10.0.0.2:32400", true, false};
    const PlexConnection remote{"https://203.0.113.1:32400", false, false};
    const PlexConnection relay{"https://relay.example:443", false, true};
    // The rows fit simple arithmetic. The local limit is the budget less 1000, at most 3000; the
    // remote limit is the budget less 1000; the relay limit also loses the relay delay. None falls
    // below 1000. For a budget of 3000, the relay waits 1000 and gets 3000 - 1000 - 1000 = 1000.
    // For 1500, the remote limit would be 500 and is raised to 1000.
    struct Row {
        uint32_t budget;
        uint32_t relayDelay, localLimit, localConnect, remoteLimit, remoteConnect, relayLimit,
            relayConnect;
    } rows[] = {
        {15000, 2000, 3000, 5000, 14000, 5000, 12000, 12000},
        {10000, 2000, 3000, 5000, 9000, 5000, 7000, 7000},
        {8000, 2000, 3000, 5000, 7000, 5000, 5000, 5000},
        {3000, 1000, 2000, 2000, 2000, 2000, 1000, 1000},
        {1500, 0, 1000, 1000, 1000, 1000, 1000, 1000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.budget);
        const auto l = player::connectionProbeLimits(r.budget, local);
        const auto m = player::connectionProbeLimits(r.budget, remote);
        const auto y = player::connectionProbeLimits(r.budget, relay);
        // Direct probes start at once at every budget; only the relay is held back.
        EXPECT_EQ(l.delayMs, 0u);
        EXPECT_EQ(m.delayMs, 0u);
        EXPECT_EQ(y.delayMs, r.relayDelay);
        EXPECT_EQ(l.timeoutMs, r.localLimit);
        EXPECT_EQ(l.connectTimeoutMs, r.localConnect);
        EXPECT_EQ(m.timeoutMs, r.remoteLimit);
        EXPECT_EQ(m.connectTimeoutMs, r.remoteConnect);
        EXPECT_EQ(y.timeoutMs, r.relayLimit);
        EXPECT_EQ(y.connectTimeoutMs, r.relayConnect);
    }
}

TEST(ConnectionRaceRules, IdentityReplies) {
    struct Case {
        const char* body;
        const char* expected;
        bool accepted;
    };
    // The identifier may sit inside MediaContainer or at the top level of an object. It must be a
    // string: the number 1 does not match "1". A top-level array is refused even when its element
    // names the right machine.
    const Case cases[] = {
        {R"({"MediaContainer":{"machineIdentifier":"m1"}})", "m1", true},
        {R"({"machineIdentifier":"m1"})", "m1", true},
        {R"({"MediaContainer":{"machineIdentifier":"m2"}})", "m1", false},
        {R"({"MediaContainer":{"machineIdentifier":1}})", "1", false},
        {R"([{"machineIdentifier":"m1"}])", "m1", false},
        {"<html>sign in</html>", "m1", false},
        // A reply naming no machine proves nothing, even for a device that has no identifier.
        {R"({"MediaContainer":{}})", "", false},
        {"", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::identityReplyMatches(c.body, c.expected), c.accepted)
            << c.body << " / " << c.expected;
}

// A lower score is better. In these rows sharing adds 2 to a direct connection and 1 to a relay,
// so a shared loopback address (0 + 2) ties with an owned remote one.
TEST(ConnectionRaceRules, Scores) {
    struct Row {
        PlexConnection c;
        // Expected score when the device is owned, then when it is shared with the user.
        int owned, shared;
    } rows[] = {
        {{"http://127.0.0.1:32400", true, false}, 0, 2},
        {{"http://localhost:32400", true, true}, 0, 2},    // local wins over the relay flag
        {{"http://127.0.0.1:32400", false, false}, 2, 4},  // loopback text, not flagged local
        {{"http://10.0.0.2:32400", true, false}, 1, 3},
        {{"https://203.0.113.1:32400", false, false}, 2, 4},
        {{"https://relay.example", false, true}, 5, 6},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(player::connectionScore(r.c, true), r.owned) << r.c.uri;
        EXPECT_EQ(player::connectionScore(r.c, false), r.shared) << r.c.uri;
    }
    // The label depends on the number alone, so a shared loopback address with score 2 is also
    // labelled "remote".
    EXPECT_STREQ(player::connectionScoreLabel(1), "local");
    EXPECT_STREQ(player::connectionScoreLabel(2), "remote");
    EXPECT_STREQ(player::connectionScoreLabel(4), "shared");
    EXPECT_STREQ(player::connectionScoreLabel(5), "relay");
}

class ConnectionRaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new vtest::PlexAccountStandin(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->standin().reset());
    }

    // Written by the race callback, possibly on another thread, so every field is accessed under
    // the mutex once a race has started. It is held by shared_ptr because a callback may still
    // arrive after race() has given up waiting.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<ConnectionRaceResult> result;
        int completions = 0;
        bool onCallerThread = false;
        Clock::duration took{};
    };

    // Starts a race and waits for its result.
    ConnectionRaceResult race(const std::vector<PlexDevice>& devices, ConnectionRaceOptions options,
                              std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>()) {
        const auto start = Clock::now();
        const auto caller = std::this_thread::get_id();
        // Captures by value: the callback keeps its own reference to the outcome and touches no
        // local variable of race().
        player::raceDeviceConnectionsAsync(
            loop_.http(), devices, options, [=](ConnectionRaceResult r) {
                std::lock_guard<std::mutex> lock(outcome->mutex);
                // Counted rather than flagged, so that a second completion would show up in
                // LateAnswersChangeNothing.
                ++outcome->completions;
                outcome->onCallerThread = std::this_thread::get_id() == caller;
                outcome->took = Clock::now() - start;
                outcome->result = std::move(r);
                outcome->cv.notify_all();
            });
        std::unique_lock<std::mutex> lock(outcome->mutex);
        // The predicate is checked before sleeping, so a callback that already ran inside the
        // start call is not missed.
        outcome->cv.wait_for(lock, 20s, [&] { return outcome->result.has_value(); });
        // Copies the result, leaving the stored one for later checks. After 20 s without a
        // callback the caller gets a default result, which then fails the test's expectations.
        return outcome->result.value_or(ConnectionRaceResult{});
    }

    static ConnectionRaceOptions options(uint32_t budget, bool finishOnLocalWin = true) {
        ConnectionRaceOptions o;
        o.timeoutMs = budget;
        o.finishOnLocalWin = finishOnLocalWin;
        return o;
    }
    // Flagged local on 127.0.0.1: an owned loopback connection, score 0.
    static PlexConnection localTo(int port) {
        return {vtest::PlexAccountStandin::portUri(port), true, false};
    }
    static PlexConnection remoteTo(int port) {
        // Still loopback underneath, but not flagged local: scored as remote.
        return {vtest::PlexAccountStandin::portUri(port), false, false};
    }

    static vtest::PlexAccountStandin* server_;
    vtest::SharedHttpLoop loop_;
};
vtest::PlexAccountStandin* ConnectionRaceTest::server_ = nullptr;

TEST_F(ConnectionRaceTest, LocalWinEndsTheRaceAtOnce) {
    const int good = server_->listen("working", "A");
    const int silent = server_->listen("silent");
    auto outcome = std::make_shared<Outcome>();
    // B's remote probe is still open when A answers. An owned loopback address scores 0, and no
    // other connection can beat that, so there is nothing to wait for.
    const auto r = race({device("A", true, {localTo(good)}), device("B", true, {remoteTo(silent)})},
                        options(10000), outcome);
    EXPECT_EQ(r.machineIdentifier, "A");
    EXPECT_EQ(r.uri, vtest::PlexAccountStandin::portUri(good));
    EXPECT_EQ(r.score, 0);  // owned loopback
    EXPECT_EQ(r.accessToken, "tok-A");
    EXPECT_TRUE(r.owned);
    ASSERT_EQ(r.servers.size(), 2u);
    EXPECT_TRUE(r.servers.at("A").settled);
    // A device that never answered still has an entry, with an empty address.
    EXPECT_EQ(r.servers.at("B").uri, "");
    // B's silent probe would have run for 9 s.
    EXPECT_LT(outcome->took, 5s);
    // The probe carries the device's token and asks for JSON.
    const auto log = server_->standin().requestLog();
    // Only A's probe is expected in the log; the connection to the silent port adds no entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["target"], "/");
    EXPECT_EQ(vtest::Standin::header(log[0], "X-Plex-Token"), "tok-A");
    EXPECT_EQ(vtest::Standin::header(log[0], "Accept"), "application/json");
}

TEST_F(ConnectionRaceTest, RemoteAnswerIsHeldUntilTheLocalProbeEnds) {
    {
        // The local reply is let go only after the remote one has arrived.
        const int remote = server_->listen("working", "S");
        const int local = server_->listen("working", "S", 0, "held-local");
        // A second thread opens the gate because race() blocks this one.
        std::thread opener([&] {
            EXPECT_TRUE(vtest::eventually([&] { return server_->answeredOn(remote); }));
            std::this_thread::sleep_for(50ms);
            server_->standin().openGate("held-local");
        });
        const auto r =
            race({device("S", true, {remoteTo(remote), localTo(local)})}, options(10000));
        // Must come before the block ends, since the thread uses its locals by reference and
        // destroying a joinable thread terminates the program.
        opener.join();
        EXPECT_EQ(r.uri, vtest::PlexAccountStandin::portUri(local));
        EXPECT_EQ(r.score, 0);
    }
    const int remote = server_->listen("working", "S");
    // Three ways for a local probe to end without a win, each of which must release the held
    // remote answer. The silent case uses a budget of 1500 so that the local limit is 1000 ms and
    // the wait stays short.
    struct Case {
        const char* what;
        int localPort;
        uint32_t budget;
    } cases[] = {
        {"local refused", server_->listen("refused"), 10000},
        {"local never answers", server_->listen("silent"), 1500},
        {"local is another machine", server_->listen("working", "other", 100), 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r =
            race({device("S", true, {remoteTo(remote), localTo(c.localPort)})}, options(c.budget));
        EXPECT_EQ(r.uri, vtest::PlexAccountStandin::portUri(remote));
        // An owned address not flagged local scores 2, even though its text is loopback.
        EXPECT_EQ(r.score, 2);
        EXPECT_TRUE(r.servers.at("S").settled);
    }
}

TEST_F(ConnectionRaceTest, EqualScoresKeepTheFirstPromoted) {
    // Y is first in the device list but its reply is gated until X has answered. Both score 2, so
    // a result of X shows that the order of answers decides a tie, not the order of the list.
    const int slow = server_->listen("working", "Y", 0, "held-y");
    const int fast = server_->listen("working", "X");
    std::thread opener([&] {
        EXPECT_TRUE(vtest::eventually([&] { return server_->answeredOn(fast); }));
        std::this_thread::sleep_for(50ms);
        server_->standin().openGate("held-y");
    });
    const auto r = race({device("Y", true, {remoteTo(slow)}), device("X", true, {remoteTo(fast)})},
                        options(10000, false));
    opener.join();
    EXPECT_EQ(r.machineIdentifier, "X");
    // Without an early finish the race waited for Y, which answered with the same score.
    EXPECT_EQ(r.servers.at("Y").uri, vtest::PlexAccountStandin::portUri(slow));
    // Y was probed exactly once while the race waited for it.
    EXPECT_EQ(server_->countOnPort(slow), 1);
}

TEST_F(ConnectionRaceTest, LateAnswersChangeNothing) {
    const int fast = server_->listen("working", "A");
    const int slow = server_->listen("working", "A", 200);
    auto outcome = std::make_shared<Outcome>();
    // Both addresses belong to one device and score 2, with the slow one listed first, so only the
    // order of the replies can make the fast one win.
    const auto r =
        race({device("A", true, {remoteTo(slow), remoteTo(fast)})}, options(10000), outcome);
    EXPECT_EQ(r.uri, vtest::PlexAccountStandin::portUri(fast));
    ASSERT_TRUE(vtest::eventually([&] {
        for (const auto& e : server_->standin().requestLog()) {
            // Matches on the port as well, since the fast probe has a log entry of its own.
            if (e.value("port", 0) == slow && e.value("done", false)) return true;
        }
        return false;
    }));
    std::this_thread::sleep_for(100ms);
    loop_.runOnLoop([] {});
    // A stray callback could still be writing from the loop's thread.
    std::lock_guard<std::mutex> lock(outcome->mutex);
    EXPECT_EQ(outcome->completions, 1);
    EXPECT_EQ(outcome->result->uri, vtest::PlexAccountStandin::portUri(fast));
}

TEST_F(ConnectionRaceTest, EndsWithoutProbes) {
    // No devices: reported before the start returns, on the caller's thread.
    auto outcome = std::make_shared<Outcome>();
    auto r = race({}, options(10000), outcome);
    EXPECT_TRUE(outcome->onCallerThread);
    EXPECT_EQ(r.score, ConnectionRaceResult::kNoScore);
    EXPECT_TRUE(r.servers.empty());

    // Devices without connections: the race timer ends it.
    r = race({device("A", true, {})}, options(200));
    // With no probe to settle the device, the 200 ms budget sets how long this race lasts. The
    // device still ends up settled, with no address.
    EXPECT_EQ(r.uri, "");
    EXPECT_TRUE(r.servers.at("A").settled);

    // A stopping loop: every post fails at once, and the race ends before the start returns.
    const int good = server_->listen("working", "A");
    // Comes last in the test because races started on this loop afterwards can send no probes.
    loop_.http().stop();
    // A fresh outcome is needed: the old one already holds a result, so race() would return that
    // instead of waiting for a new one.
    outcome = std::make_shared<Outcome>();
    r = race({device("A", true, {localTo(good), remoteTo(good)})}, options(10000), outcome);
    EXPECT_TRUE(outcome->onCallerThread);
    EXPECT_EQ(r.uri, "");
    // No request was logged in the whole test, so the earlier two races sent no probes either.
    EXPECT_EQ(server_->standin().requestLog().size(), 0u);
}

}  // namespace
