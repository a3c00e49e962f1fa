#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/ovra/clocked_sink_files.h"
#include "bench/support/bench_figures.h"
#include "bench/support/spawn_process.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/foundation/thread.h"
#include "engine/ovra/live_sender.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/ovra/ovra_stream.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/ovra/stepped_sender_clock.h"
#include "tests/support/temp_dir.h"

extern char** environ;

// One sender and two receivers on loopback, in real time: the sender's clock runs 300 ppm
// fast, each receiver renders into its own virtual device, and both devices are pumped
// from one shared clock (this thread, against the steady clock). The figures: time to
// lock, time to the first sound on both devices, the offset between the two receivers'
// outputs (cross-correlated captures; both captures are frame-numbered by the shared
// clock), how far it moves over the measured span, and the samples lost on the way. The
// same scenario with snapserver and two snapclients (when installed) runs beside it and is
// measured the same way: each snapclient plays through ALSA into a sound card whose clock is
// this benchmark's (clocked_sink_pcm.cpp), pumped block by block from the same kind of
// shared clock, so that its capture is frame-numbered like the engine's and a card that runs
// dry counts as an underrun. Both sides report the first sound and the silent gaps of their
// captures the same way.

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kSenderRate = 44100;
constexpr int kOutputRate = 48000;
constexpr double kSenderSkew = 300e-6;
constexpr size_t kWindow = 8192;  // frames correlated per measurement
constexpr int kMaxLag = 960;      // 20 ms either way

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

int64_t systemNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void sleepUntilNs(int64_t ns) {
    std::this_thread::sleep_until(SteadyClock::time_point(
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(ns))));
}

// The calling thread in the real-time class while it lives, as the threads it stands in for
// (a sound card's clock, the sending mixer's render thread) are; refused without privileges,
// and the thread then runs on as it was.
struct RealtimeScope {
    int policy = SCHED_OTHER;
    sched_param param{};
    bool saved = pthread_getschedparam(pthread_self(), &policy, &param) == 0;
    RealtimeScope() {
        platform::ThreadConfig c;
        c.name = "bench";
        c.priority = 63;
        platform::applyThreadPriority(c);
    }
    ~RealtimeScope() {
        if (saved) pthread_setschedparam(pthread_self(), policy, &param);
    }
};

// How much the host itself holds up a real-time thread while it runs: one that sleeps 1 ms
// at a time and keeps its worst lateness. A saturated or overcommitted host stops every
// thread now and then, this one included, for longer than any ring holds; the receivers
// then run dry whatever they do, and the figure says so.
struct HostStallProbe {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> worstNs{0};
    std::thread thread{[this] {
        RealtimeScope realtime;
        while (!stop.load()) {
            const int64_t due = steadyNs() + 1'000'000;
            sleepUntilNs(due);
            const int64_t late = steadyNs() - due;
            if (late > worstNs.load()) worstNs = late;
        }
    }};
    ~HostStallProbe() { finish(); }
    double finish() {
        stop = true;
        if (thread.joinable()) thread.join();
        return worstNs.load() * 1e-6;
    }
};

// The transport's log lines are dropped, or with VORLIND_BENCH_TRACE set written to
// standard error with the steady time, to see when a run's underruns and skips happened.
bool tracing() {
    static const bool on = std::getenv("VORLIND_BENCH_TRACE") != nullptr;
    return on;
}

void setQuietOrTracedLog() {
    if (!tracing()) {
        ovra::set_log_hook([](const char*) {});
        return;
    }
    ovra::set_log_hook(
        [](const char* line) { std::fprintf(stderr, "%.3f %s\n", steadyNs() * 1e-9, line); });
}

// White noise, the same on every channel: a sharp correlation peak.

struct Noise {
    uint32_t state = 12345;
    float next() {
        state = state * 1664525u + 1013904223u;
        return ((state >> 8) / float(1 << 24) - 0.5f) * 0.5f;
    }
};

// One receiver's output: mono samples and when each was heard on the shared clock.
struct Capture {
    std::vector<float> samples;
    std::function<double(double frame)> secondsAt;  // shared-clock seconds of a frame
    std::function<double(double seconds)> frameAt;  // and back
};

// Where the content b plays at the same shared time as a's window at `seconds`, in ms
// (positive: b plays it later). NaN when the windows leave the captures.
double offsetMs(const Capture& a, const Capture& b, double seconds) {
    const double fa = std::floor(a.frameAt(seconds));
    const double fb = std::floor(b.frameAt(seconds));
    if (fa < 0 || fb - kMaxLag < 0 || fa + kWindow > a.samples.size() ||
        fb + kMaxLag + kWindow > b.samples.size())
        return NAN;
    const size_t ia = static_cast<size_t>(fa);
    std::vector<double> score(2 * kMaxLag + 1);
    int best = 0;
    for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) {
        const size_t ib = static_cast<size_t>(fb + lag);
        double s = 0;
        for (size_t i = 0; i < kWindow; ++i) s += a.samples[ia + i] * b.samples[ib + i];
        score[static_cast<size_t>(lag + kMaxLag)] = s;
        if (s > score[static_cast<size_t>(best + kMaxLag)]) best = lag;
    }
    double refined = best;
    if (best > -kMaxLag && best < kMaxLag) {
        const double l = score[static_cast<size_t>(best + kMaxLag - 1)];
        const double c = score[static_cast<size_t>(best + kMaxLag)];
        const double r = score[static_cast<size_t>(best + kMaxLag + 1)];
        const double d = l - 2 * c + r;
        if (d != 0) refined = best + 0.5 * (l - r) / d;
    }
    return (b.secondsAt(fb + refined) - a.secondsAt(fa)) * 1000.0;
}

// Offset at `lock + 5 s` and every 5 s after it over `span` seconds: the first, the drift
// (last − first), the largest step between neighbours (a lost or repeated sample shows as
// a step), the median and the largest distance from zero.
void reportOffsets(benchmark::State& state, const Capture& a, const Capture& b, double lock,
                   double span) {
    std::vector<double> offsets;
    for (double t = lock + 5; t <= lock + 5 + span + 1e-9; t += 5) {
        const double o = offsetMs(a, b, t);
        if (std::isnan(o)) break;
        offsets.push_back(o);
    }
    if (offsets.empty()) {
        state.SkipWithError("the captures hold no window after the lock");
        return;
    }
    double step = 0, largest = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        largest = std::max(largest, std::fabs(offsets[i]));
        if (i > 0) step = std::max(step, std::fabs(offsets[i] - offsets[i - 1]));
    }
    state.counters["offset_ms"] = offsets.front();
    state.counters["offset_max_ms"] = largest;
    std::vector<double> sizes;
    for (double o : offsets) sizes.push_back(std::fabs(o));
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2),
                     sizes.end());
    state.counters["offset_median_ms"] = sizes[sizes.size() / 2];
    state.counters["drift_ms"] = offsets.back() - offsets.front();
    state.counters["drift_span_s"] = 5.0 * static_cast<double>(offsets.size() - 1);
    state.counters["offset_step_max_ms"] = step;
    std::string series = "offsets_ms";
    for (double o : offsets) {
        char text[24];
        std::snprintf(text, sizeof text, " %+.3f", o);
        series += text;
    }
    state.SetLabel(series);
}

// Shared-clock seconds of the first sound in a capture (-1: none), and the silent gaps after
// it: runs of at least 2 ms of exact zeros, which the noise never has.
double firstSoundSeconds(const Capture& c) {
    for (size_t i = 0; i < c.samples.size(); ++i)
        if (c.samples[i] != 0.0f) return c.secondsAt(static_cast<double>(i));
    return -1;
}
int silentGaps(const Capture& c, double fromSeconds, double toSeconds) {
    const auto from = static_cast<size_t>(std::max(0.0, c.frameAt(fromSeconds)));
    const auto to =
        std::min(c.samples.size(), static_cast<size_t>(std::max(0.0, c.frameAt(toSeconds))));
    int gaps = 0;
    size_t run = 0;
    for (size_t i = from; i < to; ++i) {
        run = c.samples[i] == 0.0f ? run + 1 : 0;
        if (run == kOutputRate / 500) ++gaps;
    }
    return gaps;
}

// One line of the figures both sides share, for the table after the benchmarks.
void summarize(const char* who, benchmark::State& state, const std::string& extra) {
    auto c = [&state](const char* name) {
        const auto it = state.counters.find(name);
        return it == state.counters.end() ? NAN : static_cast<double>(it->second);
    };
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s: first sound %.2f s, offset median %.3f ms, largest %.3f ms, drift %.3f ms "
                  "over %.0f s, underruns %.0f + %.0f, silent gaps %.0f, host stall %.1f ms, %s",
                  who, c("first_sound_s"), c("offset_median_ms"), c("offset_max_ms"), c("drift_ms"),
                  c("drift_span_s"), c("underruns_0"), c("underruns_1"), c("silent_gaps"),
                  c("host_stall_ms"), extra.c_str());
    vbench::summary().push_back(line);
}

// One engine receiver on its own virtual device and mixer.
struct EngineSink {
    vtest::VirtualRig rig;
    std::shared_ptr<platform::audio::VirtualDevice> device = [this] {
        platform::audio::VirtualDeviceConfig c;
        c.id = "sink";
        c.name = "Virtual sink";
        c.manualClock = true;
        c.captureToMemory = true;
        c.captureLimitFrames = 200u * kOutputRate;  // the whole run
        return rig.driver->addDevice(c);
    }();
    platform::AudioBackend backend{rig.layer};
    player::RealtimeMixer<double> mixer;
    player::OvraReceiver receiver;
    std::shared_ptr<player::Stream> stream;
    double lockedAt = -1;
    int lockLosses = 0;

    bool start(const ovra::ReceiverClock* clock = nullptr,
               std::function<int64_t()> renderClock = {}) {
        platform::AudioOutputBackend::Config dc;
        dc.sampleRate = kOutputRate;
        dc.channels = 2;
        dc.bitsPerSample = 32;
        dc.isFloat = true;
        dc.bufferFrames = 512;
        if (!backend.init(dc) || !mixer.connectOutput(backend)) return false;
        player::OvraReceiver::Config rc;
        rc.port = 0;
        rc.bindHost = "127.0.0.1";
        rc.bufferMs = 150;
        rc.outputRate = kOutputRate;
        rc.outputChannels = 2;
        if (clock) receiver.setClock(*clock);
        if (renderClock) receiver.setRenderClock(std::move(renderClock));
        if (!receiver.start(rc)) return false;
        stream = receiver.stream();
        return mixer.addInput(stream) && backend.start();
    }
    int id = 0;  // its place in the benchmark, for the trace
    int underrunsSeen = 0;
    void watch(double now) {
        if (tracing()) {
            const auto* live = dynamic_cast<const ovra::OvraStream*>(stream.get());
            const int u = live ? live->underrun_count() : 0;
            if (u != underrunsSeen)
                std::fprintf(stderr, "%.3f sink %d: %d underruns at %.3f s\n", steadyNs() * 1e-9,
                             id, u, now);
            underrunsSeen = u;
        }
        const bool locked = receiver.state() == player::OvraReceiver::State::Locked;
        if (locked && lockedAt < 0) lockedAt = now;
        if (!locked && lockedAt >= 0) {
            ++lockLosses;
            lockedAt = -1;
        }
    }
    void stop() {
        mixer.removeInput(stream);
        mixer.releaseRetiredInputs();
        receiver.stop();
        device->pump(512);
        backend.stop();
    }
    Capture capture() const {
        const std::vector<float> all = device->captured();
        Capture c;
        c.samples.resize(all.size() / 2);
        for (size_t i = 0; i < c.samples.size(); ++i) c.samples[i] = all[2 * i];
        c.secondsAt = [](double f) { return f / kOutputRate; };
        c.frameAt = [](double s) { return s * kOutputRate; };
        return c;
    }
};

void BM_TwoReceiversOverLoopback(benchmark::State& state) {
    const double span = static_cast<double>(state.range(0));
    setQuietOrTracedLog();
    for (auto _ : state) {
        HostStallProbe host;
        EngineSink sinks[2];
        sinks[1].id = 1;
        for (EngineSink& s : sinks)
            if (!s.start()) {
                state.SkipWithError("a receiver did not start");
                return;
            }
        ovra::LiveSender sender;
        const int64_t base = steadyNs();
        // The sending node's clock: 300 ppm fast against the shared one.
        ovra::LiveSender::Clock senderClock = ovra::LiveSender::Clock::real();
        senderClock.steadyNs = [base] {
            return base + static_cast<int64_t>((steadyNs() - base) * (1 + kSenderSkew));
        };
        senderClock.sleepUntilNs = [base](int64_t ns) {
            sleepUntilNs(base + static_cast<int64_t>((ns - base) / (1 + kSenderSkew)));
        };
        ovra::LiveSender::Config sc;
        sc.sampleRate = kSenderRate;
        if (!sender.setClock(senderClock) || !sender.configure(sc)) {
            state.SkipWithError("sender configuration");
            return;
        }
        for (EngineSink& s : sinks) sender.addDestination("127.0.0.1", s.receiver.boundPort());
        if (!sender.start()) {
            state.SkipWithError("sender start");
            return;
        }
        // The sending node's tap: 10 ms blocks on the sender's clock.
        std::atomic<bool> tapStop{false};
        std::thread tap([&] {
            RealtimeScope realtime;
            Noise noise;
            std::vector<float> block(441 * 2);
            for (int64_t k = 0; !tapStop.load(); ++k) {
                sleepUntilNs(base + static_cast<int64_t>(k * 10'000'000 / (1 + kSenderSkew)));
                for (size_t f = 0; f < 441; ++f) block[2 * f] = block[2 * f + 1] = noise.next();
                sender.pushAudio(block.data(), block.size());
            }
        });
        // The shared clock: both devices pumped by 512 frames whenever due.
        RealtimeScope realtime;
        const double limit = 20 + 5 + span + 1;
        double lock = -1;
        int64_t pumped = 0;
        for (;;) {
            const double now = (pumped + 512) / static_cast<double>(kOutputRate);
            sleepUntilNs(base + static_cast<int64_t>(now * 1e9));
            // Both devices render at this tick of the shared clock; one thread can only
            // pump them one after the other, and each render thread reads the steady clock
            // as it starts (the receivers place their output by it). The order alternates,
            // so that neither device is always the later one.
            const int first = static_cast<int>((pumped / 512) % 2);
            sinks[first].device->pump(512);
            sinks[1 - first].device->pump(512);
            pumped += 512;
            for (EngineSink& s : sinks) s.watch(now);
            if (lock < 0 && sinks[0].lockedAt >= 0 && sinks[1].lockedAt >= 0)
                lock = std::max(sinks[0].lockedAt, sinks[1].lockedAt);
            if (lock >= 0 && now > lock + 5 + span + 1) break;
            if (lock < 0 && now > 20) break;
            if (now > limit) break;
        }
        tapStop = true;
        tap.join();
        sender.stop();
        state.counters["host_stall_ms"] = host.finish();
        int dropped = 0, missing = 0, losses = 0;
        for (int i = 0; i < 2; ++i) {
            EngineSink& s = sinks[i];
            const auto st = s.receiver.getStats();
            state.counters["underruns_" + std::to_string(i)] = st.underruns;
            dropped += st.packetsDropped;
            missing += st.packetsMissing;
            losses += s.lockLosses;
        }
        for (EngineSink& s : sinks) s.stop();
        if (lock < 0) {
            state.SkipWithError("no lock within 20 s");
            return;
        }
        state.counters["lock_s"] = lock;
        state.counters["dropped_pkts"] = dropped;
        state.counters["missing_pkts"] = missing;
        state.counters["lock_losses"] = losses;
        state.counters["sender_lost_frames"] =
            sender.refused_frames() + sender.truncated_frames() + sender.latency_resyncs();
        const Capture a = sinks[0].capture();
        const Capture b = sinks[1].capture();
        const double heard = std::max(firstSoundSeconds(a), firstSoundSeconds(b));
        state.counters["first_sound_s"] = heard;
        state.counters["silent_gaps"] =
            silentGaps(a, heard + 1, lock + 5 + span) + silentGaps(b, heard + 1, lock + 5 + span);
        reportOffsets(state, a, b, lock, span);
        summarize("engine", state, "lock " + std::to_string(lock).substr(0, 5) + " s");
    }
    ovra::set_log_hook(nullptr);
}
BENCHMARK(BM_TwoReceiversOverLoopback)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// The same scenario on a stepped shared clock: sender, sockets, receive threads, streams,
// mixers and devices are the real ones, but time moves only from here, event by event (a
// sender period, a device pump), and each step waits until the receive threads have taken
// in everything sent. The loopback wire itself is instant; what varies is how late each
// receive thread reads a period's datagrams after they arrived (up to 2 ms; up to 20 ms as
// a loaded host would add), drawn per period and per receiver: the receiver's steady and
// system readings for those datagrams both carry the delay, and (late_ring:1) its device
// renders what falls due before the read without them in the ring. Between steps the
// clocks run on only with the real time the threads take: the receivers' readings from
// the step on, the send thread's while it is awake. A datagram's real kernel stamp then
// lies on the step's time plus the real time the send thread took to send it, its
// transmit delay says how much of that came after the period start, and every read comes
// after the arrival it reads. Each device's render thread reads the shared time of the
// block it renders. The figures then do not depend on how loaded the machine is, except
// through what the real sends take.
void BM_TwoReceiversOverLoopbackSteppedClock(benchmark::State& state) {
    const double span = static_cast<double>(state.range(0));
    const int64_t jitterNs = state.range(1) * 1'000'000;
    const bool lateRing = state.range(2) != 0;
    setQuietOrTracedLog();
    for (auto _ : state) {
        std::atomic<int64_t> shared{1'000'000'000};
        // Per receiver: how late its receive thread reads the current period's datagrams,
        // on both its clock readings. A datagram's kernel stamp is real system time; a
        // reading is the step's shared time plus the real time since the step, on each
        // clock, plus the delay: so a read comes the delay after the datagram's arrival,
        // never before it, however long the real send took. The pair of readings the
        // receive thread takes for one datagram is one instant (the steady reading takes
        // the real time, the system reading follows it).
        std::atomic<int64_t> readDelays[2] = {{0}, {0}};
        std::atomic<int64_t> stepWallNs{systemNs()};
        std::atomic<int64_t> readAt[2] = {{0}, {0}};  // real system time of the last reading
        ovra::ReceiverClock clocks[2];
        for (int i = 0; i < 2; ++i) {
            clocks[i] = {
                [&shared, &stepWallNs, &delay = readDelays[i], &at = readAt[i]] {
                    const int64_t real = systemNs();
                    at = real;
                    return shared.load() + (real - stepWallNs.load()) + delay.load();
                },
                [&delay = readDelays[i], &at = readAt[i]] { return at.load() + delay.load(); }};
        }
        uint32_t draw = 1;
        auto nextDelay = [&draw, jitterNs] {
            uint32_t x = draw++ * 2654435761u;
            x ^= x >> 15;
            x *= 2246822519u;
            x ^= x >> 13;
            return static_cast<int64_t>(x >> 8) % jitterNs;
        };
        // Per device: the shared time of the block it renders, which its render thread reads.
        std::atomic<int64_t> renderNs[2] = {{0}, {0}};
        EngineSink sinks[2];
        sinks[1].id = 1;
        for (int i = 0; i < 2; ++i)
            if (!sinks[i].start(&clocks[i], [&at = renderNs[i]] { return at.load(); })) {
                state.SkipWithError("a receiver did not start");
                return;
            }
        // The sender's clock runs 300 ppm fast: sender time = shared time × (1 + skew).
        vtest::SteppedSenderClock senderTime(true);
        const int64_t senderBase = senderTime.now();
        const int64_t sharedBase = shared.load();
        auto sharedAt = [&](int64_t senderNs) {
            return sharedBase +
                   static_cast<int64_t>(std::llround((senderNs - senderBase) / (1 + kSenderSkew)));
        };
        ovra::LiveSender sender;
        ovra::LiveSender::Config sc;
        sc.sampleRate = kSenderRate;
        if (!sender.setClock(senderTime.clock()) || !sender.configure(sc)) {
            state.SkipWithError("sender configuration");
            return;
        }
        for (EngineSink& s : sinks) sender.addDestination("127.0.0.1", s.receiver.boundPort());
        if (!sender.start()) {
            state.SkipWithError("sender start");
            return;
        }
        Noise noise;
        std::vector<float> block(1024 * 2);
        int64_t pushed = 0;
        int64_t pumped[2] = {0, 0};  // each device renders on its own, see below
        int64_t periods = 1;         // the first goes out as the sender starts
        double lock = -1;
        bool stuck = false;
        // Packets per period at the defaults: 6 of audio, a descriptor every 10th period.
        auto sentPackets = [&] { return periods * 6 + (periods + 9) / 10; };
        auto received = [&](EngineSink& s) {
            return static_cast<int64_t>(s.receiver.getStats().packetsReceived);
        };
        auto pumpDue = [&](int i) {
            return sharedBase + static_cast<int64_t>((pumped[i] + 512) * 1e9 / kOutputRate);
        };
        for (;;) {
            int64_t deadline = 0;
            if (!senderTime.waitAsleep(deadline)) {
                stuck = true;
                break;
            }
            const int64_t sendAt = sharedAt(deadline);
            int64_t delay[2];
            for (int64_t& d : delay) d = nextDelay();
            // A receive thread reads this period `delay` after it arrived. With late_ring its
            // device renders every block due before that read first, so the late read also
            // shows in the fill the stream sees (the receive threads here read at once, so
            // the renders due before the read go before the send); without, only the clock
            // readings carry it.
            for (int i = 0; i < 2; ++i)
                while (pumpDue(i) < sendAt + (lateRing ? delay[i] : 0)) {
                    const double at = (pumpDue(i) - sharedBase) * 1e-9;
                    renderNs[i] = pumpDue(i);
                    sinks[i].device->pump(512);
                    pumped[i] += 512;
                    sinks[i].watch(at);
                }
            if (lock < 0 && sinks[0].lockedAt >= 0 && sinks[1].lockedAt >= 0)
                lock = std::max(sinks[0].lockedAt, sinks[1].lockedAt);
            const double now = (std::min(pumpDue(0), pumpDue(1)) - sharedBase) * 1e-9;
            if (lock >= 0 && now > lock + 5 + span + 1) break;
            if (lock < 0 && now > 20) break;
            // The tap delivers what the sender's clock says is due, then the period goes.
            const int64_t due = std::llround((deadline - senderBase) * 1e-9 * kSenderRate);
            while (pushed < due) {
                const int64_t n = std::min<int64_t>(1024, due - pushed);
                for (int64_t f = 0; f < n; ++f) block[2 * f] = block[2 * f + 1] = noise.next();
                sender.pushAudio(block.data(), static_cast<size_t>(n) * 2);
                pushed += n;
            }
            shared = sendAt;
            for (int i = 0; i < 2; ++i) readDelays[i] = delay[i];
            stepWallNs = systemNs();
            senderTime.advanceTo(deadline);
            if (!senderTime.waitAsleep(deadline)) {
                stuck = true;
                break;
            }
            ++periods;
            const auto limit = SteadyClock::now() + std::chrono::seconds(10);
            while (received(sinks[0]) < sentPackets() || received(sinks[1]) < sentPackets()) {
                if (SteadyClock::now() > limit) break;  // lost on loopback: go on
                std::this_thread::yield();
            }
        }
        sender.stop();
        int dropped = 0, missing = 0, losses = 0;
        for (int i = 0; i < 2; ++i) {
            const auto st = sinks[i].receiver.getStats();
            state.counters["underruns_" + std::to_string(i)] = st.underruns;
            state.counters["received_" + std::to_string(i)] = st.packetsReceived;
            dropped += st.packetsDropped;
            missing += st.packetsMissing;
            losses += sinks[i].lockLosses;
        }
        state.counters["sent"] = static_cast<double>(sentPackets());
        for (EngineSink& s : sinks) s.stop();
        if (stuck) {
            state.SkipWithError("the send thread did not come back to its clock");
            return;
        }
        if (lock < 0) {
            state.SkipWithError("no lock within 20 s");
            return;
        }
        state.counters["lock_s"] = lock;
        state.counters["dropped_pkts"] = dropped;
        state.counters["missing_pkts"] = missing;
        state.counters["lock_losses"] = losses;
        state.counters["sender_lost_frames"] =
            sender.refused_frames() + sender.truncated_frames() + sender.latency_resyncs();
        reportOffsets(state, sinks[0].capture(), sinks[1].capture(), lock, span);
    }
    ovra::set_log_hook(nullptr);
}
BENCHMARK(BM_TwoReceiversOverLoopbackSteppedClock)
    ->Args({60, 2, 0})
    ->Args({60, 20, 0})
    ->Args({60, 2, 1})
    ->Args({60, 20, 1})
    ->ArgNames({"span_s", "jitter_ms", "late_ring"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A child process of the peer, ended with SIGTERM and reaped when it goes; its standard
// streams go to /dev/null; `env` is added to this process's environment.
struct Child {
    pid_t pid = -1;
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid = vbench::spawnProcess(args, env, &actions);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// The card a snapclient plays into: the ring its ALSA output writes (clocked_sink_pcm.cpp),
// played here block by block on the shared clock into a frame-numbered capture.
struct ClockedSink : ClockedSinkFiles {
    std::vector<float> capture;  // left channel, one sample per shared-clock frame
    int dryBlocks = 0;           // blocks the card had to play with frames missing

    bool open(const vtest::TempDir& dir, int index) {
        capture.reserve(200u * kOutputRate);
        return ClockedSinkFiles::open(dir.file("ring" + std::to_string(index)),
                                      dir.file("wake" + std::to_string(index)));
    }
    // One block of the card's clock: what the client has written, silence for what it has
    // not; a stopped stream plays silence without using up frames.
    void pump(uint32_t frames) {
        const bool running = ring->running.load(std::memory_order_acquire) != 0;
        const uint64_t from = ring->consumed.load(std::memory_order_relaxed);
        const uint64_t written = ring->written.load(std::memory_order_acquire);
        bool dry = false;
        for (uint32_t i = 0; i < frames; ++i) {
            const uint64_t at = from + i;
            if (running && at < written) {
                const size_t slot = static_cast<size_t>(at % ClockedSinkRing::kFrames);
                capture.push_back(ring->samples[2 * slot] / 32768.0f);
            } else {
                capture.push_back(0.0f);
                dry |= running;
            }
        }
        if (!running) return;
        dryBlocks += dry ? 1 : 0;
        tick(from + frames);
    }
    Capture shared() const {
        Capture c;
        c.samples = capture;
        c.secondsAt = [](double f) { return f / kOutputRate; };
        c.frameAt = [](double s) { return s * kOutputRate; };
        return c;
    }
};

// The peer in the same scenario: snapserver reads the same noise at 44.1 kHz from a pipe,
// two snapclients on loopback resample it to 48 kHz and play it through ALSA into clocked
// sinks, pumped here from one shared clock as the engine's devices are. The peer keeps every
// clock on the server's time (here the one host clock), so the sender's skew has no
// counterpart there.
void BM_SnapcastPairOverLoopback(benchmark::State& state) {
    const double span = static_cast<double>(state.range(0));
    if (::access("/usr/bin/snapserver", X_OK) != 0 || ::access("/usr/bin/snapclient", X_OK) != 0) {
        state.SkipWithError("snapserver/snapclient not installed (Debian packages)");
        return;
    }
    for (auto _ : state) {
        HostStallProbe host;
        vtest::TempDir dir;
        const std::string fifo = dir.file("fifo"), conf = dir.file("snapserver.conf");
        std::fclose(std::fopen(conf.c_str(), "w"));
        ClockedSink sinks[2];
        for (int i = 0; i < 2; ++i) {
            if (!sinks[i].open(dir, i)) {
                state.SkipWithError("the clocked sinks could not be made");
                return;
            }
        }
        const std::string alsaConf = dir.file("asound.conf");
        (void)writeClockedSinkAlsaConf(alsaConf, VORLIND_CLOCKED_SINK_PCM,
                                       {{"bench0", &sinks[0]}, {"bench1", &sinks[1]}});
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            state.SkipWithError("mkfifo");
            return;
        }
        const int port = 20000 + static_cast<int>(::getpid() % 20000);
        Child server(
            {"/usr/bin/snapserver", "-c", conf, "--server.datadir=" + dir.path().string(),
             "--http.enabled=false", "--tcp.enabled=false", "--stream.bind_to_address=127.0.0.1",
             "--stream.port=" + std::to_string(port),
             "--stream.source=pipe://" + fifo + "?name=bench&mode=read&sampleformat=44100:16:2",
             "--stream.codec=pcm", "--logging.sink=null"});
        const int writer = ::open(fifo.c_str(), O_WRONLY);  // once the server reads it
        if (server.pid <= 0 || writer < 0) {
            state.SkipWithError("snapserver did not start");
            return;
        }
        const int64_t base = steadyNs();
        std::atomic<bool> stop{false};
        std::thread feed([&] {
            RealtimeScope realtime;
            Noise noise;
            std::vector<int16_t> block(441 * 2);
            for (int64_t k = 0; !stop.load(); ++k) {
                sleepUntilNs(base + k * 10'000'000);
                for (size_t f = 0; f < 441; ++f)
                    block[2 * f] = block[2 * f + 1] = static_cast<int16_t>(noise.next() * 32767);
                if (::write(writer, block.data(), block.size() * 2) < 0) break;
            }
        });
        std::unique_ptr<Child> clients[2];
        for (int i = 0; i < 2; ++i) {
            clients[i] = std::make_unique<Child>(
                std::vector<std::string>{
                    "/usr/bin/snapclient", "-h", "127.0.0.1", "-p", std::to_string(port),
                    "--hostID", "bench" + std::to_string(i), "--instance", std::to_string(i + 1),
                    "--sampleformat", "48000:16:*", "--player", "alsa", "--soundcard",
                    "bench" + std::to_string(i), "--logsink", "null"},
                std::vector<std::string>{"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + alsaConf});
            if (clients[i]->pid <= 0) {
                stop = true;
                feed.join();
                ::close(writer);
                state.SkipWithError("snapclient did not start");
                return;
            }
        }
        // The shared clock, as for the engine: both cards pumped by 512 frames whenever due,
        // in alternating order; the span measured from the first sound on both.
        {
            RealtimeScope realtime;
            int64_t pumped = 0;
            double heard = -1;
            for (;;) {
                const double now = (pumped + 512) / static_cast<double>(kOutputRate);
                sleepUntilNs(base + static_cast<int64_t>(now * 1e9));
                const int first = static_cast<int>((pumped / 512) % 2);
                sinks[first].pump(512);
                sinks[1 - first].pump(512);
                pumped += 512;
                if (heard < 0 && sinks[0].ring->running.load() && sinks[1].ring->running.load()) {
                    const double a = firstSoundSeconds(sinks[0].shared());
                    const double b = firstSoundSeconds(sinks[1].shared());
                    if (a >= 0 && b >= 0) heard = std::max(a, b);
                }
                if (heard >= 0 && now > heard + 5 + span + 1) break;
                if (heard < 0 && now > 20) break;
            }
        }
        stop = true;
        for (auto& c : clients) c.reset();
        feed.join();
        ::close(writer);
        const Capture a = sinks[0].shared();
        const Capture b = sinks[1].shared();
        const double heard = std::max(firstSoundSeconds(a), firstSoundSeconds(b));
        if (firstSoundSeconds(a) < 0 || firstSoundSeconds(b) < 0) {
            state.SkipWithError("the snapclients played nothing");
            return;
        }
        state.counters["first_sound_s"] = heard;
        state.counters["host_stall_ms"] = host.finish();
        for (int i = 0; i < 2; ++i) {
            // Runs dry while playing, and the prepares after the first (each follows one).
            state.counters["underruns_" + std::to_string(i)] = sinks[i].dryBlocks;
            state.counters["reprepares_" + std::to_string(i)] =
                std::max<int>(0, static_cast<int>(sinks[i].ring->prepares.load()) - 1);
        }
        state.counters["silent_gaps"] =
            silentGaps(a, heard + 1, heard + 5 + span) + silentGaps(b, heard + 1, heard + 5 + span);
        reportOffsets(state, a, b, heard, span);
        summarize(
            "snapcast", state,
            "re-prepares " + std::to_string(static_cast<int>(state.counters["reprepares_0"] +
                                                             state.counters["reprepares_1"])));
    }
}
BENCHMARK(BM_SnapcastPairOverLoopback)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return vbench::runThenSummarize(argc, argv); }
