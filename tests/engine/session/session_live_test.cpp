#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/audio/output/output_session_rules.h"
#include "engine/session/session_live_rules.h"
#include "engine/session/session_rules.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/session/session_live_support.h"

using namespace std::chrono_literals;

namespace {

bool inOwnNetwork() { return std::getenv("VORLIND_OWN_NETWORK") != nullptr; }
#define REQUIRE_OWN_NETWORK() \
    if (!inOwnNetwork()) GTEST_SKIP() << "run through in_own_network.sh (ctest does)"

player::BriskenSession::Config at48k(uint32_t idleReleaseMs = 5000) {
    player::BriskenSession::Config c;
    c.fixedSampleRate = 48000;
    c.idleReleaseMs = idleReleaseMs;
    return c;
}

size_t countLines(vtest::LogCapture& logs, const std::string& fragment) {
    const auto all = logs.lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
        return l.find(fragment) != std::string::npos;
    }));
}

}  // namespace

// A sender on loopback into the session's receiver: the stream plays in the session's mix on
// its device, keeps the device from idling, and leaves the mix when stopped; a second
// receiver replaces the first rather than joining it.
TEST(SessionLive, ReceivedStreamPlaysInTheMixAndLeavesIt) {
    REQUIRE_OWN_NETWORK();
    vtest::LogCapture logs;
    stest::SessionRig r(at48k(200));
    auto& s = *r.session;
    stest::OnTimeDevice device(*r.device, 48000);

    ASSERT_TRUE(s.startOvra(0, 400, ""));
    auto receiver = s.ovraReceiver();
    ASSERT_TRUE(receiver);
    ASSERT_GT(receiver->boundPort(), 0);
    EXPECT_TRUE(s.isOvraRunning());
    s.reactivateAudio();  // as the mesh does once it starts receiving
    ASSERT_TRUE(vtest::eventually([&] { return s.outputAcquired(); }));

    {
        stest::ToneSender tone("127.0.0.1", receiver->boundPort(), 660);
        ASSERT_TRUE(tone.ok);
        device.restart();
        ASSERT_TRUE(vtest::stepUntil(
            [&] { return receiver->state() >= player::OvraReceiver::State::Tracking; },
            [&] { return device.pump(); }));
        EXPECT_FALSE(s.isEffectivelyIdle()) << "a received stream needs the device";
        ASSERT_TRUE(stest::pumpFramesOnTime({&device}, 48000));
        r.device->clearCapture();
        ASSERT_TRUE(stest::pumpFramesOnTime({&device}, 24000));
        EXPECT_TRUE(stest::playsTone(r.device->captured(), 2, 660, 48000));
        EXPECT_TRUE(s.outputAcquired());
        // Nothing of its own plays: the host's signal path runs from the received stream,
        // resampled from the sender's 44.1 kHz, through the mixer to the device.
        const std::vector<player::SignalStageInfo> path = s.getSignalPath();
        ASSERT_EQ(path.size(), 4u);
        EXPECT_EQ(path[0].label, "Network Stream");
        EXPECT_EQ(path[0].detail.rfind("127.0.0.1:", 0), 0u) << path[0].detail;
        EXPECT_EQ(path[0].outputSampleRate, 44100u);
        EXPECT_EQ(path[1].inputSampleRate, 44100u);
        EXPECT_EQ(path[1].outputSampleRate, 48000u);
        EXPECT_EQ(path[2].label, "Mixer");
        EXPECT_EQ(path[3].type, player::kStageOutput);

        s.stopOvra();
        EXPECT_FALSE(s.isOvraRunning());
        EXPECT_EQ(s.ovraReceiver(), nullptr);
        // What the device had queued plays out; then the mix holds no stream.
        ASSERT_TRUE(stest::pumpFramesOnTime({&device}, 4800));
        r.device->clearCapture();
        ASSERT_TRUE(stest::pumpFramesOnTime({&device}, 4800));
        EXPECT_LT(stest::peak(r.device->captured()), 1e-4f);
    }
    EXPECT_TRUE(s.isEffectivelyIdle());
    // Stopping armed the idle release, which now frees the device.
    ASSERT_TRUE(vtest::eventually([&] { return !s.outputAcquired(); }));

    // Two starts in a row: the second receiver replaces the first in the mix.
    ASSERT_TRUE(s.startOvra(0, 100, ""));
    ASSERT_TRUE(s.startOvra(0, 150, ""));
    EXPECT_EQ(s.ovraBufferMs(), 150);
    EXPECT_EQ(countLines(logs, "Session: Ovra stream added to rtMixer (2 inputs)"), 3u);
    EXPECT_EQ(countLines(logs, "Session: Stopping ovra receiver"), 2u);
    // The session goes while it receives.
}

// A stream that arrives holds the device, and a receiver nobody sends to holds none: started
// alone the receiver opens nothing; a sender's audio brings the device, which stays past the
// idle delay while it arrives and is started once (no restart when the stream lines up); the
// sender's end lets it go; the next sender's audio brings it back, and it comes back again
// after the device was lost.
TEST(SessionLive, AStreamThatArrivesHoldsTheDeviceAndAReceiverAloneDoesNot) {
    REQUIRE_OWN_NETWORK();
    vtest::LogCapture logs;
    stest::SessionRig r(at48k(50));
    auto& s = *r.session;
    stest::OnTimeDevice device(*r.device, 48000);
    // Past the idle delay and every drain check after it: a timer of the same loop armed
    // later than the idle timer, and due long after.
    auto pastIdleDelay = [&] {
        auto fired = std::make_shared<std::atomic<bool>>(false);
        r.loop.setTimeout([fired] { fired->store(true); }, 600);
        return vtest::stepUntil([&] { return fired->load(); },
                                [&] {
                                    device.pump();
                                    return true;
                                });
    };
    // The stream plays the tone within a few half-second stretches of the device's time: a
    // stream that follows an earlier one on a device released meanwhile lines up anew (its
    // state still reads what the last one reached until it re-locks).
    auto playsToneSoon = [&](double hz) {
        for (int stretch = 0; stretch < 20; ++stretch) {
            r.device->clearCapture();
            if (!stest::pumpFramesOnTime({&device}, 24000)) return false;
            if (stest::playsTone(r.device->captured(), 2, hz, 48000)) return true;
        }
        return false;
    };
    auto playsWhileItArrives = [&](double hz) {
        stest::ToneSender tone("127.0.0.1", s.ovraReceiver()->boundPort(), hz);
        if (!tone.ok) return ::testing::AssertionFailure() << "no sender";
        auto receiver = s.ovraReceiver();
        if (!vtest::stepUntil(
                [&] {
                    return s.outputAcquired() && r.device->liveStreams() > 0 &&
                           receiver->state() >= player::OvraReceiver::State::Tracking;
                },
                [&] {
                    device.pump();
                    return true;
                }))
            return ::testing::AssertionFailure() << "never lined up on a device";
        if (!pastIdleDelay()) return ::testing::AssertionFailure() << "no idle delay";
        if (!s.outputAcquired())
            return ::testing::AssertionFailure() << "a stream that arrives is not idle";
        if (!playsToneSoon(hz))
            return ::testing::AssertionFailure() << "no tone of " << hz << " Hz";
        if (!s.outputAcquired())
            return ::testing::AssertionFailure() << "a stream that arrives is not idle";
        return ::testing::AssertionSuccess();
    };

    ASSERT_TRUE(s.startOvra(0, 200, ""));
    ASSERT_TRUE(s.ovraReceiver());
    ASSERT_TRUE(pastIdleDelay());
    EXPECT_FALSE(s.outputAcquired()) << "a receiver nobody sends to opens no device";
    EXPECT_TRUE(s.isEffectivelyIdle());

    EXPECT_TRUE(playsWhileItArrives(660));
    EXPECT_EQ(countLines(logs, "Idle: releasing audio device"), 0u);
    EXPECT_EQ(countLines(logs, "restarting output"), 0u);
    // The sender ended its stream: nothing arrives, the device goes.
    ASSERT_TRUE(vtest::eventually([&] { return !s.outputAcquired(); }))
        << "a receiver whose sender stopped holds no device";
    EXPECT_TRUE(s.isEffectivelyIdle());

    // The next sender's audio brings the device back.
    EXPECT_TRUE(playsWhileItArrives(880));
    ASSERT_TRUE(vtest::eventually([&] { return !s.outputAcquired(); }));

    // The device goes and comes back while a stream arrives: the stream plays on it again.
    {
        stest::ToneSender tone("127.0.0.1", s.ovraReceiver()->boundPort(), 440);
        ASSERT_TRUE(tone.ok);
        auto receiver = s.ovraReceiver();
        auto linedUp = [&] {
            return s.outputAcquired() && r.device->liveStreams() > 0 &&
                   receiver->state() >= player::OvraReceiver::State::Tracking;
        };
        auto pump = [&] {
            device.pump();
            return true;
        };
        ASSERT_TRUE(vtest::stepUntil(linedUp, pump));
        r.device->lose();
        r.device->restore();
        ASSERT_TRUE(vtest::stepUntil(linedUp, pump));
        EXPECT_TRUE(playsToneSoon(440));
    }
    s.stopOvra();
    ASSERT_TRUE(vtest::eventually([&] { return !s.outputAcquired(); }))
        << "nothing wants the device once the stream is not wanted";
}

// A device that only plays 44.1 kHz: the session asks for 48 kHz and rebuilds its chain at
// the rate the device opened with. The receiver moves into the new mix at the new rate.
TEST(SessionLive, ReceiverFollowsTheChainWhenTheDeviceOpensAtAnotherRate) {
    REQUIRE_OWN_NETWORK();
    vtest::VirtualRig rig;
    auto device = rig.add("only44", {{44100, 44100}});
    auto engine = std::make_shared<stest::TestEngine>();
    player::EventLoop loop;
    auto config = at48k();
    config.loop = &loop;
    auto layer = rig.layer;
    config.audioBackendFactory = [layer]() -> std::unique_ptr<platform::AudioOutputBackend> {
        return std::make_unique<platform::AudioBackend>(layer);
    };
    auto session = std::make_unique<player::BriskenSession>(engine.get(), config);
    vtest::LoopThread thread(loop);
    auto& s = *session;

    ASSERT_TRUE(s.startOvra(0, 400, ""));
    auto receiver = s.ovraReceiver();
    ASSERT_TRUE(receiver);
    s.reactivateAudio();
    ASSERT_TRUE(vtest::eventually([&] {
        auto m = s.mixerStream();
        return m && m->getFormat().sampleRate == 44100 && s.outputAcquired();
    }));
    {
        stest::ToneSender tone("127.0.0.1", receiver->boundPort(), 660);
        ASSERT_TRUE(tone.ok);
        stest::OnTimeDevice onTime(*device, 44100);
        ASSERT_TRUE(vtest::stepUntil(
            [&] { return receiver->state() >= player::OvraReceiver::State::Tracking; },
            [&] { return onTime.pump(); }));
        EXPECT_EQ(receiver->getStreamFormat().outputRate, 44100);
        ASSERT_TRUE(stest::pumpFramesOnTime({&onTime}, 44100));
        device->clearCapture();
        ASSERT_TRUE(stest::pumpFramesOnTime({&onTime}, 22050));
        EXPECT_TRUE(stest::playsTone(device->captured(), 2, 660, 44100));
    }
    session.reset();
}

// A receiver that cannot bind (another program holds the port) leaves nothing behind.
TEST(SessionLive, ReceiverOnABusyPortLeavesNoReceiver) {
    REQUIRE_OWN_NETWORK();
    vtest::LogCapture logs;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int taken = ntohs(addr.sin_port);
    stest::SessionRig r(at48k());
    auto& s = *r.session;
    EXPECT_FALSE(s.startOvra(taken, 100, ""));
    EXPECT_EQ(s.ovraReceiver(), nullptr);
    EXPECT_FALSE(s.isOvraRunning());
    ::close(fd);
    // The mix holds no leftover stream: the next receiver is its only other input.
    ASSERT_TRUE(s.startOvra(taken, 100, ""));
    const auto lines = logs.lines();
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Session: Failed to bind ovra on port " + std::to_string(taken)));
    EXPECT_TRUE(has("Session: Ovra stream added to rtMixer (2 inputs)"));
}

// The receiver's stream joins and leaves the mix while local music plays: the music goes on
// without a break or a jump at any of the changes.
TEST(SessionLive, AddingAndRemovingTheLiveStreamLeavesLocalMusicWhole) {
    REQUIRE_OWN_NETWORK();
    vtest::TempDir dir;
    const auto file = ctltest::makeToneFlac(dir, "a.flac", {{440, 4}}, 48000);
    stest::SessionRig r(at48k());
    auto& s = *r.session;
    ASSERT_TRUE(s.playLocalQueue({file}, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    const uint64_t from = r.device->capturedFrames();
    for (int cycle = 0; cycle < 6; ++cycle) {
        for (int i = 0; i < 8; ++i) r.pump();
        if (cycle % 2 == 0)
            ASSERT_TRUE(s.startOvra(0, 100, ""));
        else
            s.stopOvra();
    }
    for (int i = 0; i < 8; ++i) r.pump();
    const auto tail = r.device->capturedSince(from);
    ASSERT_GE(tail.size(), 2u * 512 * 48);
    // A 440 Hz sine of peak p moves at most p·2π·440/48000 between samples; a gap or a jump
    // moves far more.
    const float p = stest::peak(tail);
    EXPECT_GT(p, 0.1f);
    float worst = 0;
    for (size_t i = 2; i < tail.size(); i += 2)
        worst = std::max(worst, std::fabs(tail[i] - tail[i - 2]));
    EXPECT_LT(worst, 1.5f * p * 0.0576f);
}

// Local music through the routing modes the mesh asks for: what the device plays and whether
// the consumer gets the mix, after each change; what it gets is stamped with when the device
// plays it, ahead of that moment.
TEST(SessionLive, RoutingModesDecideWhatTheDeviceAndTheConsumerGet) {
    vtest::TempDir dir;
    const auto file = ctltest::makeToneFlac(dir, "a.flac", {{440, 10}}, 48000);
    stest::SessionRig r(at48k());
    auto& s = *r.session;
    stest::TapCounter network;
    ASSERT_TRUE(s.playLocalQueue({file}, 0));
    ASSERT_TRUE(r.pumpUntilHeard());

    struct Step {
        const char* what;
        std::function<void()> act;
        bool deviceHears, networkGets, muted;
    };
    const std::vector<Step> steps = {
        {"tap on", [&] { s.setNetworkTap(network.tap()); }, true, true, false},
        {"remote only", [&] { s.setLocalOutputMuted(true); }, false, true, true},
        {"buffer change while remote only", [&] { s.updateOvraBufferMs(300); }, false, true, true},
        {"local again", [&] { s.setLocalOutputMuted(false); }, true, true, false},
        {"tap off", [&] { s.setNetworkTap({}); }, true, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(s.localOutputMuted(), step.muted);
        // What was queued before the change plays out first.
        for (int i = 0; i < 40; ++i) r.pump();
        const uint64_t net0 = network.samples.load();
        r.device->clearCapture();
        for (int i = 0; i < 20; ++i) r.pump();
        const float heard = stest::peak(r.device->captured());
        if (step.deviceHears)
            EXPECT_GT(heard, 0.1f);
        else
            EXPECT_LT(heard, 1e-4f);
        EXPECT_EQ(network.samples.load() > net0, step.networkGets);
        if (step.networkGets) {
            // Mixed ahead of the device: heard after it came, and not long after.
            const int64_t ahead = network.lastHeardNs.load() - network.lastStampedAtNs.load();
            EXPECT_GT(ahead, 0);
            EXPECT_LT(ahead, 2'000'000'000);
        }
    }
    EXPECT_LT(network.unstamped.load(), network.samples.load() / 10);
}

TEST(SessionLive, LiveSettingsAreBroughtIntoRange) {
    stest::SessionRig r(at48k());
    auto& s = *r.session;
    auto& prefs = static_cast<stest::TestEngine&>(*r.engine).prefs;
    struct BufferCase {
        int asked, stored;
    };
    for (const auto& c : std::vector<BufferCase>{{10, 50}, {5000, 2000}, {400, 400}}) {
        s.updateOvraBufferMs(c.asked);
        EXPECT_EQ(s.ovraBufferMs(), c.stored) << c.asked;
    }
    struct VolumeCase {
        float volume;
        float gain;
        uint8_t stored;
    };
    const float half = player::session_rules::volumeGain(50);
    for (const auto& c : std::vector<VolumeCase>{
             {0.5f, half, 50}, {1.2f, 1.0f, 100}, {-0.2f, 0.0f, 0}, {0.0f, 0.0f, 0}}) {
        s.setLoopbackLocalVolume(c.volume);
        EXPECT_FLOAT_EQ(s.masterGain(), c.gain) << c.volume;
        EXPECT_EQ(prefs.masterVolume(), c.stored) << c.volume;
    }
}

TEST(SessionLiveRules, LoopbackVolumeFollowsTheCurveBetweenSteps) {
    namespace lr = player::session_live_rules;
    const float g50 = player::session_rules::volumeGain(50);
    const float g51 = player::session_rules::volumeGain(51);
    const float mid = lr::loopbackGain(0.505f);
    EXPECT_GT(mid, g50);
    EXPECT_LT(mid, g51);
    struct Case {
        float volume;
        uint8_t step;
    };
    for (const auto& c : std::vector<Case>{{0.0f, 0},
                                           {0.004f, 0},
                                           {0.005f, 1},
                                           {0.494f, 49},
                                           {0.5f, 50},
                                           {0.999f, 100},
                                           {1.0f, 100},
                                           {7.0f, 100}})
        EXPECT_EQ(lr::loopbackVolumeStep(c.volume), c.step) << c.volume;
    struct StateCase {
        uint8_t state;
        bool needs;
    };
    for (const auto& c : std::vector<StateCase>{
             {0, false}, {1, false}, {2, true}, {3, true}, {4, true}, {5, false}})
        EXPECT_EQ(lr::ovraStateNeedsSound(c.state), c.needs) << int(c.state);
    struct StageCase {
        player::OvraReceiver::State state;
        int rate, channels, bits;
        bool isFloat;
        int outputRate;
        size_t stages;
        uint8_t encoding, layout;
    };
    using S = player::OvraReceiver::State;
    const std::vector<StageCase> stageCases = {
        {S::Syncing, 44100, 2, 32, true, 48000, 0, 0, 0},
        {S::Locked, 0, 0, 0, false, 48000, 0, 0, 0},
        {S::Tracking, 44100, 2, 32, true, 48000, 2, player::kEncodingFloat32, 2},
        {S::Locked, 48000, 6, 24, false, 48000, 1, player::kEncodingInt24, 4},
        {S::Locked, 44100, 1, 16, false, 0, 1, player::kEncodingInt16, 1},
    };
    for (const auto& c : stageCases) {
        player::OvraReceiver::StreamFormat f;
        f.sampleRate = c.rate;
        f.channels = c.channels;
        f.bitsPerSample = c.bits;
        f.isFloat = c.isFloat;
        f.outputRate = c.outputRate;
        const auto stages = lr::ovraSourceStages(c.state, f, "10.0.0.2:40000");
        ASSERT_EQ(stages.size(), c.stages) << c.rate << " " << int(c.state);
        if (stages.empty()) continue;
        EXPECT_EQ(stages[0].type, player::kStageSource);
        EXPECT_EQ(stages[0].source.codec, lr::kPcmCodec);
        EXPECT_EQ(stages[0].input.encoding, c.encoding);
        EXPECT_EQ(stages[0].input.layout, c.layout);
        EXPECT_FALSE(stages[0].lossless);
        if (stages.size() == 2) {
            EXPECT_EQ(stages[1].type, player::kStageResampler);
            EXPECT_EQ(stages[1].input.sampleRate, static_cast<uint32_t>(c.rate));
            EXPECT_EQ(stages[1].output.sampleRate, static_cast<uint32_t>(c.outputRate));
            // The receiver converts with libsamplerate, and the signal path says so.
            EXPECT_EQ(player::toSignalStageInfo(stages[1]).label, "libsamplerate");
        }
    }
    EXPECT_EQ(lr::loopbackDelayFor(170, 150), 170);
    EXPECT_EQ(lr::loopbackDelayFor(0, 150), 150);
}
