#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "engine/foundation/net/http_server.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/foundation/net/net_test_support.h"

using NetRequest = player::net::HttpRequest;
using player::net::HttpServer;
using player::net::ResponsePtr;
using vtest::getRequest;
using vtest::RawClient;
using vtest::ServerFixture;
using vtest::statusLine;

namespace {

HttpServer::Handler reply(std::string body) {
    return [body](const ResponsePtr& res, NetRequest&) { res->end(body); };
}

// A client whose request the server holds (its handler keeps the reply in `held`), once it
// is held.
bool holdReply(ServerFixture& fx, RawClient& client, std::uint16_t port, const char* path,
               const std::vector<ResponsePtr>& held) {
    std::size_t before = 0;
    fx.onLoop([&] { before = held.size(); });
    if (!client.connect(port) || !client.send(getRequest(path))) return false;
    return vtest::eventually([&] {
        std::size_t n = 0;
        fx.onLoop([&] { n = held.size(); });
        return n == before + 1;
    });
}

TEST(HttpServerTest, RoutesMatchLiterallyInRegistrationOrder) {
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server()
            .get("/a", reply("first"))
            .get("/a", reply("second"))
            .get("/:/timeline", reply("colon"))
            .get("/x/:id", reply("param"))
            .get("/echo",
                 [](const ResponsePtr& res, NetRequest& req) {
                     res->end(req.method + "|" + req.path + "|" + req.query + "|" +
                              std::string(req.header("x-plex-client-identifier")));
                 })
            .put("/a", reply("put"))
            .options("/*", reply("preflight"));
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);

    struct Case {
        std::string request;
        std::string status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {getRequest("/a"), "HTTP/1.1 200 OK", "first"},
        {"PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK", "put"},
        {getRequest("/:/timeline"), "HTTP/1.1 200 OK", "colon"},
        {getRequest("/x/:id"), "HTTP/1.1 200 OK", "param"},
        {getRequest("/x/5"), "HTTP/1.1 404 File Not Found", "404 File Not Found"},
        {getRequest("/a/"), "HTTP/1.1 404 File Not Found", "404 File Not Found"},
        {"OPTIONS /any/path?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "preflight"},
        {"DELETE /a HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 404 File Not Found",
         "404 File Not Found"},
        {getRequest("/echo?a=%20b&c", "X-Plex-Client-Identifier: Abc\r\n"), "HTTP/1.1 200 OK",
         "GET|/echo|a=%20b&c|Abc"},
    };
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(client.send(c.request));
        std::string head, body;
        ASSERT_TRUE(client.takeResponse(head, body));
        EXPECT_EQ(statusLine(head), c.status);
        EXPECT_EQ(body, c.body);
    }
}

TEST(HttpServerTest, RequestsCarryTheirPeersOwnAddress) {
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server().get(
            "/peer", [](const ResponsePtr& res, NetRequest& req) { res->end(req.remoteAddress); });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    // Each connection reports where it comes from, for every request it carries.
    for (const char* from : {"127.0.0.1", "127.0.0.9", "127.4.5.6"}) {
        SCOPED_TRACE(from);
        RawClient client;
        ASSERT_TRUE(client.connect(port, from));
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(client.send(getRequest("/peer", "X-Forwarded-For: 10.0.0.1\r\n")));
            std::string head, body;
            ASSERT_TRUE(client.takeResponse(head, body));
            EXPECT_EQ(body, from);
        }
    }
}

TEST(HttpServerTest, CurlSeesRoutesAndReusesTheConnection) {
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server()
            .get("/resources",
                 [](const ResponsePtr& res, NetRequest&) {
                     res->writeHeader("Content-Type", "text/xml")
                         .writeHeader("Access-Control-Allow-Origin", "*")
                         .end("<MediaContainer/>");
                 })
            .post("/api/cache/clear",
                  [](const ResponsePtr& res, NetRequest& req) {
                      res->end("got " + std::to_string(req.body.size()));
                  })
            .options("/*", [](const ResponsePtr& res, NetRequest&) {
                res->writeHeader("Access-Control-Allow-Origin", "*").end();
            });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The POST asks for "100 Continue" before it sends its body.
    std::string command = "curl -sv --max-time 10 " + base + "/resources --next -sv -X OPTIONS " +
                          base + "/nothing --next -sv -H 'Expect: 100-continue' -d " +
                          std::string(5000, 'd') + " " + base + "/api/cache/clear 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << out;
    EXPECT_NE(out.find("< Content-Type: text/xml"), std::string::npos) << out;
    EXPECT_NE(out.find("<MediaContainer/>"), std::string::npos) << out;
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("got 5000"), std::string::npos) << out;
    // Headers in the order written, the length once.
    std::size_t type = out.find("< Content-Type");
    std::size_t origin = out.find("< Access-Control-Allow-Origin");
    EXPECT_LT(type, origin);
}

TEST(HttpServerTest, ReplyHeadsFollowTheStatusRules) {
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server()
            .get("/nocontent",
                 [](const ResponsePtr& res, NetRequest&) {
                     res->writeStatus("204 No Content").writeHeader("X-A", "1").end("ignored");
                 })
            .get("/dup",
                 [](const ResponsePtr& res, NetRequest&) {
                     res->writeHeader("Content-Length", "99")
                         .writeHeader("Transfer-Encoding", "chunked")
                         .writeHeader("X-B", "2")
                         .end("abc");
                 })
            .get("/kept",
                 [](const ResponsePtr& res, NetRequest&) {
                     res->writeHeader("X-A", "1")
                         .writeHeader("Connection", "Keep-Alive")
                         .writeHeader("Connection", "keep-alive")
                         .writeHeader("X-B", "2")
                         .end();
                 })
            .get("/close", [](const ResponsePtr& res, NetRequest&) {
                res->writeHeader("Connection", "keep-alive")
                    .writeHeader("Connection", "close")
                    .end("bye");
            });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(getRequest("/nocontent") + getRequest("/dup")));
    std::string head, body;
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_EQ(head, "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n");
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nX-B: 2\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(body, "abc");
    // A keep-alive is sent where it was written, once; a later close takes its place.
    ASSERT_TRUE(client.send(getRequest("/kept")));
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: keep-alive\r\nX-B: 2\r\n"
              "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(client.send(getRequest("/close")));
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(head.find("keep-alive"), std::string::npos);
    EXPECT_TRUE(client.closedWithin(std::chrono::seconds(5)));
}

TEST(HttpServerTest, HeldRepliesEndLaterAndPipelinedRequestsWaitInOrder) {
    std::vector<ResponsePtr> held;
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server()
            .get("/poll", [&](const ResponsePtr& res, NetRequest&) { held.push_back(res); })
            .get("/now", reply("now"));
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(getRequest("/poll") + getRequest("/now") + getRequest("/poll")));
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t count = 0;
        fx.onLoop([&] { count = held.size(); });
        return count == 1;
    }));
    // Nothing may overtake the held reply.
    EXPECT_FALSE(client.readUntil("HTTP/1.1", std::chrono::milliseconds(200)));
    fx.onLoop([&] { held[0]->end("late"); });
    std::string head, body;
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_EQ(body, "late");
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_EQ(body, "now");
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t count = 0;
        fx.onLoop([&] { count = held.size(); });
        return count == 2;
    }));
    fx.onLoop([&] {
        held[1]->end("second");
        // The first handle is dead now: every call is a no-op.
        EXPECT_FALSE(held[0]->alive());
        held[0]->writeStatus("500 X").end("again");
        EXPECT_FALSE(held[0]->write("x"));
    });
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_EQ(body, "second");
    EXPECT_FALSE(client.readUntil("HTTP/1.1", std::chrono::milliseconds(100)));
}

TEST(HttpServerTest, AbortedFiresOnceWhenTheClientGoesOrTheServerCloses) {
    std::vector<ResponsePtr> held;
    int aborted = 0;
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server().get("/poll", [&](const ResponsePtr& res, NetRequest&) {
            held.push_back(res);
            res->onAborted([&] { ++aborted; });
        });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient gone, stays;
    ASSERT_TRUE(gone.connect(port));
    ASSERT_TRUE(stays.connect(port));
    ASSERT_TRUE(gone.send(getRequest("/poll")));
    ASSERT_TRUE(stays.send(getRequest("/poll")));
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t count = 0;
        fx.onLoop([&] { count = held.size(); });
        return count == 2;
    }));
    gone.close();
    ASSERT_TRUE(vtest::eventually([&] {
        int seen = 0;
        fx.onLoop([&] { seen = aborted; });
        return seen == 1;
    }));
    fx.onLoop([&] {
        for (auto& res : held) res->end("x");  // a no-op on the aborted one
        EXPECT_EQ(aborted, 1);
    });
    std::string head, body;
    ASSERT_TRUE(stays.takeResponse(head, body));

    // A held reply on a connection the server closes is aborted too.
    ASSERT_TRUE(stays.send(getRequest("/poll")));
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t count = 0;
        fx.onLoop([&] { count = held.size(); });
        return count == 3;
    }));
    fx.onLoop([&] {
        fx.server().close();
        EXPECT_EQ(aborted, 2);
        EXPECT_FALSE(held[2]->alive());
        EXPECT_EQ(fx.server().connectionCount(), 0u);
    });
    EXPECT_TRUE(stays.closedWithin(std::chrono::seconds(5)));
    fx.onLoop([&] { EXPECT_EQ(aborted, 2); });
}

TEST(HttpServerTest, OversizedAndMalformedRequestsGetTheirStatusAndClose) {
    HttpServer::Config config;
    config.maxUrlBytes = 256;
    config.maxHeaderBytes = 1024;
    config.maxBodyBytes = 2048;
    ServerFixture fx(config);
    fx.onLoop([&] {
        fx.server()
            .get("/ok", reply("ok"))
            .post("/ok", [](const ResponsePtr& res, NetRequest& req) {
                res->end(std::to_string(req.body.size()));
            });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);

    auto chunked = [](std::size_t total) {
        std::string out = "POST /ok HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t sent = 0; sent < total; sent += 500) {
            out += "1f4\r\n" + std::string(500, 'b') + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    struct Case {
        std::string name;
        std::string request;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"url", getRequest("/ok?" + std::string(300, 'q')), "HTTP/1.1 414 URI Too Long"},
        {"headers", getRequest("/ok", "X-Big: " + std::string(1100, 'h') + "\r\n"),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"many headers",
         getRequest("/ok",
                    [] {
                        std::string lines;
                        for (int i = 0; i < 100; ++i)
                            lines += "X-" + std::to_string(i) + ": vvvvvvvv\r\n";
                        return lines;
                    }()),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"length", "POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 2049\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"chunked", chunked(2500), "HTTP/1.1 413 Payload Too Large"},
        {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad version", "GET /ok HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad length", "POST /ok HTTP/1.1\r\nContent-Length: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        // Heads whose framing a proxy on the way could read otherwise (RFC 9112).
        {"space before a colon", "POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n\r\nhello",
         "HTTP/1.1 400 Bad Request"},
        {"a transfer coding on HTTP/1.0",
         "POST /ok HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two hosts", "GET /ok HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"no host", "GET /ok HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    RawClient bystander;
    ASSERT_TRUE(bystander.connect(port));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send(c.request));
        std::string head, body;
        ASSERT_TRUE(client.takeResponse(head, body));
        EXPECT_EQ(statusLine(head), c.status);
        EXPECT_TRUE(client.closedWithin(std::chrono::seconds(5)));
        // The other connection is still served.
        ASSERT_TRUE(bystander.send(getRequest("/ok")));
        ASSERT_TRUE(bystander.takeResponse(head, body));
        EXPECT_EQ(body, "ok");
    }
    // At the caps exactly, requests pass.
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 2048\r\n\r\n" +
                            std::string(2048, 'b')));
    std::string head, body;
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_EQ(body, "2048");
    ASSERT_TRUE(client.send(chunked(2000)));
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_EQ(body, "2000");
}

TEST(HttpServerTest, IdleClientsCloseButHeldRepliesAndStreamsStay) {
    HttpServer::Config config;
    config.idleTimeoutMs = 300;
    std::vector<ResponsePtr> held;
    ServerFixture fx(config);
    fx.onLoop([&] {
        fx.server().get("/poll", [&](const ResponsePtr& res, NetRequest&) { held.push_back(res); });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient silent, polling;
    ASSERT_TRUE(silent.connect(port));
    ASSERT_TRUE(polling.connect(port));
    ASSERT_TRUE(polling.send(getRequest("/poll")));
    EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(10)));
    // The long-poll outlives several idle periods and is answered.
    EXPECT_FALSE(polling.closedWithin(std::chrono::milliseconds(1000)));
    fx.onLoop([&] {
        ASSERT_EQ(held.size(), 1u);
        held[0]->end("done");
    });
    std::string head, body;
    ASSERT_TRUE(polling.takeResponse(head, body));
    EXPECT_EQ(body, "done");
    // Idle again after the reply.
    EXPECT_TRUE(polling.closedWithin(std::chrono::seconds(10)));
}

TEST(HttpServerTest, SlowReaderOfAStreamIsClosedAfterTheDrainLimit) {
    HttpServer::Config config;
    config.drainTimeoutMs = 300;
    ResponsePtr stream;
    bool aborted = false;
    ServerFixture fx(config);
    fx.onLoop([&] {
        fx.server().get("/events", [&](const ResponsePtr& res, NetRequest&) {
            stream = res;
            res->onAborted([&] { aborted = true; });
            res->writeHeader("Content-Type", "text/event-stream");
            res->write("event: hello\ndata: {}\n\n");
        });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient reader;
    ASSERT_TRUE(reader.connect(port));
    ASSERT_TRUE(reader.send(getRequest("/events")));
    ASSERT_TRUE(reader.readUntil("event: hello"));
    // The client stops reading; the server fills the socket until it buffers.
    const std::string message = "data: " + std::string(64 * 1024, 'x') + "\n\n";
    bool buffered = false;
    for (int round = 0; round < 400 && !buffered; ++round) {
        fx.onLoop([&] {
            if (stream->alive() && !stream->write(message)) buffered = true;
        });
    }
    ASSERT_TRUE(buffered);
    // The kernel's buffers towards the reader grow as they fill (TCP's autotuning) and may
    // still take all that the server holds; with nothing buffered there is no drain to time.
    // What they take is written again, until they take no more.
    ASSERT_TRUE(vtest::eventually(
        [&] {
            bool done = false;
            fx.onLoop([&] {
                done = aborted;
                if (!done && stream->alive() && stream->bufferedAmount() == 0)
                    stream->write(message);
            });
            return done;
        },
        std::chrono::seconds(10)));
    fx.onLoop([&] { EXPECT_FALSE(stream->alive()); });
}

TEST(HttpServerTest, PythonReaderSeesEveryEventLineWholeAcrossManyReads) {
    std::vector<ResponsePtr> streams;
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server().get("/:/eventsource/notifications", [&](const ResponsePtr& res, NetRequest&) {
            res->writeHeader("Content-Type", "text/event-stream");
            streams.push_back(res);
            res->onAborted([&streams, raw = res.get()] {
                std::erase_if(streams, [raw](const ResponsePtr& r) { return r.get() == raw; });
            });
            res->write("event: state\ndata: {\"n\":0}\n\n");
        });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    std::string output;
    std::thread sender([&] {
        ASSERT_TRUE(vtest::eventually([&] {
            bool connected = false;
            fx.onLoop([&] { connected = !streams.empty(); });
            return connected;
        }));
        for (int i = 1; i < 200; ++i) {
            fx.onLoop([&, i] {
                std::string payload(static_cast<std::size_t>(i * 37 % 3000), 'p');
                for (auto& s : streams) {
                    s->write("event: state\ndata: {\"n\":" + std::to_string(i) + ",\"p\":\"" +
                             payload + "\"}\n\n");
                }
            });
        }
        fx.onLoop([&] {
            for (auto& s : streams) s->write("event: end\ndata: {}\n\n");
        });
    });
    int rc = vtest::runPython(
        "http_peer.py", {"stream", std::to_string(port), "/:/eventsource/notifications"}, output);
    sender.join();
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("events 201"), std::string::npos) << output;
}

TEST(HttpServerTest, PythonClientKeepsOneConnectionForManyRequests) {
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server().get("/n", [](const ResponsePtr& res, NetRequest& req) { res->end(req.query); });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    std::string output;
    EXPECT_EQ(vtest::runPython("http_peer.py", {"keepalive", std::to_string(port)}, output), 0)
        << output;
    EXPECT_NE(output.find("keepalive 50 on 1 connection"), std::string::npos) << output;
}

// A client that reads the start of a large reply and hangs up leaves the rest of the write
// failing with a broken pipe: the server drops that connection and serves the next one.
TEST(HttpServerTest, ClientHangingUpDuringALargeReplyLeavesTheServerRunning) {
    ServerFixture fx;
    const std::string big(8 << 20, 'x');
    fx.onLoop([&] { fx.server().get("/big", reply(big)).get("/now", reply("now")); });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 3; ++i) {
        RawClient gone;
        ASSERT_TRUE(gone.connect(port));
        ASSERT_TRUE(gone.send(getRequest("/big")));
        ASSERT_TRUE(gone.readBytes(1));
        gone.close();  // unread data in its buffer: the kernel answers the writes with a reset
    }
    RawClient next;
    ASSERT_TRUE(next.connect(port));
    ASSERT_TRUE(next.send(getRequest("/now")));
    std::string head, body;
    ASSERT_TRUE(next.takeResponse(head, body));
    EXPECT_EQ(body, "now");
}

}  // namespace

// A client that pipelines requests and reads nothing is answered only as fast as it reads:
// once a connection's unsent replies pass the pause mark, no further request of it runs
// until they have gone. Every reply still comes, whole and in order.
TEST(HttpServerTest, APipeliningClientIsAnsweredOnlyAsFastAsItReads) {
    HttpServer::Config config;
    config.pauseOutputBytes = 256 * 1024;
    const std::string body(100 * 1024, 'b');
    std::size_t handled = 0, mostBuffered = 0;
    ServerFixture fx(config);
    fx.onLoop([&] {
        fx.server().get("/big", [&](const ResponsePtr& res, NetRequest&) {
            ++handled;
            mostBuffered = std::max(mostBuffered, res->bufferedAmount());
            res->end(body);
        });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    constexpr int kRequests = 200;  // 20 MB of replies: more than the sockets can hold
    std::string requests;
    for (int i = 0; i < kRequests; ++i) requests += getRequest("/big");
    ASSERT_TRUE(client.send(requests));
    // The client reads nothing until the server has begun answering.
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t n = 0;
        fx.onLoop([&] { n = handled; });
        return n >= 1;
    }));
    for (int i = 0; i < kRequests; ++i) {
        std::string head, got;
        ASSERT_TRUE(client.takeResponse(head, got)) << i;
        ASSERT_EQ(got.size(), body.size()) << i;
    }
    fx.onLoop([&] {
        EXPECT_EQ(handled, static_cast<std::size_t>(kRequests));
        EXPECT_LE(mostBuffered, config.pauseOutputBytes)
            << "a request ran while more than the pause mark waited for the client";
    });
}

// Output a client leaves unread beyond the cap (a stream it never reads) closes it, long
// before the drain limit would.
TEST(HttpServerTest, OutputBeyondTheCapClosesTheConnection) {
    HttpServer::Config config;
    config.maxOutputBytes = 1024 * 1024;
    config.drainTimeoutMs = 600000;
    ResponsePtr stream;
    bool aborted = false;
    ServerFixture fx(config);
    fx.onLoop([&] {
        fx.server().get("/events", [&](const ResponsePtr& res, NetRequest&) {
            stream = res;
            res->onAborted([&] { aborted = true; });
            res->write("event: hello\ndata: {}\n\n");
        });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient reader;
    ASSERT_TRUE(reader.connect(port));
    ASSERT_TRUE(reader.send(getRequest("/events")));
    ASSERT_TRUE(reader.readUntil("event: hello"));
    const std::string event = "data: " + std::string(64 * 1024, 'x') + "\n\n";
    ASSERT_TRUE(vtest::eventually([&] {
        bool done = false;
        fx.onLoop([&] {
            if (stream->alive()) stream->write(event);
            done = aborted;
        });
        return done;
    }));
}

// A header block trickling in a byte at a time is closed at its deadline, counted from its
// first byte: each byte does not buy it more time.
TEST(HttpServerTest, AHeaderTricklingInIsClosedAtItsDeadline) {
    HttpServer::Config config;
    config.headerTimeoutMs = 600;
    config.idleTimeoutMs = 400;
    ServerFixture fx(config);
    fx.onLoop([&] { fx.server().get("/now", reply("now")); });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient slow;
    ASSERT_TRUE(slow.connect(port));
    const std::string request = getRequest("/now") + std::string(4096, ' ');
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // A byte every 100 ms, well within the idle time each time.
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
        if (!slow.send(request.substr(i, 1))) break;
        closed = slow.closedWithin(std::chrono::milliseconds(100));
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    }
    EXPECT_TRUE(closed || slow.closedWithin(std::chrono::seconds(10)));
    EXPECT_EQ(slow.data().find("HTTP/1.1 200"), std::string::npos);
}

// Past the connection cap the connection idle longest goes (a connection holding a reply
// is not idle), so a new client is always served.
TEST(HttpServerTest, OverTheConnectionCapTheOldestIdleConnectionGoes) {
    HttpServer::Config config;
    config.maxConnections = 4;
    config.headerTimeoutMs = config.idleTimeoutMs = 600000;  // only the cap closes anything
    std::vector<ResponsePtr> held;
    ServerFixture fx(config);
    fx.onLoop([&] {
        fx.server()
            .get("/poll", [&](const ResponsePtr& res, NetRequest&) { held.push_back(res); })
            .get("/now", reply("now"));
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient holding, idle[3];
    ASSERT_TRUE(holdReply(fx, holding, port, "/poll", held));
    for (RawClient& c : idle) {
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send("GET /no"));  // a request that never completes
        ASSERT_TRUE(vtest::eventually([&] {
            std::size_t n = 0;
            fx.onLoop([&] { n = fx.server().connectionCount(); });
            return n == static_cast<std::size_t>(&c - idle) + 2;
        }));
    }
    RawClient fresh[3];  // each stays open: the next one is over the cap again
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(fresh[round].connect(port));
        ASSERT_TRUE(fresh[round].send(getRequest("/now")));
        std::string head, body;
        ASSERT_TRUE(fresh[round].takeResponse(head, body)) << round;
        EXPECT_EQ(body, "now");
        EXPECT_TRUE(idle[round].closedWithin(RawClient::kLimit)) << "the oldest idle goes first";
    }
    fx.onLoop([&] {
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(held[0]->alive()) << "a held reply is never the one closed";
        held[0]->end("done");
    });
    std::string head, body;
    ASSERT_TRUE(holding.takeResponse(head, body));
    EXPECT_EQ(body, "done");
}

// A controller that sends its whole request at once is served whatever crowd of silent
// connections the server accepts in the same turn, before its first read: the cap spares a
// connection whose whole request head waits in its socket.
TEST(HttpServerTest, OverTheConnectionCapAWholeRequestWaitingToBeReadIsSpared) {
    HttpServer::Config config;
    config.maxConnections = 4;
    config.headerTimeoutMs = config.idleTimeoutMs = 600000;  // only the cap closes anything
    ServerFixture fx(config);
    fx.onLoop([&] { fx.server().get("/now", reply("now")); });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    // The loop is held while they connect, so that it accepts them all in one turn.
    ASSERT_TRUE(fx.holdLoop());
    RawClient controller, crowd[10];
    ASSERT_TRUE(controller.connect(port));
    ASSERT_TRUE(controller.send(getRequest("/now")));
    for (RawClient& c : crowd) ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(controller.delivered());
    fx.releaseLoop();
    std::string head, body;
    ASSERT_TRUE(controller.takeResponse(head, body));
    EXPECT_EQ(body, "now");
    std::size_t open = 0;
    fx.onLoop([&] { open = fx.server().connectionCount(); });
    EXPECT_LE(open, 4u);
}

// A controller between its connect and its send, accepted in the same turn as a crowd that
// has each sent part of a head, is not the one the cap closes for being the oldest of them:
// nothing has come from it yet, while the crowd's partial heads wait in their sockets.
TEST(HttpServerTest, OverTheConnectionCapASilentNewcomerGoesAfterTricklers) {
    HttpServer::Config config;
    config.maxConnections = 4;
    config.firstBytesGraceMs = 600000;                       // however loaded the host
    config.headerTimeoutMs = config.idleTimeoutMs = 600000;  // only the cap closes anything
    ServerFixture fx(config);
    fx.onLoop([&] { fx.server().get("/now", reply("now")); });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    // The loop is held while they connect, so that it accepts them all in one turn.
    ASSERT_TRUE(fx.holdLoop());
    RawClient controller, crowd[10];
    ASSERT_TRUE(controller.connect(port));
    for (RawClient& c : crowd) {
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send("G"));
    }
    // Each partial head waits in its socket when the turn accepts it.
    for (RawClient& c : crowd) ASSERT_TRUE(c.delivered());
    fx.releaseLoop();
    ASSERT_TRUE(crowd[0].closedWithin(RawClient::kLimit)) << "a trickler goes";
    ASSERT_TRUE(controller.send(getRequest("/now")));
    std::string head, body;
    ASSERT_TRUE(controller.takeResponse(head, body));
    EXPECT_EQ(body, "now");
    std::size_t open = 0;
    fx.onLoop([&] { open = fx.server().connectionCount(); });
    EXPECT_LE(open, 4u);
}

// Over the cap, the address holding the most connections gives way, whatever its own
// connections' places in the cap's order: another address's connection that would go first
// by that order alone (a head still trickling, an event stream open longest) stays.
TEST(HttpServerTest, OverTheConnectionCapTheAddressHoldingMostGivesWay) {
    struct Case {
        const char* name;
        const char* other;   // what the other address's connection, the oldest, is
        bool crowdAnswered;  // the crowd's connections idle after an answer, else trickling
    };
    const Case cases[] = {
        {"a trickling head among tricklers", "trickle", false},
        {"the stream open longest among idle connections", "stream", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer::Config config;
        config.maxConnections = 4;
        config.headerTimeoutMs = config.idleTimeoutMs = 600000;  // only the cap closes anything
        std::vector<ResponsePtr> held;
        ServerFixture fx(config);
        fx.onLoop([&] {
            fx.server()
                .get("/events",
                     [&](const ResponsePtr& res, NetRequest&) {
                         res->write("event: hello\n\n");
                         held.push_back(res);
                     })
                .get("/now", reply("now"));
        });
        std::uint16_t port = fx.listen();
        ASSERT_NE(port, 0);
        const auto connections = [&] {
            std::size_t n = 0;
            fx.onLoop([&] { n = fx.server().connectionCount(); });
            return n;
        };
        RawClient other, crowd[3], fresh[2];
        std::string head, body;
        ASSERT_TRUE(other.connect(port, "127.0.0.2"));
        if (c.other == std::string("stream")) {
            ASSERT_TRUE(other.send(getRequest("/events")));
            ASSERT_TRUE(other.readUntil("event: hello"));
        } else {
            ASSERT_TRUE(other.send("GET /no"));
        }
        for (std::size_t i = 0; i < std::size(crowd); ++i) {
            ASSERT_TRUE(crowd[i].connect(port, "127.0.0.1"));
            if (c.crowdAnswered) {
                ASSERT_TRUE(crowd[i].send(getRequest("/now")));
                ASSERT_TRUE(crowd[i].takeResponse(head, body));
            } else {
                ASSERT_TRUE(crowd[i].send("GET /no"));
            }
            ASSERT_TRUE(vtest::eventually([&] { return connections() == i + 2; }));
        }
        for (std::size_t i = 0; i < std::size(fresh); ++i) {
            ASSERT_TRUE(fresh[i].connect(port, "127.0.0.1"));
            ASSERT_TRUE(fresh[i].send(getRequest("/now")));
            ASSERT_TRUE(fresh[i].takeResponse(head, body)) << i;
            EXPECT_EQ(body, "now");
            EXPECT_TRUE(crowd[i].closedWithin(RawClient::kLimit)) << "the crowd's oldest goes";
        }
        if (c.other == std::string("stream")) {
            fx.onLoop([&] {
                ASSERT_EQ(held.size(), 1u);
                held[0]->end("\nlater\n");
            });
            EXPECT_TRUE(other.readUntil("later")) << "the other address's stream stays";
        } else {
            ASSERT_TRUE(other.send(" HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_TRUE(other.takeResponse(head, body)) << "the other address's trickler stays";
            EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
        }
    }
}

// A controller on an address of its own, accepted in one turn amid a burst from one host far
// larger than the cap, is never the one the cap closes, however deep in the cap's order the
// burst puts it.
TEST(HttpServerTest, OverTheConnectionCapABurstFromOneHostNeverTakesAnothersController) {
    HttpServer::Config config;
    config.maxConnections = 16;
    config.firstBytesGraceMs = 600000;                       // however loaded the host
    config.headerTimeoutMs = config.idleTimeoutMs = 600000;  // only the cap closes anything
    ServerFixture fx(config);
    fx.onLoop([&] { fx.server().get("/now", reply("now")); });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    // The loop is held while they connect, so that it accepts them all in one turn.
    ASSERT_TRUE(fx.holdLoop());
    RawClient controller, before[20], after[20];
    for (RawClient& c : before) ASSERT_TRUE(c.connect(port, "127.0.0.1"));
    ASSERT_TRUE(controller.connect(port, "127.0.0.2"));
    ASSERT_TRUE(controller.send(getRequest("/now")));
    for (RawClient& c : after) ASSERT_TRUE(c.connect(port, "127.0.0.1"));
    ASSERT_TRUE(controller.delivered());
    fx.releaseLoop();
    std::string head, body;
    ASSERT_TRUE(controller.takeResponse(head, body));
    EXPECT_EQ(body, "now");
    std::size_t open = 0;
    fx.onLoop([&] { open = fx.server().connectionCount(); });
    EXPECT_LE(open, 16u);
}

// One address's connections that have asked for nothing whole are held to their limit, the
// oldest going first, well under the connection cap, and another address's stay.
TEST(HttpServerTest, SlowConnectionsArePerAddress) {
    HttpServer::Config config;
    config.maxConnections = 100;
    config.maxSlowPerAddress = 3;
    config.headerTimeoutMs = config.idleTimeoutMs = 600000;  // only the limits close anything
    ServerFixture fx(config);
    fx.onLoop([&] { fx.server().get("/now", reply("now")); });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    const auto connections = [&] {
        std::size_t n = 0;
        fx.onLoop([&] { n = fx.server().connectionCount(); });
        return n;
    };
    RawClient other[2], slow[5];
    for (RawClient& c : other) {
        ASSERT_TRUE(c.connect(port, "127.0.0.2"));
        ASSERT_TRUE(c.send("GET /no"));
    }
    for (RawClient& c : std::span(slow).first(3)) {
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send("GET /no"));
    }
    ASSERT_TRUE(vtest::eventually([&] { return connections() == 5; }));
    // The last two come while the loop is held, so that both are accepted in one turn before
    // either is read: the second is not yet over the limit when it is accepted, only once
    // its bytes are read.
    ASSERT_TRUE(fx.holdLoop());
    for (RawClient& c : std::span(slow).last(2)) {
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send("GET /no"));
        ASSERT_TRUE(c.delivered());
    }
    fx.releaseLoop();
    ASSERT_TRUE(vtest::eventually([&] { return connections() == 5; }));
    EXPECT_TRUE(slow[0].closedWithin(RawClient::kLimit)) << "the oldest of the address goes";
    EXPECT_TRUE(slow[1].closedWithin(RawClient::kLimit));
    // The other address's and the newest three stay, and answer once they complete.
    for (RawClient* c : {&other[0], &other[1], &slow[2], &slow[4]}) {
        ASSERT_TRUE(c->send(" HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string head, body;
        ASSERT_TRUE(c->takeResponse(head, body));
        EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
    }
}

// A controller accepted but not yet sending (its thread descheduled between its connect and
// its send) keeps its place while its own address's trickling connections come: neither the
// address's slow limit nor the connection cap takes it before its first bytes, and it is
// answered when they come.
TEST(HttpServerTest, AConnectionNotYetReadIsGivenTimeForItsFirstBytes) {
    struct Case {
        const char* name;
        std::size_t maxConnections;
        std::size_t maxSlowPerAddress;
    };
    const Case cases[] = {
        {"the address's slow limit", 100, 2},
        {"the connection cap", 3, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer::Config config;
        config.maxConnections = c.maxConnections;
        config.maxSlowPerAddress = c.maxSlowPerAddress;
        config.firstBytesGraceMs = 600000;                       // however loaded the host
        config.headerTimeoutMs = config.idleTimeoutMs = 600000;  // only the limits close
        ServerFixture fx(config);
        fx.onLoop([&] { fx.server().get("/now", reply("now")); });
        std::uint16_t port = fx.listen();
        ASSERT_NE(port, 0);
        const auto counts = [&] {
            std::pair<std::size_t, std::size_t> n;
            fx.onLoop([&] { n = {fx.server().connectionCount(), fx.server().partialBytes()}; });
            return n;
        };
        RawClient controller, crowd[5];
        ASSERT_TRUE(controller.connect(port));
        ASSERT_TRUE(vtest::eventually([&] { return counts().first == 1; }));
        // Each read before the next comes (what one holds, seen on the first); two of them
        // stay beside the controller.
        std::size_t each = 0;
        for (std::size_t i = 0; i < std::size(crowd); ++i) {
            ASSERT_TRUE(crowd[i].connect(port));
            ASSERT_TRUE(crowd[i].send("GET /no"));
            if (i == 0) {
                ASSERT_TRUE(vtest::eventually([&] { return (each = counts().second) > 0; }));
            }
            const std::size_t kept = std::min<std::size_t>(i + 1, 2);
            ASSERT_TRUE(vtest::eventually([&] {
                return counts() == std::pair{1 + kept, kept * each};
            })) << i;
        }
        ASSERT_TRUE(controller.send(getRequest("/now")));
        std::string head, body;
        ASSERT_TRUE(controller.takeResponse(head, body));
        EXPECT_EQ(body, "now");
        EXPECT_TRUE(crowd[0].closedWithin(RawClient::kLimit)) << "the trickling ones go";
    }
}

// Replies a handler leaves open (long-polls, event streams) are held to a share per address:
// one more ends that address's one held longest, never another address's, well under the
// connection cap; a reply answered holds nothing.
TEST(HttpServerTest, HeldRepliesArePerAddress) {
    struct Hold {
        const char* from;
        const char* path;  // "/poll": held before it begins; "/events": a stream begun
    };
    struct Case {
        const char* name;
        std::vector<Hold> holds;  // in order, each held before the next
        int answeredBeforeLast;   // the one answered before the last comes, or -1
        std::vector<int> closed;  // which the limit ends
    };
    const char* a = "127.0.0.1";
    const char* b = "127.0.0.2";
    const std::vector<Case> cases = {
        {"one more poll ends the address's oldest",
         {{a, "/poll"}, {a, "/poll"}, {a, "/poll"}, {a, "/poll"}},
         -1,
         {0}},
        {"streams and polls count together",
         {{a, "/events"}, {a, "/poll"}, {a, "/events"}, {a, "/events"}},
         -1,
         {0}},
        {"another address's, older, stay",
         {{b, "/poll"}, {b, "/events"}, {a, "/poll"}, {a, "/events"}, {a, "/poll"}, {a, "/poll"}},
         -1,
         {2}},
        {"each address has its own share",
         {{a, "/poll"}, {b, "/poll"}, {a, "/poll"}, {b, "/poll"}, {a, "/poll"}, {b, "/events"}},
         -1,
         {}},
        {"an answered reply holds nothing",
         {{a, "/poll"}, {a, "/poll"}, {a, "/poll"}, {a, "/poll"}},
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer::Config config;
        config.maxConnections = 100;
        config.maxHeldPerAddress = 3;
        config.headerTimeoutMs = config.idleTimeoutMs = 600000;  // only the limit closes
        std::vector<ResponsePtr> held;
        ServerFixture fx(config);
        fx.onLoop([&] {
            fx.server()
                .get("/events",
                     [&](const ResponsePtr& res, NetRequest&) {
                         res->write("event: hello\n\n");
                         held.push_back(res);
                     })
                .get("/poll", [&](const ResponsePtr& res, NetRequest&) { held.push_back(res); });
        });
        std::uint16_t port = fx.listen();
        ASSERT_NE(port, 0);
        std::vector<RawClient> clients(c.holds.size());
        for (std::size_t i = 0; i < c.holds.size(); ++i) {
            if (static_cast<int>(i) == static_cast<int>(c.holds.size()) - 1 &&
                c.answeredBeforeLast >= 0) {
                const std::size_t k = static_cast<std::size_t>(c.answeredBeforeLast);
                fx.onLoop([&] { held[k]->end("answered"); });
                std::string head, body;
                ASSERT_TRUE(clients[k].takeResponse(head, body));
                EXPECT_EQ(body, "answered");
            }
            ASSERT_TRUE(clients[i].connect(port, c.holds[i].from));
            ASSERT_TRUE(clients[i].send(getRequest(c.holds[i].path)));
            ASSERT_TRUE(vtest::eventually([&] {
                std::size_t n = 0;
                fx.onLoop([&] { n = held.size(); });
                return n == i + 1;
            }));
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const bool closed =
                std::find(c.closed.begin(), c.closed.end(), static_cast<int>(i)) != c.closed.end();
            if (closed) {
                EXPECT_TRUE(clients[i].closedWithin(RawClient::kLimit)) << "hold " << i;
                continue;
            }
            if (static_cast<int>(i) == c.answeredBeforeLast) continue;
            // Still held: it takes what its reply sends now.
            fx.onLoop([&] { held[i]->end("\nlater\n"); });
            EXPECT_TRUE(clients[i].readUntil("later")) << "hold " << i;
        }
    }
}

// Past the cap, a connection that has asked for nothing whole goes first, however new; then
// an event stream ages like an idle connection: the one open longest goes before a
// keep-alive connection answered since. A held reply not yet begun stays.
TEST(HttpServerTest, OverTheConnectionCapTheOldestStreamGoesBeforeANewerIdleConnection) {
    HttpServer::Config config;
    config.maxConnections = 5;
    config.headerTimeoutMs = config.idleTimeoutMs = 600000;  // only the cap closes anything
    std::vector<ResponsePtr> held;
    ServerFixture fx(config);
    fx.onLoop([&] {
        fx.server()
            .get("/events",
                 [&](const ResponsePtr& res, NetRequest&) {
                     res->write("event: hello\n\n");
                     held.push_back(res);
                 })
            .get("/poll", [&](const ResponsePtr& res, NetRequest&) { held.push_back(res); })
            .get("/now", reply("now"));
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    const auto connections = [&] {
        std::size_t n = 0;
        fx.onLoop([&] { n = fx.server().connectionCount(); });
        return n;
    };
    RawClient polling, streams[2], answered, partial;
    ASSERT_TRUE(holdReply(fx, polling, port, "/poll", held));
    for (RawClient& stream : streams) {
        ASSERT_TRUE(stream.connect(port));
        ASSERT_TRUE(stream.send(getRequest("/events")));
        ASSERT_TRUE(stream.readUntil("event: hello"));
    }
    std::string head, body;
    ASSERT_TRUE(answered.connect(port));
    ASSERT_TRUE(answered.send(getRequest("/now")));
    ASSERT_TRUE(answered.takeResponse(head, body));
    ASSERT_TRUE(partial.connect(port));
    ASSERT_TRUE(partial.send("GET /no"));  // a request that never completes
    ASSERT_TRUE(vtest::eventually([&] { return connections() == 5; }));
    RawClient fresh[2];  // each stays open: the next one is over the cap again
    for (RawClient& client : fresh) {
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send(getRequest("/now")));
        ASSERT_TRUE(client.takeResponse(head, body));
        EXPECT_EQ(body, "now");
    }
    EXPECT_TRUE(partial.closedWithin(RawClient::kLimit)) << "one that asked for nothing first";
    EXPECT_TRUE(streams[0].closedWithin(RawClient::kLimit)) << "then the stream open longest";
    ASSERT_TRUE(answered.send(getRequest("/now")));
    ASSERT_TRUE(answered.takeResponse(head, body)) << "the newer idle connection stays";
    EXPECT_EQ(body, "now");
    fx.onLoop([&] {
        ASSERT_EQ(held.size(), 3u);
        EXPECT_TRUE(held[0]->alive()) << "a held reply not yet begun is never the one closed";
        EXPECT_TRUE(held[2]->alive()) << "the newer stream stays";
        for (const ResponsePtr& res : held) res->end();
    });
}

// A client that pipelines many requests keeps no other client waiting: one turn of the loop
// runs a few of them, and the other client's request is answered long before the last.
TEST(HttpServerTest, APipeliningClientTakesItsTurnWithTheOthers) {
    std::size_t slowHandled = 0, slowBeforeNow = 0;
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server()
            .get("/slow",
                 [&](const ResponsePtr& res, NetRequest&) {
                     const auto until =
                         std::chrono::steady_clock::now() + std::chrono::microseconds(500);
                     while (std::chrono::steady_clock::now() < until) {
                     }
                     ++slowHandled;
                     res->end("s");
                 })
            .get("/now", [&](const ResponsePtr& res, NetRequest&) {
                slowBeforeNow = slowHandled;
                res->end("now");
            });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    constexpr std::size_t kSlow = 2000;  // a second of work
    std::string requests;
    for (std::size_t i = 0; i < kSlow; ++i) requests += getRequest("/slow");
    RawClient pipelining, other;
    ASSERT_TRUE(other.connect(port));
    ASSERT_TRUE(pipelining.connect(port));
    ASSERT_TRUE(pipelining.send(requests));
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t n = 0;
        fx.onLoop([&] { n = slowHandled; });
        return n >= 1;
    }));
    ASSERT_TRUE(other.send(getRequest("/now")));
    std::string head, body;
    ASSERT_TRUE(other.takeResponse(head, body));
    EXPECT_EQ(body, "now");
    for (std::size_t i = 0; i < kSlow; ++i) ASSERT_TRUE(pipelining.takeResponse(head, body)) << i;
    fx.onLoop([&] { EXPECT_LT(slowBeforeNow, kSlow / 2) << "waited for the pipelined requests"; });
}

// A host's crowd of connections, each pipelining requests, has no more of its requests run
// in one turn of the loop than one connection would, and another host's request read in the
// same turn is run in that turn.
TEST(HttpServerTest, OneTurnRunsAFewRequestsOfAnAddressWhateverItsConnections) {
    HttpServer::Config config;
    config.maxRequestsPerAddressPerTurn = 8;
    ServerFixture fx(config);
    // The loop's turns, counted where the server's own count of a turn ends (after the poll).
    std::uint64_t turn = 0;
    std::vector<std::uint64_t> crowdTurns;
    std::uint64_t otherTurn = 0;
    auto* counter = new uv_check_t;
    fx.onLoop([&] {
        uv_check_init(fx.serverLoop()->uvLoop(), counter);
        counter->data = &turn;
        uv_check_start(counter, [](uv_check_t* c) { ++*static_cast<std::uint64_t*>(c->data); });
        fx.server()
            .get("/crowd",
                 [&](const ResponsePtr& res, NetRequest&) {
                     crowdTurns.push_back(turn);
                     res->end("c");
                 })
            .get("/now", [&](const ResponsePtr& res, NetRequest&) {
                otherTurn = turn;
                res->end("now");
            });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    constexpr std::size_t kConnections = 16, kEach = 8;
    std::string pipelined;
    for (std::size_t i = 0; i < kEach; ++i) pipelined += getRequest("/crowd");
    std::vector<RawClient> crowd(kConnections);
    RawClient other;
    for (RawClient& c : crowd) ASSERT_TRUE(c.connect(port, "127.0.0.1"));
    ASSERT_TRUE(other.connect(port, "127.0.0.2"));
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t n = 0;
        fx.onLoop([&] { n = fx.server().connectionCount(); });
        return n == kConnections + 1;
    }));
    // Everything is sent while the loop is held, so that one turn reads it all.
    ASSERT_TRUE(fx.holdLoop());
    for (RawClient& c : crowd) ASSERT_TRUE(c.send(pipelined));
    ASSERT_TRUE(other.send(getRequest("/now")));
    for (RawClient& c : crowd) ASSERT_TRUE(c.delivered());
    ASSERT_TRUE(other.delivered());
    fx.releaseLoop();
    std::string head, body;
    ASSERT_TRUE(other.takeResponse(head, body));
    EXPECT_EQ(body, "now");
    for (RawClient& c : crowd) {
        for (std::size_t i = 0; i < kEach; ++i) ASSERT_TRUE(c.takeResponse(head, body)) << i;
    }
    fx.onLoop([&] {
        ASSERT_EQ(crowdTurns.size(), kConnections * kEach);
        std::size_t most = 0;
        for (std::uint64_t t : crowdTurns)
            most = std::max<std::size_t>(most, std::count(crowdTurns.begin(), crowdTurns.end(), t));
        EXPECT_LE(most, 8u) << "the crowd's requests run in one turn";
        EXPECT_EQ(otherTurn, crowdTurns.front()) << "the other host waited for the crowd";
        uv_close(reinterpret_cast<uv_handle_t*>(counter),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_check_t*>(h); });
    });
}
