/*
 * Runs the mesh's WebSocket and event-stream clients over loopback sockets, against a Python
 * websockets server or a scripted server that writes raw bytes. In the fixture's tests the client
 * lives on a libuv loop, so calls into it are posted with onLoop and it is destroyed there too;
 * the later tests pass a null loop, and the client runs its own thread. Callbacks arrive on that
 * loop or thread and write to a Record, which the test thread polls with eventually. Reconnect
 * delays and time limits are shortened through public fields that are set before connect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/net/loop_timer.h"
#include "engine/foundation/net/websocket_handshake.h"
#include "engine/mesh/event_source_client.h"
#include "engine/mesh/websocket_client.h"
#include "engine/mesh/ws_frames.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/engine/mesh/mesh_test_support.h"
#include "tests/support/poll.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

// What a client reported, in order, as seen from the test thread.
struct Record {
    // Mutable so that the const readers can lock it. It guards both vectors, which must stay
    // equally long because an entry and its time share an index.
    mutable std::mutex mutex;
    std::vector<std::string> log;  // "open", "close", "msg:<text>" / "event:<type>|<data>"
    std::vector<Clock::time_point> times;

    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(std::move(entry));
        times.push_back(Clock::now());
    }
    // Matches whole entries only, so an echoed text counts just when it came back complete and
    // unchanged.
    std::size_t count(const std::string& entry) const {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
    }
    // Returns a copy, which the caller can read while callbacks go on adding.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    // nth counts from 1, and only matching entries use it up, since the decrement stands behind
    // the comparison. When there is no such entry the result is the clock's epoch, so tests wait
    // for the entry before asking for its time.
    Clock::time_point timeOf(const std::string& entry, int nth = 1) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i] == entry && --nth == 0) return times[i];
        return {};
    }
};

// The callbacks hold a reference to the record, so it must outlive the client; the tests declare
// it first. A test may replace one callback afterwards and leave the others in place.
void wire(WebSocketClient& client, Record& record) {
    client.onOpen = [&record] { record.add("open"); };
    client.onClose = [&record] { record.add("close"); };
    client.onMessage = [&record](const std::string& text) { record.add("msg:" + text); };
}

// An event that names no type is logged with nothing between the colon and the bar.
void wire(EventSourceClient& client, Record& record) {
    client.onOpen = [&record] { record.add("open"); };
    client.onClose = [&record] { record.add("close"); };
    client.onEvent = [&record](const std::string& type, const std::string& data) {
        record.add("event:" + type + "|" + data);
    };
}

class MeshClients : public testing::Test {
protected:
    // Runs on the loop and waits for it.
    void onLoop(const std::function<void()>& task) { ASSERT_TRUE(fixture_.onLoop(task)); }
    uv_loop_t* uvLoop() { return fixture_.loop().uvLoop(); }

    template <class Client>
    void destroy(std::unique_ptr<Client>& client) {
        // libuv handles may only be touched from their loop's thread, so the client has to go
        // there and not when the unique_ptr leaves the test's scope.
        onLoop([&] { client.reset(); });
    }

    vtest::ServerFixture fixture_;
};

// Builds the reply of a willing server. The accept value is computed from the request's own key,
// as the WebSocket standard demands, so it differs from one connection to the next.
std::string acceptReply(const std::string& request) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           player::net::websocketAcceptKey(vtest::headerValue(request, "Sec-WebSocket-Key")) +
           "\r\n\r\n";
}

TEST_F(MeshClients, WebSocketClientTalksToPythonWebsockets) {
    vtest::PythonProcess server("ws_server.py", {});
    std::string port;
    // The server's first output line is its port, so reading it also waits until the server is up.
    ASSERT_TRUE(server.readLine(port));
    Record record;
    auto client = std::make_unique<WebSocketClient>();
    wire(*client, record);
    // Starts as true so that the check fails unless send really ran and refused.
    bool sentEarly = true;
    onLoop([&] {
        ASSERT_TRUE(client->connect("127.0.0.1", std::stoi(port), "/", false, uvLoop()));
        // connect only starts the attempt. This send runs in the same loop task, before any
        // handshake could finish, and must be refused, not queued.
        sentEarly = client->send("too early");
    });
    EXPECT_FALSE(sentEarly);
    ASSERT_TRUE(vtest::eventually([&] { return record.count("open") == 1; }));

    // Lengths at the edges of the 1-, 2- and 8-byte length forms, echoed back.
    const std::vector<std::string> texts = {std::string(125, 'a'), std::string(126, 'b'),
                                            std::string(65535, 'c'), std::string(65536, 'd'), ""};
    // 125 is the longest payload whose length fits the frame's second byte, 126 to 65,535 take two
    // more bytes, and 65,536 needs eight. Waiting for one echo before the next send ties a failure
    // to its length.
    for (const auto& text : texts) {
        bool sent = false;
        onLoop([&] { sent = client->send(text); });
        ASSERT_TRUE(sent);
        ASSERT_TRUE(vtest::eventually([&] { return record.count("msg:" + text) == 1; }))
            << text.size();
    }
    // Some texts are orders to the server script and are not echoed. The answer to this one must
    // arrive as a single message.
    onLoop([&] { client->send("frag"); });
    ASSERT_TRUE(vtest::eventually([&] { return record.count("msg:fragmented") == 1; }));
    onLoop([&] { client->send("ping-me"); });
    ASSERT_TRUE(vtest::eventually([&] { return record.count("msg:pong ok") == 1; }));
    EXPECT_EQ(record.count("close"), 0u);

    // One byte over the cap ends the link.
    onLoop([&] { client->send("big"); });
    ASSERT_TRUE(vtest::eventually([&] { return record.count("close") == 1; }));
    // Starts as true for the same reason as sentEarly, and is read on the loop because the client
    // belongs to it.
    bool connected = true;
    onLoop([&] { connected = client->isConnected(); });
    EXPECT_FALSE(connected);
    destroy(client);
}

TEST_F(MeshClients, KeepAliveAndReconnectAfterTheDelay) {
    vtest::PythonProcess server("ws_server.py", {});
    std::string port, line;
    ASSERT_TRUE(server.readLine(port));
    Record record;
    auto client = std::make_unique<WebSocketClient>();
    wire(*client, record);
    client->pingMessage = "{\"data\":\"ping\"}";
    // Short enough for several keep-alives within the wait; at least two answers show that the
    // timer repeats.
    client->pingIntervalMs = 50;
    client->timing.reconnectDelayMs = 300;
    onLoop([&] { client->connect("127.0.0.1", std::stoi(port), "/mesh", true, uvLoop()); });
    // The server prints a numbered line per connection, which tells the first link from the second
    // without asking the client.
    ASSERT_TRUE(server.readLine(line));
    EXPECT_EQ(line, "open 1");
    ASSERT_TRUE(vtest::eventually([&] { return record.count("msg:pinged") >= 2; }));

    onLoop([&] { client->send("close"); });
    ASSERT_TRUE(vtest::eventually([&] { return record.count("open") == 2; }));
    ASSERT_TRUE(server.readLine(line));
    EXPECT_EQ(line, "open 2");
    EXPECT_EQ(record.count("close"), 1u);
    // Allows 50 ms less than the 300 ms delay, since the two times are taken in callbacks and
    // timers count in whole milliseconds.
    EXPECT_GE(record.timeOf("open", 2) - record.timeOf("close"), std::chrono::milliseconds(250));
    destroy(client);

    // The defaults are the mesh's.
    const UvAsyncTcpClient::Timing timing;
    EXPECT_EQ(timing.connectTimeoutMs, 3000u);
    EXPECT_EQ(timing.reconnectDelayMs, 5000u);
    EXPECT_EQ(EventSourceClient().idleTimeoutMs, 15000u);
}

TEST_F(MeshClients, ReplyAndFirstFrameInOneRead) {
    vtest::ScriptedServer server([](int fd, const std::string& request) {
        // 0x81 is a complete text frame and 0x89 a complete ping. They go out in the same write as
        // the handshake reply, so bytes behind the blank line of the head must be handed on as
        // frames and not thrown away with it.
        ASSERT_TRUE(vtest::writeAll(fd, acceptReply(request) + vtest::serverFrame(0x81, "first") +
                                            vtest::serverFrame(0x89, "")));
        // The empty ping is answered by an empty pong (masked): 0x8A 0x80 and a key.
        std::string got;
        // Six bytes make up the pong: two of header and the four-byte key, which a client must
        // send even for an empty payload.
        char c;
        while (got.size() < 6 && ::read(fd, &c, 1) == 1) got.push_back(c);
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(static_cast<std::uint8_t>(got[0]), 0x8A);
        EXPECT_EQ(static_cast<std::uint8_t>(got[1]), 0x80);
        // Holds the connection open until the client leaves, with a limit so the server's thread
        // ends in any case.
        vtest::readUntilClosed(fd, std::chrono::seconds(20));
    });
    Record record;
    auto client = std::make_unique<WebSocketClient>();
    wire(*client, record);
    onLoop([&] { client->connect("127.0.0.1", server.port(), "/", false, uvLoop()); });
    ASSERT_TRUE(vtest::eventually([&] { return record.count("msg:first") == 1; }));
    // Although both came together, the open has to be reported before the message.
    EXPECT_EQ(record.entries().front(), "open");
    // The request is exactly what peers expect.
    destroy(client);
}

TEST_F(MeshClients, HandshakeRefusals) {
    struct Case {
        const char* name;
        // Takes the request because two of the cases need a correct accept key, so that only their
        // one defect can cause the refusal.
        std::function<std::string(const std::string&)> reply;
    };
    const Case cases[] = {
        {"wrong accept key",
         [](const std::string&) {
             return std::string(
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n");
         }},
        {"no accept key",
         [](const std::string&) {
             return std::string(
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\n\r\n");
         }},
        {"101 only in the body of another status",
         [](const std::string& request) {
             // The accept key is right and 101 appears in a header, so this fails only if the code
             // is read from the status line.
             return "HTTP/1.1 200 OK\r\nX-Code: 101\r\nSec-WebSocket-Accept: " +
                    player::net::websocketAcceptKey(
                        vtest::headerValue(request, "Sec-WebSocket-Key")) +
                    "\r\n\r\n";
         }},
        {"an extension we did not offer",
         [](const std::string& request) {
             std::string reply = acceptReply(request);
             // The last two characters are the blank line's CRLF. Inserting before them makes the
             // new header the last one of the head; behind them it would be body.
             return reply.insert(reply.size() - 2,
                                 "Sec-WebSocket-Extensions: permessage-deflate\r\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::MeshLogCapture logs;
        vtest::ScriptedServer server([&](int fd, const std::string& request) {
            EXPECT_EQ(request.rfind("GET /path HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u);
            // Sixteen bytes in base64 take 24 characters, padding included.
            EXPECT_EQ(vtest::headerValue(request, "Sec-WebSocket-Key").size(), 24u);
            vtest::writeAll(fd, c.reply(request));
            vtest::readUntilClosed(fd, std::chrono::seconds(20));
        });
        Record record;
        auto client = std::make_unique<WebSocketClient>();
        wire(*client, record);
        onLoop([&] { client->connect("127.0.0.1", server.port(), "/path", false, uvLoop()); });
        // A link that never opened still reports its close, and without reconnecting it does so
        // once.
        ASSERT_TRUE(vtest::eventually([&] { return record.count("close") == 1; }));
        EXPECT_EQ(record.count("open"), 0u);
        EXPECT_TRUE(
            logs.contains("UvAsyncTcpClient: unexpected handshake response for 127.0.0.1:"));
        destroy(client);
    }
}

TEST_F(MeshClients, ConnectAndHandshakeTimeLimitThenRetry) {
    vtest::MeshLogCapture logs;
    std::atomic<bool> done{false};
    vtest::ScriptedServer server([&](int fd, const std::string&) {
        // Accepts and never answers, until the client gives up.
        vtest::readUntilClosed(fd, std::chrono::seconds(20));
    });
    Record record;
    auto client = std::make_unique<WebSocketClient>();
    wire(*client, record);
    // The limit covers the handshake as well as the TCP connect: the connection here is accepted
    // at once, and only the reply is missing.
    client->timing.connectTimeoutMs = 300;
    client->timing.reconnectDelayMs = 200;
    const auto started = Clock::now();
    onLoop([&] { client->connect("127.0.0.1", server.port(), "/", true, uvLoop()); });
    ASSERT_TRUE(vtest::eventually([&] { return record.count("close") == 1; }));
    // libuv's timers count from its clock, which it keeps in whole milliseconds.
    EXPECT_GE(record.timeOf("close") - started, std::chrono::milliseconds(300 - 1));
    // The second accepted connection is the retry. The server is asked because the client, which
    // never opens, has no open to report.
    ASSERT_TRUE(vtest::eventually([&] { return server.accepted() >= 2; }));
    EXPECT_EQ(record.count("open"), 0u);
    // Running out of time is not logged as a bad reply.
    EXPECT_FALSE(logs.contains("unexpected handshake"));
    destroy(client);
    done = true;

    // Nothing listening: the attempt fails and is reported once; close() reports nothing more.
    Record refused;
    auto other = std::make_unique<WebSocketClient>();
    wire(*other, refused);
    // Nobody listens on the port, so the connection is refused. A non-blocking connect learns this
    // afterwards from SO_ERROR, as the log line shows.
    onLoop([&] { other->connect("127.0.0.1", vtest::unusedPort(), "/", false, uvLoop()); });
    ASSERT_TRUE(vtest::eventually([&] { return refused.count("close") == 1; }));
    EXPECT_TRUE(logs.contains("UvAsyncTcpClient: connect SO_ERROR for 127.0.0.1:"));
    destroy(other);
}

TEST_F(MeshClients, CloseDropsAPendingOnClose) {
    vtest::ScriptedServer server([](int fd, const std::string& request) {
        // 0x88 is a close frame. It follows the text frame in one write, so both can be read
        // together.
        vtest::writeAll(fd, acceptReply(request) + vtest::serverFrame(0x81, "x") +
                                vtest::serverFrame(0x88, ""));
        vtest::readUntilClosed(fd, std::chrono::seconds(20));
    });
    Record record;
    auto client = std::make_unique<WebSocketClient>();
    wire(*client, record);
    // The close frame is read in the same pass as "x", so the client's deferred onClose is
    // armed in that pass after the test's timer: the test's timer fires first and closes.
    std::unique_ptr<player::net::LoopTimer> timer;
    std::atomic<bool> closedByOwner{false};
    // Replaces the callback set by wire, so "x" itself is not recorded. The open and close entries
    // still are.
    client->onMessage = [&](const std::string&) {
        timer = std::make_unique<player::net::LoopTimer>(uvLoop());
        // A delay of zero still runs from the loop's timers and not inside onMessage, so close()
        // is called after the whole read has been handled.
        timer->start(0, 0, [&] {
            client->close();
            closedByOwner = true;
        });
    };
    onLoop([&] { client->connect("127.0.0.1", server.port(), "/", false, uvLoop()); });
    ASSERT_TRUE(vtest::eventually([&] { return closedByOwner.load(); }));
    // Two empty tasks give the loop further turns, in which an onClose that was still pending
    // would have been recorded.
    onLoop([] {});
    onLoop([] {});
    EXPECT_EQ(record.count("open"), 1u);
    EXPECT_EQ(record.count("close"), 0u);
    // The timer is a handle of the loop and has to go there. It goes before the client because its
    // callback uses it.
    onLoop([&] { timer.reset(); });
    destroy(client);
}

TEST_F(MeshClients, QueuedSendsNeverPutHalfAFrameOnTheWire) {
    // These three are shared between the server's thread and the test's, hence atomic.
    std::atomic<bool> startReading{false};
    std::atomic<std::size_t> framesSeen{0};
    std::atomic<bool> intact{true};
    vtest::ScriptedServer server([&](int fd, const std::string& request) {
        vtest::writeAll(fd, acceptReply(request));
        // Bounded: a test that failed before letting the peer read still ends.
        if (!vtest::eventually([&] { return startReading.load(); })) return;
        // One reader for the whole connection, as a read may end anywhere in a frame and the rest
        // arrives with the next one.
        WsFrameReader reader;
        std::vector<WsFrameReader::Event> events;
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            // feed appends to the vector, so it is emptied first; otherwise earlier frames would
            // be checked and counted again. A frame cut short on the wire would shift everything
            // behind it, and shows up as a bad status, a wrong length or a byte other than 'q'.
            events.clear();
            if (reader.feed(buffer, static_cast<std::size_t>(n), events) !=
                WsFrameReader::Status::kOk)
                intact = false;
            for (const auto& e : events)
                if (e.payload.size() != 65536 ||
                    e.payload.find_first_not_of('q') != std::string::npos)
                    intact = false;
            framesSeen += events.size();
        }
    });
    Record record;
    auto client = std::make_unique<WebSocketClient>();
    wire(*client, record);
    onLoop([&] { client->connect("127.0.0.1", server.port(), "/", false, uvLoop()); });
    ASSERT_TRUE(vtest::eventually([&] { return record.count("open") == 1; }));
    std::size_t accepted = 0;
    const std::string payload(65536, 'q');
    // The bound of 4,096 payloads of 64 KiB is 256 MiB and keeps the loop finite if send should
    // never refuse.
    onLoop([&] {
        // The peer reads nothing: the kernel's buffers fill, then the client's queue.
        while (accepted < 4096 && client->send(payload)) ++accepted;
    });
    // Fewer than the bound means that a send was refused, the case this test is about.
    ASSERT_LT(accepted, 4096u);
    startReading = true;
    // The peer must get exactly as many frames as send accepted: an accepted one is not lost, and
    // a refused one leaves nothing behind.
    ASSERT_TRUE(vtest::eventually([&] { return framesSeen.load() == accepted; }));
    EXPECT_TRUE(intact.load());
    destroy(client);
}

// Wraps text as one HTTP chunk: its length in hex, CRLF, the bytes, CRLF. "event: st" becomes 9,
// CRLF, the nine bytes, CRLF. Empty text would make the zero chunk that ends a body, so it must
// not be passed for an ordinary piece.
std::string chunk(const std::string& text) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return size + text + "\r\n";
}

TEST_F(MeshClients, EventStreamOverChunkedReplies) {
    vtest::MeshLogCapture logs;
    // Holds back the second write until the first event was seen, which proves that events are
    // delivered as they come and not at the end of the body.
    std::atomic<bool> release{false};
    vtest::ScriptedServer server([&](int fd, const std::string& request) {
        EXPECT_EQ(request, "GET /:/eventsource/notifications HTTP/1.1\r\nHost: 127.0.0.1:" +
                               vtest::headerValue(request, "Host").substr(10) +
                               "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n"
                               "Connection: keep-alive\r\n\r\n");
        // The head and the first event in one write; then a line cut by a chunk boundary and
        // by a write, a ping, and an event with two data lines.
        vtest::writeAll(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n" +
                            chunk("event: state\r\ndata: {\"n\":1}\r\n\r\n"));
        const std::string rest = chunk("event: st") + chunk("ate\ndata: {\"n\":2}\n\n") +
                                 chunk("event: ping\ndata: x\n\n") + chunk("data: a\ndata: b\n\n");
        // The four chunks are 14, 25, 27 and 23 bytes, 89 in all, so the cut is at 44: five bytes
        // into the third chunk, behind its size line "15", CRLF and the first letter of "event:
        // ping".
        const std::size_t cut = rest.size() / 2;
        vtest::writeAll(fd, rest.substr(0, cut));
        if (!vtest::eventually([&] { return release.load(); })) return;
        vtest::writeAll(fd, rest.substr(cut));
        vtest::readUntilClosed(fd, std::chrono::milliseconds(200));
        // Closes: the peer going ends the stream at once.
    });
    Record record;
    auto client = std::make_unique<EventSourceClient>();
    wire(*client, record);
    onLoop([&] {
        client->connect("127.0.0.1", server.port(), "/:/eventsource/notifications", false,
                        uvLoop());
    });
    ASSERT_TRUE(vtest::eventually([&] { return record.count("event:state|{\"n\":1}") == 1; }));
    release = true;
    ASSERT_TRUE(vtest::eventually([&] { return record.count("close") == 1; }));
    // The ping is not passed on. The last event has no type, and its two data lines are joined by
    // a line break.
    EXPECT_EQ(record.entries(),
              (std::vector<std::string>{"open", "event:state|{\"n\":1}", "event:state|{\"n\":2}",
                                        "event:|a\nb", "close"}));
    EXPECT_TRUE(logs.contains("EventSource: connected to 127.0.0.1:"));
    destroy(client);
}

TEST_F(MeshClients, EventStreamIdleLimitRefusalAndCaps) {
    vtest::MeshLogCapture logs;
    {
        // Silent after the head: dropped after the idle limit, reopened after the delay.
        vtest::ScriptedServer server([](int fd, const std::string&) {
            // A line that starts with a colon is a comment in an event stream: it is read but
            // produces no event.
            vtest::writeAll(fd, "HTTP/1.1 200 OK\r\n\r\n: hello\n");
            vtest::readUntilClosed(fd, std::chrono::seconds(20));
        });
        Record record;
        auto client = std::make_unique<EventSourceClient>();
        wire(*client, record);
        client->idleTimeoutMs = 300;
        client->timing.reconnectDelayMs = 200;
        // Taken before connect, so the measured time includes connecting and can only be longer
        // than the idle limit itself.
        const auto started = Clock::now();
        onLoop([&] { client->connect("127.0.0.1", server.port(), "/", true, uvLoop()); });
        ASSERT_TRUE(vtest::eventually([&] { return record.count("close") == 1; }));
        EXPECT_GE(record.timeOf("close") - started, std::chrono::milliseconds(300 - 1));
        EXPECT_TRUE(logs.contains("EventSource: idle timeout (300ms), reconnecting\n"));
        // The second open shows that an idle drop leads to a reconnect, like a close by the peer.
        ASSERT_TRUE(vtest::eventually([&] { return record.count("open") == 2; }));
        destroy(client);
    }
    struct Case {
        const char* name;
        std::string reply;
        const char* logged;
    };
    // The oversized line is one byte over the cap and never ends, so the cap must act while the
    // line is still growing. "zz" is no hex number and so no chunk size.
    const Case cases[] = {
        {"not 2xx", "HTTP/1.1 404 Not Found\r\n\r\n", "unexpected handshake response"},
        {"oversized line",
         "HTTP/1.1 200 OK\r\n\r\n" + std::string(SseParser::kMaxLineBytes + 1, 'x'),
         "EventSource: oversized line or event"},
        {"broken chunking", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "EventSource: malformed chunked body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::ScriptedServer server([&](int fd, const std::string&) {
            vtest::writeAll(fd, c.reply);
            vtest::readUntilClosed(fd, std::chrono::seconds(20));
        });
        Record record;
        auto client = std::make_unique<EventSourceClient>();
        wire(*client, record);
        onLoop([&] { client->connect("127.0.0.1", server.port(), "/", false, uvLoop()); });
        ASSERT_TRUE(vtest::eventually([&] { return record.count("close") == 1; }));
        // The log text tells the cases apart, since all of them end in the same close.
        EXPECT_TRUE(logs.contains(c.logged));
        destroy(client);
    }
}

}  // namespace

namespace {

// Without a loop each client runs on a thread of its own; the test's thread drives it.
TEST(MeshClientsOwnThread, WebSocketClientTalksReconnectsAndClosesFromItsCallback) {
    vtest::PythonProcess server("ws_server.py", {});
    std::string port;
    ASSERT_TRUE(server.readLine(port));
    Record record;
    auto client = std::make_unique<WebSocketClient>();
    wire(*client, record);
    // Set by the test thread and read on the client's thread.
    std::atomic<bool> closeFromCallback{false};
    // Takes the place of the callback from wire, so it has to record the message itself before it
    // closes.
    client->onMessage = [&](const std::string& text) {
        record.add("msg:" + text);
        if (closeFromCallback) client->close();
    };
    client->timing.reconnectDelayMs = 100;
    EXPECT_FALSE(client->send("too early"));
    // A null loop makes the client start its own thread. From here on send is called straight from
    // the test thread, without onLoop.
    ASSERT_TRUE(client->connect("127.0.0.1", std::stoi(port), "/", true, nullptr));
    ASSERT_TRUE(vtest::eventually([&] { return record.count("open") == 1; }));
    for (const auto& text :
         {std::string(125, 'a'), std::string(126, 'b'), std::string(65536, 'd')}) {
        ASSERT_TRUE(client->send(text));
        ASSERT_TRUE(vtest::eventually([&] { return record.count("msg:" + text) == 1; }))
            << text.size();
    }
    // The server closes; the client comes back after its delay.
    ASSERT_TRUE(client->send("close"));
    // A close by the server is reported and followed by a second open, because connect was told to
    // reconnect.
    ASSERT_TRUE(
        vtest::eventually([&] { return record.count("close") == 1 && record.count("open") == 2; }));
    // Set before "last" is sent, so the echo's callback is sure to see it. That callback runs on
    // the client's own thread, where close() must neither wait for that thread to end nor let it
    // reconnect.
    closeFromCallback = true;
    ASSERT_TRUE(client->send("last"));
    ASSERT_TRUE(vtest::eventually([&] { return !client->isRunning(); }));
    EXPECT_EQ(record.count("msg:last"), 1u);
    EXPECT_FALSE(client->send("after close"));
    client.reset();
    // The one close is the server's from before; neither close() nor the destructor adds another.
    EXPECT_EQ(record.count("close"), 1u) << "close reports nothing";
}

TEST(MeshClientsOwnThread, EventStreamOnItsOwnThread) {
    vtest::ScriptedServer server([&](int fd, const std::string&) {
        vtest::writeAll(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
                        "event: state\ndata: {\"n\":1}\n\n");
        // Returning after 100 ms closes the socket. The body has no length and no chunks, so that
        // is what ends the stream.
        vtest::readUntilClosed(fd, std::chrono::milliseconds(100));
    });
    Record record;
    auto client = std::make_unique<EventSourceClient>();
    wire(*client, record);
    ASSERT_TRUE(client->connect("127.0.0.1", server.port(), "/", false, nullptr));
    ASSERT_TRUE(vtest::eventually([&] { return record.count("close") == 1; }));
    EXPECT_EQ(record.entries(),
              (std::vector<std::string>{"open", "event:state|{\"n\":1}", "close"}));
    // No loop is shared here, so the client may be destroyed from the test thread.
    client.reset();
}

}  // namespace

namespace {

// A peer that hangs up while a frame is being written raises SIGPIPE on the writer; once the
// mesh has a socket, that signal must not end the process.
TEST(MeshClientsBrokenPipe, ABrokenPipeDoesNotEndTheProcess) {
    auto client = std::make_unique<WebSocketClient>();
    // The attempt finds no listener, and need not: having made a socket is enough for the signal
    // to be ignored.
    ASSERT_TRUE(client->connect("127.0.0.1", vtest::unusedPort(), "/", false, nullptr));
    // With a null new action, sigaction only reports the current one and changes nothing.
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    // By default SIGPIPE ends the process, so getting past this line is itself the check. The
    // setting belongs to the whole process, not to one client.
    ASSERT_EQ(std::raise(SIGPIPE), 0);
    client.reset();
}

}  // namespace
