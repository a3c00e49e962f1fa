#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/run_on_loop.h"
#include "tests/engine/foundation/http_test_util.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

using player::CurlUvMulti;
using namespace std::chrono_literals;

// Everything one transfer reported. Written on the loop thread, read by the test thread
// under the mutex.
struct Record {
    std::mutex m;
    int headerCalls = 0;
    int status = -1;
    int64_t length = -2;
    std::string type;
    bool ranges = false;
    std::string data;
    int doneCalls = 0;
    int result = -1;
    // Starts at -1 so that a reported 0, as for a refused connection, can be told from no report
    // at all.
    int doneStatus = -1;
    // A measure of activity rather than a plain count, because it adds the bytes received: one
    // header call and 500 bytes give 501. Two equal readings mean that no header, byte or
    // completion arrived in between.
    int calls() {
        std::lock_guard<std::mutex> lock(m);
        return headerCalls + doneCalls + static_cast<int>(data.size());
    }
    // Once this returns true the tests read the other fields without the lock. That relies on
    // onDone being the last callback; taking the mutex here makes the earlier writes visible to
    // the test thread.
    bool done() {
        std::lock_guard<std::mutex> lock(m);
        return doneCalls > 0;
    }
};

// Each callback holds its own shared_ptr, so the Record stays alive for as long as a transfer
// could still call into it, even if the test has dropped its reference.
CurlUvMulti::Callbacks recordInto(const std::shared_ptr<Record>& r) {
    CurlUvMulti::Callbacks cb;
    cb.onHeaders = [r](int status, int64_t length, const std::string& type, bool ranges) {
        std::lock_guard<std::mutex> lock(r->m);
        ++r->headerCalls;
        r->status = status;
        r->length = length;
        r->type = type;
        r->ranges = ranges;
    };
    cb.onData = [r](const unsigned char* p, uint64_t n) {
        std::lock_guard<std::mutex> lock(r->m);
        r->data.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    };
    cb.onDone = [r](int result, int status) {
        std::lock_guard<std::mutex> lock(r->m);
        ++r->doneCalls;
        r->result = result;
        r->doneStatus = status;
    };
    return cb;
}

class CurlUvMultiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new vtest::Standin(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        // Created before the loop thread starts, so construction does not race with a running
        // loop.
        multi_ = std::make_unique<CurlUvMulti>(loop_);
        thread_ = std::make_unique<vtest::LoopThread>(loop_);
    }
    void TearDown() override {
        // The handles belong to the loop thread, so they are destroyed there, and before the multi
        // they came from.
        onLoop([&] { handles_.clear(); });
        multi_.reset();  // from the test thread while the loop runs: teardown on the loop
        thread_.reset();
    }
    // Blocks until f has run, which is why callers may capture locals by reference. A failed
    // assertion here marks the test as failed but returns only from this helper, so the calling
    // test goes on.
    void onLoop(std::function<void()> f) {
        ASSERT_TRUE(player::runOnLoopAndWait(loop_, std::move(f), 5000ms));
    }

    // Starts a media transfer on the loop and keeps its handle.
    std::shared_ptr<Record> media(const std::string& url, int64_t offset, int64_t cap = 0) {
        auto r = std::make_shared<Record>();
        // The handle has to be kept: dropping it would cancel the transfer, and the Record would
        // never be done.
        onLoop([&] { handles_.push_back(multi_->startTransfer(url, offset, recordInto(r), cap)); });
        return r;
    }
    std::shared_ptr<Record> request(const platform::HttpRequest& req) {
        auto r = std::make_shared<Record>();
        onLoop([&] { handles_.push_back(multi_->startTransfer(req, recordInto(r))); });
        return r;
    }
    static bool finished(const std::shared_ptr<Record>& r) {
        return vtest::eventually([&] { return r->done(); });
    }

    static vtest::Standin* server_;
    player::EventLoop loop_;
    std::unique_ptr<CurlUvMulti> multi_;
    std::unique_ptr<vtest::LoopThread> thread_;
    std::vector<std::unique_ptr<CurlUvMulti::Transfer>> handles_;  // loop thread
};
vtest::Standin* CurlUvMultiTest::server_ = nullptr;

TEST_F(CurlUvMultiTest, MediaTransferStreamsFromAnOffset) {
    // Starting at byte 1000 of 100000 leaves 99000, the length and body size expected below.
    auto r = media(server_->url("/bytes/100000?type=audio/flac;%20x=1"), 1000);
    ASSERT_TRUE(finished(r));
    EXPECT_EQ(r->headerCalls, 1);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->length, 99000);
    EXPECT_EQ(r->type, "audio/flac");  // parameters cut off
    EXPECT_TRUE(r->ranges);
    EXPECT_EQ(r->data, vtest::standinBytes(1000, 99000));
    EXPECT_EQ(r->result, CURLE_OK);
    EXPECT_EQ(r->doneStatus, 206);

    // Offset 0 and offset -1 both fetch the whole body but differ on the wire: 0 sends "bytes=0-"
    // and gets a 206, while -1 sends no Range header and gets a 200.
    auto fromZero = media(server_->url("/bytes/10"), 0);
    auto noRange = media(server_->url("/bytes/10?accept_ranges=0"), -1);
    ASSERT_TRUE(finished(fromZero));
    ASSERT_TRUE(finished(noRange));
    EXPECT_EQ(fromZero->status, 206);
    EXPECT_EQ(noRange->status, 200);
    EXPECT_FALSE(noRange->ranges);  // a plain 200 promises nothing
    auto log = server_->requestLog();
    ASSERT_EQ(log.size(), 3u);
    // The first entry is certain to be the 1000 offset, because that transfer had finished before
    // the other two were started.
    EXPECT_EQ(vtest::Standin::header(log[0], "Range"), "bytes=1000-");
    for (size_t i : {1u, 2u}) {  // these two ran side by side, in either order
        const bool zero = log[i]["target"] == "/bytes/10";
        EXPECT_EQ(vtest::Standin::header(log[i], "Range"), zero ? "bytes=0-" : "");
    }
}

TEST_F(CurlUvMultiTest, RangesBeyondFourGigabytes) {
    auto r = media(server_->url("/bytes/6000000000"), 5999999990LL);
    platform::HttpRequest req;
    req.url = server_->url("/bytes/6000000000");
    // Both ends of the range are inclusive, so 7 to 16 past 2^32 makes 10 bytes. Cut to 32 bits,
    // the start would become 7. The media transfer above also expects 10 bytes, from 5999999990 up
    // to 6000000000.
    req.rangeStart = 4294967296LL + 7;
    req.rangeEnd = 4294967296LL + 16;
    auto q = request(req);
    ASSERT_TRUE(finished(r));
    ASSERT_TRUE(finished(q));
    EXPECT_EQ(r->data, vtest::standinBytes(5999999990ULL, 10));
    EXPECT_EQ(q->data, vtest::standinBytes(4294967296ULL + 7, 10));
}

TEST_F(CurlUvMultiTest, RepliesWithoutBodyHttpErrorsAndTransportFailures) {
    auto empty = media(server_->url("/status/204"), -1);
    auto error = media(server_->url("/status/500?body=broken"), -1);
    // The encoded ?type= belongs to the final target, not to the redirect URL. The offset has to
    // survive all three hops: 20 bytes from offset 5 leave the 15 checked below.
    auto redirected = media(server_->url("/redirect/3?to=/bytes/20%3Ftype%3Dtext/plain"), 5);
    auto refused = media("http://127.0.0.1:1/", -1);
    for (auto* r : {&empty, &error, &redirected, &refused}) ASSERT_TRUE(finished(*r));

    EXPECT_EQ(empty->headerCalls, 1);  // at completion, since no body came
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->result, CURLE_OK);

    // An HTTP error is no failure here: the body is delivered, the caller decides.
    EXPECT_EQ(error->result, CURLE_OK);
    EXPECT_EQ(error->doneStatus, 500);
    EXPECT_EQ(error->data, "broken");

    EXPECT_EQ(redirected->status, 206);
    EXPECT_EQ(redirected->type, "text/plain");
    EXPECT_EQ(redirected->data, vtest::standinBytes(5, 15));

    // With no reply there is no HTTP status, so the curl result carries the reason and the status
    // is 0.
    EXPECT_EQ(refused->result, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(refused->doneStatus, 0);
}

TEST_F(CurlUvMultiTest, ManyTransfersAtOnceWithoutAThreadEachAndTheirConnectionsKept) {
    constexpr int kCount = 32;
    // Taken after SetUp, so the loop thread is already part of the baseline.
    const int threadsBefore = vtest::processThreadCount();
    int threadsDuring = 0;
    // Two bursts, each held by the stand-in until all of its transfers are there at once.
    for (const std::string gate : {"many", "again"}) {
        std::vector<std::shared_ptr<Record>> records;
        for (int i = 0; i < kCount; ++i)
            records.push_back(media(server_->url("/bytes/5000?gate=" + gate), -1));
        ASSERT_TRUE(
            vtest::eventually([&] { return server_->stats()["active"].get<int>() == kCount; }));
        // Measured once, in the first burst, while all 32 transfers are held at the gate. A thread
        // for each would show up here as about 32 more.
        if (threadsDuring == 0) threadsDuring = vtest::processThreadCount();
        ASSERT_TRUE(server_->openGate(gate));
        for (auto& r : records) {
            ASSERT_TRUE(finished(r));
            EXPECT_EQ(r->data, vtest::standinBytes(0, 5000));
        }
    }
    EXPECT_EQ(server_->stats()["max_active"].get<int>(), kCount);
    EXPECT_LE(threadsDuring - threadsBefore, 2) << "transfers must not take a thread each";
    // The second burst found the first one's connections idle, all of them, and opened none.
    std::set<int> first, second;
    // The client port identifies a connection, so a port seen in both bursts means that its
    // connection was used again.
    for (const auto& entry : server_->requestLog())
        (entry["query"].get<std::string>() == "gate=many" ? first : second)
            .insert(entry["client_port"].get<int>());
    EXPECT_EQ(first.size(), static_cast<size_t>(kCount));
    // std::includes needs sorted ranges, which std::set provides. It holds only if every port of
    // the second burst was already used in the first.
    EXPECT_TRUE(std::includes(first.begin(), first.end(), second.begin(), second.end()))
        << second.size() << " connections served the second burst";
}

// A connection kept between transfers that the server then closes: whether curl sees the close
// at once or only when it takes the connection up again, the next transfer connects afresh
// (most often on the very descriptor number the closed one had) and completes; the kept one
// is watched only until its peer goes.
TEST_F(CurlUvMultiTest, KeptConnectionsTheServerClosesGiveWayToNewOnes) {
    constexpr int kRounds = 6;
    for (int i = 0; i < kRounds; ++i) {
        // The whole body, then the server drops the connection.
        auto r = media(server_->url("/bytes/3000?drop_at=3000&round=" + std::to_string(i)), -1);
        // Waiting for each round keeps the transfers one after another, so every round meets the
        // connection that the previous one left behind.
        ASSERT_TRUE(finished(r)) << "round " << i;
        // The drop comes exactly at the end of the 3000 byte body, so the transfer counts as
        // complete and not as cut short.
        EXPECT_EQ(r->result, CURLE_OK) << "round " << i;
        EXPECT_EQ(r->data, vtest::standinBytes(0, 3000)) << "round " << i;
    }
    auto last = media(server_->url("/bytes/100"), -1);
    ASSERT_TRUE(finished(last));
    EXPECT_EQ(last->result, CURLE_OK);
    EXPECT_EQ(last->data, vtest::standinBytes(0, 100));
    std::set<int> ports;
    for (const auto& entry : server_->requestLog()) ports.insert(entry["client_port"].get<int>());
    // Six rounds and the last transfer make seven ports. A smaller number would mean that some
    // connection had served twice.
    EXPECT_EQ(ports.size(), static_cast<size_t>(kRounds + 1))
        << "every dropped connection was replaced";
}

TEST_F(CurlUvMultiTest, DestroyedHandlesRunNoCallback) {
    // Destroyed before the first byte: nothing at all.
    auto early = std::make_shared<Record>();
    // Start and destruction share one loop task, so the loop cannot deliver a callback between
    // them.
    onLoop([&] {
        auto handle =
            multi_->startTransfer(server_->url("/bytes/10?stall_ms=200"), -1, recordInto(early));
        handle.reset();
    });
    // Destroyed from the test thread while bytes flow: nothing after the destructor returns.
    auto flowing = std::make_shared<Record>();
    // Kept out of handles_, because this handle is to be destroyed from the test thread while the
    // loop is running.
    std::unique_ptr<CurlUvMulti::Transfer> handle;
    onLoop([&] {
        handle = multi_->startTransfer(server_->url("/bytes/200000?throttle=100000"), -1,
                                       recordInto(flowing));
    });
    // One header call alone gives 1, so a value above 1 shows that body bytes have begun to
    // arrive.
    ASSERT_TRUE(vtest::eventually([&] { return flowing->calls() > 1; }));
    handle.reset();
    // Read after the destructor has returned. Bytes may still arrive before that, so an earlier
    // reading could differ from the final one without any fault.
    const int seen = flowing->calls();

    // A later transfer on the same multi still works and shows the loop went on.
    auto after = media(server_->url("/bytes/10?stall_ms=400"), -1);
    ASSERT_TRUE(finished(after));
    // The later transfer stalled for 400 ms, longer than the 200 ms of the early one, so a reply
    // to the early one would have shown by now.
    EXPECT_EQ(early->calls(), 0);
    EXPECT_EQ(flowing->calls(), seen);
    EXPECT_FALSE(flowing->done());
    // The finished transfer's handle is still in handles_, so this also shows that a completed
    // transfer no longer counts as active.
    onLoop([&] { EXPECT_EQ(multi_->activeTransfers(), 0u); });

    // Moving a handle keeps the transfer; cancelling an empty one is harmless.
    auto moved = std::make_shared<Record>();
    onLoop([&] {
        auto h = multi_->startTransfer(server_->url("/bytes/10"), -1, recordInto(moved));
        // After the move h is empty and its cancel() must not touch the transfer. The moved handle
        // goes on into handles_, since it would otherwise be destroyed, and the transfer
        // cancelled, at the end of this closure.
        CurlUvMulti::Transfer kept = std::move(*h);
        h->cancel();
        handles_.push_back(std::make_unique<CurlUvMulti::Transfer>(std::move(kept)));
    });
    ASSERT_TRUE(finished(moved));
}

TEST_F(CurlUvMultiTest, SimulatedLatencyAndCancelWhileWaiting) {
    onLoop([&] { multi_->setNetworkSimulation(150, 200, 0); });
    auto waiting = std::make_shared<Record>();
    onLoop([&] {
        auto h = multi_->startTransfer(server_->url("/bytes/10"), -1, recordInto(waiting));
        h->cancel();  // still in its simulated wait
    });
    auto r = media(server_->url("/bytes/10"), -1);
    ASSERT_TRUE(finished(r));
    EXPECT_EQ(r->data, vtest::standinBytes(0, 10));
    EXPECT_EQ(waiting->calls(), 0);
    // Only the second transfer is in the log: the one cancelled during its wait never reached the
    // server.
    EXPECT_EQ(server_->requestLog().size(), 1u);
}

TEST_F(CurlUvMultiTest, DirectConnectionHostNameAndGeneralRequest) {
    platform::HttpRequest req;
    req.url = "http://127-0-0-1.feedface.plex.direct:" + std::to_string(server_->port()) + "/echo";
    req.method = platform::HttpMethod::Post;
    req.setJsonBody("{\"k\":1}");
    auto r = request(req);
    ASSERT_TRUE(finished(r));
    // Asserted before parsing, because json::parse throws on a body that is not JSON.
    ASSERT_EQ(r->doneStatus, 200);
    auto echo = nlohmann::json::parse(r->data);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body"], "{\"k\":1}");
    // The new variable hides the method of the same name already in its own initializer, so this->
    // is required.
    auto media = this->media(
        "http://127-0-0-1.feedface.plex.direct:" + std::to_string(server_->port()) + "/bytes/7", 0);
    ASSERT_TRUE(finished(media));
    EXPECT_EQ(media->data, vtest::standinBytes(0, 7));
}

TEST_F(CurlUvMultiTest, DestroyingTheMultiWithTransfersInFlight) {
    std::vector<std::shared_ptr<Record>> records;
    for (int i = 0; i < 4; ++i)
        records.push_back(media(server_->url("/bytes/100000?throttle=50000"), -1));
    ASSERT_TRUE(vtest::eventually([&] { return server_->stats()["active"].get<int>() == 4; }));
    std::vector<std::unique_ptr<CurlUvMulti::Transfer>> outliving;
    // Moves the handles out of the fixture so that they outlive the multi. The swap runs on the
    // loop because handles_ is used only there.
    onLoop([&] { outliving.swap(handles_); });
    multi_.reset();
    // Handles that outlive their multi cancel harmlessly.
    onLoop([&] { outliving.clear(); });
    // Gives a stray completion time to show itself. Destroying the multi ends its transfers
    // without calling onDone, so the Records must stay unfinished.
    std::this_thread::sleep_for(100ms);
    for (auto& r : records) EXPECT_FALSE(r->done());
    multi_ = std::make_unique<CurlUvMulti>(loop_);  // TearDown expects one
}

TEST(CurlUvMultiTls, UntrustedCertificateFailsAndTrustedPasses) {
    vtest::TempDir dir;
    vtest::TestTls trusted;
    ASSERT_TRUE(vtest::makeTestTls(dir.path().string(), "trusted", trusted));
    vtest::Standin::Options options;
    options.tlsCertFile = trusted.serverCertFile;
    options.tlsKeyFile = trusted.serverKeyFile;
    vtest::Standin server(options);
    ASSERT_TRUE(server.running());

    player::EventLoop loop;
    auto plain = std::make_unique<CurlUvMulti>(loop);
    auto withCa = std::make_unique<CurlUvMulti>(loop);
    // Set on one of two multis that share the loop, and before the loop thread starts. The other
    // multi must still refuse the same server.
    withCa->setExtraCaCertificates(trusted.caPem);
    vtest::LoopThread thread(loop);

    auto untrusted = std::make_shared<Record>();
    auto media = std::make_shared<Record>();
    auto general = std::make_shared<Record>();
    std::vector<std::unique_ptr<CurlUvMulti::Transfer>> handles;
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop,
        [&] {
            handles.push_back(
                plain->startTransfer(server.url("/bytes/32"), -1, recordInto(untrusted)));
            // The multi with the CA is tried through both overloads, by URL and by HttpRequest, to
            // show that the certificate reaches each of them.
            handles.push_back(withCa->startTransfer(server.url("/bytes/32"), 0, recordInto(media)));
            platform::HttpRequest req;
            req.url = server.url("/bytes/16");
            handles.push_back(withCa->startTransfer(req, recordInto(general)));
        },
        5000ms));
    for (auto* r : {&untrusted, &media, &general}) {
        ASSERT_TRUE(vtest::eventually([&] { return (*r)->done(); }));
    }
    EXPECT_EQ(untrusted->result, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(untrusted->data.empty());
    EXPECT_EQ(media->result, CURLE_OK);
    EXPECT_EQ(media->data, vtest::standinBytes(0, 32));
    EXPECT_EQ(general->result, CURLE_OK);
    EXPECT_EQ(general->data, vtest::standinBytes(0, 16));
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop, [&] { handles.clear(); }, 5000ms));
    // Both multis are reset while the loop thread still runs. Left to scope exit they would go
    // after the thread, which is declared later and so destroyed earlier.
    plain.reset();
    withCa.reset();
}

}  // namespace
