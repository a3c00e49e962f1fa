/*
 * Feeds in-memory bytes to the request reader, then checks route lookup and the WebSocket
 * handshake answer, with no socket or event loop. A reader is fed while its state is kNeedMore;
 * once it has left that state, the tests look at request(), keepAlive() or errorStatus(). One
 * reader can go on to a further request in the same bytes, but only after next(), and from the
 * offset that feed() returned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/net/request_reader.h"
#include "engine/foundation/net/route_table.h"
#include "engine/foundation/net/websocket_handshake.h"

using NetRequest = player::net::HttpRequest;
using player::net::RequestReader;
using player::net::RouteTable;

namespace {

// The caps are small so that table rows can sit exactly on them or one over. A "/" plus 63 letters
// makes a 64-byte target and passes, while 64 letters make 65 and give 414. Changing a number here
// means changing the rows built around it.
RequestReader::Limits smallLimits() {
    RequestReader::Limits limits;
    limits.maxUrlBytes = 64;
    limits.maxHeaderBytes = 256;
    limits.maxBodyBytes = 100;
    return limits;
}

// Feeds the bytes in pieces of `step` and returns the reader's final state.
RequestReader::State feedInSteps(RequestReader& reader, const std::string& bytes,
                                 std::size_t step) {
    std::size_t at = 0;
    while (at < bytes.size() && reader.state() == RequestReader::State::kNeedMore) {
        // `step` must be at least 1, since an empty piece would never move `at`. The last piece is
        // cut to what is left: 10 bytes in steps of 7 go in as 7 and then 3.
        std::size_t n = std::min(step, bytes.size() - at);
        std::size_t used = reader.feed(bytes.data() + at, n);
        at += used;
        // A short count means the reader stopped inside this piece. Leaving here also ends the
        // loop if the reader takes nothing yet still asks for more.
        if (used < n) break;
    }
    return reader.state();
}

TEST(RequestReaderTest, CapsAndMalformedInputMapToTheirStatus) {
    struct Case {
        std::string name;
        std::string bytes;
        RequestReader::State state;
        int status;
    };
    // The chunked row sends two chunks of hex 40, 64 bytes each: neither passes the cap of 100
    // alone, but their sum of 128 does, so the cap must hold for the running total. The row with
    // Content-Length 101 carries no body, so its 413 has to come from the head.
    const std::vector<Case> cases = {
        {"plain", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", RequestReader::State::kRequest, 0},
        {"url at cap", "GET /" + std::string(63, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         RequestReader::State::kRequest, 0},
        {"url over cap", "GET /" + std::string(64, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         RequestReader::State::kError, 414},
        {"headers over cap", "GET / HTTP/1.1\r\nX: " + std::string(300, 'h') + "\r\n\r\n",
         RequestReader::State::kError, 431},
        {"length over cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n",
         RequestReader::State::kError, 413},
        {"length at cap",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
         RequestReader::State::kRequest, 0},
        {"chunks over cap",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
             std::string(64, 'b') + "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n",
         RequestReader::State::kError, 413},
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", RequestReader::State::kError, 400},
        {"two lengths",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         RequestReader::State::kError, 400},
        {"upgrade",
         "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
         "\x81\x80",
         RequestReader::State::kUpgrade, 0},
        // Framing that readers on the way could each take differently (RFC 9112).
        {"space before a colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello",
         RequestReader::State::kError, 400},
        {"space before a coding's colon",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         RequestReader::State::kError, 400},
        {"tab before a colon", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", RequestReader::State::kError,
         400},
        {"a transfer coding on HTTP/1.0",
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         RequestReader::State::kError, 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", RequestReader::State::kError,
         400},
        {"two hosts on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
         RequestReader::State::kError, 400},
        {"no host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", RequestReader::State::kError, 400},
        {"HTTP/1.0 without a host", "GET / HTTP/1.0\r\n\r\n", RequestReader::State::kRequest, 0},
        {"an empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", RequestReader::State::kRequest, 0},
    };
    for (const auto& c : cases) {
        // Single bytes put a break at each possible place, 7 gives uneven pieces, and the full
        // size gives one call. The result must not depend on how the bytes were split.
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
            SCOPED_TRACE(c.name + " step " + std::to_string(step));
            RequestReader reader(smallLimits());
            EXPECT_EQ(feedInSteps(reader, c.bytes, step), c.state);
            EXPECT_EQ(reader.errorStatus(), c.status);
        }
    }
}

TEST(RequestReaderTest, SplitsPathQueryHeadersAndPipelinedRequests) {
    RequestReader reader(smallLimits());
    std::string bytes =
        "GET /:/timeline?commandID=3&wait=1 HTTP/1.1\r\nHost: x\r\n"
        "X-Plex-Client-Identifier: ab\r\nX-Multi: 1\r\n\r\n"
        "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
        "GET /c HTTP/1.0\r\n\r\n";
    // The buffer holds three requests, but the reader stops at the end of the first, so `used` is
    // where the second begins.
    std::size_t used = reader.feed(bytes.data(), bytes.size());
    ASSERT_EQ(reader.state(), RequestReader::State::kRequest);
    NetRequest& first = reader.request();
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.path, "/:/timeline");
    EXPECT_EQ(first.query, "commandID=3&wait=1");
    EXPECT_EQ(first.header("x-plex-client-identifier"), "ab");
    EXPECT_EQ(first.header("x-missing"), "");
    EXPECT_TRUE(reader.keepAlive());
    // `first` refers to the reader's own request, so it is read before next() moves the reader on.
    reader.next();
    used += reader.feed(bytes.data() + used, bytes.size() - used);
    ASSERT_EQ(reader.state(), RequestReader::State::kRequest);
    EXPECT_EQ(reader.request().method, "POST");
    EXPECT_EQ(reader.request().body, "hi");
    reader.next();
    used += reader.feed(bytes.data() + used, bytes.size() - used);
    ASSERT_EQ(reader.state(), RequestReader::State::kRequest);
    EXPECT_EQ(reader.request().path, "/c");
    EXPECT_FALSE(reader.keepAlive());  // HTTP/1.0 without keep-alive
    // The three counts must add up to the whole buffer, with nothing left over.
    EXPECT_EQ(used, bytes.size());
}

// A target in absolute form is read as the path and query it names; the asterisk form stays
// as it came.
TEST(RequestReaderTest, AbsoluteFormTargetsNameTheirPath) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
    };
    // A target without a path gets "/", even when a query follows the host directly. The scheme
    // matches in either case, and a fragment is not split off but stays in the path.
    const Case cases[] = {
        {"http://10.0.0.2:32500/resources?a=1", "/resources", "a=1"},
        {"HTTP://host/player/timeline/poll", "/player/timeline/poll", ""},
        {"https://host", "/", ""},
        {"http://host?x=2", "/", "x=2"},
        {"http://host/p#frag", "/p#frag", ""},
        {"/plain?q", "/plain", "q"},
        {"*", "*", ""},
    };
    for (const auto& c : cases) {
        RequestReader reader(smallLimits());
        const std::string bytes =
            std::string("OPTIONS ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        reader.feed(bytes.data(), bytes.size());
        ASSERT_EQ(reader.state(), RequestReader::State::kRequest) << c.target;
        EXPECT_EQ(reader.request().path, c.path) << c.target;
        EXPECT_EQ(reader.request().query, c.query) << c.target;
    }
}

// find() returns the position at which a route was added, so the numbers beside the add() calls
// are the expected results. The GET wildcard is added last and catches what the literals before it
// leave.
TEST(RouteTableTest, FirstRegisteredLiteralOrWildcardWins) {
    RouteTable table;
    table.add("GET", "/a");      // 0
    table.add("GET", "/a");      // 1, never reached
    table.add("GET", "/:/x");    // 2
    table.add("OPTIONS", "/*");  // 3
    table.add("GET", "/*");      // 4
    struct Case {
        const char* method;
        const char* path;
        std::size_t route;
    };
    const Case cases[] = {
        {"GET", "/a", 0},
        {"GET", "/:/x", 2},
        {"GET", "/anything", 4},
        {"OPTIONS", "/a", 3},
        {"POST", "/a", RouteTable::kNoRoute},
        {"OPTIONS", "/", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.find(c.method, c.path), c.route) << c.method << " " << c.path;
    }
}

TEST(WebSocketHandshakeTest, AcceptKeyAndRefusals) {
    // The sample of RFC 6455 section 1.3.
    EXPECT_EQ(player::net::websocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Header names are given in lower case. An empty argument leaves its header out, so the "" key
    // further down tests a missing key, not a blank one.
    auto request = [](std::string version, std::string key, std::string extra = {}) {
        NetRequest r;
        r.method = "GET";
        r.path = "/";
        r.headers = {{"upgrade", "websocket"}, {"connection", "keep-alive, Upgrade"}};
        if (!version.empty()) r.headers.emplace_back("sec-websocket-version", version);
        if (!key.empty()) r.headers.emplace_back("sec-websocket-key", key);
        if (!extra.empty()) r.headers.emplace_back("sec-websocket-extensions", extra);
        return r;
    };
    auto ok = player::net::answerWebSocketHandshake(
        request("13", "dGhlIHNhbXBsZSBub25jZQ==", "permessage-deflate"));
    EXPECT_EQ(ok.status, 101);
    EXPECT_NE(ok.reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    EXPECT_EQ(ok.reply.find("Extensions"), std::string::npos);  // compression refused
    // The key is the valid one, so the 400 is down to the version.
    EXPECT_EQ(
        player::net::answerWebSocketHandshake(request("8", "dGhlIHNhbXBsZSBub25jZQ==")).status,
        400);
    EXPECT_EQ(player::net::answerWebSocketHandshake(request("13", "")).status, 400);
    // A key is 16 bytes in base64, which makes 24 characters; this one has 7.
    EXPECT_EQ(player::net::answerWebSocketHandshake(request("13", "short==")).status, 400);
}

}  // namespace
