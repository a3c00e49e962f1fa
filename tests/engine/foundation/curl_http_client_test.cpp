#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/curl_request_options.h"
#include "tests/engine/foundation/http_test_util.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

// Escapes a text so that a whole URL can travel as one query value. Letters, digits and - . _ ~
// pass through; another byte becomes % and two upper-case hex digits, high half first, so '/'
// (0x2F) gives %2F.
std::string percentEncoded(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned because a negative char would be undefined for isalnum and
    // would index kHex out of range.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

using platform::CurlHttpClient;
using platform::HttpMethod;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpTimeoutMode;

// The static server lives from suite set-up to tear-down, so state left in it would leak from one
// test to the next; SetUp therefore resets it. A failed ASSERT in SetUp makes gtest skip the test
// body, so the tests need not check the server again.
class CurlHttpClientTest : public ::testing::Test {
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
    // Usable only while the suite's server exists, as the address comes from it. No range is set,
    // so the whole resource is asked for unless the test adds one.
    static HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = server_->url(path);
        r.timeoutMs = 10000;
        return r;
    }
    static vtest::Standin* server_;
};
vtest::Standin* CurlHttpClientTest::server_ = nullptr;

TEST_F(CurlHttpClientTest, WholeBodyWithReplyFields) {
    CurlHttpClient client;
    HttpResponse resp;
    std::string body;
    ASSERT_TRUE(
        client.executeRequest(get("/bytes/100000?type=audio/flac;%20x=1&etag=v1"), resp, body))
        << client.getLastError();
    EXPECT_EQ(resp.statusCode, 200);
    EXPECT_EQ(resp.contentLength, 100000);
    EXPECT_EQ(resp.contentType, "audio/flac; x=1");
    EXPECT_EQ(resp.etag, "\"v1\"");
    EXPECT_TRUE(resp.acceptsRanges);
    EXPECT_EQ(body, vtest::standinBytes(0, 100000));
    EXPECT_FALSE(client.isActive());

    // Chunked reply: no announced length, read to the end of the transfer.
    ASSERT_TRUE(client.executeRequest(get("/bytes/70000?chunked=1"), resp, body));
    EXPECT_EQ(resp.contentLength, -1);
    EXPECT_EQ(body, vtest::standinBytes(0, 70000));
}

TEST_F(CurlHttpClientTest, AcceptsRangesOnlyWhenTheServerSaysSo) {
    // A rangeStart of -1 sends no range. acceptsRanges turns true through the server's header or
    // through a 206 reply; asking for byte 10 and getting a 200 proves nothing, because the range
    // was not applied.
    struct Case {
        const char* path;
        int64_t rangeStart;
        int status;
        bool acceptsRanges;
    };
    const Case cases[] = {
        {"/bytes/100", -1, 200, true},                   // Accept-Ranges: bytes
        {"/bytes/100?accept_ranges=0", -1, 200, false},  // a plain 200 is no promise
        {"/bytes/100?accept_ranges=0", 10, 206, true},   // a 206 is
        {"/bytes/100?ignore_range=1", 10, 200, false},   // range ignored
    };
    CurlHttpClient client;
    for (const auto& c : cases) {
        HttpRequest r = get(c.path);
        r.rangeStart = c.rangeStart;
        HttpResponse resp;
        std::string body;
        ASSERT_TRUE(client.executeRequest(r, resp, body)) << c.path;
        EXPECT_EQ(resp.statusCode, c.status) << c.path;
        EXPECT_EQ(resp.acceptsRanges, c.acceptsRanges) << c.path << " from " << c.rangeStart;
    }
}

// 5000000000 lies above the unsigned 32-bit limit of 4294967295 and would shrink to 705032704 if
// cut. Both ends of a range are included, so 5000000000 to 5000000009 is 10 bytes.
TEST_F(CurlHttpClientTest, RangesUseFull64BitOffsets) {
    CurlHttpClient client;
    HttpResponse resp;
    std::string body;
    HttpRequest r = get("/bytes/6000000000");
    r.rangeStart = 5000000000LL;
    r.rangeEnd = 5000000009LL;
    ASSERT_TRUE(client.executeRequest(r, resp, body)) << client.getLastError();
    EXPECT_EQ(resp.statusCode, 206);
    EXPECT_EQ(body, vtest::standinBytes(5000000000ULL, 10));

    // The fresh request also drops the old rangeEnd. 3000000000 fits an unsigned 32-bit number but
    // not a signed one, and 100 bytes remain after it.
    r = get("/bytes/3000000100");
    r.rangeStart = 3000000000LL;  // open end
    ASSERT_TRUE(client.executeRequest(r, resp, body));
    EXPECT_EQ(body, vtest::standinBytes(3000000000ULL, 100));

    r = get("/bytes/100");
    r.rangeStart = 0;  // still a range from byte 0
    ASSERT_TRUE(client.executeRequest(r, resp, body));
    // Zero must be told apart from "no range", or the header would be left out and the reply would
    // be a 200.
    EXPECT_EQ(resp.statusCode, 206);

    auto log = server_->requestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(vtest::Standin::header(log[0], "Range"), "bytes=5000000000-5000000009");
    EXPECT_EQ(vtest::Standin::header(log[1], "Range"), "bytes=3000000000-");
    EXPECT_EQ(vtest::Standin::header(log[2], "Range"), "bytes=0-");
}

TEST_F(CurlHttpClientTest, ErrorStatusesAndRedirects) {
    CurlHttpClient client;
    // These statuses make the call return false although the exchange itself worked, and the
    // status is still reported. 304 is treated like 404 and 500.
    for (int status : {404, 500, 304}) {
        HttpResponse resp;
        std::string body = "untouched";
        EXPECT_FALSE(client.executeRequest(get("/status/" + std::to_string(status)), resp, body));
        EXPECT_EQ(resp.statusCode, status);
        EXPECT_EQ(std::string(client.getLastError()),
                  "HTTP request failed with status " + std::to_string(status));
        EXPECT_FALSE(client.isActive());
    }

    // The redirects' header blocks do not end the wait; the final reply's fields count.
    HttpResponse resp;
    std::string body;
    // %3F and %3D keep the target's own ? and = apart from the first request's query; decoded, the
    // target is /bytes/50?type=text/x-final.
    ASSERT_TRUE(
        client.executeRequest(get("/redirect/3?to=/bytes/50%3Ftype%3Dtext/x-final"), resp, body));
    EXPECT_EQ(resp.statusCode, 200);
    EXPECT_EQ(resp.contentType, "text/x-final");
    EXPECT_EQ(body, vtest::standinBytes(0, 50));

    EXPECT_FALSE(client.executeRequest(get("/redirect/6"), resp, body));
    // resp still held 200 from the request before, so 0 shows that a failed transfer clears it.
    // Six redirects are more than the client follows.
    EXPECT_EQ(resp.statusCode, 0);
    EXPECT_EQ(std::string(client.getLastError()),
              "curl error: Number of redirects hit maximum amount");
}

// A request carrying the account token follows redirects only within its own origin: a
// second server (another port) that a redirect names never sees the request, so it never
// sees the token. Requests without the token follow redirects anywhere.
TEST_F(CurlHttpClientTest, TokenBearingRequestsNeverFollowARedirectToAnotherOrigin) {
    vtest::Standin other;
    ASSERT_TRUE(other.running());
    const std::string elsewhere = other.url("/bytes/16");
    auto withToken = [](HttpRequest r) {
        r.headers.emplace_back("X-Plex-Token", "secret-token");
        return r;
    };
    CurlHttpClient client;
    HttpResponse resp;
    std::string body;

    EXPECT_FALSE(client.executeRequest(
        withToken(get("/redirect/2?to=" + percentEncoded(elsewhere))), resp, body));
    EXPECT_NE(std::string(client.getLastError()).find("curl error"), std::string::npos)
        << client.getLastError();
    EXPECT_TRUE(other.requestLog().empty()) << other.requestLog().dump();

    ASSERT_TRUE(client.executeRequest(withToken(get("/redirect/2?to=/bytes/16")), resp, body))
        << client.getLastError();
    // The last logged request is the end of the redirect chain, so finding the token there shows
    // that it is carried along within one origin.
    const auto log = server_->requestLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(vtest::Standin::header(log.back(), "X-Plex-Token"), "secret-token");

    // The same client now follows the redirect, so the restriction depends on the request and does
    // not stick to the client. The count of 1 below also confirms that the refused request left no
    // trace.
    ASSERT_TRUE(
        client.executeRequest(get("/redirect/1?to=" + percentEncoded(elsewhere)), resp, body))
        << client.getLastError();
    EXPECT_EQ(other.requestLog().size(), 1u);
}

// The port is written out even when the URL leaves it to the scheme, 443 for https and 80 for
// http, so two spellings of one origin compare equal. Path and query fall away, and a text that is
// no URL gives an empty string.
TEST(UrlOrigin, SchemeHostAndPortInLowerCase) {
    EXPECT_EQ(platform::urlOrigin("http://127.0.0.1:8080/a?b=1"), "http://127.0.0.1:8080");
    EXPECT_EQ(platform::urlOrigin("HTTPS://Plex.TV/api"), "https://plex.tv:443");
    EXPECT_EQ(platform::urlOrigin("http://host/"), "http://host:80");
    EXPECT_EQ(platform::urlOrigin("not a url"), "");
}

TEST_F(CurlHttpClientTest, MethodsBodiesAndHeaders) {
    struct Case {
        HttpMethod method;
        const char* verb;
        const char* sentBody;
    };
    const Case cases[] = {
        {HttpMethod::Get, "GET", ""},        {HttpMethod::Post, "POST", "payload"},
        {HttpMethod::Put, "PUT", "payload"}, {HttpMethod::Patch, "PATCH", "payload"},
        {HttpMethod::Delete, "DELETE", ""},  // a body given to DELETE is not sent
    };
    CurlHttpClient client;
    for (const auto& c : cases) {
        HttpRequest r = get("/echo");
        r.method = c.method;
        r.body = "payload";
        r.headers = {{"X-One", "1"}, {"X-Dup", "a"}, {"X-Dup", "b"}};
        HttpResponse resp;
        std::string body;
        ASSERT_TRUE(client.executeRequest(r, resp, body))
            << c.verb << ": " << client.getLastError();
        auto echo = nlohmann::json::parse(body);
        EXPECT_EQ(echo["method"], c.verb);
        EXPECT_EQ(echo["body"], c.sentBody) << c.verb;
    }
    // The log keeps headers as name and value pairs in order, so a repeated name survives; a map
    // would merge the two X-Dup entries. The prefix test below leaves out headers the test did not
    // set, such as Host.
    auto log = server_->requestLog();
    ASSERT_FALSE(log.empty());
    std::vector<std::string> names;
    for (const auto& h : log[0]["headers"]) {
        if (h[0].get<std::string>().rfind("X-", 0) == 0)
            names.push_back(h[0].get<std::string>() + "=" + h[1].get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"X-One=1", "X-Dup=a", "X-Dup=b"}));
}

TEST_F(CurlHttpClientTest, CancelsTheHeaderWaitAndTheBodyWait) {
    // Declared before the client, so it is still alive when the client, whose callback refers to
    // it, is destroyed.
    std::atomic<bool> stop{false};
    CurlHttpClient client;
    client.setShouldStop([&] { return stop.load(); });

    std::thread flipper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    HttpResponse resp;
    // The server would stall for 20 s and the request's own limit is 10 s, so the flag set after
    // 200 ms is what ends this call, as the error text confirms.
    EXPECT_FALSE(client.startRequest(get("/bytes/10?stall_ms=20000"), resp));
    // The join comes before stop is set back to false; a late write by the thread would cancel the
    // next request.
    flipper.join();
    EXPECT_STREQ(client.getLastError(), "Request cancelled");

    // Headers arrive, the body stalls: reads report "nothing yet" until cancelled.
    stop = false;
    ASSERT_TRUE(client.startRequest(get("/bytes/10?stall_body_ms=20000"), resp))
        << client.getLastError();
    uint8_t buf[16];
    // 0 means no data yet with the request still open; the -1 below means it has ended with an
    // error.
    EXPECT_EQ(client.read(buf, sizeof buf), 0);
    EXPECT_TRUE(client.isActive());
    stop = true;
    EXPECT_EQ(client.read(buf, sizeof buf), -1);
    EXPECT_STREQ(client.getLastError(), "Request cancelled");
    EXPECT_FALSE(client.isActive());

    // The client is reusable afterwards.
    stop = false;
    std::string body;
    EXPECT_TRUE(client.executeRequest(get("/bytes/5"), resp, body));
}

TEST_F(CurlHttpClientTest, DroppedConnectionAndBodyLimit) {
    CurlHttpClient client;
    HttpResponse resp;
    std::string body;
    // 100000 bytes are announced and the connection ends after 1000, so a short body counts as an
    // error and not as a normal end.
    EXPECT_FALSE(client.executeRequest(get("/bytes/100000?drop_at=1000"), resp, body));
    EXPECT_STREQ(client.getLastError(), "curl error: Transferred a partial file");

    // An announced length of a terabyte must not become a terabyte allocation.
    EXPECT_FALSE(client.executeRequest(
        get("/bytes/10?length=1000000000000&stall_body_ms=200&drop_at=10"), resp, body));
    EXPECT_EQ(resp.contentLength, 1000000000000LL);

    // The limit stays set on the client and is inclusive: 5000 bytes fail and leave body empty,
    // 4096 pass.
    client.setMaxBodyBytes(4096);
    EXPECT_FALSE(client.executeRequest(get("/bytes/5000"), resp, body));
    EXPECT_STREQ(client.getLastError(), platform::kBodyTooLargeError);
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(client.executeRequest(get("/bytes/4096"), resp, body));
}

TEST_F(CurlHttpClientTest, TimeoutModes) {
    CurlHttpClient client;
    HttpResponse resp;
    std::string body;
    // 8000 bytes at 8000 bytes/s take about a second.
    HttpRequest slow = get("/bytes/8000?throttle=8000");
    slow.timeoutMs = 400;
    slow.timeoutMode =
        HttpTimeoutMode::LowSpeed;  // bounds set-up and stalls, not the whole exchange
    EXPECT_TRUE(client.executeRequest(slow, resp, body)) << client.getLastError();
    EXPECT_EQ(body.size(), 8000u);

    // The same request fails once the 400 ms bound the whole exchange, which needs about 1000 ms.
    slow.timeoutMode = HttpTimeoutMode::Total;
    EXPECT_FALSE(client.executeRequest(slow, resp, body));
    EXPECT_STREQ(client.getLastError(), "curl error: Timeout was reached");

    // The reply is held back for 5 s, so the 200 ms must also cover the wait for its headers.
    HttpRequest stalled = get("/bytes/10?stall_ms=5000");
    stalled.timeoutMs = 200;
    stalled.timeoutMode = HttpTimeoutMode::Total;
    EXPECT_FALSE(client.executeRequest(stalled, resp, body));
    EXPECT_STREQ(client.getLastError(), "curl error: Timeout was reached");
}

// curl refuses a 2 MiB header line as "Out of memory"; the client says what it was.
TEST_F(CurlHttpClientTest, AReplyHeaderBeyondCurlsLimitIsReportedAsSuch) {
    CurlHttpClient client;
    HttpResponse resp;
    std::string body;
    EXPECT_FALSE(client.executeRequest(get("/bytes/16?header_bytes=2097152"), resp, body));
    EXPECT_STREQ(client.getLastError(), "curl error: Reply header too large");
    EXPECT_TRUE(client.executeRequest(get("/bytes/16?header_bytes=1000"), resp, body))
        << client.getLastError();
}

TEST_F(CurlHttpClientTest, DirectConnectionHostNeedsNoNameLookup) {
    CurlHttpClient client;
    HttpResponse resp;
    std::string body;
    HttpRequest r;
    r.url = "http://127-0-0-1.0123456789abcdef.plex.direct:" + std::to_string(server_->port()) +
            "/bytes/10";
    ASSERT_TRUE(client.executeRequest(r, resp, body)) << client.getLastError();
    EXPECT_EQ(body, vtest::standinBytes(0, 10));
    auto log = server_->requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(vtest::Standin::header(log[0], "Host"),
              "127-0-0-1.0123456789abcdef.plex.direct:" + std::to_string(server_->port()));
}

// The same request goes out from three clients, one per block, so that extra CAs set on one do not
// reach the next. It succeeds just with the CA that belongs to the server's certificate.
TEST(CurlHttpClientTls, VerifiesTheServerCertificate) {
    vtest::TempDir dir;
    vtest::TestTls trusted, other;
    ASSERT_TRUE(vtest::makeTestTls(dir.path().string(), "trusted", trusted));
    ASSERT_TRUE(vtest::makeTestTls(dir.path().string(), "other", other));
    vtest::Standin::Options options;
    options.tlsCertFile = trusted.serverCertFile;
    options.tlsKeyFile = trusted.serverKeyFile;
    vtest::Standin server(options);
    ASSERT_TRUE(server.running());

    HttpRequest r;
    r.url = server.url("/bytes/64");
    HttpResponse resp;
    std::string body;
    {
        CurlHttpClient client;  // public roots only
        EXPECT_FALSE(client.executeRequest(r, resp, body));
        EXPECT_NE(std::string(client.getLastError()).find("curl error: SSL peer certificate"),
                  std::string::npos)
            << client.getLastError();
    }
    {
        CurlHttpClient client;
        client.setExtraCaCertificates(other.caPem);  // a CA that did not sign this server
        EXPECT_FALSE(client.executeRequest(r, resp, body));
    }
    {
        CurlHttpClient client;
        client.setExtraCaCertificates(trusted.caPem);
        ASSERT_TRUE(client.executeRequest(r, resp, body)) << client.getLastError();
        EXPECT_EQ(body, vtest::standinBytes(0, 64));
    }
}

}  // namespace

namespace {

// The stand-in's fault API, seen through the blocking client: faults apply to matching
// paths, counted ones wear off, and clearing restores normal replies.
TEST_F(CurlHttpClientTest, StandinFaultsApplyToMatchingPaths) {
    // Both faults match the same path. The first is used up after one request; the second has no
    // count and lasts until clearFaults. The same ranged request thus gives 503, then 200 with 100
    // bytes instead of 50, and 206 after clearing.
    ASSERT_GT(server_->addFault({{"match", "/bytes/"}, {"status", 503}, {"times", 1}}), 0);
    ASSERT_GT(server_->addFault({{"match", "/bytes/"}, {"ignore_range", true}}), 0);
    CurlHttpClient client;
    HttpResponse resp;
    std::string body;
    HttpRequest r = get("/bytes/100");
    r.rangeStart = 50;
    EXPECT_FALSE(client.executeRequest(r, resp, body));
    EXPECT_EQ(resp.statusCode, 503);
    ASSERT_TRUE(client.executeRequest(r, resp, body));  // the counted fault wore off
    EXPECT_EQ(resp.statusCode, 200);                    // ranges still ignored
    EXPECT_FALSE(resp.acceptsRanges);
    EXPECT_EQ(body.size(), 100u);
    ASSERT_TRUE(client.executeRequest(get("/echo"), resp, body));  // other paths untouched

    ASSERT_TRUE(server_->clearFaults());
    ASSERT_TRUE(client.executeRequest(r, resp, body));
    EXPECT_EQ(resp.statusCode, 206);
    const auto stats = server_->stats();
    // The four are the 503, the 200, the echo and the 206; adding and clearing faults is not
    // counted.
    EXPECT_EQ(stats["requests"].get<int>(), 4);
    EXPECT_EQ(stats["bytes_sent"].get<int>() > 0, true);
}

}  // namespace

namespace {

// Later services plug into the stand-in as modules with their own routes.
TEST(StandinModules, AddRoutes) {
    // The directory is declared before the server and so outlives it, which keeps the module file
    // in place while the server runs.
    vtest::TempDir dir;
    const std::string module = dir.file("extra_routes.py");
    {
        std::FILE* f = std::fopen(module.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            "def register(standin):\n"
            "    def hello(ex, m):\n"
            "        ex.reply_json(200, {'hello': m.group(1), 'q': ex.param('q')})\n"
            "    standin.route('GET', r'^/hello/(\\w+)$', hello)\n",
            f);
        // Closing flushes the text to disk, which must happen before the server starts and loads
        // the module.
        std::fclose(f);
    }
    vtest::Standin::Options options;
    options.modules = {module};
    vtest::Standin server(options);
    ASSERT_TRUE(server.running());
    CurlHttpClient client;
    HttpRequest r;
    r.url = server.url("/hello/world?q=1");
    HttpResponse resp;
    std::string body;
    ASSERT_TRUE(client.executeRequest(r, resp, body)) << client.getLastError();
    EXPECT_EQ(resp.contentType, "application/json");
    auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["hello"], "world");
    EXPECT_EQ(j["q"], "1");
}

}  // namespace
