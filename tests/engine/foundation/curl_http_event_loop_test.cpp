#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/curl_http_event_loop.h"
#include "tests/engine/foundation/http_test_util.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::CurlHttpEventLoop;
using platform::HttpRequest;
using platform::HttpResponse;

using Outcome = vtest::HttpOutcome;
using Outcomes = vtest::HttpOutcomes;

class CurlHttpEventLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new vtest::Standin(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
    }
    void startThread() {
        thread_ = std::thread([this] { loop_.runPersistent(); });
    }
    // stop() has to come first, as the thread sits in runPersistent(). The thread is not joinable
    // when a test never started it or has joined it already, and join() would then throw.
    void TearDown() override {
        loop_.stop();
        if (thread_.joinable()) thread_.join();
    }
    static HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = server_->url(path);
        r.timeoutMs = 10000;
        return r;
    }
    static vtest::Standin* server_;
    CurlHttpEventLoop loop_;
    std::thread thread_;
};
vtest::Standin* CurlHttpEventLoopTest::server_ = nullptr;

TEST_F(CurlHttpEventLoopTest, ReplyFieldsRangesAndBodyLimit) {
    startThread();
    Outcomes outcomes(4);
    HttpRequest ranged = get("/bytes/5000000100?type=%20audio/flac;%20rate=44100%20");
    // The start lies above 2^32, so it does not fit in 32 bits. Of 5000000100 bytes, 100 remain
    // from here, which is the content length expected below.
    ranged.rangeStart = 5000000000LL;
    loop_.post(ranged, outcomes.onResponse(0), outcomes.onError(0));
    loop_.post(get("/bytes/100?accept_ranges=0"), outcomes.onResponse(1), outcomes.onError(1));
    loop_.setMaxBodyBytes(4096);  // read by transfers that start from now on
    // Posts from the loop thread itself. 5000 bytes exceed the limit of 4096, while a body of
    // exactly 4096 still passes. The two earlier requests carry 100 bytes each, so they fit
    // whichever limit they meet.
    loop_.postTask([&] {
        loop_.post(get("/bytes/5000"), outcomes.onResponse(2), outcomes.onError(2));
        loop_.post(get("/bytes/4096"), outcomes.onResponse(3), outcomes.onError(3));
    });
    ASSERT_TRUE(outcomes.wait());

    const Outcome o = outcomes.at(0);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.response.statusCode, 206);
    EXPECT_EQ(o.response.contentLength, 100);
    EXPECT_EQ(o.response.contentType, "audio/flac; rate=44100");
    EXPECT_TRUE(o.response.acceptsRanges);
    EXPECT_EQ(o.body, vtest::standinBytes(5000000000ULL, 100));
    EXPECT_FALSE(outcomes.at(1).response.acceptsRanges);
    EXPECT_EQ(outcomes.at(2).error, platform::kBodyTooLargeError);
    EXPECT_EQ(outcomes.at(2).status, 0);
    EXPECT_TRUE(outcomes.at(3).ok);

    std::string range;
    for (const auto& e : server_->requestLog()) {
        if (e["path"] == "/bytes/5000000100") range = vtest::Standin::header(e, "Range");
    }
    EXPECT_EQ(range, "bytes=5000000000-");
}

TEST_F(CurlHttpEventLoopTest, StopReportsEveryUnfinishedRequest) {
    startThread();
    Outcomes outcomes(2);
    // The last argument holds this request back, so stop() meets one request still waiting and one
    // active.
    loop_.post(get("/bytes/10"), outcomes.onResponse(0), outcomes.onError(0), 60000);
    loop_.post(get("/bytes/10?stall_ms=20000"), outcomes.onResponse(1), outcomes.onError(1));
    // Wait until the stalled one reached the server, so it is an active transfer.
    ASSERT_TRUE(vtest::eventually([&] { return server_->stats()["active"].get<int>() > 0; }));
    loop_.stop();
    ASSERT_TRUE(outcomes.wait());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(outcomes.at(i).error, "Event loop stopped");
        EXPECT_EQ(outcomes.at(i).status, 0);
        EXPECT_EQ(outcomes.at(i).calls, 1);
    }
    // Joined here because run() below drives the same loop on the test thread.
    thread_.join();

    // A stopped loop stays stopped: a later post is reported by the next run.
    Outcomes late(1);
    loop_.post(get("/bytes/10"), late.onResponse(0), late.onError(0));
    loop_.run();
    // No waiting is needed, since run() has delivered the callback before it returns.
    ASSERT_TRUE(late.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(late.at(0).error, "Event loop stopped");
}

TEST_F(CurlHttpEventLoopTest, TimersOnTheRunningThread) {
    // run() with nothing to do returns at once.
    loop_.run();

    std::vector<std::string> order;
    // The later-due timer is created first. With both overdue after the sleep, the expected order
    // shows that creation decides, not the due time.
    loop_.setTimeout([&] { order.push_back("first-created"); }, 30);
    loop_.setTimeout([&] { order.push_back("second-created"); }, 5);
    const uint64_t cancelled = loop_.setTimeout([&] { order.push_back("cancelled"); }, 0);
    loop_.clearTimeout(cancelled);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both due in the first pass

    int ticks = 0;
    uint64_t interval = 0;
    // The closure reads its own id by reference. The id is assigned by then, because nothing fires
    // before run(), and clearing the interval on the third tick is what lets run() return.
    interval = loop_.setInterval(
        [&] {
            if (++ticks == 3) loop_.clearInterval(interval);
        },
        5);
    loop_.postTask([&] {
        order.push_back("task");
        loop_.postTask([&] { order.push_back("nested task"); });
    });
    loop_.run();  // returns once every timer is done

    EXPECT_EQ(order,
              (std::vector<std::string>{"first-created", "second-created", "task", "nested task"}));
    EXPECT_EQ(ticks, 3);
    EXPECT_GT(interval, cancelled);  // ids count up
}

}  // namespace

namespace {

TEST(CurlHttpEventLoopTls, TrustsOnlyWhatItWasGiven) {
    vtest::TempDir dir;
    vtest::TestTls tls;
    ASSERT_TRUE(vtest::makeTestTls(dir.path().string(), "loop", tls));
    vtest::Standin::Options options;
    options.tlsCertFile = tls.serverCertFile;
    options.tlsKeyFile = tls.serverKeyFile;
    vtest::Standin server(options);
    ASSERT_TRUE(server.running());

    platform::HttpRequest r;
    r.url = server.url("/bytes/64");
    // Both loops ask the same server for the same URL and differ only in the extra CA, so the
    // certificate check alone explains the different outcomes.
    platform::CurlHttpEventLoop plain, trusting;
    trusting.setExtraCaCertificates(tls.caPem);
    vtest::HttpOutcomes outcomes(2);
    plain.post(r, outcomes.onResponse(0), outcomes.onError(0));
    trusting.post(r, outcomes.onResponse(1), outcomes.onError(1));
    plain.run();
    trusting.run();
    ASSERT_TRUE(outcomes.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(outcomes.at(0).error.rfind("SSL peer certificate", 0), 0u) << outcomes.at(0).error;
    EXPECT_EQ(outcomes.at(0).status, 0);
    EXPECT_TRUE(outcomes.at(1).ok) << outcomes.at(1).error;
    EXPECT_EQ(outcomes.at(1).body, vtest::standinBytes(0, 64));
}

}  // namespace
