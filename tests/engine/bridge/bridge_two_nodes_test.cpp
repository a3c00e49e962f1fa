#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/bridge/quorvane_bridge.h"
#include "engine/foundation/event_loop.h"
#include "engine/ovra/live_sender.h"
#include "engine/ovra/ovra_receiver.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/bridge/fake_session.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/support/poll.h"
#include "tests/support/switched_namespaces.h"

using namespace player;
using namespace std::chrono_literals;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kToneHz = 440.0;

// One player: a bridge over a recording session, on an engine loop whose thread moved into
// the player's namespace (so every socket the bridge makes lives there).
struct Player {
    vtest::ServerFixture fixture;
    vtest::FakeSession session;
    std::unique_ptr<QuorvaneBridge> bridge;

    Player(const std::string& ns, const std::string& address) {
        bool entered = false;
        EXPECT_TRUE(fixture.onLoop([&] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
        }));
        EXPECT_TRUE(entered);
        QuorvaneBridge::Config config;
        config.node.discovery.port = 44301;
        config.node.discovery.announceIntervalMs = 200;
        config.node.discovery.checkIntervalMs = 200;
        config.node.probes.firstSweepMs = 3600000;
        config.node.localAddresses = [address] {
            return std::vector<quorvane::Address>{{"veth", address}};
        };
        bridge = std::make_unique<QuorvaneBridge>(&session, config);
    }
    ~Player() {
        EXPECT_TRUE(fixture.onLoop([&] { bridge.reset(); }));
    }
    bool start(const std::string& name) {
        bool started = false;
        return fixture.onLoop([&] {
            started = bridge->start(name, "", &fixture.loop(), nullptr);
        }) && started;
    }
    bool run(const std::function<void()>& task) { return fixture.onLoop(task); }
    std::string uuid() const { return bridge->node()->uuid(); }
    bool knows(const std::string& other) {
        bool known = false;
        return run([&] {
                   auto peers = bridge->node()->peers();
                   auto it = peers.find(other);
                   // Discovery alone makes a peer alive; its state comes over the link.
                   known =
                       it != peers.end() && it->second.alive && !it->second.state.version.empty();
               }) &&
               known;
    }
};

// The source's mixer: a 440 Hz tone at 48 kHz stereo handed to whichever tap the session
// has installed, paced by the steady clock like a sound card.
struct ToneMixer {
    vtest::FakeSession& session;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> delivered{0};
    std::thread thread;
    explicit ToneMixer(vtest::FakeSession& s) : session(s) {
        thread = std::thread([this] { run(); });
    }
    ~ToneMixer() {
        stop = true;
        thread.join();
    }
    void run() {
        constexpr std::size_t kBlock = 480;
        std::vector<float> block(kBlock * 2);
        std::uint64_t frame = 0;
        const auto t0 = std::chrono::steady_clock::now();
        while (!stop.load()) {
            const double due =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() *
                48000;
            if (due < static_cast<double>(frame + kBlock)) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            for (std::size_t f = 0; f < kBlock; ++f, ++frame) {
                const float v =
                    static_cast<float>(0.5 * std::sin(2 * kPi * kToneHz * frame / 48000.0));
                block[2 * f] = block[2 * f + 1] = v;
            }
            if (session.deliver(block.data(), block.size())) delivered.fetch_add(kBlock);
        }
    }
};

// The sink's output: the live-stream receiver a session starts, played by the real-time
// mixer into a hand-pumped 48 kHz stereo virtual device.
struct SinkOutput {
    vtest::VirtualRig rig;
    std::shared_ptr<platform::audio::VirtualDevice> device = rig.add("sink");
    platform::AudioBackend backend{rig.layer};
    player::RealtimeMixer<double> mixer;
    std::unique_ptr<player::OvraReceiver> receiver;  // on the sink's loop
    std::shared_ptr<player::Stream> stream;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    std::uint64_t rendered = 0;

    bool open() {
        platform::AudioOutputBackend::Config dc;
        dc.sampleRate = 48000;
        dc.channels = 2;
        dc.bitsPerSample = 32;
        dc.isFloat = true;
        dc.bufferFrames = 512;
        return backend.init(dc) && mixer.connectOutput(backend) && backend.start();
    }
    bool startReceiver(int port, int bufferMs) {
        receiver = std::make_unique<player::OvraReceiver>();
        player::OvraReceiver::Config rc;
        rc.port = port;
        rc.bufferMs = bufferMs;
        rc.outputRate = 48000;
        rc.outputChannels = 2;
        if (!receiver->start(rc)) return false;
        stream = receiver->stream();
        return mixer.addInput(stream);
    }
    void stopReceiver() {
        if (!receiver) return;
        mixer.removeInput(stream);
        mixer.releaseRetiredInputs();
        receiver->stop();
    }
    // The device clock starts now.
    void restartClock() {
        t0 = std::chrono::steady_clock::now();
        rendered = 0;
    }
    // The device as the clock: one period whenever real time has reached it.
    bool pumpOnTime() {
        const double due =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 48000;
        if (due - static_cast<double>(rendered) < 512) return false;
        device->pump(512);
        rendered += 512;
        return true;
    }
    bool pumpFrames(std::uint64_t frames) {
        std::uint64_t pumped = 0;
        return vtest::stepUntil([&] { return pumped >= frames; },
                                [&] {
                                    if (!pumpOnTime()) return false;
                                    pumped += 512;
                                    return true;
                                });
    }
};

// The power of one frequency in one channel of interleaved stereo (Goertzel).
double powerAt(const std::vector<float>& stereo, std::size_t frames, double hz) {
    const double w = 2 * kPi * hz / 48000.0, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const double s0 = stereo[2 * f] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

TEST(BridgeTwoNodes, SinksRouteTheLiveStreamAndTheLocalSpeaker) {
    vtest::SwitchedNamespaces net(2, "10.79.0.");
    if (!net.ok()) {
        std::fprintf(stderr, "cannot create network namespaces here (needs root and ip)\n");
        std::exit(77);
    }
    SinkOutput sinkOut;
    ASSERT_TRUE(sinkOut.open());
    Player source(net.name(0), net.address(0)), sink(net.name(1), net.address(1));
    source.session.mixerRate = 48000;  // the tap resamples to the wire rate
    sink.session.onStartOvra = [&](int port, int bufferMs) {
        return sinkOut.startReceiver(port, bufferMs);
    };
    sink.session.onStopOvra = [&] { sinkOut.stopReceiver(); };
    ASSERT_TRUE(source.start("Den"));
    ASSERT_TRUE(sink.start("Kitchen"));
    const std::string A = source.uuid(), B = sink.uuid();
    ASSERT_TRUE(vtest::eventually([&] { return source.knows(B) && sink.knows(A); }));

    // Both: the local speaker plays on, the peer on port 5000.
    ASSERT_TRUE(source.run([&] { source.bridge->setSinks({A, B}); }));
    EXPECT_FALSE(source.session.localOutputMuted());
    EXPECT_TRUE(source.session.currentNetworkTap());
    std::vector<std::pair<std::string, int>> destinations;
    ASSERT_TRUE(source.run([&] { destinations = source.bridge->sender()->destinations(); }));
    EXPECT_EQ(destinations, (std::vector<std::pair<std::string, int>>{{net.address(1), 5000}}));
    ASSERT_TRUE(vtest::eventually([&] { return sink.session.called("startOvra 5000 120 ''"); }));

    {
        ToneMixer tone(source.session);
        auto state = [&] {
            auto s = player::OvraReceiver::State::Idle;
            EXPECT_TRUE(sink.run([&] {
                if (sinkOut.receiver) s = sinkOut.receiver->state();
            }));
            return s;
        };
        ASSERT_TRUE(
            vtest::stepUntil([&] { return state() >= player::OvraReceiver::State::Tracking; },
                             [&] { return sinkOut.pumpOnTime(); }));
        // Half a second of the sink's output to compare with the source's tone. On a loaded
        // machine packets arrive late and the stream re-locks, with silence meanwhile, so the
        // sink is heard in half-second windows until one holds the tone throughout.
        std::vector<float> captured;
        // Every twentieth of the window sounds: a window with a re-lock's silence in it
        // would smear the tone's spectrum.
        auto holdsTheTone = [&] {
            for (std::size_t from = 0; from < 24000; from += 1200) {
                double sumSquares = 0;
                for (std::size_t f = from; f < from + 1200; ++f)
                    sumSquares += static_cast<double>(captured[2 * f]) * captured[2 * f];
                if (std::sqrt(sumSquares / 1200) <= 0.1) return false;
            }
            return true;
        };
        // The source's tone is what the sink plays: 48 kHz → 44.1 kHz on the wire → 48 kHz
        // at the sink. A window where the receiver moved its line by whole frames splatters
        // the spectrum, so that too is a window to pass over; a sink that never plays the
        // tone cleanly fails. (Its exact pitch is left to the stream's own tests: on a loaded
        // machine the clock recovery rightly steers after an underrun.)
        auto pure = [&] {
            const double atTone = powerAt(captured, 24000, kToneHz);
            for (double other : {220.0, 330.0, 550.0, 660.0, 880.0})
                if (atTone <= 4 * powerAt(captured, 24000, other)) return false;
            return true;
        };
        ASSERT_TRUE(vtest::eventually([&] {
            sinkOut.device->clearCapture();
            if (!sinkOut.pumpFrames(24000)) return false;
            captured = sinkOut.device->captured();
            return captured.size() >= 24000u * 2 && holdsTheTone() && pure();
        })) << "the tone plays at the sink";
        for (std::size_t f = 0; f < 24000; ++f)
            ASSERT_EQ(captured[2 * f], captured[2 * f + 1]) << "frame " << f;
        const auto stats = sinkOut.receiver->getStats();
        EXPECT_EQ(stats.lockedSource.rfind(net.address(0) + ":", 0), 0u) << stats.lockedSource;
        EXPECT_GT(tone.delivered.load(), 0u);

        // The peer only: local output muted, the stream goes on through the network tap.
        ASSERT_TRUE(source.run([&] { source.bridge->setSinks({B}); }));
        EXPECT_TRUE(source.session.localOutputMuted());
        EXPECT_TRUE(source.session.currentNetworkTap());
        const auto before = tone.delivered.load();
        ASSERT_TRUE(vtest::eventually([&] { return tone.delivered.load() > before + 4800; }));

        // None: what played only at the sink is paused, then the local speaker is back; the
        // sink stops receiving.
        ASSERT_TRUE(source.run([&] { source.bridge->setSinks({}); }));
        EXPECT_FALSE(source.session.localOutputMuted());
        EXPECT_TRUE(source.session.called("pause"));
        ASSERT_TRUE(vtest::eventually([&] { return sink.session.called("stopOvra"); }));
    }
    ASSERT_TRUE(source.run([&] { source.bridge->stop(); }));
    ASSERT_TRUE(sink.run([&] { sink.bridge->stop(); }));
    sinkOut.device->pump(512);
    sinkOut.backend.stop();
}

}  // namespace
