#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/flat/brisken_flat.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/logger.h"
#include "engine/ovra/live_sender.h"
#include "engine/ovra/packet.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/support/temp_dir.h"

// The desktop program's companion and live-audio ports, as it starts them (the flat
// interface: the engine, its companion, its live receiver on the self-clocked virtual
// device), under every attack of a hostile peer at once for VORLIND_SOAK_SECONDS (600 by
// default), each attacker a process of its own:
//   - live audio, 500 datagrams a second: announcements of unplayable formats (2^31 Hz at
//     64 channels, 1 MHz), random datagrams, 16-byte stray packets from ever new ports, NaN
//     and infinite audio; and a local socket trying to bind the receiver's port;
//   - companion: pipelined 10 KB replies never read, 2,000 connections sending a header
//     byte every 4 s, forged log lines and ill-typed preference writes, and /resources
//     polled as fast as the server answers.
// Meanwhile a normal client polls /resources twice a second and a live sender streams a
// tone to the receiver. Figures: the normal client's polls answered and their slowest
// answer, the stream's lost packets (its status lines) and whether it stayed locked, the
// output's underruns, the resident memory at the start and its largest growth, the log's
// growth.

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// VORLIND_SOAK_ATTACKS=0: the same run without the attackers, the machine's own figures.
bool attacking() {
    const char* text = std::getenv("VORLIND_SOAK_ATTACKS");
    return text == nullptr || std::strcmp(text, "0") != 0;
}

int soakSeconds() {
    const char* text = std::getenv("VORLIND_SOAK_SECONDS");
    const long s = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return s > 0 ? static_cast<int>(s) : 600;
}

long residentKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

int freePort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A non-blocking socket of the given type connected to a loopback port.
int loopbackSocket(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

int tcpConnect(int port) { return loopbackSocket(SOCK_STREAM, port); }

int udpTo(int port) { return loopbackSocket(SOCK_DGRAM, port); }

std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void pace(Clock::time_point& next, std::chrono::microseconds step) {
    next += step;
    std::this_thread::sleep_until(next);
}

// ---- Attackers (each runs in a child process until killed) ------------------------------

void attackLiveAudio(int port) {
    std::mt19937 random(7);
    std::vector<int> senders;
    for (int i = 0; i < 4; ++i) senders.push_back(udpTo(port));
    auto descriptor = [](int rate, int channels) {
        ovra::Packet p(64);
        p.init_descriptor(ovra::SampleFormat::F32, channels, 1472, rate, 1024, 0, 0, 0);
        return std::vector<uint8_t>(p.wire_data().begin(), p.wire_data().end());
    };
    const std::vector<std::vector<uint8_t>> hostile = {
        descriptor(2147483647, 64), descriptor(1000000, 64), descriptor(4000000, 2),
        descriptor(48000, 64)};
    ovra::Packet nan(2048);
    nan.init_audio_data(ovra::FL_PERIOD_START, ovra::SampleFormat::F32, 2, 0, 200, 0);
    std::vector<float> bad(200);
    for (std::size_t i = 0; i < bad.size(); ++i)
        bad[i] = i % 3 == 0 ? std::nanf("") : (i % 3 == 1 ? INFINITY : -3.4e38f);
    for (int ch = 0; ch < 2; ++ch) nan.encode_audio(ch, 0, 200, bad.data(), 1);
    std::vector<uint8_t> noise(1500);
    auto next = Clock::now();
    for (std::uint64_t n = 0;; ++n) {
        const int fd = senders[n % senders.size()];
        switch (n % 5) {
            case 0: {
                const auto& d = hostile[(n / 5) % hostile.size()];
                (void)::send(fd, d.data(), d.size(), 0);
                break;
            }
            case 1: {
                for (auto& b : noise) b = static_cast<uint8_t>(random());
                if (n % 2) std::memcpy(noise.data(), "znjb", 4);
                (void)::send(fd, noise.data(), 8 + random() % noise.size(), 0);
                break;
            }
            case 2: {
                // A stray 16-byte packet from a port never seen before.
                const int stray = udpTo(port);
                const uint8_t packet[16] = {'z', 'n', 'j', 'b', 1, 0, 2, 2};
                (void)::send(stray, packet, sizeof packet, 0);
                ::close(stray);
                break;
            }
            default:
                (void)::send(fd, nan.wire_data().data(), nan.wire_data().size(), 0);
                break;
        }
        pace(next, std::chrono::microseconds(2000));  // 500 datagrams a second
    }
}

void stealPort(int port, int reportFd) {
    std::uint32_t bound = 0;
    for (;;) {
        for (const char* host : {"0.0.0.0", "127.0.0.1"}) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, host, &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                ++bound;
                (void)::write(reportFd, &bound, sizeof bound);
            }
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Pipelines 10 KB replies and never reads them, on a few connections, reconnecting
// whenever the server closes one.
void attackPipelining(int port) {
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += get("/api/prefs/schema");
    std::vector<int> fds(4, -1);
    for (;;) {
        for (int& fd : fds) {
            if (fd < 0) fd = tcpConnect(port);
            const ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            char probe;
            if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS) ||
                ::recv(fd, &probe, 0, MSG_DONTWAIT) == 0) {
                ::close(fd);
                fd = -1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// 2,000 connections, each sending its request head a byte every 4 s.
void attackSlowloris(int port) {
    const std::string head = get("/resources");
    struct Slow {
        int fd = -1;
        std::size_t sent = 0;
    };
    std::vector<Slow> slow(2000);
    for (;;) {
        const auto round = Clock::now();
        for (Slow& s : slow) {
            if (s.fd >= 0) {
                pollfd p{s.fd, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) {  // closed (or, would it answer, answered)
                    ::close(s.fd);
                    s.fd = -1;
                }
            }
            if (s.fd < 0) {
                s.fd = tcpConnect(port);
                s.sent = 0;
            }
            if (::send(s.fd, head.data() + s.sent % head.size(), 1, MSG_NOSIGNAL) == 1) ++s.sent;
        }
        std::this_thread::sleep_until(round + std::chrono::seconds(4));
    }
}

// Requests that forge log lines and write preferences of the wrong type, answered.
void attackRequests(int port) {
    const std::vector<std::string> requests = {
        get("/api/prefs/options?name=x%0D%0A2099-01-01%2000:00:00.000%20%5B00000000%5D%20E%20"
            "(Forged):%20owned"),
        "PUT /api/prefs?name=player.sweetFadeMaxDuration&value=%00%00 HTTP/1.1\r\nHost: "
        "x\r\nContent-Length: 0\r\n\r\n",
        "PUT /api/prefs?name=companion.clientName&value=%1B%5B2Jowned%0A HTTP/1.1\r\nHost: "
        "x\r\nContent-Length: 0\r\n\r\n",
        get("/player/playback/setSinkVolume?sink=x%0A&volume=%0D%0Aforged"),
    };
    vtest::RawClient client;
    auto next = Clock::now();
    for (std::uint64_t n = 0;; ++n) {
        if (!client.connect(static_cast<uint16_t>(port))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        for (int i = 0; i < 20; ++i) {
            std::string head, body;
            if (!client.send(requests[(n + i) % requests.size()]) ||
                !client.takeResponse(head, body, std::chrono::seconds(10)))
                break;
            pace(next, std::chrono::milliseconds(20));
        }
        client.close();
    }
}

// A client that polls /resources as fast as the server answers.
void attackPolling(int port) {
    std::string batch;
    for (int i = 0; i < 50; ++i) batch += get("/resources");
    for (;;) {
        vtest::RawClient client;
        if (!client.connect(static_cast<uint16_t>(port))) continue;
        for (;;) {
            if (!client.send(batch)) break;
            bool all = true;
            for (int i = 0; i < 50 && all; ++i) {
                std::string head, body;
                all = client.takeResponse(head, body, std::chrono::seconds(10));
            }
            if (!all) break;
        }
    }
}

// ---- The player side ----------------------------------------------------------------

struct Attackers {
    std::vector<pid_t> pids;
    int stealReport = -1;

    template <typename F>
    void start(F run) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            run();
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    ~Attackers() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
};

// The normal client: /resources twice a second on a keep-alive connection, reconnecting
// when the server closed it between polls.
struct NormalClient {
    int port;
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0}, failed{0};
    std::atomic<long> slowestMs{0};
    std::thread thread;

    explicit NormalClient(int p) : port(p) {
        thread = std::thread([this] { run(); });
    }
    ~NormalClient() {
        stop = true;
        thread.join();
    }
    void run() {
        vtest::RawClient client;
        bool connected = false;
        auto next = Clock::now();
        while (!stop) {
            const auto start = Clock::now();
            bool ok = false;
            for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
                if (!connected) connected = client.connect(static_cast<uint16_t>(port));
                std::string head, body;
                ok = connected && client.send(get("/resources")) &&
                     client.takeResponse(head, body, std::chrono::seconds(5)) &&
                     head.rfind("HTTP/1.1 200", 0) == 0;
                if (!ok) {
                    client.close();
                    connected = false;
                }
            }
            const long ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            slowestMs = std::max(slowestMs.load(), ms);
            ++polls;
            if (!ok) ++failed;
            pace(next, std::chrono::milliseconds(500));
        }
    }
};

// A 440 Hz tone pushed into the sender whenever its ring runs low, as the mixer's tap
// would deliver it.
struct ToneSource {
    ovra::LiveSender& sender;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit ToneSource(ovra::LiveSender& s) : sender(s) {
        thread = std::thread([this] {
            std::vector<float> block(441 * 2);
            std::uint64_t frame = 0;
            while (!stop) {
                if (sender.ring()->frames_available() >= 3000) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                for (std::size_t f = 0; f < 441; ++f, ++frame) {
                    const float v =
                        0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * frame / 44100));
                    block[f * 2] = block[f * 2 + 1] = v;
                }
                sender.pushAudio(block.data(), block.size());
            }
        });
    }
    ~ToneSource() {
        stop = true;
        thread.join();
    }
};

// "underruns=N missing=M" of the live stream's status lines in the log.
struct StreamLines {
    int lines = 0;
    long underruns = -1, missing = -1;
};
StreamLines streamLines(const std::string& logPath) {
    StreamLines s;
    s.underruns = s.missing = 0;
    const std::string text =
        player::readFileContents(logPath + ".1") + player::readFileContents(logPath);
    for (std::size_t at = text.find(" underruns="); at != std::string::npos;
         at = text.find(" underruns=", at + 1)) {
        ++s.lines;
        s.underruns = std::strtol(text.c_str() + at + 11, nullptr, 10);
        const std::size_t m = text.find(" missing=", at);
        if (m != std::string::npos) s.missing = std::strtol(text.c_str() + m + 9, nullptr, 10);
    }
    return s;
}

void BM_HostilePeerSoak(benchmark::State& state) {
    for (auto _ : state) {
        vtest::TempDir home;
        const int companionPort = freePort(SOCK_STREAM);
        const int ovraPort = freePort(SOCK_DGRAM);
        const auto config = home.path() / "config" / "Vorlind Music";
        std::filesystem::create_directories(config);
        std::ofstream(config / "preferences.json")
            << json{{"audio", {{"outputDeviceUid", "virtual:default"}}}}.dump();
        std::ofstream(config / "UserDefaults.json")
            << json{{"BriskenCompanionPort", companionPort}}.dump();
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", home.file("state").c_str(), 1);

        // The attackers are made before any thread of the engine, and wait for their start.
        int go[2];
        int steal[2];
        if (::pipe(go) != 0 || ::pipe(steal) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        ::fcntl(steal[0], F_SETFL, O_NONBLOCK);
        Attackers attackers;
        auto waitForGo = [&] {
            char c;
            (void)::read(go[0], &c, 1);
        };
        attackers.start([&] { waitForGo(), attackLiveAudio(ovraPort); });
        attackers.start([&] { waitForGo(), stealPort(ovraPort, steal[1]); });
        attackers.start([&] { waitForGo(), attackPipelining(companionPort); });
        attackers.start([&] { waitForGo(), attackSlowloris(companionPort); });
        attackers.start([&] { waitForGo(), attackRequests(companionPort); });
        attackers.start([&] { waitForGo(), attackPolling(companionPort); });

        // The program's own logging, info level, into its log file.
        AudioLogger::getInstance().setMaxLevel(AudioLogger::LogLevel::Info);
        AudioLogger::getInstance().setTerminalEcho(false);
        BriskenConfig c{};
        BriskenEngine* engine = brisken_create(&c);
        if (engine == nullptr) {
            state.SkipWithError("no engine");
            return;
        }
        brisken_start_companion(engine, 0);
        if (!brisken_ovra_start(engine, ovraPort, 150, nullptr)) {
            state.SkipWithError("no live receiver");
            brisken_destroy(engine);
            return;
        }
        ovra::LiveSender sender;
        ovra::LiveSender::Config sc;
        sc.sampleRate = 44100;
        sc.channels = 2;
        sender.configure(sc);
        sender.addDestination("127.0.0.1", ovraPort);
        sender.start();
        ToneSource tone(sender);
        auto ovraState = [&] {
            BriskenOvraStats s{};
            brisken_ovra_get_stats(engine, &s);
            return s;
        };
        // An idle player's output starts when a stream resumes (the mesh bridge starts it
        // when it routes a sender to this node): the sender stops and starts again once its
        // stream has been heard.
        const auto heardBy = Clock::now() + std::chrono::seconds(30);
        while (ovraState().packets_received < 100 && Clock::now() < heardBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sender.stop();
        sender.start();
        const auto lockBy = Clock::now() + std::chrono::seconds(30);
        while (ovraState().state < 3 && Clock::now() < lockBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (ovraState().state < 3) {
            const BriskenOvraStats s = ovraState();
            std::printf(
                "hostile-peer soak: the stream stays in state %d (%d packets, %d underruns)\n",
                s.state, s.packets_received, s.underruns);
            state.SkipWithError("the stream never locked");
            brisken_destroy(engine);
            return;
        }
        NormalClient normal(companionPort);
        // Settled: the figures start here.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const std::string logPath = brisken_get_log_file_path();
        if (logPath.empty()) {
            state.SkipWithError("no log file");
            brisken_destroy(engine);
            return;
        }
        const StreamLines startLines = streamLines(logPath);
        const long startKb = residentKb();
        const long startLog = static_cast<long>(player::readFileContents(logPath).size());
        const BriskenOvraStats startStats = ovraState();
        const int startPolls = normal.polls, startFailed = normal.failed;
        normal.slowestMs = 0;
        if (attacking()) {
            const char start[6] = {'g', 'g', 'g', 'g', 'g', 'g'};
            (void)::write(go[1], start, sizeof start);
        }

        long peakKb = startKb;
        int notLocked = 0;
        std::int32_t lastReceived = startStats.packets_received;
        int receiveStalls = 0;
        const auto end = Clock::now() + std::chrono::seconds(soakSeconds());
        auto next = Clock::now();
        while (Clock::now() < end) {
            pace(next, std::chrono::milliseconds(1000));
            peakKb = std::max(peakKb, residentKb());
            const BriskenOvraStats s = ovraState();
            if (s.state < 3) ++notLocked;
            // About 43 periods of 6 packets a second: a second with few means lost audio.
            if (s.packets_received - lastReceived < 200) ++receiveStalls;
            lastReceived = s.packets_received;
        }
        const BriskenOvraStats endStats = ovraState();
        const int polls = normal.polls - startPolls, failed = normal.failed - startFailed;
        std::uint32_t stolen = 0;
        while (::read(steal[0], &stolen, sizeof stolen) == sizeof stolen) {
        }
        const long endKb = residentKb();
        sender.stop();
        brisken_destroy(engine);
        AudioLogger::getInstance().deinit();
        const long logGrowth =
            static_cast<long>(player::readFileContents(logPath).size()) - startLog;
        const StreamLines lines = streamLines(logPath);
        // VORLIND_SOAK_LOG=PATH keeps the program's log there.
        if (const char* keep = std::getenv("VORLIND_SOAK_LOG"))
            std::filesystem::copy_file(logPath, keep,
                                       std::filesystem::copy_options::overwrite_existing);

        std::printf(
            "hostile-peer soak, %d s %s: normal client %d polls, %d failed, slowest %ld ms\n",
            soakSeconds(), attacking() ? "under attack" : "without attackers", polls, failed,
            normal.slowestMs.load());
        std::printf(
            "hostile-peer soak, live stream: packets lost %ld, seconds not locked %d, seconds "
            "with under 200 packets read (late, not lost) %d, %d status lines; the output's "
            "underruns %d\n",
            lines.missing - startLines.missing, notLocked, receiveStalls,
            lines.lines - startLines.lines, endStats.underruns - startStats.underruns);
        std::printf(
            "hostile-peer soak, resident memory: start %.1f MB, peak %.1f MB (+%.1f MB), end "
            "%.1f MB\n",
            startKb / 1024.0, peakKb / 1024.0, (peakKb - startKb) / 1024.0, endKb / 1024.0);
        std::printf(
            "hostile-peer soak, log grew %.1f KB; the port was bound by another socket %u "
            "times\n",
            logGrowth / 1024.0, stolen);
        state.counters["polls_failed"] = failed;
        state.counters["slowest_poll_ms"] = static_cast<double>(normal.slowestMs.load());
        state.counters["underruns"] = endStats.underruns - startStats.underruns;
        state.counters["rss_growth_mb"] = (peakKb - startKb) / 1024.0;
        // The stream holds when none of its packets was lost and it stayed locked. The
        // output's underruns are a render thread starved of the processor: a loaded machine
        // has them without attackers too (compare VORLIND_SOAK_ATTACKS=0).
        const bool held = failed == 0 && notLocked == 0 && lines.missing == startLines.missing &&
                          lines.lines > startLines.lines && peakKb - startKb < 50 * 1024 &&
                          stolen == 0;
        std::printf("hostile-peer soak: %s\n", held ? "held" : "FAILED");
        if (!held) state.SkipWithError("the player did not hold");
    }
}
BENCHMARK(BM_HostilePeerSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
