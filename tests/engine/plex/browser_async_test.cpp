#include <gtest/gtest.h>

#include <dirent.h>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/run_on_loop.h"
#include "engine/plex/plex_media_browser.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/plex/browser_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using player::PlexMediaBrowser;

// What the completions of async requests reported.
class Outcomes {
public:
    // The callback holds a bare pointer to this object, so the Outcomes must outlive the requests
    // it is given to. Results are numbered in order of completion, not of add() calls, and one
    // lock covers both lists so that an index fits both.
    PlexMediaBrowser::Completion add() {
        return [this](bool ok, const std::string& body) {
            std::lock_guard<std::mutex> lock(m_);
            results_.emplace_back(ok, body);
            threads_.push_back(std::this_thread::get_id());
            cv_.notify_all();
        };
    }
    // n counts completions since construction, not since the last wait: after waitFor(2) the next
    // single request needs waitFor(3). False means the time limit passed first.
    [[nodiscard]] bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, vtest::kWaitLimit, [&] { return results_.size() >= n; });
    }
    std::vector<std::pair<bool, std::string>> results() {
        std::lock_guard<std::mutex> lock(m_);
        return results_;
    }
    std::thread::id thread(size_t i) {
        std::lock_guard<std::mutex> lock(m_);
        return threads_.at(i);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<bool, std::string>> results_;
    std::vector<std::thread::id> threads_;
};

class ErrorCodes : public PlexMediaBrowser::Observer {
public:
    void onBrowserError(const std::string& code) override {
        std::lock_guard<std::mutex> lock(m);
        codes.push_back(code);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(m);
        return codes;
    }
    std::mutex m;
    std::vector<std::string> codes;
};

// Counts this process's threads by the kernel name in each task's comm file. Linux keeps 15
// characters of a name, so a longer argument would match nothing. Returns -1 when the task list
// cannot be opened, which fails a check for 0 as well as for 1.
int threadsNamed(const char* name) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) ++count;
    }
    closedir(dir);
    return count;
}

// Clients get raw pointers to registry and errors. As fixture members, both outlive a client held
// in a local variable of the test body.
class BrowserAsync : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin = new vtest::PlexStandin(); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(standin->running());
        ASSERT_TRUE(standin->reset());
    }
    std::shared_ptr<PlexMediaBrowser> registryClient(const std::string& recorded) {
        registry.setDevice("pms", recorded, vtest::kTestToken, standin->base());
        auto c = std::make_shared<PlexMediaBrowser>(vtest::testConfig(""), nullptr);
        c->setDeviceManager(&registry, "pms");
        c->setObserver(&errors);
        return c;
    }

    static vtest::PlexStandin* standin;
    vtest::TestRegistry registry;
    ErrorCodes errors;
};
vtest::PlexStandin* BrowserAsync::standin = nullptr;

TEST_F(BrowserAsync, ConfiguredAddressAndMissingAddress) {
    Outcomes out;
    {
        auto c = std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
        // A null event loop makes the client start its own thread, already present when the
        // constructor returns; OnTheEngineLoop passes a loop and expects none.
        EXPECT_EQ(threadsNamed("browser-http"), 1);
        c->postApiRequest("PUT", "/playQueues/1/shuffle", out.add());
        c->postApiRequest("GET", "/", out.add());
        // Both completions must be in before the next request is made, so that index 2 can only be
        // the client without an address.
        ASSERT_TRUE(out.waitFor(2));
        EXPECT_NE(out.thread(1), std::this_thread::get_id());

        auto none = std::make_shared<PlexMediaBrowser>(vtest::testConfig(""), nullptr);
        none->postApiRequest("GET", "/", out.add());
        ASSERT_TRUE(out.waitFor(3));
        EXPECT_EQ(out.thread(2), std::this_thread::get_id());  // failed at once, on the caller
    }
    // Joined by now; the kernel drops a joined thread from the task list a moment later.
    EXPECT_TRUE(vtest::eventually([] { return threadsNamed("browser-http") == 0; }));
    auto r = out.results();
    EXPECT_EQ(r[2], std::make_pair(false, std::string()));
    // The two sends may complete in either order; the queue does not exist (404).
    if (!r[1].first) std::swap(r[0], r[1]);
    EXPECT_FALSE(r[0].first);
    EXPECT_TRUE(r[1].first);
    EXPECT_NE(r[1].second.find("standin-pms-0001"), std::string::npos);
    auto log = standin->requestLog();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& e : log)
        EXPECT_EQ(vtest::plexHeaders(e), vtest::expectedPlexHeaders(vtest::kTestToken));
}

// Only failures another connection can mend are sent again; a rejected token is reported.
TEST_F(BrowserAsync, RetriesOnlyWhatARetryCanMend) {
    auto c = registryClient(standin->base());
    // sends includes the first try. For 500, the first send fails, the registry is reset once, the
    // second send meets the same fault, and the caller gets one (false, "") after both. A 401 ends
    // after one send and reports auth_expired.
    struct Case {
        int status;
        size_t sends;
        int resets;
        bool authExpired;
    } cases[] = {{404, 1, 0, false}, {401, 1, 0, true}, {500, 2, 1, false}, {503, 2, 1, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        standin->reset();
        // One client serves all the cases, so the address is recorded afresh, whatever a reset in
        // the case before did to it.
        registry.setDevice("pms", standin->base(), vtest::kTestToken, standin->base());
        registry.resets = 0;
        errors.codes.clear();
        standin->addFault({{"match", "/library/sections"}, {"status", k.status}});
        Outcomes out;
        c->postApiRequest("GET", "/library/sections", out.add());
        ASSERT_TRUE(out.waitFor(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no second completion
        EXPECT_EQ(out.results().size(), 1u);
        EXPECT_EQ(out.results()[0], std::make_pair(false, std::string()));
        EXPECT_EQ(standin->requestLog().size(), k.sends);
        EXPECT_EQ(registry.resets.load(), k.resets);
        EXPECT_EQ(errors.get(), k.authExpired ? std::vector<std::string>{"auth_expired"}
                                              : std::vector<std::string>{});
    }
}

TEST_F(BrowserAsync, DeadConnectionIsRacedAgain) {
    auto c = registryClient(vtest::deadServerUrl());
    Outcomes out;
    // Nothing answers at the first address, which costs one reset and one race; the repeat goes
    // where the race led, and the caller sees only the success.
    c->postApiRequest("GET", "/library/sections", out.add());
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_TRUE(out.results()[0].first);
    EXPECT_EQ(registry.resets.load(), 1);
    EXPECT_EQ(registry.asyncRaces.load(), 1);

    // No address recorded: the connection choice runs first, then the send.
    registry.setDevice("pms", "", vtest::kTestToken, standin->base());
    c->postApiRequest("GET", "/", out.add());
    ASSERT_TRUE(out.waitFor(2));
    EXPECT_TRUE(out.results()[1].first);
    EXPECT_EQ(registry.asyncRaces.load(), 2);
    EXPECT_EQ(standin->requestLog().size(), 2u);
}

TEST_F(BrowserAsync, TimelineReportsAndTheServiceThrottle) {
    // Shared ownership keeps the counter alive for as long as the client keeps the clock function,
    // and the atomic lets that function run on another thread.
    auto now = std::make_shared<std::atomic<int64_t>>(1000000);
    registry.setService("pms");
    auto c = registryClient(standin->base());
    EXPECT_EQ(c->timelineThrottleMs(), 60000u);
    c->setSteadyClock([now] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
    });

    // The limit runs from the last report sent, and a change of state or item passes at once. In
    // clock values: playing is sent at 1000000 and held back at 1010000; paused, then playing
    // again, are both sent at 1010000; at 1069000 only 59000 ms have passed; at 1070000 it is
    // exactly 60000, which is enough.
    c->reportTimeline("3001", "playing", 0, 3000, "7", "100");
    *now += 10000;
    c->reportTimeline("3001", "playing", 1000, 3000, "7", "100");  // throttled
    c->reportTimeline("3001", "paused", 1500, 3000, "7", "100");
    c->reportTimeline("3001", "playing", 1600, 3000, "7", "100");  // after a pause: sent
    *now += 59000;
    c->reportTimeline("3001", "playing", 2000, 3000, "7", "100");  // 59 s later: throttled
    *now += 1000;
    c->reportTimeline("3001", "playing", 2500, 3000, "7", "100");  // 60 s later: sent
    c->reportTimeline("3002", "playing", 0, 3000, "8", "");        // another item: sent
    c->reportPlaybackStopped("3002", 3000, 3000);
    // Eight reports were made and two held back, which leaves six.
    auto log = standin->waitForRequests(6);
    ASSERT_EQ(log.size(), 6u);
    std::vector<std::string> queries;
    for (const auto& e : log) {
        EXPECT_EQ(e["path"], "/:/timeline");
        queries.push_back(e["query"]);
    }
    const std::string q = "&playQueueID=100&containerKey=/playQueues/100";
    // The HTTP loop may reorder sends, so compare as sets.
    std::multiset<std::string> got(queries.begin(), queries.end());
    std::multiset<std::string> want = {
        "ratingKey=3001&key=/library/metadata/"
        "3001&state=playing&time=0&duration=3000&playQueueItemID=7" +
            q,
        "ratingKey=3001&key=/library/metadata/"
        "3001&state=paused&time=1500&duration=3000&playQueueItemID=7" +
            q,
        "ratingKey=3001&key=/library/metadata/"
        "3001&state=playing&time=1600&duration=3000&playQueueItemID=7" +
            q,
        "ratingKey=3001&key=/library/metadata/"
        "3001&state=playing&time=2500&duration=3000&playQueueItemID=7" +
            q,
        "ratingKey=3002&key=/library/metadata/"
        "3002&state=playing&time=0&duration=3000&playQueueItemID=8",
        "ratingKey=3002&key=/library/metadata/"
        "3002&state=stopped&time=3000&duration=3000&playQueueItemID=",
    };
    EXPECT_EQ(got, want);

    // An ordinary server sends every report.
    standin->reset();
    auto plain = std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
    EXPECT_EQ(plain->timelineThrottleMs(), 0u);
    for (int i = 0; i < 3; ++i) plain->reportPlaybackProgress("3001", 1000, 3000);
    EXPECT_EQ(standin->waitForRequests(3).size(), 3u);
}

TEST_F(BrowserAsync, ConversionsStopOnceAndWhenTheClientGoesAway) {
    {
        auto c = std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
        // Neither an id that was never noted nor an empty one may cause a request; the exact set
        // of three stops below checks it.
        c->stopTranscodeSession("never-noted");
        c->noteTranscodeSession("");
        EXPECT_FALSE(c->hasTranscodeSession(""));
        c->noteTranscodeSession("11");
        c->noteTranscodeSession("12");
        c->noteTranscodeSession("13");
        EXPECT_TRUE(c->hasTranscodeSession("11"));
        c->stopTranscodeSession("11");
        c->stopTranscodeSession("11");
        EXPECT_FALSE(c->hasTranscodeSession("11"));
        standin->waitForRequests(1);
    }  // 12 and 13 are stopped by the release, before its loop ends
    // No wait is needed here: the client's release has already delivered its two stops.
    auto log = standin->requestLog();
    std::multiset<std::string> got;
    for (const auto& e : log) got.insert(e["target"].get<std::string>());
    EXPECT_EQ(got, (std::multiset<std::string>{
                       "/audio/:/transcode/universal/stop?session=client-abc-11",
                       "/audio/:/transcode/universal/stop?session=client-abc-12",
                       "/audio/:/transcode/universal/stop?session=client-abc-13"}));
}

// On the engine loop a blocking request cannot wait for a connection race: it fails at
// once and leaves the race running, so that the next request from elsewhere finds the address.
TEST_F(BrowserAsync, OnTheEngineLoop) {
    player::EventLoop loop;
    // Built from the loop outwards: the multi handle needs the loop, the HTTP loop needs both, and
    // the client needs the HTTP loop.
    auto multi = std::make_unique<player::CurlUvMulti>(loop);
    auto http = std::make_unique<player::UvHttpEventLoop>(&loop, multi.get());
    vtest::LoopThread thread(loop);
    registry.setDevice("pms", "", vtest::kTestToken, standin->base());
    auto c = std::make_shared<PlexMediaBrowser>(vtest::testConfig(""), http.get());
    c->setDeviceManager(&registry, "pms");
    EXPECT_EQ(threadsNamed("browser-http"), 0);

    std::string error;
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop,
        [&] {
            EXPECT_TRUE(c->fetchSections().items.empty());
            // Read on the loop thread, because the last error belongs to the thread that made the
            // call.
            error = c->getLastError();
        },
        std::chrono::milliseconds(5000)));
    EXPECT_EQ(error, "No server URL available");
    EXPECT_EQ(registry.asyncRaces.load(), 1);
    EXPECT_EQ(registry.races.load(), 0);
    EXPECT_EQ(standin->requestLog().size(), 0u);
    EXPECT_EQ(c->fetchSections().items.size(), 2u);

    std::atomic<bool> onLoop{false};
    Outcomes out;
    auto done = out.add();
    // onLoop is written before done() reports the completion; the other way round, waitFor could
    // return before the value is there.
    c->postApiRequest("GET", "/", [&, done](bool ok, const std::string& body) {
        onLoop = loop.isLoopThread();
        done(ok, body);
    });
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_TRUE(out.results()[0].first);
    EXPECT_TRUE(onLoop.load());
    // The client goes first because it was given a raw pointer to the HTTP loop. Both go on the
    // loop thread, which therefore is stopped only afterwards.
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop,
        [&] {
            c.reset();
            http.reset();
        },
        std::chrono::milliseconds(5000)));
    thread.stop();
}

// The last holder may be a task on the client's own loop thread: the client then cannot
// join that thread, and the loop must outlive the task that is still running on it.
TEST_F(BrowserAsync, ReleasedOnItsOwnLoopThread) {
    std::atomic<bool> ran{false};
    std::atomic<bool> handedOver{false};
    {
        auto c = std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
        c->noteTranscodeSession("77");
        // The task owns a second reference and holds back until the test has dropped its own,
        // which makes task.reset() the last release. ran is set after it, so it also shows that
        // the destructor returned.
        c->postAsync([task = c, &ran, &handedOver]() mutable {
            while (!handedOver.load()) std::this_thread::yield();
            task.reset();
            ran = true;
        });
        // The order of these two lines matters: with the flag raised first, the task could let go
        // before the test, and the client would end on the test's thread.
        c.reset();
        handedOver = true;
    }
    EXPECT_TRUE(vtest::eventually([&] { return ran.load(); }));
    EXPECT_TRUE(vtest::eventually([] { return threadsNamed("browser-http") == 0; }));
    EXPECT_EQ(standin->waitForRequests(1).size(), 1u);
}

TEST_F(BrowserAsync, TokensNeverReachTheLog) {
    vtest::TempDir dir;
    auto& logger = AudioLogger::getInstance();
    logger.setLogDirectory(dir.path().c_str());
    std::mutex m;
    std::vector<std::string> lines;
    logger.setLogCallback([&](const AudioLogger::LogMessage& msg) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(msg.text);
    });
    logger.init();
    {
        auto c = std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
        c->setMachineIdentifier("standin-pms-0001");
        c->fetchItem("999");
        c->fetchByKey(
            "/library/sections/1/all?type=8&X-Plex-Token=" + std::string(vtest::kTestToken), 0, 1);
        const std::string thumb = c->resolveThumbUrl("/library/metadata/1/thumb/1", 10, 10);
        logInfo("Plex", "thumb %s", thumb.c_str());
        c->noteTranscodeSession("9");
        Outcomes out;
        c->postApiRequest("GET", "/status/500?X-Plex-Token=" + std::string(vtest::kTestToken),
                          out.add());
        ASSERT_TRUE(out.waitFor(1));
        EXPECT_EQ(std::string(c->getLastError()).find(vtest::kTestToken), std::string::npos);
    }
    // The logger is a singleton and outlives this test, while its callback refers to local
    // variables and its directory is temporary; both are taken back before those go away.
    logger.deinit();
    logger.setLogCallback(nullptr);
    logger.setLogDirectory(nullptr);
    std::lock_guard<std::mutex> lock(m);
    // Without enough lines the loop below would pass by checking nothing.
    ASSERT_GT(lines.size(), 5u);
    for (const auto& line : lines)
        EXPECT_EQ(line.find(vtest::kTestToken), std::string::npos) << line;
}

}  // namespace
