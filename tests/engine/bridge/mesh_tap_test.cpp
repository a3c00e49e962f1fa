#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/bridge/mesh_tap.h"
#include "engine/bridge/quorvane_bridge.h"
#include "engine/ovra/live_sender.h"
#include "tests/engine/bridge/fake_session.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/poll.h"

using namespace player;

namespace {

// A running sender without destinations: it counts every frame the tap hands it, those its
// ring took and those it refused (the tests push faster than real time).
struct RunningSender {
    ovra::LiveSender sender;
    RunningSender() {
        EXPECT_TRUE(sender.configure({}));
        EXPECT_TRUE(sender.start());
    }
    ~RunningSender() { sender.stop(); }
    std::uint64_t frames() const {
        return sender.ring()->total_frames_written() +
               static_cast<std::uint64_t>(sender.refused_frames() + sender.truncated_frames());
    }
};

std::vector<float> block(std::size_t frames, int channels, float value = 0.25f) {
    return std::vector<float>(frames * static_cast<std::size_t>(channels), value);
}

TEST(MeshTap, WireFramesForEachMixerShape) {
    RunningSender out;
    MeshTap tap;
    EXPECT_EQ(tap.setInputRate(44100), MeshTap::RateResult::PassThrough);
    tap.setSender(&out.sender);

    struct Case {
        int channels;
        std::size_t samples;
        std::uint64_t wantFrames;
    } cases[] = {
        {2, 2 * 1024, 1024},
        {1, 600, 300},           // mono goes on verbatim, read as stereo by the sender
        {6, 6 * 512, 512},       // downmixed to stereo
        {6, 6 * 512 + 2, 1537},  // not whole frames: verbatim
        {8, 8 * 10000, 10000},   // longer than one run
    };
    for (const auto& c : cases) {
        const auto before = out.frames();
        std::vector<float> in(c.samples, 0.1f);
        tap.push(in.data(), in.size(), c.channels);
        EXPECT_EQ(out.frames() - before, c.wantFrames) << c.channels << " ch, " << c.samples;
        EXPECT_EQ(out.sender.truncated_frames(), 0) << "no push is longer than a period";
        EXPECT_EQ(tap.channelsSeen(), c.channels);
    }
}

TEST(MeshTap, ResamplesToTheWireRate) {
    RunningSender out;
    MeshTap tap;
    tap.setSender(&out.sender);
    EXPECT_EQ(tap.setInputRate(48000), MeshTap::RateResult::Resampling);
    EXPECT_NEAR(tap.ratio(), 0.91875, 1e-4);
    EXPECT_EQ(tap.setInputRate(48000), MeshTap::RateResult::Unchanged);
    EXPECT_EQ(tap.setInputRate(0), MeshTap::RateResult::Unchanged);
    EXPECT_EQ(tap.setInputRate(-1), MeshTap::RateResult::Unchanged);
    const auto in = block(480, 2);
    for (int i = 0; i < 100; ++i) tap.push(in.data(), in.size(), 2);
    // One second in; the converter holds back no more than its filter's delay.
    const auto frames = out.frames();
    EXPECT_LE(frames, 44100u);
    EXPECT_GE(frames, 43000u);

    EXPECT_EQ(tap.setInputRate(44100), MeshTap::RateResult::PassThrough);
    const auto before = out.frames();
    tap.push(in.data(), in.size(), 2);
    EXPECT_EQ(out.frames() - before, 480u);
}

TEST(MeshTap, WithoutSenderNothingIsPushed) {
    MeshTap tap;
    const auto in = block(256, 2);
    tap.push(in.data(), in.size(), 2);
    RunningSender out;
    tap.setSender(&out.sender);
    tap.setSender(nullptr);
    tap.push(in.data(), in.size(), 2);
    EXPECT_EQ(out.frames(), 0u);
}

TEST(MeshTap, PushAllocatesNothing) {
    RunningSender out;
    MeshTap tap;
    tap.setSender(&out.sender);
    struct Case {
        int rate;
        int channels;
    } cases[] = {{44100, 2}, {48000, 2}, {96000, 6}, {44100, 8}};
    for (const auto& c : cases) {
        tap.setInputRate(c.rate);
        const auto in = block(1024, c.channels);
        tap.push(in.data(), in.size(), c.channels);  // the converter's first output
        vtest::AllocationScope scope;
        for (int i = 0; i < 20; ++i) tap.push(in.data(), in.size(), c.channels);
        EXPECT_EQ(scope.count(), 0u) << c.rate << " Hz, " << c.channels << " ch";
    }
}

// The tap thread keeps pushing while the controlling thread changes the rate and the sender
// again and again; each change returns only once the old pipeline is free.
TEST(MeshTap, RateAndSenderChangeWhileTheTapRuns) {
    RunningSender a, b;
    MeshTap tap;
    tap.setSender(&a.sender);
    std::atomic<bool> stop{false};
    std::atomic<int> pushes{0};
    std::thread tapThread([&] {
        const auto in = block(512, 6);
        while (!stop.load()) {
            tap.push(in.data(), in.size(), 6);
            pushes.fetch_add(1);
        }
    });
    const int rates[] = {48000, 44100, 96000, 22050, 88200};
    for (int i = 0; i < 200; ++i) {
        tap.setInputRate(rates[i % 5]);
        if (i % 7 == 0) tap.setSender(i % 2 ? &a.sender : &b.sender);
        if (i % 11 == 0) tap.setSender(nullptr);
        if (i % 13 == 0) tap.setSender(&a.sender);
    }
    tap.setSender(&b.sender);
    const int seen = pushes.load();
    EXPECT_TRUE(vtest::eventually([&] { return pushes.load() > seen + 10; }));
    stop.store(true);
    tapThread.join();
    EXPECT_GT(a.frames() + b.frames(), 0u);
}

// With every lock of the bridge held by another thread, the tap thread still delivers block
// after block into the running sender.
TEST(MeshTap, BridgeTapTakesNoLockOfTheBridge) {
    vtest::FakeSession session;
    session.mixerRate = 48000;
    QuorvaneBridge bridge(&session);
    bridge.onStartSendingTo("127.0.0.1", 9);  // discard port: nothing listens
    ASSERT_NE(bridge.sender(), nullptr);
    ASSERT_TRUE(bridge.sender()->isRunning());
    auto tap = session.currentNetworkTap();
    ASSERT_TRUE(tap);

    std::atomic<bool> stop{false};
    std::atomic<int> pushes{0};
    std::thread tapThread([&] {
        const auto in = block(480, 2);
        while (!stop.load()) {
            tap(in.data(), in.size(), 0);
            pushes.fetch_add(1);
        }
    });
    bool kept = false;
    bridge.runWithLocksHeld([&] {
        const int seen = pushes.load();
        kept = vtest::eventually([&] { return pushes.load() >= seen + 50; });
    });
    EXPECT_TRUE(kept);
    // The rate changes on the loop while the tap runs.
    for (int rate : {44100, 96000, 48000, 44100}) bridge.onSessionMixerRateChanged(rate);
    const int seen = pushes.load();
    EXPECT_TRUE(vtest::eventually([&] { return pushes.load() >= seen + 10; }));
    stop.store(true);
    tapThread.join();
    EXPECT_GT(bridge.sender()->ring()->total_frames_written(), 0u);
    bridge.stop();
    EXPECT_EQ(bridge.sender(), nullptr);
}

}  // namespace
