#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/output/audio_backend.h"
#include "engine/bridge/quorvane_bridge.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/session/brisken_session.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/support/heard_offsets.h"
#include "tests/support/poll.h"
#include "tests/support/switched_namespaces.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRate = 48000;

// One room: a session on its own loop inside its network namespace, playing through a
// virtual device that clocks itself (a sound card: one period at each deadline of the
// monotonic clock) and records when each block was due, so that two rooms' captures lie on
// one time line.
struct Room {
    Room(const std::string& ns, const std::string& address) {
        platform::audio::VirtualDeviceConfig d;
        d.id = "room";
        d.name = "Room";
        d.captureToMemory = true;
        d.captureLimitFrames = 1u << 22;
        device = devices.driver->addDevice(d);
        player::BriskenSession::Config c = stest::onDevices(devices);
        c.fixedSampleRate = kRate;
        c.companionPort = 0;
        c.loop = &loop;
        session = std::make_unique<player::BriskenSession>(engine.get(), c);
        thread = std::make_unique<vtest::LoopThread>(loop);
        bool entered = false;
        EXPECT_TRUE(session->onLoopSync([&] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
        }));
        EXPECT_TRUE(entered);
        player::QuorvaneBridge::Config config;
        config.node.discovery.port = 44383;
        config.node.discovery.announceIntervalMs = 200;
        config.node.discovery.checkIntervalMs = 200;
        config.node.probes.firstSweepMs = 3600000;
        config.node.localAddresses = [address] {
            return std::vector<quorvane::Address>{{"veth", address}};
        };
        session->setMeshBridgeConfig(config);
    }
    ~Room() {
        session.reset();
        thread.reset();
    }
    player::BriskenSession& s() { return *session; }
    std::string uuid() {
        std::string id;
        EXPECT_TRUE(s().withMeshBridge([&](player::QuorvaneBridge* b) {
            if (b && b->node()) id = b->node()->uuid();
        }));
        return id;
    }
    bool knows(const std::string& other) {
        bool known = false;
        return s().withMeshBridge([&](player::QuorvaneBridge* b) {
            if (!b || !b->node()) return;
            auto peers = b->node()->peers();
            auto it = peers.find(other);
            known = it != peers.end() && it->second.alive && !it->second.state.version.empty();
        }) && known;
    }
    player::OvraReceiver::State receiverState() {
        auto receiver = s().ovraReceiver();
        return receiver ? receiver->state() : player::OvraReceiver::State::Idle;
    }
    vtest::HeardCapture heard() const {
        vtest::HeardCapture h;
        const std::vector<float> all = device->captured();
        const unsigned ch = std::max<unsigned>(1, device->capturedChannels());
        h.mono.resize(all.size() / ch);
        for (size_t i = 0; i < h.mono.size(); ++i) h.mono[i] = all[i * ch];
        for (const auto& b : device->capturedBlocks()) h.blocks.push_back({b.frame, b.dueNs});
        h.rate = device->capturedRate();
        h.latency = device->capturedLatencyFrames();
        return h;
    }

    vtest::VirtualRig devices;
    std::shared_ptr<platform::audio::VirtualDevice> device;
    std::shared_ptr<stest::TestEngine> engine = std::make_shared<stest::TestEngine>();
    player::EventLoop loop;
    std::unique_ptr<player::BriskenSession> session;
    std::unique_ptr<vtest::LoopThread> thread;
};

// Music-like noise (pink, so that its correlation has one clear peak), 48 kHz stereo FLAC.
std::string makeNoiseFlac(const vtest::TempDir& dir, int seconds) {
    const std::string path = dir.file("noise.flac");
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"anoisesrc=c=pink:r=48000:a=0.4:d=" +
        std::to_string(seconds) + ":seed=83\" -ac 2 -c:a flac \"" + path + "\"";
    return std::system(cmd.c_str()) == 0 ? path : std::string();
}

std::vector<float> decodeMono(const std::string& path) {
    vtest::TempDir dir;
    const std::string wav = dir.file("source.wav");
    const std::string cmd = "ffmpeg -nostdin -v error -y -i \"" + path +
                            "\" -af \"pan=mono|c0=c0\" -c:a pcm_f32le \"" + wav + "\"";
    std::vector<float> mono;
    uint32_t rate = 0;
    if (std::system(cmd.c_str()) != 0 || !vtest::readWavMono(wav, mono, rate)) return {};
    return mono;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The rooms' clock is A's device: `seconds` more of its output.
[[nodiscard]] bool playFor(Room& room, double seconds) {
    const uint64_t until = room.device->capturedFrames() + static_cast<uint64_t>(seconds * kRate);
    return room.device->waitForCapturedFrames(until, static_cast<int>(seconds * 1000) + 30000);
}

std::string summary(const std::vector<double>& v) {
    if (v.empty()) return "none";
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    char text[160];
    std::snprintf(text, sizeof text, "n=%zu min=%+.3f med=%+.3f max=%+.3f |p95|=%.3f ms", s.size(),
                  s.front(), s[s.size() / 2], s.back(), vtest::absQuantile(v, 0.95));
    return text;
}

}  // namespace

// Two rooms on two hosts (network namespaces on one switch), both devices clocked by the
// host's monotonic clock: A plays music and sends it to B. What B's listener hears lies
// where A's hears it, once B has locked; and A's own output never breaks while B is added
// and removed ten times.
TEST(SessionRooms, RemoteRoomPlaysInTimeAndRoutingNeverBreaksTheLocalRoom) {
    vtest::SwitchedNamespaces net(2, "10.183.0.", "i83");
    if (!net.ok()) {
        std::fprintf(stderr, "cannot create network namespaces here (needs root and ip)\n");
        std::exit(77);
    }
    vtest::TempDir dir;
    const std::string track = makeNoiseFlac(dir, 60);
    ASSERT_FALSE(track.empty());
    const std::vector<float> source = decodeMono(track);
    ASSERT_FALSE(source.empty());
    Room a(net.name(0), net.address(0)), b(net.name(1), net.address(1));
    EXPECT_TRUE(a.s().startQuorvane("room-a"));
    EXPECT_TRUE(b.s().startQuorvane("room-b"));
    ASSERT_TRUE(
        vtest::eventually([&] { return a.s().isQuorvaneRunning() && b.s().isQuorvaneRunning(); }));
    const std::string A = a.uuid(), B = b.uuid();
    ASSERT_TRUE(vtest::eventually([&] { return a.knows(B) && b.knows(A); }));

    ASSERT_TRUE(a.s().playLocalQueue({track}, 0));
    ASSERT_TRUE(vtest::eventually([&] { return !std::isnan(a.heard().firstSoundSeconds()); }));
    a.s().setMeshSinks({A, B});
    const double chosen = steadySeconds();
    ASSERT_TRUE(vtest::eventually(
        [&] { return b.receiverState() == player::OvraReceiver::State::Locked; }));
    const double locked = steadySeconds();
    ASSERT_TRUE(playFor(a, 8));
    const double settledEnd = steadySeconds();

    // Ten routing changes: B removed and added again, 0.6 s apart.
    for (int i = 0; i < 10; ++i) {
        a.s().setMeshSinks(i % 2 == 0 ? std::vector<std::string>{A}
                                      : std::vector<std::string>{A, B});
        ASSERT_TRUE(playFor(a, 0.6));
    }
    ASSERT_TRUE(playFor(a, 3));
    const double end = steadySeconds();

    // A pauses and resumes: B falls silent and comes back with it.
    ASSERT_TRUE(vtest::eventually(
        [&] { return b.receiverState() == player::OvraReceiver::State::Locked; }));
    ASSERT_TRUE(playFor(a, 2));
    a.s().pause();
    ASSERT_TRUE(playFor(a, 1.5));
    const double resumed = steadySeconds();
    a.s().playPause();
    ASSERT_TRUE(playFor(a, 3));

    const vtest::HeardCapture ha = a.heard(), hb = b.heard();
    const double bFirst = hb.firstSoundSeconds();
    ASSERT_FALSE(std::isnan(bFirst));
    std::fprintf(stderr, "B first sound %.3f s after chosen, locked after %.3f s\n",
                 bFirst - chosen, locked - chosen);
    const auto early = vtest::heardOffsets(ha, hb, bFirst + 0.05, bFirst + 1.05, 0.05, 200);
    std::fprintf(stderr, "B-A first second: %s\n", summary(early).c_str());
    const auto settled = vtest::heardOffsets(ha, hb, locked + 2, settledEnd, 0.25, 200);
    std::fprintf(stderr, "B-A settled: %s\n", summary(settled).c_str());
    for (size_t i = 0; i < settled.size(); i += 4) std::fprintf(stderr, "%+.3f ", settled[i]);
    std::fprintf(stderr, "\n");
    auto receiver = b.s().ovraReceiver();
    if (receiver) {
        const auto st = receiver->getStats();
        std::fprintf(stderr, "B ratio ppm %.1f err %.3f ms\n", st.ppm, st.delayErrorMs);
    }
    // B's pitch over its first audible second, against A's.
    auto driftPpm = [&](double at) { return vtest::heardPitchPpm(ha, hb, at + 0.05, at + 1.05); };
    const double startDrift = driftPpm(bFirst);
    const double bResumed = hb.firstSoundSeconds(0.01f, resumed);
    ASSERT_FALSE(std::isnan(bResumed));
    const auto afterResume =
        vtest::heardOffsets(ha, hb, bResumed + 0.05, bResumed + 1.05, 0.05, 200);
    const double resumeDrift = driftPpm(bResumed);
    std::fprintf(stderr, "B-A after resume: %s; pitch %+.1f ppm at start, %+.1f at resume\n",
                 summary(afterResume).c_str(), startDrift, resumeDrift);
    EXPECT_LT(vtest::absQuantile(early, 0.5), 0.5);
    EXPECT_LT(vtest::absQuantile(settled, 0.5), 0.5);
    EXPECT_LT(vtest::absQuantile(settled, 0.9), 2.0);
    EXPECT_LT(vtest::absQuantile(afterResume, 0.5), 0.5);
    EXPECT_LT(std::fabs(startDrift), 50.0);
    EXPECT_LT(std::fabs(resumeDrift), 50.0);

    // A's own output against the music: one offset throughout, no gap, no repeat.
    const double aFirst = ha.firstSoundSeconds();
    const size_t from = static_cast<size_t>(ha.frameAt(aFirst + 0.2));
    const size_t to = static_cast<size_t>(ha.frameAt(end - 0.2));
    const auto lags = vtest::sourceLags(ha.mono, source, from, to, static_cast<int64_t>(from),
                                        96000, 2400, 2048, 48);
    int64_t first = INT64_MIN;
    int breaks = 0;
    for (size_t i = 0; i < lags.size(); ++i) {
        if (lags[i] == INT64_MIN) continue;
        if (first == INT64_MIN) first = lags[i];
        if (lags[i] != first) {
            if (breaks < 5)
                std::fprintf(stderr, "A break at window %zu: lag %lld vs %lld\n", i,
                             static_cast<long long>(lags[i]), static_cast<long long>(first));
            ++breaks;
            first = lags[i];
        }
    }
    EXPECT_EQ(breaks, 0);
}
