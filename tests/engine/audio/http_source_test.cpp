#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audio/source/http_source.h"
#include "tests/engine/foundation/http_test_util.h"
#include "tests/support/standin.h"

namespace {

using player::HttpSource;

class HttpSourceTest : public ::testing::Test {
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
    static std::string lastRange() {
        const auto log = server_->requestLog();
        return log.empty() ? std::string("<none>") : vtest::Standin::header(log.back(), "Range");
    }
    // Stops on an error as well as at the end, so a failed read shows up as a string that is too
    // short.
    static std::string readToEnd(HttpSource& s) {
        std::string out;
        std::vector<uint8_t> buf(8192);
        for (;;) {
            const int64_t n = s.read(buf.data(), buf.size());
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        }
        return out;
    }
    static vtest::Standin* server_;
};
vtest::Standin* HttpSourceTest::server_ = nullptr;

TEST_F(HttpSourceTest, RangesAndLengthsOfAConnection) {
    HttpSource s(server_->url("/bytes/6000?type=audio/flac&etag=v1"));
    ASSERT_TRUE(s.connect(0));
    EXPECT_EQ(lastRange(), "bytes=0-");
    EXPECT_EQ(s.size(), 6000);
    EXPECT_TRUE(s.isSeekable());
    EXPECT_EQ(s.getContentType(), "audio/flac");
    EXPECT_EQ(s.etag, "\"v1\"");

    // With this flag a connection from byte 0 carries no Range header; the one from 5,000 below
    // still needs its range.
    s.noRangeFromStart = true;
    ASSERT_TRUE(s.connect(0));
    EXPECT_EQ(lastRange(), "");

    ASSERT_TRUE(s.connect(5000));  // a 206 announcing 1,000 bytes
    // The size is that of the whole file, 5,000 + 1,000, not the length of the partial reply.
    EXPECT_EQ(s.size(), 6000);
    EXPECT_EQ(s.tell(), 5000);
    EXPECT_EQ(readToEnd(s), vtest::standinBytes(5000, 1000));
    EXPECT_TRUE(s.isEof());
    EXPECT_EQ(s.connectCount, 3u);

    // A server that ignores the range: the body starts at byte 0, so the source skips
    // to the asked position instead of handing out the file's first bytes as if they
    // were those at 5,000.
    HttpSource plain(server_->url("/bytes/6000?ignore_range=1"));
    ASSERT_TRUE(plain.connect(5000));
    EXPECT_EQ(plain.size(), 6000);
    EXPECT_EQ(plain.tell(), 5000);
    EXPECT_FALSE(plain.isSeekable());
    EXPECT_EQ(readToEnd(plain), vtest::standinBytes(5000, 1000));
}

TEST_F(HttpSourceTest, FailuresAndRetries) {
    HttpSource never(server_->url("/bytes/10"));
    // A negative limit allows not even a first try, hence status 0 and an empty log.
    never.maxRetries = -1;
    EXPECT_FALSE(never.connect(0));
    EXPECT_EQ(never.lastError, "HTTP request failed with status 0");
    EXPECT_TRUE(server_->requestLog().empty());

    HttpSource missing(server_->url("/status/404"));
    EXPECT_FALSE(missing.connect(0));
    EXPECT_EQ(missing.lastError, "HTTP request failed with status 404");
    // The source above sent nothing, so the single entry is the 404, which was not retried.
    EXPECT_EQ(server_->requestLog().size(), 1u) << "a reply is final";

    // No server is expected on port 1, so there is no reply and the retries apply; the 1 ms delay
    // keeps them short.
    HttpSource refused("http://127.0.0.1:1/x");
    refused.maxRetries = 2;
    refused.retryDelayMs = 1;
    EXPECT_FALSE(refused.connect(0));
    EXPECT_FALSE(refused.lastError.empty());

    HttpSource unset;
    EXPECT_FALSE(unset.open());
    EXPECT_EQ(unset.lastError, "No URL set");
}

TEST_F(HttpSourceTest, ReadSurvivesADroppedConnectionAndSeeks) {
    constexpr size_t kSize = 100000;
    // The fault applies once, so the second request can deliver the rest.
    server_->addFault(
        {{"match", "/bytes/100000"}, {"drop_at", 30000}, {"throttle", 1000000}, {"times", 1}});
    HttpSource s(server_->url("/bytes/100000"));
    ASSERT_TRUE(s.open());
    EXPECT_EQ(readToEnd(s), vtest::standinBytes(0, kSize));
    const auto log = server_->requestLog();
    ASSERT_EQ(log.size(), 2u);
    // Resumed where the bytes handed out ended (the client may hold back a tail that
    // arrived just before the drop, so not necessarily at 30,000).
    const std::string range = vtest::Standin::header(log[1], "Range");
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
    // Skips the six characters of "bytes=", and stol stops at the dash: "bytes=29000-" gives
    // 29000. A result of 0 would mean the download had started over.
    const long resumedAt = std::stol(range.substr(6));
    EXPECT_GT(resumedAt, 0);
    EXPECT_LE(resumedAt, 30000);

    // The second argument is the origin, 2 for the end and 0 for the start: -100 from the end is
    // byte 99,900. Both seeks come after the source has been read to its end.
    ASSERT_TRUE(s.seek(-100, 2));
    EXPECT_EQ(readToEnd(s), vtest::standinBytes(kSize - 100, 100));
    ASSERT_TRUE(s.seek(10, 0));
    std::vector<uint8_t> buf(10);
    ASSERT_EQ(s.read(buf.data(), buf.size()), 10);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), vtest::standinBytes(10, 10));
}

}  // namespace
