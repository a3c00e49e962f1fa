#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/ovra/live_sender.h"
#include "tests/engine/session/session_fixture.h"

namespace stest {

inline constexpr double kLivePi = 3.14159265358979323846;

// A session's device played like a sound card: one period whenever real time has reached
// it. A live stream is paced by its sender's clock, so its receiver needs a device that
// takes frames at the nominal rate, not as fast as the test can pump.
struct OnTimeDevice {
    explicit OnTimeDevice(platform::audio::VirtualDevice& d, uint32_t frameRate)
        : device(d), rate(frameRate) {}
    void restart() {
        t0 = std::chrono::steady_clock::now();
        rendered = 0;
    }
    bool pump() {
        const double due =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * rate;
        if (due - static_cast<double>(rendered) < kPeriod) return false;
        device.pump(kPeriod);
        rendered += kPeriod;
        return true;
    }
    static constexpr uint64_t kPeriod = 512;
    platform::audio::VirtualDevice& device;
    const uint32_t rate;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    uint64_t rendered = 0;
};

// Pumps every device on time until `frames` have passed on the first.
[[nodiscard]] inline bool pumpFramesOnTime(std::vector<OnTimeDevice*> devices, uint64_t frames) {
    const uint64_t until = devices[0]->rendered + frames;
    return vtest::stepUntil([&] { return devices[0]->rendered >= until; },
                            [&] {
                                bool moved = false;
                                for (auto* d : devices) moved = d->pump() || moved;
                                return moved;
                            });
}

// The power of one frequency in the first channel of interleaved audio (Goertzel).
inline double tonePower(const std::vector<float>& samples, unsigned channels, double hz,
                        double rate) {
    const double w = 2 * kLivePi * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < samples.size(); i += channels) {
        const double s0 = samples[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

inline float peak(const std::vector<float>& samples) {
    float p = 0;
    for (float v : samples) p = std::max(p, std::fabs(v));
    return p;
}

// The tone at `hz` stands above its neighbours, and is loud enough to be the music. (A loaded
// machine may starve a live stream for a moment; the clock recovery's answer to that is the
// stream's own tests' business.)
inline ::testing::AssertionResult playsTone(const std::vector<float>& samples, unsigned channels,
                                            double hz, double rate) {
    if (samples.size() < static_cast<size_t>(rate / 10) * channels)
        return ::testing::AssertionFailure() << "only " << samples.size() << " samples";
    if (peak(samples) < 0.1f) return ::testing::AssertionFailure() << "peak " << peak(samples);
    const double at = tonePower(samples, channels, hz, rate);
    for (double other : {hz * 0.5, hz * 0.75, hz * 1.25, hz * 1.5, hz * 2})
        if (at < 2 * tonePower(samples, channels, other, rate))
            return ::testing::AssertionFailure() << other << " Hz rivals " << hz << " Hz";
    return ::testing::AssertionSuccess();
}

// A live sender on its own, fed a mono tone whenever its ring runs low, as a mixer's tap
// would feed it.
struct ToneSender {
    ToneSender(const std::string& host, int port, double toneHz, int sampleRate = 44100)
        : hz(toneHz), rate(sampleRate) {
        ovra::LiveSender::Config c;
        c.sampleRate = rate;
        c.channels = 1;
        ok = sender.configure(c);
        sender.addDestination(host, port);
        ok = ok && sender.start();
        thread = std::thread([this] { run(); });
    }
    ~ToneSender() {
        stop = true;
        thread.join();
        sender.stop();
    }
    void run() {
        std::vector<float> block(441);
        uint64_t frame = 0;
        while (!stop.load()) {
            if (!ok || sender.ring()->frames_available() >= 3000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            for (auto& v : block)
                v = static_cast<float>(0.5 * std::sin(2 * kLivePi * hz * double(frame++) / rate));
            sender.pushAudio(block.data(), block.size());
        }
    }
    const double hz;
    const int rate;
    ovra::LiveSender sender;
    bool ok = false;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A consumer of the session's taps that counts what reaches it.
struct TapCounter {
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> unstamped{0};  // samples that came without a heard time
    std::atomic<int64_t> lastHeardNs{0};
    std::atomic<int64_t> lastStampedAtNs{0};  // when the last stamped block came
    player::BriskenSession::SampleTap tap() {
        return [this](const float*, size_t count, int64_t heardNs) {
            samples.fetch_add(count);
            if (heardNs == 0) {
                unstamped.fetch_add(count);
                return;
            }
            lastHeardNs.store(heardNs);
            lastStampedAtNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
        };
    }
};

}  // namespace stest
