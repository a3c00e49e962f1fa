#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/engine_api/engine_dispatcher.h"
#include "app/engine_api/engine_handle.h"
#include "app/seam/glib_main_thread.h"
#include "app/seam/work_queue.h"
#include "tests/app/support/fake_engine_api.h"
#include "tests/app/support/glib_loop.h"
#include "tests/support/poll.h"

namespace {

using namespace std::chrono_literals;

// A gate a destroy can be held at.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;
    void waitOpen() {
        std::unique_lock<std::mutex> lock(m);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    bool wasReached() {
        std::lock_guard<std::mutex> lock(m);
        return reached;
    }
};

BriskenEngine* createEngine(vtest::FakeEngineApi& api) {
    BriskenConfig config{};
    return api.create(&config);
}

// Dropped on the main thread, the engine is destroyed on the reaper's thread, exactly once.
TEST(EngineHandle, TheLastReleaseDestroysTheEngineOnTheReapersThread) {
    auto api = std::make_shared<vtest::FakeEngineApi>();
    auto reaper = std::make_shared<vorlind::EngineReaper>();
    std::atomic<bool> onReaper{false};
    api->setOnDestroy([&](BriskenEngine*) { onReaper = reaper->isReaperThread(); });
    BriskenEngine* raw = createEngine(*api);
    auto handle = vorlind::EngineHandle::adopt(raw, api, reaper);
    ASSERT_NE(handle, nullptr);
    auto copy = handle;
    handle.reset();
    ASSERT_TRUE(reaper->waitIdle(vtest::kWaitLimit));
    EXPECT_FALSE(api->isDestroyed(raw));  // a copy still lives
    copy.reset();
    ASSERT_TRUE(reaper->waitIdle(vtest::kWaitLimit));
    EXPECT_TRUE(api->isDestroyed(raw));
    EXPECT_TRUE(onReaper.load());
    EXPECT_NE(api->destroyThread(raw), std::this_thread::get_id());
    EXPECT_EQ(api->destroyedCount(), 1);
    EXPECT_EQ(vorlind::EngineHandle::adopt(nullptr, api, reaper), nullptr);
    EXPECT_EQ(api->callsAfterDestroy(), 0);
}

// A background job that holds a copy keeps the engine alive while it still calls into it,
// though the model dropped its own: no call reaches a destroyed engine.
TEST(EngineHandle, AJobHoldingACopyFinishesBeforeTheEngineIsDestroyed) {
    auto api = std::make_shared<vtest::FakeEngineApi>();
    auto reaper = std::make_shared<vorlind::EngineReaper>();
    vorlind::WorkQueue jobs(vorlind::WorkQueue::serial("test-job"));
    BriskenEngine* raw = createEngine(*api);
    auto handle = vorlind::EngineHandle::adopt(raw, api, reaper);
    Gate gate;
    std::atomic<int> polls{0};
    jobs.post([copy = handle, &gate, &polls] {
        copy->api().getPositionMs(copy->raw());
        gate.waitOpen();
        copy->api().getPositionMs(copy->raw());  // after the model let go
        ++polls;
    });
    ASSERT_TRUE(vtest::eventually([&] { return gate.wasReached(); }));
    handle.reset();  // the model disconnects
    ASSERT_TRUE(reaper->waitIdle(vtest::kWaitLimit));
    EXPECT_FALSE(api->isDestroyed(raw));
    gate.release();
    ASSERT_TRUE(jobs.waitIdle(vtest::kWaitLimit));
    ASSERT_TRUE(reaper->waitIdle(vtest::kWaitLimit));
    EXPECT_EQ(polls.load(), 1);
    EXPECT_TRUE(api->isDestroyed(raw));
    EXPECT_EQ(api->callsAfterDestroy(), 0);
}

// The quit waits for a destroy in progress only so long: a reaper whose destroy hangs goes
// away after its bounded wait, and the destroy still ends later on its own thread.
TEST(EngineReaper, TheQuitWaitIsBounded) {
    auto api = std::make_shared<vtest::FakeEngineApi>();
    Gate gate;
    api->setOnDestroy([&](BriskenEngine*) { gate.waitOpen(); });
    BriskenEngine* raw = createEngine(*api);
    {
        auto reaper = std::make_shared<vorlind::EngineReaper>(vorlind::EngineReaper::Config{50ms});
        vorlind::EngineHandle::adopt(raw, api, reaper).reset();
        ASSERT_TRUE(vtest::eventually([&] { return gate.wasReached(); }));
        EXPECT_FALSE(reaper->waitIdle(10ms));
    }  // returns although the destroy is still held
    EXPECT_FALSE(api->isDestroyed(raw));
    gate.release();
    ASSERT_TRUE(vtest::eventually([&] { return api->isDestroyed(raw); }));
}

// The engine's "main" callbacks, posted through the dispatcher, run as tasks of the app's
// main thread on its GLib loop.
TEST(EngineDispatcher, EnginePostsRunOnTheAppsMainThread) {
    vtest::GlibLoop loop;
    auto main = std::make_shared<vorlind::GlibMainThread>(loop.context());
    vtest::FakeEngineApi api;
    vorlind::installEngineDispatcher(api, main);
    std::atomic<int> ran{0};
    std::atomic<bool> onMain{true};
    std::thread engineThread([&] {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(api.postToMain([&] {
                onMain = onMain && main->isCurrent();
                ++ran;
            }));
        }
    });
    engineThread.join();
    ASSERT_TRUE(loop.runUntil([&] { return ran.load() == 3; }));
    EXPECT_TRUE(onMain.load());
}

}  // namespace
