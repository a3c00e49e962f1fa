/*
 * Drives a running PlexCompanion over local HTTP and checks its replies, the long polls it holds,
 * its pushes to subscribers and its log lines. The main fixture runs the companion on an event
 * loop served by another thread, so starting, stopping and reading the poll state go through
 * onLoop, while requests come from raw sockets or a Python child process. Requests and log lines
 * are handled asynchronously, so a test waits with eventually for one state before it causes the
 * next. A derived fixture lowers the caps, and the two plain tests at the end build their own
 * companion.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/run_on_loop.h"
#include "engine/plex/plex_media_browser.h"
#include "tests/engine/companion/companion_test_support.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/foundation/net/net_test_support.h"

using namespace std::chrono_literals;
using nlohmann::json;
using player::PlexCompanion;

using ctest::kCors;
using ctest::ownHeaders;

namespace {

class CompanionServer : public ::testing::Test {
protected:
    void SetUp() override {
        PlexCompanion::Config c;
        c.discoveryBindAddress = "127.0.0.1";
        c.discoveryPort = 0;
        c.clientIdentifier = "cid-player";
        // The ampersand and the quotes have to come back as XML entities in the title that
        // /resources reports.
        c.clientName = "Den & \"Desk\"";
        c.version = "1.2.3";
        c.platform = "Linux";
        // Port 0 lets the system pick a free port; the real number is read back with port() after
        // the start.
        c.port = 0;
        c.eventLoop = &loop_;
        // Runs before the companion is built, because the constructor is given the config; an
        // override that came later would change nothing.
        configure(c);
        companion_ = std::make_unique<PlexCompanion>(c, nullptr, nullptr);
        // The companion's clock is the real one plus skew_, so a test can age a subscription by a
        // minute and a half without sleeping.
        companion_->setSteadyClock(
            [this] { return std::chrono::steady_clock::now() + skew_.load(); });
        // The lambda drops what start() returns, so a server that did not come up is noticed by
        // the port check below.
        ASSERT_TRUE(onLoop([&] { companion_->start(); }));
        port_ = companion_->port();
        ASSERT_GT(port_, 0);
    }
    // Both steps run on the loop's thread, so no other loop task can be in the middle of using the
    // companion. StopAnswersAPendingPoll has already stopped it by then, so stop() must bear a
    // second call.
    void TearDown() override {
        EXPECT_TRUE(onLoop([&] { companion_->stop(); }));
        EXPECT_TRUE(onLoop([&] { companion_.reset(); }));
    }
    virtual void configure(PlexCompanion::Config&) {}
    // Blocks until the task has run on the loop, for 20 s at most. That wait is what lets the
    // helpers below fill a local variable by reference and return it.
    bool onLoop(const std::function<void()>& task) {
        return player::runOnLoopAndWait(loop_, task, 20s);
    }
    // Each call is a round trip through the loop, so the count is read between two loop tasks and
    // never halfway through one.
    std::size_t pendingPolls() {
        std::size_t n = 0;
        EXPECT_TRUE(onLoop([&] { n = companion_->pendingPollCount(); }));
        return n;
    }
    bool timerArmed() {
        bool armed = false;
        EXPECT_TRUE(onLoop([&] { armed = companion_->pollTimerArmed(); }));
        return armed;
    }
    // Blocks until the client process has ended. Parsing without exceptions turns malformed output
    // into a discarded value, which is why the first test asserts is_object before it indexes the
    // reply.
    json fetch(const std::string& method, const std::string& path) {
        std::string out;
        EXPECT_EQ(ctest::runClient({"fetch", std::to_string(port_), method, path}, out), 0) << out;
        return json::parse(out, nullptr, false);
    }

    // Members are destroyed in reverse order: thread_ goes before the loop_ it was built on, and
    // log_ goes last, so it still collects what the others log on their way out.
    ctest::LogLines log_;
    player::EventLoop loop_;
    vtest::LoopThread thread_{loop_};
    // Atomic because the test thread stores it while the companion may be reading its clock on
    // another thread.
    std::atomic<std::chrono::steady_clock::duration> skew_{std::chrono::steady_clock::duration{0}};
    std::unique_ptr<PlexCompanion> companion_;
    uint16_t port_ = 0;
};

TEST_F(CompanionServer, ResourcesPreflightUnknownPathsAndCors) {
    const json resources = fetch("GET", "/resources");
    ASSERT_TRUE(resources.is_object());
    EXPECT_EQ(resources["status"], 200);
    // Header lists are compared in order, so the content type has to come ahead of the CORS block.
    auto expected = kCors;
    expected.insert(expected.begin(), {"Content-Type", "text/xml"});
    EXPECT_EQ(ownHeaders(resources), expected);
    EXPECT_EQ(
        resources["body"],
        "<MediaContainer>\n"
        "  <Player title=\"Den &amp; &quot;Desk&quot;\" protocol=\"plex\" protocolVersion=\"1\" "
        "protocolCapabilities=\"timeline,playback,playqueues,playqueues-creation,mesh\" "
        "machineIdentifier=\"cid-player\" product=\"Vorlind Music\" platform=\"Linux\" "
        "platformVersion=\"1.2.3\" version=\"1.2.3\" deviceClass=\"speaker\"/>\n"
        "</MediaContainer>\n");

    // A preflight gets the same answer for a known route, an unknown path and a playback route;
    // only the GET requests below tell unknown paths apart.
    for (const char* path : {"/resources", "/no/such/path", "/player/playback/playMedia"}) {
        const json pre = fetch("OPTIONS", path);
        EXPECT_EQ(pre["status"], 200) << path;
        EXPECT_EQ(ownHeaders(pre), kCors) << path;
        EXPECT_EQ(pre["body"], "") << path;
    }
    EXPECT_EQ(fetch("GET", "/no/such/path")["status"], 404);
    EXPECT_EQ(fetch("GET", "/player/timeline/other")["status"], 404);

    // Unsubscribing an unknown controller still answers, empty and without a content type.
    const json unsub = fetch("GET", "/player/timeline/unsubscribe?X-Plex-Client-Identifier=nobody");
    EXPECT_EQ(unsub["status"], 200);
    EXPECT_EQ(ownHeaders(unsub), kCors);
    EXPECT_EQ(unsub["body"], "");
    // Without a controller the transport routes answer without CORS headers.
    const json pause = fetch("GET", "/player/playback/pause");
    EXPECT_EQ(pause["status"], 200);
    EXPECT_TRUE(ownHeaders(pause).empty());
    // Log lines reach log_ some time after the reply is sent, so they are polled for and not
    // checked once.
    EXPECT_TRUE(vtest::eventually([&] { return log_.contains("Subscriber removed: nobody"); }));
    EXPECT_TRUE(
        vtest::eventually([&] { return log_.contains("HTTP GET /player/playback/pause"); }));
}

// A client polling /resources at will cannot rotate the log away: its request line is
// written once a minute, so after 100,000 polls the lines from before them are still in the
// log file (or the one before it), and the log has hardly grown.
TEST_F(CompanionServer, AHundredThousandPollsLeaveTheLogItsHistory) {
    logInfo("History", "a line from before the polling");
    // The logger's writer thread names its file once it has opened it.
    std::string path;
    ASSERT_TRUE(vtest::eventually([&] {
        path = AudioLogger::getInstance().logFilePath();
        return !path.empty();
    }));
    vtest::RawClient client;
    ASSERT_TRUE(client.connect(port_));
    std::string batch;
    // 500 requests are sent in one go on a single connection, and 200 such rounds make the 100,000
    // polls.
    for (int i = 0; i < 500; ++i) batch += vtest::getRequest("/resources");
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(client.send(batch));
        // Every reply of a round is taken before the next batch goes out, so at most 500 are
        // outstanding and neither side is stuck with a full socket buffer.
        for (int i = 0; i < 500; ++i) {
            std::string head, body;
            ASSERT_TRUE(client.takeResponse(head, body)) << round << " " << i;
        }
    }
    // The line comes back once a minute: a loaded machine may take more than one to poll.
    const auto minutes = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began)
            .count());
    // Everything queued is written out.
    AudioLogger::getInstance().deinit();
    const std::string log = player::readFileContents(path) + player::readFileContents(path + ".1");
    EXPECT_NE(log.find("a line from before the polling"), std::string::npos);
    std::size_t polls = 0;
    for (std::size_t at = log.find("HTTP GET /resources"); at != std::string::npos;
         at = log.find("HTTP GET /resources", at + 1))
        ++polls;
    // Allows one line at the start, one for each full minute and one to spare. For example, 2 min
    // 30 s of polling is cut to 2 minutes and allows 4 lines, where 3 are due.
    EXPECT_LE(polls, 2u + minutes);
    // The bound is far below what unthrottled logging would give: the 19 characters of the request
    // text alone, 100,000 times, come to 1.9 million bytes against 65,536.
    EXPECT_LT(log.size(), 64u * 1024) << "the polls grew the log";
}

// A poll without wait is answered at once, even with no browser and no playback. With command id 0
// the container has no commandID attribute, whereas the waiting polls below get theirs echoed.
TEST_F(CompanionServer, ImmediateTimelineWithoutAnything) {
    const json t = fetch("GET", "/player/timeline/poll?commandID=0");
    EXPECT_EQ(t["status"], 200);
    EXPECT_EQ(t["body"],
              "<MediaContainer>\n"
              "  <Timeline type=\"music\" itemType=\"music\" state=\"stopped\" "
              "controllable=\"playPause,stop,skipPrevious,skipNext,seekTo,volume,shuffle,repeat\" "
              "volume=\"100\" shuffle=\"0\" repeat=\"0\"/>\n"
              "  <Timeline type=\"video\" state=\"stopped\"/>\n"
              "  <Timeline type=\"photo\" state=\"stopped\"/>\n"
              "</MediaContainer>\n");
}

TEST_F(CompanionServer, WaitingPollsAnswerOnAChangeWithTheirOwnCommandIds) {
    ctest::PythonClient client({"polls", std::to_string(port_), "2"});
    std::string line;
    ASSERT_TRUE(client.readLine(line));
    ASSERT_EQ(line, "held");
    // The client's word that it has sent its polls does not prove that the server has registered
    // them. A change made too early would find fewer than two polls to answer.
    ASSERT_TRUE(vtest::eventually([&] { return pendingPolls() == 2; }, 20s));
    EXPECT_TRUE(timerArmed());
    // Called straight from the test thread, as a player reporting its state would; the answers
    // then arrive through the client.
    companion_->onPlaybackPaused();
    ASSERT_TRUE(client.readLine(line));
    EXPECT_EQ(line, "answered 2");
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(pendingPolls(), 0u);
    // The timer runs only while some poll is waiting, so it must be off again once the last one
    // has been answered.
    EXPECT_FALSE(timerArmed());
}

TEST_F(CompanionServer, ADroppedPollDisarmsTheTimer) {
    vtest::RawClient raw;
    ASSERT_TRUE(raw.connect(port_));
    ASSERT_TRUE(raw.send(vtest::getRequest("/player/timeline/poll?wait=1&commandID=4")));
    ASSERT_TRUE(vtest::eventually([&] { return pendingPolls() == 1; }, 20s));
    EXPECT_TRUE(timerArmed());
    // The server has to notice the closed connection by itself and drop the poll. Both the count
    // and the timer are waited for, since a forgotten timer would go on firing for nobody.
    raw.close();
    ASSERT_TRUE(vtest::eventually([&] { return pendingPolls() == 0 && !timerArmed(); }, 20s));
}

TEST_F(CompanionServer, AWaitingPollIsAnsweredAfterFiveSeconds) {
    vtest::RawClient raw;
    ASSERT_TRUE(raw.connect(port_));
    // Taken before the request is sent, so the measured time includes the whole wait on the
    // server's side and cannot come out shorter than it.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(raw.send(vtest::getRequest("/player/timeline/poll?wait=1&commandID=9")));
    ASSERT_TRUE(raw.readUntil("</MediaContainer>\n", 30s));
    const auto waited = std::chrono::steady_clock::now() - sent;
    // Only the lower bound is tight, 100 ms under the five seconds. Upwards there is just the 30 s
    // read limit, so a slow machine does not fail the test.
    EXPECT_GE(waited, 4900ms);
    EXPECT_NE(raw.data().find("<MediaContainer commandID=\"9\">"), std::string::npos);
}

TEST_F(CompanionServer, StopAnswersAPendingPoll) {
    vtest::RawClient raw;
    ASSERT_TRUE(raw.connect(port_));
    ASSERT_TRUE(raw.send(vtest::getRequest("/player/timeline/poll?wait=1&commandID=5")));
    ASSERT_TRUE(vtest::eventually([&] { return pendingPolls() == 1; }, 20s));
    // The held poll has to get a complete timeline with its own command id, not merely a closed
    // connection.
    ASSERT_TRUE(onLoop([&] { companion_->stop(); }));
    ASSERT_TRUE(raw.readUntil("</MediaContainer>\n", 10s));
    EXPECT_NE(raw.data().find("commandID=\"5\""), std::string::npos);
}

TEST_F(CompanionServer, AThousandPollsHeldAndAnsweredOnOneChange) {
    // 1000 stays under the default cap of 4096 that CompanionCaps checks, so none of these polls
    // may be refused.
    ctest::PythonClient client({"polls", std::to_string(port_), "1000"});
    std::string line;
    ASSERT_TRUE(client.readLine(line));
    ASSERT_EQ(line, "held");
    ASSERT_TRUE(vtest::eventually([&] { return pendingPolls() == 1000; }, 60s));
    companion_->notifyStateChanged();
    ASSERT_TRUE(client.readLine(line));
    EXPECT_EQ(line, "answered 1000");
    EXPECT_EQ(client.wait(), 0);
    EXPECT_FALSE(log_.contains("stalled"));
}

TEST_F(CompanionServer, SubscribersGetPushesUntilTheyExpire) {
    player::PlexMediaBrowser::Config bc;
    bc.serverUrl = "http://127.0.0.1:9";
    bc.clientIdentifier = "cid-player";
    auto browser = std::make_shared<player::PlexMediaBrowser>(bc, nullptr);
    companion_->setBrowser(browser);

    // The controller subscribes from 127.0.0.9 and listens only there: the push must go to
    // the subscriber's own address, not to this machine's 127.0.0.1.
    ctest::PythonClient client({"subscribe", std::to_string(port_), "ctl-1", "17", "127.0.0.9"});
    std::string line;
    ASSERT_TRUE(client.readLine(line));
    ASSERT_EQ(line, "subscribed");
    // The count is asserted first because indexing a map with a missing key would create an empty
    // entry instead of failing.
    ASSERT_EQ(companion_->subscribers().count("ctl-1"), 1u);
    EXPECT_EQ(companion_->subscribers()["ctl-1"].address, "127.0.0.9");
    companion_->onPlaybackPaused();
    ASSERT_TRUE(client.readLine(line));
    // The client ends after a single push, so from here on nothing listens for ctl-1. The later
    // pushes reach nobody, and the subscription must still fall only to its age.
    ASSERT_EQ(client.wait(), 0) << line;
    const json push = json::parse(line, nullptr, false);
    ASSERT_TRUE(push.is_object()) << line;
    EXPECT_EQ(push["path"], "/:/timeline");
    // Goes into a map because the order of the push headers does not matter here.
    std::map<std::string, std::string> headers;
    for (const auto& h : push["headers"]) headers[h[0]] = h[1];
    EXPECT_EQ(headers["Content-Type"], "application/xml");
    EXPECT_EQ(headers["X-Plex-Client-Identifier"], "cid-player");
    const std::string body = push["body"];
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(body.rfind("<MediaContainer commandID=\"17\">\n", 0), 0u) << body;
    EXPECT_NE(body.find("state=\"paused\""), std::string::npos) << body;

    // A state change is handled on the companion's own queue, which a task posted to the
    // loop does not wait for. The one task answers held polls and then pushes to the
    // subscribers, so a poll held across the change shows when the push has been made.
    const auto changeAndWaitForThePush = [&] {
        vtest::RawClient raw;
        ASSERT_TRUE(raw.connect(port_));
        ASSERT_TRUE(raw.send(vtest::getRequest("/player/timeline/poll?wait=1&commandID=3")));
        ASSERT_TRUE(vtest::eventually([&] { return pendingPolls() == 1; }, 20s));
        companion_->notifyStateChanged();
        ASSERT_TRUE(vtest::eventually([&] { return pendingPolls() == 0; }, 20s));
    };
    // Kept at 89 s, dropped at the first push after 90 s.
    skew_.store(89s);
    changeAndWaitForThePush();
    EXPECT_EQ(companion_->subscribers().count("ctl-1"), 1u);
    // The skew is absolute and not added to the 89 s, so the age is now just over 91 s and the
    // next push drops the subscriber.
    skew_.store(91s);
    changeAndWaitForThePush();
    EXPECT_EQ(companion_->subscribers().count("ctl-1"), 0u);
    EXPECT_TRUE(vtest::eventually([&] { return log_.contains("Subscriber added: ctl-1"); }));
    EXPECT_TRUE(vtest::eventually([&] { return log_.contains("Subscriber expired: ctl-1"); }));
}

// The caps with small values; the defaults stay as they were.
class CompanionCaps : public CompanionServer {
protected:
    void configure(PlexCompanion::Config& c) override {
        // The defaults are read before they are overwritten, so a change to either cap in Config
        // fails here and not unnoticed.
        EXPECT_EQ(c.maxPendingPolls, 4096u);
        EXPECT_EQ(c.maxSubscribers, 256u);
        c.maxPendingPolls = 3;
        c.maxSubscribers = 2;
        // The held polls must outlast the requests made meanwhile, however slow the machine.
        c.pollTimeoutMs = 600000;
    }
};

TEST_F(CompanionCaps, ALongPollBeyondTheCapIsRefusedAndTheHeldOnesStay) {
    // Keeps the connections open for the whole test, since a closed one gives up its poll and with
    // it a place under the cap.
    std::vector<std::unique_ptr<vtest::RawClient>> held;
    // A failed ASSERT leaves only this lambda and not the test; the wait for the count below
    // catches a poll that was never sent.
    const auto hold = [&](int commandId) {
        held.push_back(std::make_unique<vtest::RawClient>());
        ASSERT_TRUE(held.back()->connect(port_));
        ASSERT_TRUE(held.back()->send(vtest::getRequest("/player/timeline/poll?wait=1&commandID=" +
                                                        std::to_string(commandId))));
    };
    for (int i = 1; i <= 3; ++i) hold(i);
    // The three polls travel on separate connections. Without this wait the fourth could be
    // handled before one of them and take its place.
    ASSERT_TRUE(vtest::eventually([&] { return pendingPolls() == 3; }, 20s));
    const json refused = fetch("GET", "/player/timeline/poll?wait=1&commandID=4");
    EXPECT_EQ(refused["status"], 503);
    EXPECT_EQ(refused["body"], "");
    EXPECT_EQ(ownHeaders(refused), kCors);
    // Without wait the timeline is still answered at once.
    EXPECT_EQ(fetch("GET", "/player/timeline/poll?commandID=5")["status"], 200);
    // Neither the refused poll nor the immediate one may have changed the number held.
    EXPECT_EQ(pendingPolls(), 3u);
    EXPECT_TRUE(
        vtest::eventually([&] { return log_.contains("Long-poll refused: 3 already waiting"); }));
    // A change answers the three, each with its own command id; then there is room again.
    companion_->notifyStateChanged();
    // held[i] was sent with command id i + 1, so held[0] must get 1 and held[2] must get 3; a
    // mixed-up reply would show here.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(held[i]->readUntil("</MediaContainer>\n", 20s));
        EXPECT_NE(held[i]->data().find("commandID=\"" + std::to_string(i + 1) + "\""),
                  std::string::npos);
    }
    // All three places are free again, so a count of 1 can come only from this poll.
    hold(6);
    ASSERT_TRUE(vtest::eventually([&] { return pendingPolls() == 1; }, 20s));
}

TEST_F(CompanionCaps, ASubscriberBeyondTheCapIsRefusedButKnownOnesRenew) {
    // Returns only the status; repeating an id that is already known counts as a renewal.
    const auto subscribe = [&](const std::string& id) {
        return fetch("GET",
                     "/player/timeline/subscribe?commandID=1&port=9&"
                     "X-Plex-Client-Identifier=" +
                         id)["status"]
            .get<int>();
    };
    EXPECT_EQ(subscribe("ctl-1"), 200);
    EXPECT_EQ(subscribe("ctl-2"), 200);
    const json refused =
        fetch("GET", "/player/timeline/subscribe?commandID=1&X-Plex-Client-Identifier=ctl-3");
    EXPECT_EQ(refused["status"], 503);
    EXPECT_EQ(refused["body"], "");
    EXPECT_EQ(ownHeaders(refused), kCors);
    EXPECT_EQ(subscribe("ctl-1"), 200);  // a renewal takes no new place
    EXPECT_EQ(companion_->subscribers().size(), 2u);
    EXPECT_EQ(companion_->subscribers().count("ctl-3"), 0u);
    EXPECT_EQ(fetch("GET", "/player/timeline/unsubscribe?X-Plex-Client-Identifier=ctl-2")["status"],
              200);
    // The id refused earlier now gets the place that ctl-2 gave up, which brings the number back
    // to the cap of 2.
    EXPECT_EQ(subscribe("ctl-3"), 200);
    EXPECT_EQ(companion_->subscribers().count("ctl-3"), 1u);
    EXPECT_TRUE(vtest::eventually(
        [&] { return log_.contains("Subscriber refused: 2 already subscribed"); }));
}

TEST(CompanionPort, ATakenPortFallsBackToOneTheSystemChooses) {
    // An IPv6 wildcard socket on Linux covers IPv4 as well by default, so the port is taken for
    // both families.
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening matters: on Linux a port that is merely bound can still be shared through
    // SO_REUSEADDR, one with a listener cannot.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    // The bind asked for port 0, so the number the system chose has to be read back.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t taken = ntohs(addr.sin6_port);

    ctest::LogLines log;
    player::EventLoop loop;
    vtest::LoopThread thread(loop);
    PlexCompanion::Config c;
    c.discoveryBindAddress = "127.0.0.1";
    c.discoveryPort = 0;
    c.port = taken;
    c.eventLoop = &loop;
    auto companion = std::make_unique<PlexCompanion>(c, nullptr, nullptr);
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop,
        [&] {
            EXPECT_TRUE(companion->start());
            // Starting again while running has to report success as well.
            EXPECT_TRUE(companion->start());
        },
        20s));
    EXPECT_NE(companion->port(), taken);
    EXPECT_GT(companion->port(), 0);
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop,
        [&] {
            // A second stop must be harmless. The companion is destroyed here on the loop, before
            // the loop and its thread go out of scope.
            companion->stop();
            companion->stop();
            companion.reset();
        },
        20s));
    ::close(fd);
    const std::string warning =
        "Port " + std::to_string(taken) + " in use, falling back to OS-assigned port";
    EXPECT_TRUE(vtest::eventually([&] { return log.contains(warning); }));
}

TEST(CompanionOwnThread, StartsServesAndStops) {
    PlexCompanion::Config c;
    c.discoveryBindAddress = "127.0.0.1";
    c.discoveryPort = 0;
    c.port = 0;
    c.clientName = "own";
    // No event loop is given, so the companion has to serve from a thread of its own; the blocking
    // fetch below could not be answered from this one. That is also why start and stop are called
    // directly.
    PlexCompanion companion(c, nullptr, nullptr);
    ASSERT_TRUE(companion.start());
    ASSERT_GT(companion.port(), 0);
    std::string out;
    ASSERT_EQ(
        ctest::runClient({"fetch", std::to_string(companion.port()), "GET", "/resources"}, out), 0)
        << out;
    // The output is the client's raw JSON, in which the quotes of the XML body are escaped, hence
    // the backslashes in the search text.
    EXPECT_NE(out.find("title=\\\"own\\\""), std::string::npos) << out;
    // A waiting poll is answered by stop.
    vtest::RawClient raw;
    ASSERT_TRUE(raw.connect(companion.port()));
    ASSERT_TRUE(raw.send(vtest::getRequest("/player/timeline/poll?wait=1&commandID=3")));
    // The poll may still be unread or already held when stop runs, and stop has to return in
    // either case.
    std::this_thread::yield();
    companion.clearVizControllerAndDrain();
    companion.stop();
    EXPECT_FALSE(companion.running());
}

}  // namespace
