/*
 * Checks the path from a mixer input to the samples a device captures, with device time driven by
 * hand. Each test builds a MixerChain and adds an input; start() then lets the ring fill before
 * the device runs, and play() pumps the device in fixed steps. The fill thread works in parallel,
 * so waitPrimed() comes before each step; pumping sooner could capture silence.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/output_chain/output_chain.h"
#include "tests/engine/audio/mixer_test_stream.h"
#include "tests/engine/audio/output_test_support.h"

using Mixer = player::MixerStream<double>;
using vtest::RampStream;

namespace {

// Stays between 0.1 and 0.2, so it cannot clip, and repeats after 100,000 frames. Frame 4095 gives
// 0.104095; neighbours differ by 1e-6, which a float still resolves here, so a slip of one frame
// shows.
double valueOf(uint64_t f) { return 0.1 + static_cast<double>(f % 100000) * 1e-6; }

// The whole output side: mixer stream (with its fill thread) → real-time mixer → back
// end on a hand-pumped virtual device. The test thread is the device thread.
struct MixerChain {
    // Built first, because the device and the back end below are both made from it.
    vtest::VirtualRig rig;
    std::shared_ptr<platform::audio::VirtualDevice> device = rig.add("d");
    platform::AudioBackend backend{rig.layer};
    player::RealtimeMixer<double> rt;
    std::shared_ptr<Mixer> mixer = Mixer::create({4, 50, 48000, 2});

    MixerChain() {
        platform::AudioOutputBackend::Config c;
        c.sampleRate = 48000;
        c.bufferFrames = 512;
        EXPECT_TRUE(backend.init(c));
        player::OutputChain::link(*mixer, &backend);
        rt.addInput(mixer);
        EXPECT_TRUE(rt.connectOutput(backend));
    }
    ~MixerChain() {
        backend.stop();
        player::OutputChain::link(*mixer, nullptr);
        mixer->stop();
    }
    void start() {
        ASSERT_TRUE(mixer->start());
        waitPrimed();
        ASSERT_TRUE(backend.start());
    }
    void waitPrimed() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Primed means that free space has fallen below the level at which the fill thread is
        // woken. After five seconds the wait simply ends.
        while (mixer->capacityBytes() - mixer->bufferedBytes() >= mixer->refillWakeMinFreeSpace() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Plays `frames`, letting the fill thread keep up between device buffers.
    void play(uint64_t frames) {
        // Pumps whole device buffers only: 1000 would play 1024 frames.
        for (uint64_t done = 0; done < frames; done += 512) {
            waitPrimed();
            device->pump(512);
        }
    }
};

}  // namespace

TEST(MixerPipeline, PlaysSampleExactlyAndKnowsPositionsAfterRemoval) {
    MixerChain p;
    auto a = std::make_shared<RampStream>(48000, 2, 1u << 30,
                                          [](uint64_t f, unsigned) { return valueOf(f); });
    ASSERT_TRUE(p.mixer->addInput(a));
    p.start();
    p.play(4096);
    auto captured = p.device->captured();
    ASSERT_EQ(captured.size(), 4096u * 2);
    for (uint64_t f = 0; f < 4096; ++f)
        ASSERT_EQ(captured[f * 2], static_cast<float>(valueOf(f))) << f;

    auto submitted = p.mixer->getSubmittedMediaPosition(a);
    ASSERT_EQ(submitted.status, 0u);
    EXPECT_EQ(submitted.mediaFrame, 4096u);
    platform::AudioOutputBackend::QueueDepth depth;
    auto heard = p.mixer->getHeardMediaPosition(a, &depth);
    ASSERT_EQ(heard.status, 0u);
    EXPECT_NE(depth.source, 0u);
    // Frames still queued in the device are not heard yet; min() keeps the unsigned subtraction
    // from wrapping.
    EXPECT_EQ(heard.mediaFrame, 4096u - std::min<uint64_t>(depth.frames, 4096));

    // Removed, its last frames still play out of the ring, and its heard position keeps
    // moving through the retained timeline.
    ASSERT_TRUE(p.mixer->removeInput(a));
    const uint64_t produced = a->position();
    p.play(1024);
    auto later = p.mixer->getHeardMediaPosition(a, nullptr);
    ASSERT_EQ(later.status, 0u);
    EXPECT_GT(later.mediaFrame, heard.mediaFrame);
    EXPECT_LE(later.mediaFrame, produced);
}

TEST(MixerPipeline, PauseSilencesAtOnceAndTheMixerVolumeActsOnce) {
    MixerChain p;
    // About -6.02 dB, a factor of 0.5, so 0.5 comes out as 0.25; applied twice it would be 0.125.
    p.mixer->setVolumeDb(static_cast<float>(20.0 * std::log10(0.5)));
    ASSERT_TRUE(p.mixer->addInput(
        std::make_shared<RampStream>(48000, 2, 1u << 30, RampStream::constant(0.5))));
    p.start();
    p.play(1024);
    auto captured = p.device->captured();
    ASSERT_EQ(captured.size(), 1024u * 2);
    EXPECT_NEAR(captured[1000 * 2], 0.25, 1e-6);
    p.mixer->pause(0);
    p.play(512);
    captured = p.device->captured();
    ASSERT_EQ(captured.size(), 1536u * 2);
    // Captures pile up across calls, so the 512 frames after the pause begin at sample 2048.
    for (size_t i = 1024 * 2; i < captured.size(); ++i) ASSERT_EQ(captured[i], 0.0f) << i;
}
