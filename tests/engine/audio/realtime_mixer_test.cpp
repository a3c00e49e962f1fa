#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/audio/mixer/chirp_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/foundation/thread_reaper.h"
#include "tests/engine/audio/mixer_test_stream.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/support/alloc_counter.h"

using RtMixer = player::RealtimeMixer<double>;
using vtest::RampStream;

namespace {

std::shared_ptr<RampStream> constantStream(double v, uint32_t rate = 44100, uint8_t channels = 2) {
    return std::make_shared<RampStream>(rate, channels, 1u << 30, RampStream::constant(v));
}

platform::AudioOutputBackend::Config deviceConfig(uint8_t bits = 32, uint32_t bufferFrames = 512) {
    platform::AudioOutputBackend::Config c;
    c.sampleRate = 48000;
    c.channels = 2;
    c.bitsPerSample = bits;
    c.isFloat = bits == 32;
    c.bufferFrames = bufferFrames;
    return c;
}

// A real back end on a hand-pumped virtual device.
struct Output {
    vtest::VirtualRig rig;
    std::shared_ptr<platform::audio::VirtualDevice> device = rig.add("d");
    platform::AudioBackend backend{rig.layer};
    explicit Output(uint8_t bits = 32) { EXPECT_TRUE(backend.init(deviceConfig(bits))); }
};

}  // namespace

// Another thread holds the input lock (here: a render stuck in its tap); the device's
// render does not wait: it returns the whole block as zero bytes and leaves the gain.
TEST(RealtimeMixerRender, BusyInputLockGivesSilenceAndKeepsTheGain) {
    RtMixer rt;
    auto in = constantStream(0.5);
    ASSERT_TRUE(rt.addInput(in));
    std::vector<float> block(1024);
    rt.render(block.data(), 512);
    rt.setMasterGain(0.5f);

    std::atomic<bool> inTap{false}, release{false};
    rt.setNetworkTap([&](const float*, size_t) {
        inTap = true;
        while (!release) std::this_thread::yield();
    });
    std::thread holder([&] {
        std::vector<float> b(1024);
        rt.render(b.data(), 512);
    });
    while (!inTap) std::this_thread::yield();
    EXPECT_EQ(rt.currentGain(), 0.5f);
    rt.setMasterGain(0.25f);
    const int reads = in->reads.load();
    std::vector<float> other(1024, 7.0f);
    EXPECT_EQ(rt.render(other.data(), 512), 512u);
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(rt.currentGain(), 0.5f);
    EXPECT_EQ(in->reads.load(), reads);
    release = true;
    holder.join();
}

TEST(RealtimeMixerRender, MasterGainRampsPerSampleOverOneBlock) {
    RtMixer rt;
    rt.addInput(constantStream(1.0));
    std::vector<float> block(1024);
    rt.render(block.data(), 512);
    EXPECT_EQ(block[1023], 1.0f);
    rt.setMasterGain(0.5f);
    rt.render(block.data(), 512);
    for (size_t i : {0u, 1u, 511u, 1023u}) EXPECT_NEAR(block[i], 1.0 - i * 0.5 / 1024.0, 1e-6) << i;
    rt.render(block.data(), 512);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0.5f; }));
}

// The master gain's ramp is one straight line over the whole device block, sample by
// sample, however the block is rendered: from one input or summed from several, in one
// piece or, past the mixer's scratch, in pieces that each go on where the last ended.
TEST(RealtimeMixerRender, MasterGainRampIsOneLineOverTheBlockInEveryPath) {
    struct Case {
        std::vector<double> inputs;
        size_t frames;
    };
    for (const Case& c :
         {Case{{0.25}, 512}, Case{{0.25}, 5000}, Case{{0.25, 0.5}, 512}, Case{{0.25, 0.5}, 5000}}) {
        RtMixer rt;
        double level = 0;
        for (double v : c.inputs) {
            rt.addInput(constantStream(v));
            level += v;
        }
        std::vector<float> block(c.frames * 2);
        rt.render(block.data(), c.frames);
        ASSERT_NEAR(block.back(), level, 1e-6);
        rt.setMasterGain(0.5f);
        rt.render(block.data(), c.frames);
        const double step = static_cast<double>(-0.5f / static_cast<float>(block.size()));
        for (size_t i = 0; i < block.size(); ++i) {
            ASSERT_NEAR(block[i], (1.0 + static_cast<double>(i) * step) * level, 1e-6)
                << c.inputs.size() << " input(s), " << c.frames << " frames, sample " << i;
        }
        rt.render(block.data(), c.frames);
        EXPECT_NEAR(block.front(), 0.5 * level, 1e-6);
    }
}

// Two inputs over full scale together are limited to it; an equaliser whose gain brings the
// sum back in range leaves nothing to limit, as the limiter comes after it.
TEST(RealtimeMixerRender, TwoInputsAreLimitedAfterTheEqualiserGainOnlyWhenEnabled) {
    for (bool enabled : {false, true}) {
        RtMixer rt;
        rt.addInput(constantStream(0.75));
        rt.addInput(constantStream(0.5));
        auto eq = std::make_unique<player::BiquadEQ>(44100, true);
        eq->gainLinear = 0.5f;
        eq->enabled = enabled;
        rt.setEqualizer(std::move(eq));
        std::vector<float> block(64);
        rt.render(block.data(), 32);
        if (!enabled) {
            EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 1.0f; }))
                << "limited to full scale, and a disabled equaliser applies no gain";
        } else {
            EXPECT_EQ(block[0], 0.625f) << "the equaliser's gain, with nothing left to limit";
        }
    }
}

TEST(RealtimeMixerRender, VisualizerBusCarriesStreamVolumeNotMasterGain) {
    RtMixer rt;
    auto in = constantStream(0.25);
    in->setVolume(0.5f);
    rt.addInput(in);
    rt.setMasterGain(0.1f);
    rt.setVizBoostDb(6.0f);
    std::vector<float> viz;
    rt.setVisualizerTap([&](const float* s, size_t n) { viz.assign(s, s + n); });
    std::vector<float> block(64);
    rt.render(block.data(), 32);
    rt.render(block.data(), 32);
    ASSERT_EQ(viz.size(), 64u);
    EXPECT_NEAR(viz[0], std::pow(10.0, 6.0 / 20.0) * 0.5 * 0.25, 1e-5);
    EXPECT_NEAR(block[0], 0.1 * 0.5 * 0.25, 1e-6);
    rt.setCalibrating(true);
    viz.clear();
    rt.render(block.data(), 32);
    EXPECT_TRUE(viz.empty());
}

TEST(RealtimeMixerOutput, SixteenBitConversionSaturates) {
    Output out(16);
    ASSERT_FALSE(out.backend.getConfig().isFloat);
    RtMixer rt;
    ASSERT_TRUE(rt.connectOutput(out.backend));
    // Beyond full scale is clipped to it in the conversion, on either side.
    const std::vector<std::pair<float, int16_t>> table = {
        {1.5f, 32767}, {-1.5f, -32768}, {1.0f, 32767}, {-1.0f, -32767},
        {0.5f, 16383}, {-0.25f, -8191}, {0.0f, 0}};
    std::vector<float> source;
    for (const auto& [v, want] : table) source.push_back(v);
    std::vector<int16_t> block(table.size());
    rt.convertToOutput(source.data(), block.data(), source.size());
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(block[i], table[i].second) << table[i].first;
    // What the mixer renders is in range before it: a block over full scale is limited.
    rt.addInput(constantStream(1.5, 48000));
    std::vector<int16_t> rendered(64);
    rt.render(rendered.data(), 32);
    EXPECT_TRUE(
        std::all_of(rendered.begin(), rendered.end(), [](int16_t v) { return v == 32767; }));
}

// A peer's live stream may carry anything: NaN and infinities come out as silence (and so
// do values past what a float holds), huge finite values limited to full scale, never as
// non-finite or out-of-range samples, with one input as with several and whatever the
// device's sample format; in-range audio passes unchanged.
TEST(RealtimeMixerOutput, NonFiniteAndOutOfRangeSamplesNeverReachTheDevice) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, float>> table = {
        {std::nan(""), 0.0f}, {inf, 0.0f}, {-inf, 0.0f},     {3.4e38, 1.0f},
        {-3.4e38, -1.0f},     {0.5, 0.5f}, {-0.25f, -0.25f}, {1e300, 0.0f}};
    for (const uint8_t bits : {uint8_t{32}, uint8_t{16}}) {
        for (const int inputs : {1, 2}) {
            for (const auto& [value, want] : table) {
                SCOPED_TRACE(std::to_string(bits) + "-bit device, " + std::to_string(inputs) +
                             " input(s), " + std::to_string(value));
                Output out(bits);
                RtMixer rt;
                ASSERT_TRUE(rt.connectOutput(out.backend));
                rt.addInput(constantStream(value, 48000));
                if (inputs == 2) rt.addInput(constantStream(0.0, 48000));
                const size_t frames = 8;
                std::vector<float> got(frames * 2);
                if (bits == 32) {
                    rt.render(got.data(), frames);
                } else {
                    std::vector<int16_t> block(frames * 2);
                    rt.render(block.data(), frames);
                    for (size_t i = 0; i < block.size(); ++i) got[i] = block[i] / 32767.0f;
                }
                const float step = bits == 32 ? 0.0f : 1.0f / 32767.0f;
                for (const float v : got) {
                    ASSERT_TRUE(std::isfinite(v));
                    EXPECT_NEAR(v, want, step);
                }
            }
        }
    }
}

TEST(RealtimeMixerOutput, RefusesInputsBeyondItsLimit) {
    RtMixer rt;
    for (int i = 0; i < static_cast<int>(RtMixer::kMaxInputs); ++i)
        EXPECT_TRUE(rt.addInput(constantStream(0)));
    EXPECT_FALSE(rt.addInput(constantStream(0)));
    EXPECT_FALSE(rt.addInput(nullptr));
    EXPECT_EQ(rt.inputCount(), RtMixer::kMaxInputs);
}

TEST(RealtimeMixerSettling, SilenceOfThousandFramesOverTwoBlocks) {
    vtest::LogCapture logs;
    Output out;
    RtMixer rt;
    ASSERT_TRUE(rt.connectOutput(out.backend));
    auto in = constantStream(0.5, 48000);
    rt.addInput(in);
    size_t tapSamples = 0;
    rt.setNetworkTap([&](const float*, size_t n) { tapSamples += n; });
    rt.armSettlingSilence(1000);
    std::vector<float> block(1024, 9.0f);
    for (int i = 0; i < 2; ++i) {
        std::fill(block.begin(), block.end(), 9.0f);
        rt.render(block.data(), 512);
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; }))
            << i;
    }
    EXPECT_EQ(in->position(), 0u) << "inputs hold their position while settling";
    EXPECT_EQ(tapSamples, 2048u);
    EXPECT_EQ(rt.nextRenderFrame(), 1024u) << "the silence occupies the render timeline";
    rt.render(block.data(), 512);
    EXPECT_EQ(block[0], 0.5f);
    auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "RealtimeMixer: settle complete"), 1);
}

// The callback path of a connected mixer, with two inputs (a running mixer stream and a
// chirp), ten active equaliser bands, both taps and the position pipeline, allocates
// nothing.
TEST(RealtimeMixerRealTime, CallbackPathAllocatesNothing) {
    // A running logger: lines the read path may log (the ring's low-water marks) then go
    // through its preallocated queue, as in the player.
    vtest::LogCapture logs;
    Output out;
    RtMixer rt;
    ASSERT_TRUE(rt.connectOutput(out.backend));
    auto mixer = player::MixerStream<double>::create({2, 40, 48000, 2});
    ASSERT_TRUE(mixer->addInput(constantStream(0.1, 48000)));
    ASSERT_TRUE(mixer->start());
    rt.addInput(mixer);
    player::ChirpStream<double>::Config cc;
    cc.chirpCount = 100;
    cc.intervalMs = 20;
    cc.sampleRate = 48000;
    cc.channels = 2;
    rt.addInput(std::make_shared<player::ChirpStream<double>>(cc));
    auto eq = std::make_unique<player::BiquadEQ>(48000, false);
    for (auto& b : eq->bands) {
        b.gainDb = 3.0f;
        eq->computeCoefficients(b);
    }
    eq->enabled = true;
    eq->gainLinear = 0.9f;
    rt.setEqualizer(std::move(eq));
    size_t tapped = 0;
    rt.setVisualizerTap([&](const float*, size_t n) { tapped += n; });
    rt.setNetworkTap([&](const float*, size_t n) { tapped += n; });
    while (mixer->capacityBytes() - mixer->bufferedBytes() >= mixer->refillWakeMinFreeSpace()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<float> block(1024);
    auto renderOne = [&] {
        out.backend.beginPositionedRenderCallback();
        rt.render(block.data(), 512);
        out.backend.recordSubmittedFrames(512);
    };
    renderOne();
    renderOne();
    size_t allocations = 0;
    {
        vtest::AllocationScope scope;
        for (int i = 0; i < 4; ++i) renderOne();
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(tapped, 0u);
    EXPECT_NE(block[0], 0.0f);
    mixer->stop();
}

// A stream removed while the device renders is released by the reaper, never on the
// device thread, although the mixer's lists held its last references.
TEST(RealtimeMixerRealTime, RemovedStreamIsNeverReleasedOnTheDeviceThread) {
    player::ThreadReaper reaper;
    reaper.start();
    RtMixer rt(&reaper);
    std::atomic<bool> destroyed{false};
    std::thread::id destroyedOn;
    std::weak_ptr<player::Stream> weak;
    {
        auto in = constantStream(0.5);
        in->onDestroy = [&] {
            destroyedOn = std::this_thread::get_id();
            destroyed = true;
        };
        weak = in;
        rt.addInput(in);
        rt.addInput(constantStream(0.1));
    }
    std::atomic<bool> run{true};
    std::atomic<int> renders{0};
    std::thread::id deviceId;
    std::thread device([&] {
        std::vector<float> b(256);
        while (run) {
            rt.render(b.data(), 128);
            ++renders;
        }
    });
    deviceId = device.get_id();
    while (renders < 10) std::this_thread::yield();
    rt.removeInput(weak.lock());
    const int after = renders.load();
    while (renders < after + 10) std::this_thread::yield();
    rt.releaseRetiredInputs();
    run = false;
    device.join();
    rt.releaseRetiredInputs();
    for (int i = 0; i < 2000 && !destroyed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(destroyed);
    EXPECT_NE(destroyedOn, deviceId);
}
