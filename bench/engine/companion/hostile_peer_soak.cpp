#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/flat/brisken_flat.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/logger.h"
#include "engine/mesh/mesh_message.h"
#include "engine/mesh/mesh_records.h"
#include "engine/mesh/quorvane_mesh.h"
#include "engine/ovra/live_sender.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/stream_metadata.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/support/temp_dir.h"

// The desktop program's companion, live-audio and mesh ports, as it starts them (the flat
// interface: the engine, its companion, its live receiver on the self-clocked virtual
// device, its mesh node), with its descriptors capped at VORLIND_SOAK_DESCRIPTORS (1,024 by
// default, a hard limit some systems set), under every attack of a hostile peer at once for
// VORLIND_SOAK_SECONDS (600 by default), each attacker a process of its own that ends with
// the soak however the soak ends:
//   - live audio, 500 datagrams a second: announcements of unplayable formats (2^31 Hz at
//     64 channels, 1 MHz), random datagrams, 16-byte stray packets from ever new ports, NaN
//     and infinite audio; a 16-byte track record every 0.9 s; and a local socket trying to
//     bind the receiver's port;
//   - companion: pipelined 10 KB replies never read, 2,000 connections sending a header
//     byte every 4 s, forged log lines and ill-typed preference writes, /resources polled
//     as fast as the server answers, 400 event streams held open, and heads whose framing
//     is ambiguous (a space before a colon, a transfer coding on HTTP/1.0, two Hosts, none);
//   - mesh: 200 links held open, each greeting with an identity never seen before.
// Meanwhile a normal client polls /resources twice a second, each poll on a new connection as
// Plex apps send their commands, a live sender streams a tone to the receiver, and a real
// mesh node stays linked. Each is where it would be in a home: the controller and the other
// room's player (the real node and the sender) on addresses of their own, each hostile
// device on one of its own, so that what one address may hold is measured as it is met
// (the first lines of the output say which address is which). Figures: the normal client's polls
// answered, their 99th percentile and their slowest answer, the stream's lost packets (its status
// lines) and whether it stayed locked to the real sender, the real node's seconds out of the mesh,
// the output's underruns, the resident memory at the start and its largest growth, the log's growth
// and the lines its writer had to drop. The mesh listens on its fixed port (1998): run the soak in
// a network namespace of its own, with an interface up besides loopback (the mesh starts only with
// an address to announce).

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// VORLIND_SOAK_ATTACKS=0: the same run without the attackers, the machine's own figures;
// a comma-separated list of attackers' names (see BM_HostilePeerSoak): only those.
bool attacking() {
    const char* text = std::getenv("VORLIND_SOAK_ATTACKS");
    return text == nullptr || std::strcmp(text, "0") != 0;
}

bool chosen(const std::string& attacker) {
    const char* text = std::getenv("VORLIND_SOAK_ATTACKS");
    if (text == nullptr || std::strcmp(text, "1") == 0) return true;
    const std::string list = "," + std::string(text) + ",";
    return list.find("," + attacker + ",") != std::string::npos;
}

int soakSeconds() {
    const char* text = std::getenv("VORLIND_SOAK_SECONDS");
    const long s = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return s > 0 ? static_cast<int>(s) : 600;
}

rlim_t soakDescriptors() {
    const char* text = std::getenv("VORLIND_SOAK_DESCRIPTORS");
    const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<rlim_t>(n) : 1024;
}

constexpr const char* kTrackTitle = "soak tone";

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

// Who is where, as in a home: the other room's player (its mesh node and its live sender)
// at 127.0.0.1, the controller at 127.0.0.2, and each hostile device at an address of its
// own (see the attackers' table in BM_HostilePeerSoak). A hostile device's datagrams may
// carry any source address, so the live-audio attackers send theirs as the real sender's.
constexpr const char* kPeerHost = "127.0.0.1";
constexpr const char* kControllerHost = "127.0.0.2";

// A non-blocking socket of the given type, its source address `from`, connected to a loopback
// port.
int loopbackSocket(int type, const char* from, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    // The port is chosen at connect, so thousands of connections from one address fit.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

int tcpConnect(const char* from, int port) { return loopbackSocket(SOCK_STREAM, from, port); }

int udpTo(const char* from, int port) { return loopbackSocket(SOCK_DGRAM, from, port); }

std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void pace(Clock::time_point& next, std::chrono::microseconds step) {
    next += step;
    std::this_thread::sleep_until(next);
}

// ---- Attackers (each runs in a child process until killed) ------------------------------

void attackLiveAudio(const char* from, int port) {
    std::mt19937 random(7);
    std::vector<int> senders;
    for (int i = 0; i < 4; ++i) senders.push_back(udpTo(from, port));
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
                const int stray = udpTo(from, port);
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

// A 16-byte track record (no fields) every 0.9 s: from one port, and from a new one.
void attackTrickle(const char* from, int port) {
    const int fd = udpTo(from, port);
    for (std::uint32_t seq = 1;; ++seq) {
        ovra::Packet p(64);
        p.init_metadata(seq, {});
        (void)::send(fd, p.wire_data().data(), p.wire_data().size(), 0);
        const int fresh = udpTo(from, port);
        (void)::send(fresh, p.wire_data().data(), p.wire_data().size(), 0);
        ::close(fresh);
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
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
void attackPipelining(const char* from, int port) {
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += get("/api/prefs/schema");
    std::vector<int> fds(4, -1);
    for (;;) {
        for (int& fd : fds) {
            if (fd < 0) fd = tcpConnect(from, port);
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
void attackSlowloris(const char* from, int port) {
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
                s.fd = tcpConnect(from, port);
                s.sent = 0;
            }
            if (::send(s.fd, head.data() + s.sent % head.size(), 1, MSG_NOSIGNAL) == 1) ++s.sent;
        }
        std::this_thread::sleep_until(round + std::chrono::seconds(4));
    }
}

// Requests that forge log lines and write preferences of the wrong type, answered.
void attackRequests(const char* from, int port) {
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
        if (!client.connect(static_cast<uint16_t>(port), from)) {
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

// 400 event streams held open (both feeds), each reopened when the server closes it.
void attackEventStreams(const char* from, int port) {
    std::vector<int> fds(400, -1);
    for (;;) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            int& fd = fds[i];
            if (fd >= 0) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd < 0) {
                fd = tcpConnect(from, port);
                pollfd p{fd, POLLOUT, 0};
                (void)::poll(&p, 1, 1000);
                const std::string head = get(i % 2 ? "/:/eventsource/notifications/mesh"
                                                   : "/:/eventsource/notifications");
                (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Heads whose framing one reader on the way could take otherwise than the next, each on a
// connection of its own, twenty a second.
void attackAmbiguousHeads(const char* from, int port) {
    const std::vector<std::string> heads = {
        "POST /resources HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello",
        "POST /resources HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
        "POST /resources HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "GET /resources HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
        "GET /resources HTTP/1.1\r\n\r\n",
    };
    auto next = Clock::now();
    for (std::uint64_t n = 0;; ++n) {
        vtest::RawClient client;
        if (client.connect(static_cast<uint16_t>(port), from) &&
            client.send(heads[n % heads.size()]))
            (void)client.closedWithin(std::chrono::seconds(5));
        pace(next, std::chrono::milliseconds(50));
    }
}

// 200 mesh links held open, each greeting with a fresh identity; one the mesh closes is
// opened again with another. What the mesh sends is read and thrown away.
void attackMeshIdentities(const char* from, int port) {
    std::vector<int> links(200, -1);
    std::uint64_t fresh = 0;
    std::vector<char> sink(65536);
    for (;;) {
        for (int& fd : links) {
            if (fd >= 0) {
                const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) continue;
            fd = tcpConnect(from, port);
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 1000);
            const std::string uuid =
                "fake-" + std::to_string(::getpid()) + "-" + std::to_string(++fresh);
            const std::string greeting =
                vtest::handshake() +
                vtest::clientFrame(
                    0x81, quorvane::createMessage(uuid, "Hello", nlohmann::json::object()));
            (void)::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// A client that polls /resources as fast as the server answers.
void attackPolling(const char* from, int port) {
    std::string batch;
    for (int i = 0; i < 50; ++i) batch += get("/resources");
    for (;;) {
        vtest::RawClient client;
        if (!client.connect(static_cast<uint16_t>(port), from)) continue;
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
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // However the soak ends (its end, SIGTERM, SIGINT, a crash, SIGKILL), so does this.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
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

// The normal client: /resources twice a second, each poll on a connection of its own as
// Plex apps send their commands, one attempt each (a retry would hide a refusal).
struct NormalClient {
    int port;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> polls{0}, failed{0};
    std::atomic<std::int64_t> slowestMs{0};
    // How the failed polls failed: no connection, no answer, another status.
    std::atomic<std::int64_t> refused{0}, unanswered{0}, otherStatus{0};
    std::mutex statusMutex;
    std::string lastStatus;               // statusMutex
    std::vector<std::int64_t> latencyUs;  // statusMutex: each poll's, answered or not
    std::thread thread;

    explicit NormalClient(int p) : port(p) {
        thread = std::thread([this] { run(); });
    }
    ~NormalClient() {
        stop = true;
        thread.join();
    }
    // From now on only: the polls before are the settling ones.
    void restart() {
        std::lock_guard<std::mutex> lock(statusMutex);
        latencyUs.clear();
        slowestMs = 0;
    }
    double p99Ms() {
        std::lock_guard<std::mutex> lock(statusMutex);
        if (latencyUs.empty()) return 0;
        std::vector<std::int64_t> sorted = latencyUs;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t at = std::min(sorted.size() - 1, sorted.size() * 99 / 100);
        return sorted[at] / 1000.0;
    }
    void run() {
        auto next = Clock::now();
        while (!stop) {
            const auto start = Clock::now();
            bool ok = false;
            {
                vtest::RawClient client;
                std::string head, body;
                if (!client.connect(static_cast<uint16_t>(port), kControllerHost)) {
                    ++refused;
                } else if (!client.send(get("/resources")) ||
                           !client.takeResponse(head, body, std::chrono::seconds(5))) {
                    ++unanswered;
                } else if (head.rfind("HTTP/1.1 200", 0) != 0) {
                    ++otherStatus;
                    std::lock_guard<std::mutex> lock(statusMutex);
                    lastStatus = head.substr(0, head.find('\r'));
                } else {
                    ok = true;
                }
                client.close();
            }
            const auto elapsed = Clock::now() - start;
            const std::int64_t ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            slowestMs = std::max(slowestMs.load(), ms);
            {
                std::lock_guard<std::mutex> lock(statusMutex);
                latencyUs.push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
            }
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
    std::int64_t lines = 0;
    std::int64_t underruns = -1, missing = -1;
};
StreamLines streamLines(const std::string& logPath) {
    StreamLines s;
    s.underruns = s.missing = 0;
    const std::string text =
        player::readFileContents(logPath + ".1") + player::readFileContents(logPath);
    for (std::size_t at = text.find(" underruns="); at != std::string::npos;
         at = text.find(" underruns=", at + 1)) {
        ++s.lines;
        s.underruns = std::strtoll(text.c_str() + at + 11, nullptr, 10);
        const std::size_t m = text.find(" missing=", at);
        if (m != std::string::npos) s.missing = std::strtoll(text.c_str() + m + 9, nullptr, 10);
    }
    return s;
}

// The lines the log's writer had to drop, as its own lines tell (" N log lines dropped").
std::int64_t droppedLogLines(const std::string& text) {
    std::int64_t dropped = 0;
    const std::string mark = " log lines dropped";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        std::size_t begin = at;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
        dropped += std::strtoll(text.c_str() + begin, nullptr, 10);
    }
    return dropped;
}

// A mesh node of its own in this process, linked to the player's mesh as another room's
// player would be; it keeps its link up as a node does (dialling again when it drops).
class MeshObserver : public quorvane::QuorvaneMesh::Observer {
public:
    void onPeerConnected(const std::string&, const std::string&) override {}
    void onPeerDisconnected(const std::string&) override {}
    void onPeerStateChanged(const std::string&, const quorvane::NodeState&) override {}
    void onMeshUpdate(const std::string&, const std::vector<nlohmann::json>&) override {}
    void onSetSinksForSource(const std::string&, const std::vector<std::string>&) override {}
    void onSetSinkVolume(int) override {}
    void onSetSinkEqualizerEnabled(bool) override {}
    void onSetSinkEqualizerGain(double) override {}
    void onSetSinkEqualizerBands(const std::vector<quorvane::EqualizerBand>&) override {}
};

// The player's own node UUID, once its mesh has started; empty until then.
std::string playerNodeUuid(BriskenEngine* engine) {
    BriskenMeshSpeaker* speakers = nullptr;
    const int32_t n = brisken_get_mesh_speakers(engine, &speakers);
    std::string uuid;
    for (int32_t i = 0; i < n; ++i)
        if (speakers[i].is_local && speakers[i].uuid != nullptr) uuid = speakers[i].uuid;
    brisken_free_mesh_speakers(speakers, n);
    return uuid;
}

std::string liveTitle(BriskenEngine* engine) {
    char title[256] = {};
    if (!brisken_ovra_get_metadata(engine, nullptr, nullptr, title, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, sizeof title, nullptr, nullptr, nullptr))
        return {};
    return title;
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
        struct Attacker {
            const char* name;
            const char* from;
            std::function<void(const char* from)> run;
        };
        const Attacker all[] = {
            {"audio", kPeerHost, [&](const char* from) { attackLiveAudio(from, ovraPort); }},
            {"trickle", kPeerHost, [&](const char* from) { attackTrickle(from, ovraPort); }},
            {"port", "local", [&](const char*) { stealPort(ovraPort, steal[1]); }},
            {"pipelining", "127.0.0.11",
             [&](const char* from) { attackPipelining(from, companionPort); }},
            {"slowloris", "127.0.0.12",
             [&](const char* from) { attackSlowloris(from, companionPort); }},
            {"requests", "127.0.0.13",
             [&](const char* from) { attackRequests(from, companionPort); }},
            {"polling", "127.0.0.14",
             [&](const char* from) { attackPolling(from, companionPort); }},
            {"streams", "127.0.0.15",
             [&](const char* from) { attackEventStreams(from, companionPort); }},
            {"heads", "127.0.0.16",
             [&](const char* from) { attackAmbiguousHeads(from, companionPort); }},
            {"mesh", "127.0.0.17",
             [&](const char* from) { attackMeshIdentities(from, quorvane::kMeshPort); }},
        };
        std::printf(
            "hostile-peer soak, addresses: the other room's player (real mesh node, live sender) "
            "%s, the controller %s\n",
            kPeerHost, kControllerHost);
        for (const Attacker& a : all) {
            if (!chosen(a.name)) continue;
            std::printf("hostile-peer soak, addresses: attacker %s from %s%s\n", a.name, a.from,
                        a.from == kPeerHost ? " (datagrams forged as the real sender's)" : "");
            attackers.start([&] { waitForGo(), a.run(a.from); });
        }

        // The player's descriptors capped, as a system may cap them: its servers keep a
        // quarter of them for connections.
        const rlimit cap{soakDescriptors(), soakDescriptors()};
        if (::setrlimit(RLIMIT_NOFILE, &cap) != 0) {
            state.SkipWithError("setrlimit");
            return;
        }

        // The program's own logging, info level, into its log file.
        AudioLogger::getInstance().setMaxLevel(AudioLogger::LogLevel::Info);
        AudioLogger::getInstance().setTerminalEcho(false);
        BriskenConfig c{};
        BriskenEngine* engine = brisken_create(&c);
        if (engine == nullptr) {
            state.SkipWithError("no engine");
            return;
        }
        // VORLIND_SOAK_LOG=PATH keeps the program's log there, whatever the soak's outcome.
        const auto stopEngine = [&] {
            const std::string path = brisken_get_log_file_path();
            brisken_destroy(engine);
            AudioLogger::getInstance().deinit();
            const char* keep = std::getenv("VORLIND_SOAK_LOG");
            std::error_code error;
            if (keep != nullptr && !path.empty())
                std::filesystem::copy_file(
                    path, keep, std::filesystem::copy_options::overwrite_existing, error);
        };
        brisken_start_companion(engine, 0);
        brisken_start_quorvane(engine, "Soak Player");
        if (!brisken_ovra_start(engine, ovraPort, 150, nullptr)) {
            state.SkipWithError("no live receiver");
            stopEngine();
            return;
        }
        ovra::LiveSender sender;
        ovra::LiveSender::Config sc;
        sc.sampleRate = 44100;
        sc.channels = 2;
        sender.configure(sc);
        ovra::StreamMetadata track;
        track.title = kTrackTitle;
        sender.set_metadata(track);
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
            stopEngine();
            return;
        }
        // The real node links in once the player's mesh is up.
        std::string playerUuid;
        const auto meshBy = Clock::now() + std::chrono::seconds(30);
        while ((playerUuid = playerNodeUuid(engine)).empty() && Clock::now() < meshBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        MeshObserver meshObserver;
        quorvane::QuorvaneMesh realNode(&meshObserver);
        quorvane::NodeState nodeState;
        nodeState.version = "1.0.0";
        if (playerUuid.empty() || !realNode.start(0, "soak-real-node", nodeState, nullptr)) {
            std::printf("hostile-peer soak: %s\n", playerUuid.empty()
                                                       ? "the player's mesh never started"
                                                       : "the real node cannot listen");
            state.SkipWithError("no mesh");
            stopEngine();
            return;
        }
        auto dialPlayer = [&] {
            realNode.connectToPeer(playerUuid, "127.0.0.1", quorvane::kMeshPort, "Soak Player", {},
                                   0);
        };
        dialPlayer();
        NormalClient normal(companionPort);
        // Settled: the figures start here.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const std::string logPath = brisken_get_log_file_path();
        if (logPath.empty()) {
            state.SkipWithError("no log file");
            stopEngine();
            return;
        }
        const StreamLines startLines = streamLines(logPath);
        const long startKb = residentKb();
        const long startLog = static_cast<long>(player::readFileContents(logPath).size());
        const BriskenOvraStats startStats = ovraState();
        const std::int64_t startPolls = normal.polls, startFailed = normal.failed;
        const std::int64_t startDropped = droppedLogLines(player::readFileContents(logPath));
        normal.restart();
        if (!realNode.isLinked(playerUuid)) {
            state.SkipWithError("the real node never linked");
            stopEngine();
            return;
        }
        if (attacking()) {
            const std::string start(attackers.pids.size(), 'g');
            (void)::write(go[1], start.data(), start.size());
        }

        long peakKb = startKb;
        std::int64_t notLocked = 0, otherSource = 0, nodeOut = 0;
        std::int64_t lastReceived = startStats.packets_received;
        std::int64_t receiveStalls = 0;
        const auto end = Clock::now() + std::chrono::seconds(soakSeconds());
        auto next = Clock::now();
        while (Clock::now() < end) {
            pace(next, std::chrono::milliseconds(1000));
            peakKb = std::max(peakKb, residentKb());
            const BriskenOvraStats s = ovraState();
            if (s.state < 3) ++notLocked;
            // What plays is the real sender's stream, its track announced with it.
            if (liveTitle(engine) != kTrackTitle) ++otherSource;
            // About 43 periods of 6 packets a second: a second with few means lost audio.
            if (s.packets_received - lastReceived < 200) ++receiveStalls;
            lastReceived = s.packets_received;
            if (!realNode.isLinked(playerUuid)) {
                ++nodeOut;
                dialPlayer();
            }
        }
        const BriskenOvraStats endStats = ovraState();
        const std::int64_t polls = normal.polls - startPolls;
        const std::int64_t failed = normal.failed - startFailed;
        std::uint32_t stolen = 0;
        while (::read(steal[0], &stolen, sizeof stolen) == sizeof stolen) {
        }
        const long endKb = residentKb();
        realNode.stop();
        sender.stop();
        stopEngine();
        const long logGrowth =
            static_cast<long>(player::readFileContents(logPath).size()) - startLog;
        const StreamLines lines = streamLines(logPath);
        const std::int64_t logDropped =
            droppedLogLines(player::readFileContents(logPath)) - startDropped;

        std::printf(
            "hostile-peer soak, %d s %s, %llu descriptors: normal client (a connection a poll) "
            "%lld polls, %lld failed, p99 %.1f ms, slowest %lld ms\n",
            soakSeconds(), attacking() ? "under attack" : "without attackers",
            static_cast<unsigned long long>(soakDescriptors()), static_cast<long long>(polls),
            static_cast<long long>(failed), normal.p99Ms(),
            static_cast<long long>(normal.slowestMs.load()));
        {
            std::lock_guard<std::mutex> lock(normal.statusMutex);
            std::printf(
                "hostile-peer soak, normal client's polls that failed: "
                "%lld without a connection, %lld unanswered, %lld with another status%s%s\n",
                static_cast<long long>(normal.refused.load()),
                static_cast<long long>(normal.unanswered.load()),
                static_cast<long long>(normal.otherStatus.load()),
                normal.lastStatus.empty() ? "" : ", the last ", normal.lastStatus.c_str());
        }
        std::printf(
            "hostile-peer soak, live stream: packets lost %lld, seconds not locked %lld, seconds "
            "playing another sender %lld, seconds with under 200 packets read (late, not lost) "
            "%lld, %lld status lines; the output's underruns %lld\n",
            static_cast<long long>(lines.missing - startLines.missing),
            static_cast<long long>(notLocked), static_cast<long long>(otherSource),
            static_cast<long long>(receiveStalls),
            static_cast<long long>(lines.lines - startLines.lines),
            static_cast<long long>(std::int64_t{endStats.underruns} - startStats.underruns));
        std::printf("hostile-peer soak, mesh: the real node out of the mesh %lld seconds\n",
                    static_cast<long long>(nodeOut));
        std::printf(
            "hostile-peer soak, resident memory: start %.1f MB, peak %.1f MB (+%.1f MB), end "
            "%.1f MB\n",
            startKb / 1024.0, peakKb / 1024.0, (peakKb - startKb) / 1024.0, endKb / 1024.0);
        std::printf(
            "hostile-peer soak, log grew %.1f KB, %lld lines dropped by its writer (and told "
            "of); the port was bound by another socket %u times\n",
            logGrowth / 1024.0, static_cast<long long>(logDropped), stolen);
        state.counters["polls_failed"] = static_cast<double>(failed);
        state.counters["slowest_poll_ms"] = static_cast<double>(normal.slowestMs.load());
        state.counters["p99_poll_ms"] = normal.p99Ms();
        state.counters["underruns"] =
            static_cast<double>(std::int64_t{endStats.underruns} - startStats.underruns);
        state.counters["rss_growth_mb"] = (peakKb - startKb) / 1024.0;
        // The stream holds when none of its packets was lost and it stayed locked to the real
        // sender; the mesh when the real node stayed in it. The output's underruns are a
        // render thread starved of the processor: a loaded machine has them without attackers
        // too (compare VORLIND_SOAK_ATTACKS=0).
        const bool held = failed == 0 && normal.p99Ms() < 100 && notLocked == 0 &&
                          otherSource == 0 && nodeOut == 0 && lines.missing == startLines.missing &&
                          lines.lines > startLines.lines && peakKb - startKb < 50 * 1024 &&
                          stolen == 0;
        std::printf("hostile-peer soak: %s\n", held ? "held" : "FAILED");
        if (!held) state.SkipWithError("the player did not hold");
    }
}
BENCHMARK(BM_HostilePeerSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
