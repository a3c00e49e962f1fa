#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/run_on_loop.h"
#include "tests/engine/foundation/http_test_util.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/standin.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpTimeoutMode;

class UvHttpEventLoopTest : public ::testing::Test {
protected:
    // Shared by the suite, so SetUp resets it to keep one test's requests out of the next one's
    // log.
    static void SetUpTestSuite() { server_ = new vtest::Standin(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        multi_ = std::make_unique<player::CurlUvMulti>(loop_);
        http_ = std::make_unique<player::UvHttpEventLoop>(&loop_, multi_.get());
        thread_ = std::make_unique<vtest::LoopThread>(loop_);
    }
    // The client goes first because its destruction is posted to the loop and needs the thread
    // still running; the multi it points to and the thread can go only after that.
    void TearDown() override {
        destroyHttp();
        multi_.reset();
        thread_.reset();
    }
    void destroyHttp() {
        // Null when a test has destroyed the client itself, or when a failed assertion in SetUp
        // left it unbuilt, since TearDown runs even then.
        if (http_) {
            ASSERT_TRUE(player::runOnLoopAndWait(
                loop_, [&] { http_.reset(); }, 5000ms));
        }
    }
    static HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = server_->url(path);
        r.timeoutMs = 10000;
        return r;
    }

    static vtest::Standin* server_;
    player::EventLoop loop_;
    std::unique_ptr<player::CurlUvMulti> multi_;
    std::unique_ptr<player::UvHttpEventLoop> http_;
    std::unique_ptr<vtest::LoopThread> thread_;
};
vtest::Standin* UvHttpEventLoopTest::server_ = nullptr;

TEST_F(UvHttpEventLoopTest, ReplyFieldsAndBodyLimit) {
    vtest::HttpOutcomes outcomes(3);
    HttpRequest ranged = get("/bytes/100?type=audio/flac;%20rate=1");
    // Both ends are inclusive: bytes 10 to 19 make a partial reply of 10 bytes.
    ranged.rangeStart = 10;
    ranged.rangeEnd = 19;
    http_->post(ranged, outcomes.onResponse(0), outcomes.onError(0));
    http_->setMaxBodyBytes(4096);
    http_->post(get("/bytes/5000"), outcomes.onResponse(1), outcomes.onError(1));
    // A reply announcing a terabyte is refused as it grows, not allocated up front.
    http_->post(get("/bytes/10000?length=1000000000000"), outcomes.onResponse(2),
                outcomes.onError(2));
    ASSERT_TRUE(outcomes.wait());
    const auto o = outcomes.at(0);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.response.statusCode, 206);
    EXPECT_EQ(o.response.contentLength, 10);
    // The server was asked for a type with a rate parameter; what follows the semicolon is cut
    // off.
    EXPECT_EQ(o.response.contentType, "audio/flac");
    EXPECT_TRUE(o.response.acceptsRanges);
    EXPECT_EQ(o.body, vtest::standinBytes(10, 10));
    // A refused body is reported with status 0, whatever the server answered, and through a single
    // callback.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(outcomes.at(i).error, platform::kBodyTooLargeError);
        EXPECT_EQ(outcomes.at(i).status, 0);
        EXPECT_EQ(outcomes.at(i).calls, 1);
    }
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop_, [&] { EXPECT_EQ(http_->inFlight(), 0u); }, 5000ms));
}

TEST_F(UvHttpEventLoopTest, TimeoutModes) {
    vtest::HttpOutcomes outcomes(3);
    HttpRequest slow = get("/bytes/8000?throttle=8000");  // about a second
    slow.timeoutMs = 400;
    // At 8000 bytes a second the reply takes longer than 400 ms but keeps moving, so the low-speed
    // mode lets it finish where the total mode cuts it off.
    slow.timeoutMode = HttpTimeoutMode::LowSpeed;
    http_->post(slow, outcomes.onResponse(0), outcomes.onError(0));
    slow.timeoutMode = HttpTimeoutMode::Total;
    http_->post(slow, outcomes.onResponse(1), outcomes.onError(1));
    HttpRequest stalled = get("/bytes/10?stall_ms=5000");
    stalled.timeoutMode = HttpTimeoutMode::Total;
    stalled.timeoutMs = 300;
    stalled.connectTimeoutMs = 100;  // the connection itself is quick: the whole bound applies
    http_->post(stalled, outcomes.onResponse(2), outcomes.onError(2));
    ASSERT_TRUE(outcomes.wait());
    EXPECT_TRUE(outcomes.at(0).ok) << outcomes.at(0).error;
    EXPECT_EQ(outcomes.at(0).body.size(), 8000u);
    EXPECT_EQ(outcomes.at(1).error, "Timeout was reached");
    EXPECT_EQ(outcomes.at(2).error, "Timeout was reached");
    EXPECT_EQ(outcomes.at(2).status, 0);
}

TEST_F(UvHttpEventLoopTest, StopAndDestruction) {
    // A delayed post outlives a stop: it reports "Event loop stopped" when its delay ends.
    vtest::HttpOutcomes delayed(1);
    http_->post(get("/bytes/10"), delayed.onResponse(0), delayed.onError(0), 100);
    http_->stop();
    EXPECT_TRUE(http_->stopping());
    // A post on a stopped loop reports at once, on the caller's thread.
    vtest::HttpOutcomes now(1);
    http_->post(get("/bytes/10"), now.onResponse(0), now.onError(0));
    // Nothing waits here: the callback has to have run before post returned.
    EXPECT_EQ(now.done(), 1u);
    EXPECT_EQ(now.at(0).error, "Event loop stopped");
    ASSERT_TRUE(delayed.wait());
    EXPECT_EQ(delayed.at(0).error, "Event loop stopped");
    EXPECT_EQ(server_->requestLog().size(), 0u);

    // Destruction drops queued, delayed and running requests without a word.
    destroyHttp();
    http_ = std::make_unique<player::UvHttpEventLoop>(&loop_, multi_.get());
    vtest::HttpOutcomes dropped(3);
    http_->post(get("/bytes/10"), dropped.onResponse(0), dropped.onError(0), 2500);
    http_->post(get("/bytes/10?stall_ms=600"), dropped.onResponse(1), dropped.onError(1));
    http_->post(get("/bytes/100000?throttle=50000"), dropped.onResponse(2), dropped.onError(2));
    // Compares the whole target, so the plain /bytes/10 is not mistaken for the stalled request.
    auto reached = [&](const std::string& target) {
        for (const auto& e : server_->requestLog()) {
            if (e["target"] == target) return true;
        }
        return false;
    };
    // Both undelayed requests must have reached the server, so that the destruction below meets
    // transfers in progress.
    ASSERT_TRUE(vtest::eventually([&] {
        return reached("/bytes/10?stall_ms=600") && reached("/bytes/100000?throttle=50000");
    }));
    ASSERT_EQ(dropped.done(), 0u);
    destroyHttp();
    std::this_thread::sleep_for(1000ms);  // past the delay and the stall
    EXPECT_EQ(dropped.done(), 0u);
    EXPECT_FALSE(reached("/bytes/10"));  // the delayed one never started
    // The multi outlives the client, so a transfer left behind in it would show up here.
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop_, [&] { EXPECT_EQ(multi_->activeTransfers(), 0u); }, 5000ms));
}

TEST_F(UvHttpEventLoopTest, ManyRequestsAndDirectConnectionHosts) {
    constexpr size_t kCount = 40;
    vtest::HttpOutcomes outcomes(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        HttpRequest r = get("/bytes/3000?gate=many");
        if (i % 2)
            r.url = "http://127-0-0-1.cafe.plex.direct:" + std::to_string(server_->port()) +
                    "/bytes/3000?gate=many";
        http_->post(r, outcomes.onResponse(i), outcomes.onError(i));
    }
    // The gate holds the replies back, so an active count of 40 proves that all requests run at
    // once and none waits for another to finish.
    ASSERT_TRUE(vtest::eventually(
        [&] { return server_->stats()["active"].get<int>() == static_cast<int>(kCount); }));
    EXPECT_EQ(outcomes.done(), 0u);
    ASSERT_TRUE(server_->openGate("many"));
    ASSERT_TRUE(outcomes.wait());
    for (size_t i = 0; i < kCount; ++i) {
        EXPECT_TRUE(outcomes.at(i).ok) << outcomes.at(i).error;
        EXPECT_EQ(outcomes.at(i).body, vtest::standinBytes(0, 3000));
    }
    EXPECT_EQ(server_->stats()["max_active"].get<int>(), static_cast<int>(kCount));
}

}  // namespace
