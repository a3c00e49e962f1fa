#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app/models/visualizer_tap.h"
#include "app/seam/manual_main_thread.h"
#include "tests/app/models/model_rig.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/poll.h"

namespace {

// The audio side takes no lock and allocates nothing.
TEST(VisualizerTap, DeliveringAllocatesNothing) {
    auto main = std::make_shared<vorlind::ManualMainThread>();
    vorlind::VisualizerTap tap(main);
    std::vector<float> copy(512);
    uint32_t got = 0;
    tap.set([&](const float* samples, uint32_t count) {
        std::copy(samples, samples + count, copy.begin());
        got = count;
    });
    const std::vector<float> samples(512, 0.25f);
    vtest::AllocationScope scope;
    vorlind::VisualizerTap::trampoline(samples.data(), 512, &tap);
    vorlind::VisualizerTap::trampoline(nullptr, 512, &tap);  // no samples: nothing
    vorlind::VisualizerTap::trampoline(samples.data(), 512, nullptr);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(copy[511], 0.25f);
}

// A callback replaced while a call of it runs is let go of only once that call has ended.
TEST(VisualizerTap, AReplacedCallbackLivesUntilItsCallEnds) {
    auto main = std::make_shared<vorlind::ManualMainThread>();
    vorlind::VisualizerTap tap(main);
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    tap.set([held, &inside, &release](const float*, uint32_t) {
        inside = true;
        while (!release) std::this_thread::yield();
        EXPECT_EQ(*held, 1);  // still alive while the call runs
    });
    held.reset();
    const float sample = 0.0f;
    std::thread audio([&] { vorlind::VisualizerTap::trampoline(&sample, 1, &tap); });
    ASSERT_TRUE(vtest::eventually([&] { return inside.load(); }));
    EXPECT_EQ(tap.set({}), 1u);  // cleared, but the old callback still waits
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(tap.isSet());
    release = true;
    audio.join();
    EXPECT_EQ(tap.collect(), 0u);
    EXPECT_TRUE(watch.expired());
}

// The main thread swaps callbacks while the audio side delivers without pause: every call
// reaches a live callback (ASan and TSan check the hand-over).
TEST(VisualizerTap, SwappingWhileDeliveringIsSafe) {
    auto main = std::make_shared<vorlind::ManualMainThread>();
    auto tap = std::make_unique<vorlind::VisualizerTap>(main);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};
    std::thread audio([&] {
        const std::vector<float> block(256, 0.5f);
        while (!stop) vorlind::VisualizerTap::trampoline(block.data(), 256, tap.get());
    });
    for (int i = 0; i < 2000; ++i) {
        auto state = std::make_shared<std::vector<float>>(256);
        tap->set([state, &delivered](const float* samples, uint32_t count) {
            std::copy(samples, samples + count, state->begin());
            delivered.fetch_add(1, std::memory_order_relaxed);
        });
        if (i % 3 == 0) tap->set({});
    }
    ASSERT_TRUE(vtest::eventually([&] { return delivered.load() > 0; }));
    stop = true;
    audio.join();
    EXPECT_EQ(tap->collect(), 0u);
    // What is still set when the tap goes is let go of on the main thread.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    tap->set([held](const float*, uint32_t) {});
    held.reset();
    std::thread([&] { tap.reset(); }).join();
    EXPECT_FALSE(watch.expired());
    main->runUntilIdle();
    EXPECT_TRUE(watch.expired());
}

// The engine may call the tap until it is destroyed, also after the model is gone: the tap
// stays with the engine's handle, and what its callback holds is released after the destroy.
TEST(VisualizerTap, TheTapOutlivesTheModelUntilTheEngineIsDestroyed) {
    modeltest::ModelRig rig;
    BriskenEngine* h = rig.connect();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<int> calls{0};
    rig.model->setVisualizerTapCallback([held, &calls](const float*, uint32_t) { ++calls; });
    EXPECT_TRUE(rig.model->hasVisualizerTapCallback());
    held.reset();
    const float block[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    ASSERT_TRUE(rig.api->fireTap(h, block, 4));
    EXPECT_EQ(calls.load(), 1);
    const auto [fn, ctx] = rig.api->tapOf(h);
    ASSERT_NE(fn, nullptr);
    // A job still holds the engine: the model goes (and silences the tap), but a render
    // already under way may still call in with the address it was given.
    std::promise<void> hold;
    auto released = hold.get_future().share();
    rig.user->post([copy = rig.model->handle, released] { released.wait(); });
    rig.model.reset();
    EXPECT_EQ(rig.api->tapOf(h).first, nullptr);
    fn(block, 4, ctx);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_FALSE(watch.expired());
    hold.set_value();
    ASSERT_TRUE(rig.user->waitIdle(vtest::kWaitLimit));
    ASSERT_TRUE(rig.reaper->waitIdle(vtest::kWaitLimit));
    EXPECT_TRUE(rig.api->isDestroyed(h));
    rig.main->runUntilIdle();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
