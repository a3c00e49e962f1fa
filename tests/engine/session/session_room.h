#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/bridge/quorvane_bridge.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/session/brisken_session.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/session/session_engine_support.h"
#include "tests/engine/session/session_mesh_probe.h"
#include "tests/support/heard_offsets.h"
#include "tests/support/temp_dir.h"

// Rooms on hosts of their own (network namespaces on one switch), for tests and benchmarks.
namespace stest {

constexpr uint32_t kRoomRate = 48000;

struct RoomSetup {
    std::string ns;       // the network namespace its loop enters ("": stays)
    std::string address;  // its address there, the one the mesh node announces
    uint64_t captureFrames = 1u << 22;
    std::string wavPath;  // the capture written there when the device closes ("": none)
    double clockPpm = 0;  // how far the room's card runs off its nominal rate
};

// One room: a session on its own loop inside its network namespace, playing through a
// virtual device that clocks itself (a sound card: one period at each deadline of the
// monotonic clock) and records when each block was due, so that two rooms' captures lie on
// one time line.
struct Room {
    explicit Room(const RoomSetup& setup) {
        platform::audio::VirtualDeviceConfig d;
        d.id = "room";
        d.name = "Room";
        d.captureToMemory = true;
        d.captureLimitFrames = setup.captureFrames;
        d.wavPath = setup.wavPath;
        d.clockPpm = setup.clockPpm;
        device = devices.driver->addDevice(d);
        player::BriskenSession::Config c = onDevices(devices);
        c.fixedSampleRate = kRoomRate;
        c.companionPort = 0;
        c.loop = &loop;
        session = std::make_unique<player::BriskenSession>(engine.get(), c);
        thread = std::make_unique<vtest::LoopThread>(loop);
        bool entered = setup.ns.empty();
        if (!entered) {
            (void)session->onLoopSync([&] {
                const int fd = ::open(("/var/run/netns/" + setup.ns).c_str(), O_RDONLY | O_CLOEXEC);
                entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
                if (fd >= 0) ::close(fd);
            });
        }
        ok = entered;
        player::QuorvaneBridge::Config config;
        config.node.discovery.port = 44383;
        config.node.discovery.announceIntervalMs = 200;
        config.node.discovery.checkIntervalMs = 200;
        config.node.probes.firstSweepMs = 3600000;
        config.node.localAddresses = [address = setup.address] {
            return std::vector<quorvane::Address>{{"veth", address}};
        };
        session->setMeshBridgeConfig(config);
    }
    Room(const std::string& ns, const std::string& address)
        : Room([&] {
              RoomSetup setup;
              setup.ns = ns;
              setup.address = address;
              return setup;
          }()) {}
    ~Room() {
        session.reset();
        thread.reset();
    }
    player::BriskenSession& s() { return *session; }
    std::string uuid() { return meshUuid(s()).value_or(""); }
    bool knows(const std::string& other) { return meshKnows(s(), other); }
    player::OvraReceiver::State receiverState() { return receiverStateOf(s()); }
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
    // The rooms' clock is this room's device: `seconds` more of its output.
    [[nodiscard]] bool playFor(double seconds) {
        const uint64_t until =
            device->capturedFrames() + static_cast<uint64_t>(seconds * kRoomRate);
        return device->waitForCapturedFrames(until, static_cast<int>(seconds * 1000) + 30000);
    }

    bool ok = false;  // in its namespace
    vtest::VirtualRig devices;
    std::shared_ptr<platform::audio::VirtualDevice> device;
    std::shared_ptr<TestEngine> engine = std::make_shared<TestEngine>();
    player::EventLoop loop;
    std::unique_ptr<player::BriskenSession> session;
    std::unique_ptr<vtest::LoopThread> thread;
};

// Music-like noise (pink, so that its correlation has one clear peak), 48 kHz stereo FLAC.
inline std::string makeNoiseFlac(const vtest::TempDir& dir, int seconds) {
    const std::string path = dir.file("noise.flac");
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"anoisesrc=c=pink:r=48000:a=0.4:d=" +
        std::to_string(seconds) + ":seed=83\" -ac 2 -c:a flac \"" + path + "\"";
    return std::system(cmd.c_str()) == 0 ? path : std::string();
}

// A file's first channel, as the player decodes it.
inline std::vector<float> decodeMono(const std::string& path) {
    vtest::TempDir dir;
    const std::string wav = dir.file("source.wav");
    const std::string cmd = "ffmpeg -nostdin -v error -y -i \"" + path +
                            "\" -af \"pan=mono|c0=c0\" -c:a pcm_f32le \"" + wav + "\"";
    std::vector<float> mono;
    uint32_t rate = 0;
    if (std::system(cmd.c_str()) != 0 || !vtest::readWavMono(wav, mono, rate)) return {};
    return mono;
}

}  // namespace stest
