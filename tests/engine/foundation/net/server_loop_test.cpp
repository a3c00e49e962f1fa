/*
 * Runs real servers on event-loop threads and talks to them over loopback from the test thread,
 * and drives timers on a bare libuv loop. With the fixture, server calls go through onLoop(),
 * which waits for its task, so plain locals can carry results back. What a client has sent may not
 * have reached a handler yet, so the tests poll with eventually() or wait for a reply where the
 * next step depends on it.
 */
#include <gtest/gtest.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/foundation/net/http_server.h"
#include "engine/foundation/net/loop_timer.h"
#include "engine/foundation/net/server_loop.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/foundation/net/net_test_support.h"

using NetRequest = player::net::HttpRequest;
using player::net::HttpServer;
using player::net::LoopTimer;
using player::net::ResponsePtr;
using player::net::ServerLoop;
using vtest::getRequest;
using vtest::RawClient;
using vtest::ServerFixture;

namespace {

TEST(ServerListenTest, PortZeroExclusivePortsRelistenAndCloseAll) {
    // Declared before the fixture so that it outlives the loop thread, whose handler fills it.
    // Keeping the response here leaves the request unanswered, and so its connection open, while
    // the listener goes and comes back.
    std::vector<ResponsePtr> held;
    ServerFixture fx;
    fx.onLoop([&] {
        fx.server().get("/poll", [&](const ResponsePtr& res, NetRequest&) { held.push_back(res); });
    });
    std::uint16_t port = fx.listen();
    ASSERT_NE(port, 0);

    // A second server on the same loop shares the binding but not the port.
    fx.onLoop([&] {
        HttpServer second(fx.serverLoop());
        std::string error;
        EXPECT_FALSE(second.listen(port, &error));
        EXPECT_EQ(error, "address already in use");
        EXPECT_FALSE(second.listening());
        EXPECT_EQ(ServerLoop::attach(fx.loop().uvLoop()), fx.serverLoop());
        std::string again;
        EXPECT_FALSE(fx.server().listen(port, &again));
        EXPECT_EQ(again, "already listening");
    });

    RawClient open1, open2;
    ASSERT_TRUE(open1.connect(port));
    ASSERT_TRUE(open1.send(getRequest("/poll")));
    // send() can return before the server has handled the request, and held[0] below exists only
    // once it has.
    ASSERT_TRUE(vtest::eventually([&] {
        std::size_t n = 0;
        fx.onLoop([&] { n = held.size(); });
        return n == 1;
    }));

    // Rebinding: the listener goes and comes back on the same port; the open connection stays.
    fx.onLoop([&] {
        fx.server().stopListening();
        EXPECT_FALSE(fx.server().listening());
    });
    RawClient refused;
    EXPECT_FALSE(refused.connect(port));
    // Carried out of the task and asserted outside, as a failed ASSERT inside the lambda would
    // leave only the lambda.
    bool relistened = false;
    fx.onLoop([&] { relistened = fx.server().listen(port); });
    ASSERT_TRUE(relistened);
    ASSERT_TRUE(open2.connect(port));
    fx.onLoop([&] {
        EXPECT_EQ(fx.server().port(), port);
        held[0]->end("still here");
    });
    std::string head, body;
    ASSERT_TRUE(open1.takeResponse(head, body));
    EXPECT_EQ(body, "still here");

    // Closing the context ends every connection.
    ASSERT_TRUE(vtest::eventually([&] {
        // connect() can succeed as soon as the system has queued the connection, before the server
        // accepts it, so the count is awaited before close().
        std::size_t n = 0;
        fx.onLoop([&] { n = fx.server().connectionCount(); });
        return n == 2;
    }));
    fx.onLoop([&] { fx.server().close(); });
    EXPECT_TRUE(open1.closedWithin(std::chrono::seconds(5)));
    EXPECT_TRUE(open2.closedWithin(std::chrono::seconds(5)));
    EXPECT_FALSE(refused.connect(port));
}

TEST(ServerLoopTest, DeferredTasksRunInOrderFromEveryThread) {
    ServerFixture fx;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // Sized up front, and its lists are then filled on the loop thread alone, so they need no
    // lock.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    auto binding = fx.serverLoop();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // `t` and `i` are copied because the task may run after this loop has moved on.
                bool queued = binding->defer([&, t, i] {
                    EXPECT_TRUE(binding->isLoopThread());
                    seen[t].push_back(i);
                    ran.fetch_add(1);
                });
                EXPECT_TRUE(queued);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Joining proves that the tasks were queued, not that they ran, hence the wait for 4 * 500 =
    // 2000. Order is then checked within each thread's list, not between threads.
    ASSERT_TRUE(vtest::eventually([&] { return ran.load() == kThreads * kPerThread; }));
    fx.onLoop([&] {
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
            for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
        }
    });
}

// A libuv loop on a thread of its own, as a service's own-thread mode runs it.
TEST(ServerLoopTest, OwnThreadLoopServesThenFreesItsBinding) {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint16_t port = 0;
    bool listening = false;
    int closeResult = -1;
    std::shared_ptr<player::net::DeferQueue> queue;
    std::atomic<bool> timerRan{false};

    // `loop` lives on this thread's stack, and what is built on it has to be gone before
    // uv_loop_close(). The inner block sees to that: the timer and this thread's hold on the
    // binding end with it.
    std::thread owner([&] {
        uv_loop_t loop;
        uv_loop_init(&loop);
        {
            auto binding = ServerLoop::attach(&loop);
            auto server = std::make_unique<HttpServer>(binding);
            // An unref'd repeating timer must not hold the loop open once the server is gone.
            LoopTimer ping(&loop);
            ping.setKeepsLoopAlive(false);
            ping.start(5, 5, [&] { timerRan = true; });
            server->get("/stop", [&](const ResponsePtr& res, NetRequest&) {
                res->end("stopping");
                server->close();
            });
            bool ok = server->listen(0);
            {
                std::lock_guard<std::mutex> lock(mutex);
                listening = ok;
                port = server->port();
                // Kept apart from the binding so that the test can try a deferral after the
                // binding has gone.
                queue = binding->deferQueue();
            }
            changed.notify_all();
            if (ok) uv_run(&loop, UV_RUN_DEFAULT);  // until no socket keeps it alive
            server.reset();
        }
        // libuv finishes closing a handle in a later loop turn. Without this turn, uv_loop_close()
        // would find handles still closing and return UV_EBUSY.
        uv_run(&loop, UV_RUN_NOWAIT);
        closeResult = uv_loop_close(&loop);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return port != 0; }));
    }
    ASSERT_TRUE(listening);
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(getRequest("/stop")));
    std::string head, body;
    ASSERT_TRUE(client.takeResponse(head, body));
    EXPECT_EQ(body, "stopping");
    // `closeResult` is a plain int, so it is read only after the join.
    owner.join();
    EXPECT_EQ(closeResult, 0);
    // The binding is gone: a late deferral is refused, never run.
    EXPECT_FALSE(queue->defer([] { ADD_FAILURE() << "ran after the loop ended"; }));
}

TEST(LoopTimerTest, OneShotRepeatStopRearmAndUnref) {
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    {
        LoopTimer once(&loop);
        LoopTimer repeat(&loop);
        int onceCount = 0;
        int repeatCount = 0;
        once.start(1, 0, [&] { ++onceCount; });
        repeat.start(1, 1, [&] {
            // The timer is stopped from inside its own callback; if it went on repeating, the
            // uv_run() below would not return.
            if (++repeatCount == 5) repeat.stop();
        });
        EXPECT_TRUE(once.armed());
        uv_run(&loop, UV_RUN_DEFAULT);
        EXPECT_EQ(onceCount, 1);
        EXPECT_EQ(repeatCount, 5);
        EXPECT_FALSE(once.armed());
        EXPECT_FALSE(repeat.armed());

        // Re-armed, then disarmed before it fires: it never runs.
        once.start(1, 0, [&] { onceCount += 10; });
        once.stop();
        uv_run(&loop, UV_RUN_DEFAULT);
        EXPECT_EQ(onceCount, 1);

        // An unref'd timer leaves the loop free to end at once.
        once.setKeepsLoopAlive(false);
        once.start(60000, 0, [&] { ++onceCount; });
        // Returns 0 though the timer is due in 60 seconds, as an unref'd handle does not count as
        // keeping the loop alive. The timer is still armed when the block ends, so destroying an
        // armed one is covered too.
        EXPECT_EQ(uv_run(&loop, UV_RUN_DEFAULT), 0);
        EXPECT_TRUE(once.armed());
        EXPECT_EQ(onceCount, 1);
    }
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

}  // namespace

namespace {

// Services stop themselves from their own handlers (a stop route, a last link closing).
TEST(ServerTeardownTest, HandlersMayDestroyTheirServer) {
    // Declared before the fixture, so that it and `closes` outlive the loop thread whose handlers
    // use them.
    std::unique_ptr<HttpServer> server;
    int closes = 0;
    ServerFixture fx;
    std::uint16_t port = 0;
    fx.onLoop([&] {
        server = std::make_unique<HttpServer>(fx.serverLoop());
        server->get("/stop", [&](const ResponsePtr& res, NetRequest&) {
            res->end("stopping");
            // The reset comes last, since the handler is registered with the very server it
            // destroys.
            server.reset();
        });
        ASSERT_TRUE(server->listen(0));
        port = server->port();
    });
    RawClient other, stopper;
    ASSERT_TRUE(other.connect(port));
    ASSERT_TRUE(stopper.connect(port));
    // Both requests go out in one send, so that the second can already be waiting when the first
    // destroys the server.
    ASSERT_TRUE(stopper.send(getRequest("/stop") + getRequest("/stop")));
    std::string head, body;
    ASSERT_TRUE(stopper.takeResponse(head, body));
    EXPECT_EQ(body, "stopping");
    EXPECT_TRUE(stopper.closedWithin(std::chrono::seconds(5)));
    EXPECT_TRUE(other.closedWithin(std::chrono::seconds(5)));

    fx.onLoop([&] {
        server = std::make_unique<HttpServer>(fx.serverLoop());
        player::net::WebSocketBehavior behavior;
        behavior.close = [&](player::net::WebSocket&, int) {
            ++closes;
            // Hanging up the first link resets the server here, which closes the second link and
            // calls this handler again. unique_ptr lets go of its pointer before deleting, so the
            // second reset() finds null and does nothing.
            server.reset();
        };
        server->ws(std::move(behavior));
        ASSERT_TRUE(server->listen(0));
        port = server->port();
    });
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    RawClient first, second;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(first.send(upgrade));
    ASSERT_TRUE(second.send(upgrade));
    // Both upgrades must be answered before `first` hangs up, or the second link might not be open
    // yet and `closes` could stay at 1.
    ASSERT_TRUE(first.readUntil("\r\n\r\n"));
    ASSERT_TRUE(second.readUntil("\r\n\r\n"));
    first.close();
    // The first close handler destroys the server, which closes the second link too.
    EXPECT_TRUE(second.closedWithin(std::chrono::seconds(5)));
    fx.onLoop([&] {
        EXPECT_EQ(server, nullptr);
        EXPECT_EQ(closes, 2);
    });
}

}  // namespace
