/*
 * Tests the back end that renders well ahead of the device and starts its clock once enough audio
 * is queued. The back end calls the feeder by itself to fill the queue, while the test moves the
 * device by pumping it, so filling and playing can be checked apart. Each test installs the feeder
 * before start, waits with eventually for the queue or the clock to get there, and then looks at
 * the capture or the counters. Sounding frames are numbered in order, which exposes audio that was
 * lost, repeated or reordered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/audio/output/deep_buffer_backend.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/support/poll.h"

using platform::AudioOutputBackend;
using platform::DeepBufferAudioBackend;

namespace {

AudioOutputBackend::Config stereo48k() {
    AudioOutputBackend::Config c;
    c.sampleRate = 48000;
    c.channels = 2;
    c.bitsPerSample = 16;  // ignored: the renderer always takes float
    c.isFloat = false;
    return c;
}

// The known signal, numbered across blocks; records whether the clock ran at each call.
struct Feeder {
    std::atomic<uint64_t> next{0};
    std::atomic<int> calls{0};
    std::atomic<int> callsBeforeClock{0};
    DeepBufferAudioBackend* backend = nullptr;
    size_t operator()(void* buffer, size_t frames) {
        if (!backend->isClockStarted()) callsBeforeClock.fetch_add(1);
        calls.fetch_add(1);
        auto* out = static_cast<float*>(buffer);
        // The number is loaded once and stored after the block, so the numbering holds as long as
        // calls do not overlap.
        uint64_t n = next.load();
        for (size_t f = 0; f < frames; ++f, ++n) {
            out[f * 2] = vtest::knownSample(n, 0);
            out[f * 2 + 1] = vtest::knownSample(n, 1);
        }
        next.store(n);
        return frames;
    }
};

// The frames of the capture that carry sound, in order.
std::vector<uint64_t> soundingFrames(const std::vector<float>& capture) {
    std::vector<uint64_t> frames;
    for (size_t f = 0; f < capture.size() / 2; ++f) {
        if (capture[f * 2] != 0.0f || capture[f * 2 + 1] != 0.0f) frames.push_back(f);
    }
    return frames;
}

}  // namespace

// The two thresholds form a band. While requesting, it goes on at a lead of 9.0 and stops at 10.5;
// once stopped, it stays off at 7.0 and begins again at 4.9. With nothing feeding the answer is
// no, even at a lead of 1.0.
TEST(DeepBufferBackend, LeadRules) {
    struct Case {
        bool requesting, feeding;
        double lead;
        bool expected;
    };
    const std::vector<Case> cases = {
        {true, true, 10.5, false}, {true, true, 9.0, true},    {false, true, 4.9, true},
        {false, true, 7.0, false}, {false, false, 1.0, false}, {true, false, 11.0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeepBufferAudioBackend::shouldRequest(c.requesting, c.feeding, c.lead),
                  c.expected)
            << c.requesting << c.feeding << c.lead;
    }
}

TEST(DeepBufferBackend, ClockStartsAfterThreeBlocksAndPlaysTheSignalInOrder) {
    vtest::VirtualRig rig;
    auto device = rig.add("route");
    DeepBufferAudioBackend backend(rig.layer);
    ASSERT_TRUE(backend.init(stereo48k()));
    EXPECT_EQ(backend.getConfig().bitsPerSample, 32);
    EXPECT_TRUE(backend.getConfig().isFloat);
    Feeder feeder;
    feeder.backend = &backend;
    backend.setCallback([&](void* b, size_t n) { return feeder(b, n); });
    EXPECT_EQ(backend.getLatencyMs(), 0.0f) << "not running";
    ASSERT_TRUE(backend.start());
    ASSERT_TRUE(vtest::eventually([&] { return backend.isClockStarted(); }));
    // 0.25 s is 12000 frames; two blocks give 8192, which is too few, and three give 12288. The
    // feeder stops counting once the clock runs, so later blocks do not disturb the number.
    EXPECT_EQ(feeder.callsBeforeClock.load(), 3) << "0.25 s at 48 kHz is three blocks of 4096";
    EXPECT_GE(backend.getLatencyMs(), 4096 * 1000.0f / 48000);

    device->pump(3 * 4096);  // what was queued when the clock started
    backend.stop();
    auto sounding = soundingFrames(device->captured());
    ASSERT_GE(sounding.size(), 3u * 4096);
    auto captured = device->captured();
    // Silence ahead of the first sound is allowed, so the signal is compared by its place among
    // the sounding frames and not by its place in the capture.
    for (size_t i = 0; i < sounding.size(); ++i) {
        ASSERT_EQ(captured[sounding[i] * 2], vtest::knownSample(i, 0)) << i;
    }
    EXPECT_EQ(sounding.back() - sounding.front() + 1, sounding.size()) << "no gap once playing";
}

TEST(DeepBufferBackend, PauseAndResumeKeepTheQueuedAudio) {
    vtest::VirtualRig rig;
    auto device = rig.add("route");
    DeepBufferAudioBackend backend(rig.layer);
    ASSERT_TRUE(backend.init(stereo48k()));
    Feeder feeder;
    feeder.backend = &backend;
    backend.setCallback([&](void* b, size_t n) { return feeder(b, n); });
    ASSERT_TRUE(backend.start());
    ASSERT_TRUE(vtest::eventually([&] { return backend.isClockStarted(); }));
    device->pump(4096);

    backend.pause();
    // Read after the pause, when the device no longer consumes. Rendering may still add blocks,
    // hence the comparison with at least this many after resume.
    const uint64_t queuedAtPause = backend.enqueuedFrames();
    device->pump(4096);  // paused: silence, nothing consumed
    backend.resume();
    EXPECT_GE(backend.enqueuedFrames(), queuedAtPause) << "nothing was thrown away";
    device->pump(3 * 4096);
    backend.stop();

    auto captured = device->captured();
    auto sounding = soundingFrames(captured);
    ASSERT_GE(sounding.size(), 3u * 4096);
    // Frame numbers continue across the pause: the first block after it is the one that
    // followed the last block before it.
    for (size_t i = 0; i < sounding.size(); ++i) {
        ASSERT_EQ(captured[sounding[i] * 2], vtest::knownSample(i, 0)) << "skip at " << i;
    }
    // The span from first to last sounding frame has to exceed the number of sounding frames by
    // the 4096 silent ones pumped during the pause. Together with the unbroken numbering above,
    // this shows a delay and not a loss.
    EXPECT_GE(sounding.back() - sounding.front() + 1, sounding.size() + 4096)
        << "the pause was silent";
}

TEST(DeepBufferBackend, FlushStartsAfreshAndQueriesFollowTheRules) {
    vtest::VirtualRig rig;
    auto device = rig.add("route");
    DeepBufferAudioBackend backend(rig.layer);
    // Asked before init, the back end has no queue to measure and answers with one block of 4096,
    // marked as a fallback.
    auto stopped = backend.queuedDeviceFrames();
    EXPECT_EQ(stopped.frames, 4096u);
    EXPECT_EQ(stopped.source, AudioOutputBackend::QueueDepth::kFallback);
    ASSERT_TRUE(backend.init(stereo48k()));
    Feeder feeder;
    feeder.backend = &backend;
    backend.setCallback([&](void* b, size_t n) { return feeder(b, n); });
    ASSERT_TRUE(backend.start());
    ASSERT_TRUE(vtest::eventually([&] { return backend.enqueuedFrames() >= 3 * 4096; }));
    auto depth = backend.queuedDeviceFrames();
    EXPECT_EQ(depth.source, AudioOutputBackend::QueueDepth::kEstimated);
    EXPECT_GE(depth.frames, 3u * 4096);

    backend.pause();
    backend.flush();
    // The flush has to be seen to take effect before going on. Otherwise the wait after resume
    // could be satisfied by the clock that was already running, and the count would be read too
    // early.
    ASSERT_TRUE(vtest::eventually([&] { return !backend.isClockStarted(); }));
    backend.resume();
    ASSERT_TRUE(vtest::eventually([&] { return backend.isClockStarted(); }));
    // Three blocks before the first start and three more after the flush. Fewer would mean that
    // old audio was counted towards the new start.
    EXPECT_EQ(feeder.callsBeforeClock.load(), 6)
        << "a flush while paused restarts the clock from an empty queue";

    auto stage = backend.getAudioStage();
    EXPECT_EQ(stage.type, player::kStageOutput);
    EXPECT_EQ(stage.outputApi, "Deep Buffer");
    EXPECT_EQ(stage.outputDevice, "Virtual route");
    EXPECT_EQ(stage.outputBufferFrames, 4096u);
    EXPECT_EQ(stage.output.encoding, player::kEncodingFloat32);
    // This back end accepts the call but does not take up the device: the UID stays empty.
    EXPECT_TRUE(backend.setOutputDevice("virtual:elsewhere", nullptr));
    EXPECT_EQ(backend.getDeviceUID(), "");
    backend.stop();
    EXPECT_FALSE(backend.isRunning());
    (void)device;
}
