#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/ovra/live_sender.h"
#include "engine/ovra/ovra_receiver.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/support/poll.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The tap side of a sender: a 440 Hz tone pushed in small blocks whenever the sender's
// ring runs low, as the mixer's network tap would deliver it.
struct ToneFeeder {
    ovra::LiveSender& sender;
    int rate, channels;
    std::atomic<bool> stop{false};
    std::thread thread;
    uint64_t frame = 0;
    ToneFeeder(ovra::LiveSender& s, int r, int ch) : sender(s), rate(r), channels(ch) {
        thread = std::thread([this] { run(); });
    }
    ~ToneFeeder() {
        stop = true;
        thread.join();
    }
    void run() {
        std::vector<float> block(441 * static_cast<size_t>(channels));
        while (!stop.load()) {
            if (sender.ring()->frames_available() >= 3000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            for (size_t f = 0; f < 441; ++f, ++frame) {
                const float v = static_cast<float>(0.5 * std::sin(2 * kPi * 440.0 * frame / rate));
                for (int c = 0; c < channels; ++c) block[f * channels + c] = v;
            }
            sender.pushAudio(block.data(), block.size());
        }
    }
};

}  // namespace

// A mono 44.1 kHz sender on loopback, received by the engine's receiver and played by the
// real-time mixer into a hand-pumped 48 kHz stereo device: the receiver locks onto the
// stream, the tone comes out resampled, on both channels and at its pitch.
TEST(OvraLoopback, SenderThroughTheSocketIntoTheMixerOnAVirtualDevice) {
    vtest::LogCapture logs;
    vtest::VirtualRig rig;
    auto device = rig.add("d");
    platform::AudioBackend backend(rig.layer);
    platform::AudioOutputBackend::Config dc;
    dc.sampleRate = 48000;
    dc.channels = 2;
    dc.bitsPerSample = 32;
    dc.isFloat = true;
    dc.bufferFrames = 512;
    ASSERT_TRUE(backend.init(dc));
    player::RealtimeMixer<double> mixer;
    ASSERT_TRUE(mixer.connectOutput(backend));

    player::OvraReceiver receiver;
    player::OvraReceiver::Config rc;
    rc.port = 0;
    rc.bindHost = "127.0.0.1";
    rc.bufferMs = 100;
    rc.outputRate = 48000;
    rc.outputChannels = 2;
    ASSERT_TRUE(receiver.start(rc));
    ASSERT_GT(receiver.boundPort(), 0);
    std::vector<player::OvraReceiver::State> states;
    receiver.onStateChanged = [&](player::OvraReceiver::State s) { states.push_back(s); };
    auto stream = receiver.stream();
    ASSERT_TRUE(mixer.addInput(stream));
    ASSERT_TRUE(backend.start());

    ovra::LiveSender sender;
    ovra::LiveSender::Config sc;
    sc.sampleRate = 44100;
    sc.channels = 1;
    ASSERT_TRUE(sender.configure(sc));
    sender.addDestination("127.0.0.1", receiver.boundPort());
    ASSERT_TRUE(sender.start());
    {
        ToneFeeder feeder(sender, 44100, 1);
        // The device is the clock, pumped at its nominal rate against the steady clock
        // like a sound card, independent of what the stream holds; sender and receiver
        // clocks then differ only by how the machine schedules them.
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t rendered = 0;
        auto pumpOnTime = [&] {
            const double due =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() *
                48000;
            if (due - static_cast<double>(rendered) < 512) return false;
            device->pump(512);
            rendered += 512;
            return true;
        };
        ASSERT_TRUE(vtest::stepUntil(
            [&] { return receiver.state() >= player::OvraReceiver::State::Tracking; }, pumpOnTime));
        const auto format = receiver.getStreamFormat();
        EXPECT_EQ(format.sampleRate, 44100);
        EXPECT_EQ(format.channels, 1);
        EXPECT_EQ(format.bitsPerSample, 32);
        EXPECT_TRUE(format.isFloat);
        EXPECT_EQ(format.outputRate, 48000);

        // A second to settle, then half a second to look at.
        auto pumpFrames = [&](uint64_t frames) {
            uint64_t pumped = 0;
            return vtest::stepUntil([&] { return pumped >= frames; },
                                    [&] {
                                        if (!pumpOnTime()) return false;
                                        pumped += 512;
                                        return true;
                                    });
        };
        ASSERT_TRUE(pumpFrames(48000));
        device->clearCapture();
        ASSERT_TRUE(pumpFrames(24000));
    }
    const auto captured = device->captured();
    ASSERT_GE(captured.size(), 24000u * 2);
    double sumSquares = 0;
    for (size_t f = 0; f < 24000; ++f) {
        const float l = captured[f * 2], r = captured[f * 2 + 1];
        ASSERT_EQ(l, r) << "the mono stream plays on both channels, frame " << f;
        sumSquares += static_cast<double>(l) * l;
    }
    // The tone comes through (its pitch through the steered conversion is checked exactly
    // in the stream's own test; here the device runs against the machine's real clock, and
    // on a loaded machine the clock recovery rightly steers hard after an underrun).
    EXPECT_GT(std::sqrt(sumSquares / 24000), 0.01);
    EXPECT_LE(std::sqrt(sumSquares / 24000), 0.5 / std::sqrt(2.0) + 0.02);
    const auto stats = receiver.getStats();
    EXPECT_EQ(stats.lockedSource.rfind("127.0.0.1:", 0), 0u);
    EXPECT_GT(stats.packetsReceived, 0);
    EXPECT_FALSE(states.empty());

    // Leaving: the owner takes the stream out of the mixer, then stops the receiver.
    mixer.removeInput(stream);
    mixer.releaseRetiredInputs();
    receiver.stop();
    device->pump(512);
    sender.stop();
    backend.stop();
    EXPECT_TRUE(logs.contains("Ovra: Locked to source 127.0.0.1:"));
    EXPECT_TRUE(logs.contains("Ovra: resampling 44100 -> 48000 Hz"));
}

TEST(OvraEngineReceiver, ConfigurationAndIdleStatistics) {
    vtest::LogCapture logs;
    player::OvraReceiver idle;
    const auto empty = idle.getStats();
    EXPECT_EQ(empty.state, player::OvraReceiver::State::Idle);
    EXPECT_EQ(empty.packetsReceived, 0);
    EXPECT_TRUE(empty.lockedSource.empty());
    EXPECT_FALSE(idle.setTargetDelayMs(-5));
    EXPECT_FALSE(idle.reconfigure(0));

    player::OvraReceiver::Config rc;
    rc.port = 0;
    rc.bindHost = "127.0.0.1";
    ASSERT_TRUE(idle.start(rc));
    EXPECT_TRUE(idle.reconfigure(44100)) << "the current rate";
    EXPECT_TRUE(idle.reconfigure(48000));
    EXPECT_EQ(idle.getStreamFormat().sampleRate, 0);
    EXPECT_TRUE(idle.setTargetDelayMs(200));

    // An address this host does not have cannot be bound (nothing is sent to it).
    player::OvraReceiver second;
    player::OvraReceiver::Config elsewhere = rc;
    elsewhere.bindHost = "192.0.2.1";
    elsewhere.port = 9999;
    ASSERT_TRUE(second.prepare(elsewhere));
    EXPECT_FALSE(second.bind());
    EXPECT_FALSE(second.isRunning());
    EXPECT_TRUE(logs.contains("failed to bind socket on port 9999"));
    idle.stop();
    EXPECT_TRUE(logs.contains(
        "reconfigure: output_rate 44100 -> 48000 (deferred until first sender packet)"));
    EXPECT_TRUE(logs.contains("prepared: output_rate=44100, buffer=150ms"));
}

// A new sender format rebuilds ring and stream on the receive thread; the stream keeps
// the mixer's channel count. An output-rate change rebuilds the stream's converter side
// from the caller's thread and leaves the receive ring where it is.
TEST(OvraEngineReceiver, SenderFormatsAndOutputRateRebuildTheStream) {
    vtest::LogCapture logs;
    player::OvraReceiver receiver;
    player::OvraReceiver::Config rc;
    rc.port = 0;
    rc.bindHost = "127.0.0.1";
    ASSERT_TRUE(receiver.start(rc));
    ovra::UdpSocket tx;
    ASSERT_TRUE(tx.connect_to("127.0.0.1", receiver.boundPort()));
    auto descriptor = [&](int rate, int channels) {
        ovra::Packet p(64);
        p.init_descriptor(ovra::SampleFormat::S24, channels, 1472, rate, 512, 0, 0, 0);
        ASSERT_EQ(tx.send(p.wire_data()), ovra::UdpSocket::kSent);
    };
    // The sender's audio is what locks the receiver onto it.
    ovra::Packet audio(1472);
    audio.init_audio_data(ovra::FL_PERIOD_START, ovra::SampleFormat::S24, 2, 0, 64, 0);
    descriptor(44100, 2);
    ASSERT_EQ(tx.send(audio.wire_data()), ovra::UdpSocket::kSent);
    ASSERT_TRUE(vtest::eventually([&] { return receiver.getStreamFormat().channels == 2; }));
    EXPECT_EQ(receiver.getStreamFormat().bitsPerSample, 24);
    EXPECT_FALSE(receiver.getStreamFormat().isFloat);
    EXPECT_EQ(receiver.state(), player::OvraReceiver::State::Waiting);
    descriptor(48000, 6);
    ASSERT_TRUE(vtest::eventually([&] { return receiver.getStreamFormat().channels == 6; }));
    EXPECT_EQ(receiver.getStreamFormat().sampleRate, 48000);
    EXPECT_EQ(receiver.stream()->getFormat().channels, 2) << "adapted to the mixer";
    EXPECT_EQ(receiver.stream()->getFormat().sampleRate, 44100u);
    EXPECT_TRUE(receiver.reconfigure(96000));
    EXPECT_EQ(receiver.stream()->getFormat().sampleRate, 96000u);
    EXPECT_EQ(receiver.getStreamFormat().outputRate, 96000);
    receiver.stop();
    EXPECT_TRUE(logs.contains("Ovra: sender: 48000 Hz, 6 ch, period 512"));
    EXPECT_TRUE(logs.contains("Ovra: reconfigure: output_rate 44100 -> 96000"));
    EXPECT_TRUE(logs.contains("Ovra: resampling 48000 -> 96000 Hz"));
}

// A descriptor is what the receiver sizes its ring and converter from: one announcing what
// cannot be played changes nothing (nothing is allocated for it), and the stream follows
// the next playable one.
TEST(OvraEngineReceiver, AnAnnouncementBeyondWhatCanBePlayedChangesNothing) {
    vtest::LogCapture logs;
    player::OvraReceiver receiver;
    player::OvraReceiver::Config rc;
    rc.port = 0;
    rc.bindHost = "127.0.0.1";
    ASSERT_TRUE(receiver.start(rc));
    ovra::UdpSocket tx;
    ASSERT_TRUE(tx.connect_to("127.0.0.1", receiver.boundPort()));
    auto descriptor = [&](int rate, int channels) {
        ovra::Packet p(64);
        p.init_descriptor(ovra::SampleFormat::F32, channels, 1472, rate, 1024, 0, 0, 0);
        ASSERT_EQ(tx.send(p.wire_data()), ovra::UdpSocket::kSent);
    };
    const struct {
        int rate, channels;
    } hostile[] = {{2147483647, 64}, {4000000, 64}, {1000000, 2}, {48000, 64}, {7999, 2}};
    for (const auto& h : hostile) descriptor(h.rate, h.channels);
    descriptor(44100, 2);
    // The sender's audio is what locks the receiver onto it.
    ovra::Packet audio(1472);
    audio.init_audio_data(ovra::FL_PERIOD_START, ovra::SampleFormat::F32, 2, 0, 64, 0);
    ASSERT_EQ(tx.send(audio.wire_data()), ovra::UdpSocket::kSent);
    ASSERT_TRUE(vtest::eventually([&] { return receiver.getStreamFormat().sampleRate != 0; }));
    EXPECT_EQ(receiver.getStreamFormat().sampleRate, 44100);
    EXPECT_EQ(receiver.getStreamFormat().channels, 2);
    receiver.stop();
    for (const auto& h : hostile)
        EXPECT_FALSE(logs.contains("Ovra: sender: " + std::to_string(h.rate) + " Hz"));
    EXPECT_TRUE(logs.contains("Ovra: sender: 44100 Hz, 2 ch, period 1024"));
}
