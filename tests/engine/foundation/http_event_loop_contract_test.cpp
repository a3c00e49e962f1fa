// The two HTTP event loops, the threaded one and the one on the engine loop, meet one
// contract: every post completes exactly once on the loop's thread with the same outcome,
// the body limit refuses a large reply, requests run side by side, and timers and tasks
// run on the loop's thread. What each fills in a reply, and how each stops, are theirs
// (curl_http_event_loop_test, http_uv_event_loop_test).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/curl_http_event_loop.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/run_on_loop.h"
#include "tests/engine/foundation/http_test_util.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;

// The threaded loop, run on a thread of the test's.
class ThreadedLoop {
public:
    ThreadedLoop() : thread_([this] { loop_.runPersistent(); }) {}
    ~ThreadedLoop() {
        loop_.stop();
        thread_.join();
    }
    platform::HttpEventLoop& http() { return loop_; }
    void setMaxBodyBytes(uint64_t limit) { loop_.setMaxBodyBytes(limit); }
    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    platform::CurlHttpEventLoop loop_;
    std::thread thread_;
};

// The loop on the engine's event loop, with the transfer engine it shares.
class EngineLoop {
public:
    EngineLoop()
        : multi_(std::make_unique<player::CurlUvMulti>(loop_)),
          http_(std::make_unique<player::UvHttpEventLoop>(&loop_, multi_.get())),
          thread_(std::make_unique<vtest::LoopThread>(loop_)) {}
    ~EngineLoop() {
        EXPECT_TRUE(player::runOnLoopAndWait(
            loop_, [&] { http_.reset(); }, 5000ms));
        multi_.reset();
        thread_.reset();
    }
    platform::HttpEventLoop& http() { return *http_; }
    void setMaxBodyBytes(uint64_t limit) { http_->setMaxBodyBytes(limit); }
    bool onLoopThread() const { return http_->isLoopThread(); }

private:
    player::EventLoop loop_;
    std::unique_ptr<player::CurlUvMulti> multi_;
    std::unique_ptr<player::UvHttpEventLoop> http_;
    std::unique_ptr<vtest::LoopThread> thread_;
};

template <typename Loop>
class HttpEventLoopContract : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new vtest::Standin(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        loop_ = std::make_unique<Loop>();
    }
    void TearDown() override { loop_.reset(); }
    static HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = server_->url(path);
        r.timeoutMs = 10000;
        return r;
    }
    platform::HttpEventLoop& http() { return loop_->http(); }

    static vtest::Standin* server_;
    std::unique_ptr<Loop> loop_;
};
template <typename Loop>
vtest::Standin* HttpEventLoopContract<Loop>::server_ = nullptr;

using Loops = ::testing::Types<ThreadedLoop, EngineLoop>;
TYPED_TEST_SUITE(HttpEventLoopContract, Loops);

TYPED_TEST(HttpEventLoopContract, EveryPostCompletesOnceOnTheLoopThread) {
    const auto cases = vtest::completionContractCases();
    vtest::HttpOutcomes outcomes(cases.size() + 1);
    std::atomic<int> offLoop{0};
    auto post = [&](const HttpRequest& request, size_t i) {
        auto onResponse = outcomes.onResponse(i);
        auto onError = outcomes.onError(i);
        this->http().post(
            request,
            [&, onResponse](const platform::HttpResponse& r, const std::string& b) {
                if (!this->loop_->onLoopThread()) ++offLoop;
                onResponse(r, b);
            },
            [&, onError](const std::string& e, int s) {
                if (!this->loop_->onLoopThread()) ++offLoop;
                onError(e, s);
            });
    };
    for (size_t i = 0; i < cases.size(); ++i) post(this->get(cases[i].path), i);
    HttpRequest refused;
    refused.url = "http://127.0.0.1:1/nothing-listens-here";
    post(refused, cases.size());
    ASSERT_TRUE(outcomes.wait());

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto o = outcomes.at(i);
        const auto& c = cases[i];
        EXPECT_EQ(o.calls, 1) << c.path;
        EXPECT_EQ(o.ok, c.ok) << c.path << ": " << o.error;
        if (c.ok) {
            EXPECT_EQ(o.response.statusCode, c.status) << c.path;
            EXPECT_EQ(o.body, c.body) << c.path;
        } else {
            EXPECT_EQ(o.error, c.error) << c.path;
            EXPECT_EQ(o.status, c.status) << c.path;
        }
    }
    EXPECT_EQ(outcomes.at(cases.size()).error, "Couldn't connect to server");
    EXPECT_EQ(outcomes.at(cases.size()).status, 0);
    EXPECT_EQ(offLoop.load(), 0);
    EXPECT_FALSE(this->loop_->onLoopThread());
}

TYPED_TEST(HttpEventLoopContract, TheBodyLimitRefusesALargerReply) {
    this->loop_->setMaxBodyBytes(4096);
    vtest::HttpOutcomes outcomes(3);
    this->http().post(this->get("/bytes/5000"), outcomes.onResponse(0), outcomes.onError(0));
    this->http().post(this->get("/bytes/4096"), outcomes.onResponse(1), outcomes.onError(1));
    // A reply announcing a terabyte is refused as it grows, not allocated up front.
    this->http().post(this->get("/bytes/10000?length=1000000000000"), outcomes.onResponse(2),
                      outcomes.onError(2));
    ASSERT_TRUE(outcomes.wait());
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(outcomes.at(i).error, platform::kBodyTooLargeError) << i;
        EXPECT_EQ(outcomes.at(i).status, 0) << i;
        EXPECT_EQ(outcomes.at(i).calls, 1) << i;
    }
    ASSERT_TRUE(outcomes.at(1).ok) << outcomes.at(1).error;
    EXPECT_EQ(outcomes.at(1).body, vtest::standinBytes(0, 4096));
}

TYPED_TEST(HttpEventLoopContract, RequestsRunSideBySide) {
    constexpr size_t kCount = 24;
    vtest::HttpOutcomes outcomes(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        this->http().post(this->get("/bytes/2000?gate=many"), outcomes.onResponse(i),
                          outcomes.onError(i));
    }
    // Every request is held by the stand-in at once before any reply goes out.
    ASSERT_TRUE(vtest::eventually([&] {
        return this->server_->stats()["active"].template get<int>() == static_cast<int>(kCount);
    }));
    EXPECT_EQ(outcomes.done(), 0u);
    ASSERT_TRUE(this->server_->openGate("many"));
    ASSERT_TRUE(outcomes.wait());
    for (size_t i = 0; i < kCount; ++i) {
        EXPECT_TRUE(outcomes.at(i).ok) << outcomes.at(i).error;
        EXPECT_EQ(outcomes.at(i).body, vtest::standinBytes(0, 2000));
    }
    EXPECT_EQ(this->server_->stats()["max_active"].template get<int>(), static_cast<int>(kCount));
}

TYPED_TEST(HttpEventLoopContract, TimersAndTasksRunOnTheLoopThread) {
    auto& http = this->http();
    // The loop is held in a task while the timers below are armed and cleared, so that a
    // descheduled test thread cannot let one come due between its arming and its clear,
    // nor let an interval tick before its id is stored for the callback that clears it.
    std::atomic<bool> held{false}, release{false};
    http.postTask([&] {
        held = true;
        while (!release.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(vtest::eventually([&] { return held.load(); }));
    // Cleared from another thread right after arming: never runs.
    std::atomic<int> cleared{0};
    for (int i = 0; i < 20; ++i) {
        const uint64_t id = http.setTimeout([&] { ++cleared; }, 10);
        http.clearTimeout(id);
    }
    // A timeout cleared from its own callback runs once; an interval cleared from its own
    // callback stops there.
    std::atomic<int> once{0}, ticks{0};
    std::atomic<uint64_t> selfId{0}, intervalId{0};
    std::atomic<bool> timersOnLoop{true};
    selfId = http.setTimeout(
        [&] {
            ++once;
            http.clearTimeout(selfId);
        },
        5);
    intervalId = http.setInterval(
        [&] {
            if (!this->loop_->onLoopThread()) timersOnLoop = false;
            if (++ticks == 3) http.clearInterval(intervalId);
        },
        5);
    std::atomic<bool> task{false}, nested{false};
    http.postTask([&] {
        task = this->loop_->onLoopThread();
        http.postTask([&] { nested = this->loop_->onLoopThread(); });
    });
    // Due long after the cleared ones would have run.
    std::atomic<bool> marker{false};
    const uint64_t markerId = http.setTimeout([&] { marker = true; }, 150);
    release = true;
    ASSERT_TRUE(vtest::eventually(
        [&] { return marker.load() && nested.load() && ticks.load() >= 3 && once.load() > 0; }));
    std::atomic<bool> later{false};
    http.setTimeout([&] { later = true; }, 30);
    ASSERT_TRUE(vtest::eventually([&] { return later.load(); }));
    EXPECT_EQ(cleared.load(), 0);
    EXPECT_EQ(once.load(), 1);
    EXPECT_EQ(ticks.load(), 3) << "the interval stopped when it cleared itself";
    EXPECT_TRUE(timersOnLoop.load());
    EXPECT_TRUE(task.load());
    EXPECT_GT(markerId, intervalId.load()) << "ids count up";
}

}  // namespace
