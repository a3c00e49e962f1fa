/*
 * Runs a WebSocket server on its own loop thread and talks to it from outside, either with a
 * Python peer process or with hand-built frames on a raw client. The server's handlers note opens,
 * messages and closes in a record that belongs to the loop thread, so a test looks at it only
 * through tasks run on that loop. Replies travel back as frames that the test decodes and
 * compares. Handlers are installed before the server listens, and the record is declared before
 * the server so that closes during teardown still have somewhere to write. Since peer and loop run
 * independently, a test polls until the record shows the expected event before checking its
 * details.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/net/http_server.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/foundation/net/net_test_support.h"

using player::net::SendStatus;
using player::net::WebSocket;
using player::net::WebSocketBehavior;
using player::net::WebSocketRef;
using vtest::clientFrame;
using vtest::RawClient;
using vtest::ServerFixture;

namespace {

// Attached to each socket by perSocketData. Its type matters as well as its content: the
// back-pressure test asks for the data as an int and must get null, then as this type and must
// not.
struct SocketData {
    int messages = 0;
};

// What the tests' server records, read on the loop thread.
struct SocketRecord {
    int opened = 0;
    // In the order the close handler ran, across all links; tests that use several links count the
    // entries to know when all have ended.
    std::vector<int> closeCodes;
    std::vector<std::string> messages;
    std::vector<std::string> addresses;
    // Refs stay here after their socket has closed, which is what lets the tests send through a
    // dead one.
    std::vector<WebSocketRef> refs;
    // Raw pointers, valid only while the socket is open: the close handler removes each one, so a
    // pointer must be fetched and used within one loop task.
    std::vector<WebSocket*> open;
};

// Builds an echo server with a few text commands. The handlers hold references to both arguments,
// so the fixture and the record must stay alive until the last socket has closed.
WebSocketBehavior testBehavior(ServerFixture& fx, SocketRecord& record) {
    WebSocketBehavior behavior;
    behavior.perSocketData<SocketData>();
    behavior.open = [&record](WebSocket& ws) {
        ++record.opened;
        record.addresses.push_back(ws.remoteAddress());
        record.refs.push_back(ws.ref());
        record.open.push_back(&ws);
    };
    // The start of the text picks the reply. The capital L is tested first and answers with the
    // length alone, so a message of the largest size gets a short reply instead of an equally
    // large echo.
    behavior.message = [&fx, &record](WebSocket& ws, std::string_view text) {
        ws.userData<SocketData>()->messages++;
        std::string message(text);
        record.messages.push_back(message);
        if (message.rfind("L", 0) == 0) {
            ws.send("len " + std::to_string(message.size()));
        } else if (message.rfind("sub:", 0) == 0) {
            ws.subscribe(message.substr(4));
            ws.send("subscribed");
        } else if (message.rfind("pub:", 0) == 0) {
            // The search starts after the "pub:" prefix. For "pub:room:hi" it finds the colon at
            // index 8, so the topic is the 4 characters from index 4, "room", and the text is
            // "hi". Later colons stay in the text.
            std::size_t colon = message.find(':', 4);
            fx.server().publish(message.substr(4, colon - 4), message.substr(colon + 1));
        } else if (message.rfind("close:", 0) == 0) {
            // "close:4002" closes with 4002. What follows the prefix must be a number, since
            // std::stoi throws on anything else.
            ws.close(static_cast<std::uint16_t>(std::stoi(message.substr(6))));
            // Closing takes effect at once, inside the handler, without waiting for the peer's
            // answer: further sends are refused with their own status.
            EXPECT_TRUE(ws.isClosing());
            EXPECT_EQ(ws.send("after close"), SendStatus::kClosed);
            ws.close(1000);  // already closing: no second close frame
        } else {
            ws.send(message);
        }
    };
    behavior.close = [&record](WebSocket& ws, int code) {
        record.closeCodes.push_back(code);
        // Done while the address is still that of a live socket, so the list never keeps a pointer
        // past its close.
        std::erase(record.open, &ws);
    };
    return behavior;
}

using vtest::handshake;
using vtest::openRaw;
using vtest::readFrame;

// Joins the first two payload bytes, high byte first: 0x03 0xEA gives 3 × 256 + 234 = 1002. The
// casts matter where char is signed, since 0xEA would otherwise turn negative and set all the
// upper bits. A payload too short for a code gives 0, which the cases below use for a close
// without a code.
int closeCodeOf(const std::string& payload) {
    if (payload.size() < 2) return 0;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

// The reverse of closeCodeOf: 1000 is 0x03E8 and becomes the bytes 0x03 0xE8. Text may be appended
// after them as the close reason.
std::string closePayload(int code) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    return out;
}

class WebSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The behavior is installed on the loop thread and before listen, so no client can connect
        // to a server without handlers.
        fx_.onLoop([&] { fx_.server().ws(testBehavior(fx_, record_)); });
        port_ = fx_.listen();
        ASSERT_NE(port_, 0);
    }
    // Fetches a value from the loop thread. It depends on onLoop returning only after the task has
    // run, because the task writes to a local of this call. The result type must be
    // default-constructible, and the lambda should return a copy, not a reference into the record.
    template <class F>
    auto read(F f) {
        decltype(f()) out{};
        fx_.onLoop([&] { out = f(); });
        return out;
    }

    SocketRecord record_;  // outlives the server, whose close handlers write to it
    ServerFixture fx_;
    std::uint16_t port_ = 0;
};

TEST_F(WebSocketTest, PythonPeerHandshakePingFragmentsBinaryAndCloseCode) {
    std::string output;
    // The peer's exit code reports its own checks; its output is added to the failure message, as
    // nothing else tells what went wrong on that side.
    ASSERT_EQ(vtest::runPython("ws_peer.py", {"basic", std::to_string(port_)}, output), 0)
        << output;
    EXPECT_NE(output.find("basic ok 4001"), std::string::npos) << output;
    // The peer process can be gone before the loop has handled its close, so the count is polled
    // instead of read once.
    ASSERT_TRUE(
        vtest::eventually([&] { return read([&] { return record_.closeCodes.size(); }) == 1; }));
    fx_.onLoop([&] {
        EXPECT_EQ(record_.closeCodes[0], 4001);
        EXPECT_EQ(record_.addresses[0], "127.0.0.1");
        // The whole list is compared, so a fragmented message handed over in pieces, or an extra
        // message reaching the handler, would fail here.
        const std::vector<std::string> expected = {"hello", "fragmented", "after binary"};
        EXPECT_EQ(record_.messages, expected);
    });
}

TEST_F(WebSocketTest, PayloadCapAcceptsTheLimitAndClosesAboveWith1009) {
    std::string output;
    ASSERT_EQ(vtest::runPython("ws_peer.py", {"cap", std::to_string(port_)}, output), 0) << output;
    // Both lines must appear in this order: a message of exactly 65,536 bytes is still answered,
    // and only then does the larger one end the link with 1009, the code for a message too big.
    EXPECT_NE(output.find("len 65536\nclosed 1009"), std::string::npos) << output;
    ASSERT_TRUE(
        vtest::eventually([&] { return read([&] { return record_.closeCodes.size(); }) == 1; }));
    fx_.onLoop([&] { EXPECT_EQ(record_.closeCodes[0], 1009); });
}

TEST_F(WebSocketTest, PublishReachesEveryOneOfAHundredSubscribers) {
    std::string output;
    // All subscribers live in one Python process; a hundred recorded closes tell that the server
    // has let go of every one of them.
    ASSERT_EQ(vtest::runPython("ws_peer.py", {"publish", std::to_string(port_), "100"}, output), 0)
        << output;
    EXPECT_NE(output.find("published 100"), std::string::npos) << output;
    ASSERT_TRUE(
        vtest::eventually([&] { return read([&] { return record_.closeCodes.size(); }) == 100; }));
    // Closed sockets left their topic: a publish now reaches nobody and harms nothing.
    fx_.onLoop([&] { fx_.server().publish("room", "nobody"); });
}

TEST_F(WebSocketTest, ServerCloseSendsItsCodeOnce) {
    std::string output;
    ASSERT_EQ(vtest::runPython("ws_peer.py", {"close", std::to_string(port_)}, output), 0)
        << output;
    // The handler calls close a second time with 1000. Seeing 4002 both at the peer and in the
    // record shows that the first code stands.
    EXPECT_NE(output.find("closed 4002"), std::string::npos) << output;
    ASSERT_TRUE(
        vtest::eventually([&] { return read([&] { return record_.closeCodes.size(); }) == 1; }));
    fx_.onLoop([&] { EXPECT_EQ(record_.closeCodes[0], 4002); });
}

TEST_F(WebSocketTest, ProtocolViolationsCloseWith1002) {
    struct Case {
        std::string name;
        std::string frame;
        int code;
    };
    // In the first byte of a frame the top bit marks the final fragment, the next three are
    // reserved and the low four are the opcode. So 0x83 uses an undefined opcode, 0xC1 sets a
    // reserved bit, 0x09 is a ping that claims to continue and 0x80 continues a message nobody
    // began. Control payloads end at 125 bytes, so a ping of 126 is one too long. The last two
    // cases are valid closes, there to show that not everything is answered with 1002.
    const std::vector<Case> cases = {
        {"unmasked", clientFrame(0x81, "hi", false), 1002},
        {"bad opcode", clientFrame(0x83, "hi"), 1002},
        {"reserved bit", clientFrame(0xC1, "hi"), 1002},
        {"one-byte close", clientFrame(0x88, "x"), 1002},
        {"close code 999", clientFrame(0x88, closePayload(999)), 1002},
        {"close code 1005", clientFrame(0x88, closePayload(1005)), 1002},
        {"long ping", clientFrame(0x89, std::string(126, 'p')), 1002},
        {"fragmented ping", clientFrame(0x09, "p"), 1002},
        {"continuation first", clientFrame(0x80, "c"), 1002},
        {"proper close", clientFrame(0x88, closePayload(1000) + "done"), 1000},
        {"empty close", clientFrame(0x88, ""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, as each one ends with the server closing the link.
        RawClient client;
        ASSERT_TRUE(openRaw(client, port_));
        ASSERT_TRUE(client.send(c.frame));
        std::uint8_t opcode = 0;
        std::string payload;
        ASSERT_TRUE(readFrame(client, opcode, payload));
        // Violations and proper closes alike are answered with a close frame before the connection
        // itself ends.
        EXPECT_EQ(opcode, 0x8);
        EXPECT_EQ(closeCodeOf(payload), c.code);
        EXPECT_TRUE(client.closedWithin(std::chrono::seconds(5)));
    }
    ASSERT_TRUE(vtest::eventually(
        [&] { return read([&] { return record_.closeCodes.size(); }) == cases.size(); }));
    fx_.onLoop([&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Comparing by index relies on each link having ended before the next was opened. An
            // empty close is echoed without a code but reported to the handler as 1005, a value
            // reserved for "no code given" that may not travel in a frame, as the case above
            // shows.
            EXPECT_EQ(record_.closeCodes[i], cases[i].code == 0 ? 1005 : cases[i].code)
                << cases[i].name;
        }
    });
}

TEST_F(WebSocketTest, HandshakeWithWrongVersionOrNoKeyGets400) {
    struct Case {
        std::string name;
        std::string request;
        std::string expect;
    };
    // The request without a key is written out in full with the right version, so the missing key
    // is the only reason left to refuse it. A wrong version must also be told which version the
    // server speaks.
    const std::vector<Case> cases = {
        {"version 8", handshake("Sec-WebSocket-Version: 8\r\n"), "Sec-WebSocket-Version: 13"},
        {"no version", handshake(""), "HTTP/1.1 400"},
        {"no key",
         "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(port_));
        ASSERT_TRUE(client.send(c.request));
        std::string head, body;
        ASSERT_TRUE(client.takeResponse(head, body));
        EXPECT_EQ(vtest::statusLine(head), "HTTP/1.1 400 Bad Request");
        EXPECT_NE(head.find(c.expect), std::string::npos) << head;
        EXPECT_TRUE(client.closedWithin(std::chrono::seconds(5)));
    }
    // A refused handshake never becomes a socket, so the open handler must not have run for any
    // case.
    fx_.onLoop([&] { EXPECT_EQ(record_.opened, 0); });
}

TEST_F(WebSocketTest, CrossThreadSendsArriveWhileOpenAndAreDroppedAfterClose) {
    RawClient client;
    ASSERT_TRUE(openRaw(client, port_));
    ASSERT_TRUE(vtest::eventually([&] { return read([&] { return record_.refs.size(); }) == 1; }));
    // The ref is copied on the loop thread; from there on, the copies are used from other threads
    // without touching the record.
    WebSocketRef ref = read([&] { return record_.refs[0]; });
    std::thread sender([ref] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(ref.send("t" + std::to_string(i)));
    });
    // Joined before the client reads anything; fifty tiny frames can wait in the buffers. They
    // must then arrive in the order sent, t0 to t49.
    sender.join();
    for (int i = 0; i < 50; ++i) {
        std::uint8_t opcode = 0;
        std::string payload;
        ASSERT_TRUE(readFrame(client, opcode, payload));
        EXPECT_EQ(opcode, 0x1);
        EXPECT_EQ(payload, "t" + std::to_string(i));
    }
    client.close();
    ASSERT_TRUE(
        vtest::eventually([&] { return read([&] { return record_.closeCodes.size(); }) == 1; }));
    // The socket is gone: sends from several threads are queued and then dropped on the loop.
    std::vector<std::thread> late;
    for (int t = 0; t < 4; ++t) {
        late.emplace_back([ref] {
            for (int i = 0; i < 200; ++i) {
                // The results are not checked, since the link is known to be closed. What counts
                // is that 800 sends and as many closes from four threads do nothing to the loop.
                ref.send("late");
                ref.close(1000);
            }
        });
    }
    for (auto& thread : late) thread.join();
    // Waiting for an empty task gives the loop its turn at what the threads queued before the
    // final check is made.
    fx_.onLoop([] {});
    // 1006 stands for a link that ended without a close frame; the late close(1000) calls must not
    // have replaced it.
    fx_.onLoop([&] { EXPECT_EQ(record_.closeCodes[0], 1006); });
}

TEST_F(WebSocketTest, BackpressureReportsWithoutClosingTheLink) {
    RawClient client;
    ASSERT_TRUE(openRaw(client, port_));
    ASSERT_TRUE(vtest::eventually([&] { return read([&] { return record_.open.size(); }) == 1; }));
    // The client reads nothing; the server sends until the layer refuses.
    SendStatus last = SendStatus::kSent;
    std::size_t sent = 0;
    // Up to 200 messages of 60,000 bytes, 12 MB in all, to fill the system's socket buffers as
    // well as the server's own queue. Each send is a separate loop task, so the loop can write to
    // the network in between.
    for (int round = 0; round < 200 && last != SendStatus::kBackpressure; ++round) {
        fx_.onLoop([&] {
            WebSocket* ws = record_.open[0];
            last = ws->send(std::string(60000, 'b'));
            // A refused message is not queued, so it must not be counted among those the client
            // will wait for.
            if (last != SendStatus::kBackpressure) ++sent;
        });
    }
    ASSERT_EQ(last, SendStatus::kBackpressure);
    fx_.onLoop([&] {
        WebSocket* ws = record_.open[0];
        EXPECT_GT(ws->bufferedAmount(), 1024u * 1024u);
        EXPECT_FALSE(ws->isClosing());
        EXPECT_EQ(ws->userData<int>(), nullptr);  // the record is typed
        ASSERT_NE(ws->userData<SocketData>(), nullptr);
    });
    // Everything accepted arrives once the client reads.
    for (std::size_t i = 0; i < sent; ++i) {
        std::uint8_t opcode = 0;
        std::string payload;
        ASSERT_TRUE(readFrame(client, opcode, payload));
        ASSERT_EQ(payload.size(), 60000u);
    }
    // Refusal is a passing state: once the queue has drained, the same socket accepts messages
    // again.
    fx_.onLoop([&] { EXPECT_EQ(record_.open[0]->send("x"), SendStatus::kSent); });
}

TEST(WebSocketIdleTest, PingsAtHalfTheIdleTimeAndClosesASilentPeer) {
    SocketRecord record;
    ServerFixture fx;
    fx.onLoop([&] {
        // The shared behavior is adjusted before it is moved into the server; only the idle time
        // differs from the other tests.
        WebSocketBehavior behavior = testBehavior(fx, record);
        behavior.idleTimeoutMs = 600;
        fx.server().ws(std::move(behavior));
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient client;
    ASSERT_TRUE(openRaw(client, port));
    // Answering pings keeps the link open over several idle periods.
    for (int i = 0; i < 4; ++i) {
        std::uint8_t opcode = 0;
        std::string payload;
        ASSERT_TRUE(readFrame(client, opcode, payload));
        ASSERT_EQ(opcode, 0x9);
        // A pong must carry the payload of the ping it answers, so the bytes just read go straight
        // back.
        ASSERT_TRUE(client.send(clientFrame(0x8A, payload)));
    }
    fx.onLoop([&] { EXPECT_TRUE(record.closeCodes.empty()); });
    // A peer that stops answering is dropped.
    std::uint8_t opcode = 0;
    std::string payload;
    // The next ping is read but left unanswered, and from here the client stays silent. The ten
    // seconds allowed are far above the 600 ms idle time, to suit slow machines.
    ASSERT_TRUE(readFrame(client, opcode, payload));
    EXPECT_EQ(opcode, 0x9);
    EXPECT_TRUE(client.closedWithin(std::chrono::seconds(10)));
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t n = 0;
        fx.onLoop([&] { n = record.closeCodes.size(); });
        return n == 1;
    }));
    // The silent peer never sent a close frame, so the handler sees 1006.
    fx.onLoop([&] { EXPECT_EQ(record.closeCodes[0], 1006); });
}

TEST(WebSocketRefTest, RefOutlivingItsLoopIsHarmless) {
    // Declared outside the block so that it survives the server, the loop and the record.
    WebSocketRef ref;
    {
        SocketRecord record;
        ServerFixture fx;
        fx.onLoop([&] { fx.server().ws(testBehavior(fx, record)); });
        std::uint16_t port = fx.listen();
        ASSERT_NE(port, 0);
        RawClient client;
        ASSERT_TRUE(openRaw(client, port));
        ASSERT_TRUE(vtest::eventually([&] {
            std::size_t n = 0;
            fx.onLoop([&] { n = record.refs.size(); });
            return n == 1;
        }));
        fx.onLoop([&] { ref = record.refs[0]; });
        // The server goes first: its sockets close (close handler fires), the binding ends.
    }
    // A send through the orphaned ref reports failure and does not touch the loop that is gone.
    // The ref still counts as non-empty: empty() does not tell whether the socket is alive.
    EXPECT_FALSE(ref.send("nobody"));
    EXPECT_FALSE(ref.empty());
}

}  // namespace

// A peer that pings and never reads the pongs pushes back on itself: once the link's unsent
// output passes its back-pressure limit the server stops reading it, so the pongs never pile
// up beyond a read's worth past the limit.
TEST(WebSocketLimits, PingsAPeerDoesNotReadStopTheReadingNotTheMemory) {
    SocketRecord record;
    ServerFixture fx;
    constexpr std::size_t kLimit = 256 * 1024;
    fx.onLoop([&] {
        WebSocketBehavior behavior = testBehavior(fx, record);
        behavior.maxBackpressureBytes = kLimit;
        fx.server().ws(std::move(behavior));
    });
    const std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    RawClient peer;
    ASSERT_TRUE(openRaw(peer, port));
    // 125 bytes is the largest ping payload. With a 2-byte header and a 4-byte mask the frame is
    // 131 bytes, so 8,000 of them make 1,048,000.
    const std::string ping = clientFrame(0x89, std::string(125, 'p'));
    std::string burst;
    for (int i = 0; i < 8000; ++i) burst += ping;  // 1 MB of pings, 1 MB of pongs
    std::size_t mostBuffered = 0;
    std::string rest;
    // Stops at the first burst that is not fully taken. The 32 rounds are an upper bound, so a
    // server that kept reading would end the loop too.
    for (int round = 0; round < 32 && rest.empty(); ++round) {
        const std::size_t sent = peer.sendUntilStalled(burst, std::chrono::milliseconds(500));
        fx.onLoop([&] {
            for (WebSocket* ws : record.open)
                mostBuffered = std::max(mostBuffered, ws->bufferedAmount());
        });
        // The cut may fall inside a frame. The remainder must be the next thing sent, or the
        // server would take payload bytes for a frame header.
        if (sent < burst.size()) rest = burst.substr(sent);  // the server reads no more
    }
    EXPECT_LE(mostBuffered, 2 * kLimit) << "pongs piled up past the back-pressure limit";
    // Once the peer reads, the link goes on: the rest of its pings, then a message.
    std::thread sender([&] { EXPECT_TRUE(peer.send(rest + clientFrame(0x81, "hello"))); });
    std::uint8_t opcode = 0;
    std::string payload;
    bool framed = true;
    do {
        framed = readFrame(peer, opcode, payload);
    } while (framed && opcode == 0xA);
    // Joined before the assertion below, which returns from the test on failure; destroying a
    // thread that is still joinable would end the whole process.
    sender.join();
    ASSERT_TRUE(framed);
    EXPECT_EQ(opcode, 0x1);
    EXPECT_EQ(payload, "hello");
}

// Messages in progress of all links together stay within one cap: a link that would hold
// more is closed, the others go on.
TEST(WebSocketLimits, UnfinishedMessagesOfAllLinksShareOneCap) {
    SocketRecord record;
    player::net::HttpServer::Config config;
    // 524,288 bytes hold eight unfinished messages of 60,000 (480,000); a ninth would make
    // 540,000.
    config.maxPartialBytes = 512 * 1024;
    ServerFixture fx(config);
    fx.onLoop([&] { fx.server().ws(testBehavior(fx, record)); });
    const std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);
    constexpr int kLinks = 16;  // 16 × 60,000 bytes: almost twice the cap
    std::vector<RawClient> links(kLinks);
    const std::string start = clientFrame(0x01, std::string(60000, 'a'));  // no FIN
    for (RawClient& link : links) {
        ASSERT_TRUE(openRaw(link, port));
        ASSERT_TRUE(link.send(start));
    }
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t open = 0;
        fx.onLoop([&] { open = record.open.size(); });
        // Eight links fit under the cap; the check tolerates one more.
        return open <= kLinks / 2 + 1;
    }));
    fx.onLoop([&] { EXPECT_LE(fx.server().partialBytes(), config.maxPartialBytes); });
    // The links left finish their messages, which arrive whole.
    for (RawClient& link : links) (void)link.send(clientFrame(0x80, "z"));
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t whole = 0, open = 0;
        fx.onLoop([&] {
            for (const std::string& m : record.messages) whole += m.size() == 60001 ? 1 : 0;
            open = record.open.size();
        });
        // Every link still open must have delivered its message whole; the second condition rules
        // out that all links were closed.
        return whole == open && whole > 0;
    }));
}
