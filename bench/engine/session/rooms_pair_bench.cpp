#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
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
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/ovra/clocked_sink_files.h"
#include "bench/support/bench_figures.h"
#include "bench/support/spawn_process.h"
#include "engine/foundation/thread.h"
#include "engine/ovra/ovra_receiver.h"
#include "platform/linux/audio/virtual_driver.h"
#include "tests/engine/session/session_room.h"
#include "tests/support/heard_offsets.h"
#include "tests/support/switched_namespaces.h"
#include "tests/support/temp_dir.h"

// Two rooms on two hosts, each its own process in its own network namespace on one switch:
// room A plays music and sends it to room B over the mesh, both playing through virtual
// devices that clock themselves on the host's monotonic clock and record when each block was
// due. Beside them in the same namespaces and at the same time, snapcast: snapserver and one
// snapclient in A's namespace, one snapclient in B's, each snapclient playing through ALSA
// into a card whose clock is this benchmark's (clocked_sink_pcm.cpp), pumped block by block
// on the same monotonic clock, its blocks recorded the same way. Both pairs are measured
// alike: B − A for the same music where the listeners hear it (cross-correlated windows laid
// on the one clock), over the span after lock, and B's pitch against A's. For this player
// also: A's output across ten routing changes against the music, and B's pitch after a
// pause and resume.
//
// The rooms are the engine's playback session (what the flat interface wraps), run by this
// binary itself as a child ("--room"), driven over its standard input.

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kRate = stest::kRoomRate;
constexpr const char* kRoomRole = "--room";
// How long B is measured after it is added again.
constexpr double kReaddSpanS = 10;

double steadySeconds() {
    return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

void sleepUntilSeconds(double s) {
    std::this_thread::sleep_until(SteadyClock::time_point(
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s))));
}

void sleepSeconds(double s) { sleepUntilSeconds(steadySeconds() + s); }

// ---- The room, in its own process ---------------------------------------------------------

const char* stateName(player::OvraReceiver::State s) {
    switch (s) {
        case player::OvraReceiver::State::Idle:
            return "idle";
        case player::OvraReceiver::State::Locked:
            return "locked";
        default:
            return "seeking";
    }
}

// argv: --room <address> <name> <capture frames> <capture file>. Answers one line a command:
// "knows <uuid>", "play <file>", "sinks <uuid>...", "pause", "resume", "stats", "frames",
// "quit" (which writes the capture, as tests/support/heard_offsets.h reads it).
int runRoom(int argc, char** argv) {
    if (argc < 6) return 2;
    stest::RoomSetup setup;
    setup.address = argv[2];
    setup.captureFrames = std::strtoull(argv[4], nullptr, 10);
    setup.clockPpm = platform::audio::virtualClockPpmFromEnvironment();
    const std::string name = argv[3], out = argv[5];
    stest::Room room(setup);
    if (!room.s().startQuorvane(name)) return 3;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    while (room.uuid().empty() && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("uuid %s\n", room.uuid().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string reply = "ok";
        if (command == "knows") {
            std::string other;
            words >> other;
            reply = room.knows(other) ? "yes" : "no";
        } else if (command == "play") {
            std::string file;
            words >> file;
            reply = room.s().playLocalQueue({file}, 0) ? "ok" : "failed";
        } else if (command == "sinks") {
            std::vector<std::string> sinks;
            for (std::string s; words >> s;) sinks.push_back(s);
            room.s().setMeshSinks(sinks);
        } else if (command == "pause") {
            room.s().pause();
        } else if (command == "resume") {
            room.s().playPause();
        } else if (command == "stats") {
            auto receiver = room.s().ovraReceiver();
            const auto st = receiver ? receiver->getStats() : player::OvraReceiver::Stats{};
            char text[128];
            std::snprintf(text, sizeof text, "%s %.3f %.4f %d %d", stateName(room.receiverState()),
                          st.ppm, st.delayErrorMs, st.underruns, st.concealedHoles);
            reply = text;
        } else if (command == "frames") {
            reply = std::to_string(room.device->capturedFrames());
        } else if (command == "quit") {
            break;
        }
        std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
    }
    const bool written = vtest::writeHeardCapture(out, room.heard());
    std::printf("%s\n", written ? "bye" : "unwritten");
    std::fflush(stdout);
    return written ? 0 : 4;
}

// ---- Processes ------------------------------------------------------------------------------

// A child process, ended with SIGTERM and reaped when it goes. With `talk` its standard input
// and output are pipes to this one, else /dev/null; its standard error goes to `log`.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& log, bool talk,
            const std::vector<std::string>& env = {}) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (talk && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (talk) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_ = vbench::spawnProcess(args, env, &actions);
        posix_spawn_file_actions_destroy(&actions);
        if (talk) {
            ::close(in[0]);
            ::close(out[1]);
            to_ = ::fdopen(in[1], "w");
            from_ = ::fdopen(out[0], "r");
        }
    }
    ~Process() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running() const { return pid_ > 0; }
    // One line from the child ("" when it has gone).
    std::string line() {
        char text[512];
        if (!from_ || !std::fgets(text, sizeof text, from_)) return {};
        std::string s = text;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string ask(const std::string& command) {
        if (!to_) return {};
        std::fprintf(to_, "%s\n", command.c_str());
        std::fflush(to_);
        return line();
    }
    // Waits for the child to end by itself.
    bool reap(double seconds) {
        const double until = steadySeconds() + seconds;
        while (pid_ > 0 && steadySeconds() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            sleepSeconds(0.01);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

std::string selfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A room's process in its namespace.
struct RoomProcess {
    std::unique_ptr<Process> process;
    std::string uuid, capture;

    bool start(const std::string& ns, const std::string& address, const std::string& name,
               uint64_t frames, const vtest::TempDir& dir, const std::string& ppm,
               const std::vector<std::string>& env = {}) {
        capture = dir.file(name + ".wav");
        std::vector<std::string> args{"ip", "netns", "exec",
                                      ns,   "env",   "VORLIND_VIRTUAL_CLOCK_PPM=" + ppm};
        args.insert(args.end(), env.begin(), env.end());
        args.insert(args.end(),
                    {selfPath(), kRoomRole, address, name, std::to_string(frames), capture});
        process = std::make_unique<Process>(args, dir.file(name + ".log"), true);
        const std::string hello = process->running() ? process->line() : std::string();
        if (hello.rfind("uuid ", 0) != 0) return false;
        uuid = hello.substr(5);
        return !uuid.empty();
    }
    std::string ask(const std::string& command) { return process->ask(command); }
    // Ends the room; its capture, written as it goes.
    bool finish(vtest::HeardCapture& heard) {
        return process->ask("quit") == "bye" && process->reap(60) &&
               vtest::readHeardCapture(capture, heard);
    }
};

// ---- The peer's cards -------------------------------------------------------------------------

// The card a snapclient plays into: the ring its ALSA output writes (clocked_sink_pcm.cpp),
// played here on the monotonic clock, each block recorded with its deadline as a virtual
// device records its own (what the card plays at a deadline is heard then).
struct Card : ClockedSinkFiles {
    vtest::HeardCapture heard;
    int dryBlocks = 0;

    bool open(const vtest::TempDir& dir, int index, size_t frames) {
        heard.rate = ClockedSinkRing::kRate;
        heard.mono.reserve(frames);
        heard.blocks.reserve(frames / 512 + 1);
        const std::string name = "card" + std::to_string(index);
        return ClockedSinkFiles::open(dir.file(name), dir.file(name + ".wake"));
    }
    // The block due at `dueNs`: what the client wrote, silence for what it has not.
    void play(uint32_t frames, int64_t dueNs) {
        const bool running = ring->running.load(std::memory_order_acquire) != 0;
        const uint64_t from = ring->consumed.load(std::memory_order_relaxed);
        const uint64_t written = ring->written.load(std::memory_order_acquire);
        heard.blocks.push_back({heard.mono.size(), dueNs});
        uint32_t missing = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            const bool have = running && from + i < written;
            const size_t slot = static_cast<size_t>((from + i) % ClockedSinkRing::kFrames);
            heard.mono.push_back(have ? ring->samples[2 * slot] / 32768.0f : 0.0f);
            missing += have ? 0 : 1;
        }
        if (!running) return;
        dryBlocks += missing > 0 ? 1 : 0;
        tick(from + frames);
    }
};

// ---- Measures, the same for both pairs ----------------------------------------------------

struct PairFigures {
    double firstSoundS = NAN;  // B's first sound after it was asked for
    double lockS = NAN;        // after that, B − A within 0.5 ms for 2 s from then on
    double reportedLockS = NAN;
    double medianMs = NAN, p95Ms = NAN, largestMs = NAN;
    double signedMedianMs = NAN;                // B − A, late positive
    double wobbleMs = NAN;                      // the range of B − A's 10-second medians
    double pitchLoPpm = NAN, pitchHiPpm = NAN;  // B against A, over 10-second windows
    double ratioLoPpm = NAN, ratioHiPpm = NAN;  // what B's receiver reports, after 10 s
    double ratioP95Ppm = NAN;                   // 95 % of those within this of nominal
    double startPitchPpm = NAN, resumePitchPpm = NAN;
    int startSteps = 0, resumeSteps = 0;  // steps by whole frames in those seconds
    int silentGaps = 0;
    int holes = -1;  // stretches B's receiver concealed and could not replace (-1: unknown)
    size_t points = 0;
};

// Runs of 10 ms or more without sound in [from, to).
int silentGaps(const vtest::HeardCapture& c, double from, double to) {
    const double f0 = std::max(0.0, c.frameAt(from)), f1 = c.frameAt(to);
    if (std::isnan(f0) || std::isnan(f1)) return 0;
    int gaps = 0;
    size_t quiet = 0;
    for (size_t i = static_cast<size_t>(f0); i < std::min(c.mono.size(), static_cast<size_t>(f1));
         ++i) {
        quiet = std::fabs(c.mono[i]) < 1e-4f ? quiet + 1 : 0;
        if (quiet == c.rate / 100) ++gaps;
    }
    return gaps;
}

// B − A every 0.25 s over [from, to), NaN where the music was not found.
std::vector<std::pair<double, double>> offsetsOver(const vtest::HeardCapture& a,
                                                   const vtest::HeardCapture& b, double from,
                                                   double to) {
    std::vector<std::pair<double, double>> out;
    for (double t = from; t < to; t += 0.25) {
        const vtest::HeardOffset o = vtest::heardOffset(a, b, t, 4096, 20);
        if (!std::isnan(o.ms) && o.score >= 0.9) out.emplace_back(t, o.ms);
    }
    return out;
}

// From `asked` (when B was asked to play): B's first sound, its lock as measured, and the
// offsets over `span` seconds from `windowFrom` (the measured lock when NaN).
void measure(const vtest::HeardCapture& a, const vtest::HeardCapture& b, double asked,
             double windowFrom, double span, PairFigures& f) {
    const double first = b.firstSoundSeconds(0.01f, asked);
    if (std::isnan(first)) return;
    f.firstSoundS = first - asked;
    const auto early = offsetsOver(a, b, first, first + 40);
    for (size_t i = 0; i < early.size(); ++i) {
        size_t j = i;
        while (j < early.size() && std::fabs(early[j].second) <= 0.5 &&
               early[j].first - early[i].first < 2.0)
            ++j;
        if (j < early.size() && early[j].first - early[i].first >= 2.0) {
            f.lockS = early[i].first - asked;
            break;
        }
    }
    f.startPitchPpm =
        vtest::heardPitchPpm(a, b, first + 0.05, first + 1.05, 0.05, 20, &f.startSteps);
    const double from = std::isnan(windowFrom) ? asked + f.lockS : windowFrom;
    if (std::isnan(from)) return;
    const auto window = offsetsOver(a, b, from, from + span);
    f.points = window.size();
    if (window.empty()) return;
    std::vector<double> abs, signedMs;
    for (const auto& p : window) abs.push_back(std::fabs(p.second));
    for (const auto& p : window) signedMs.push_back(p.second);
    f.medianMs = vbench::median(abs);
    f.signedMedianMs = vbench::median(signedMs);
    f.p95Ms = vtest::absQuantile(abs, 0.95);
    f.largestMs = *std::max_element(abs.begin(), abs.end());
    double lo = 1e300, hi = -1e300;
    for (double t = from; t + 10 <= from + span; t += 10) {
        std::vector<double> in;
        for (const auto& p : window)
            if (p.first >= t && p.first < t + 10) in.push_back(p.second);
        if (in.empty()) continue;
        const double m = vbench::median(in);
        lo = std::min(lo, m);
        hi = std::max(hi, m);
        const double pitch = vtest::heardPitchPpm(a, b, t, t + 10, 0.25, 20, nullptr, 0.05);
        if (!std::isnan(pitch)) {
            f.pitchLoPpm = std::isnan(f.pitchLoPpm) ? pitch : std::min(f.pitchLoPpm, pitch);
            f.pitchHiPpm = std::isnan(f.pitchHiPpm) ? pitch : std::max(f.pitchHiPpm, pitch);
        }
    }
    if (hi >= lo) f.wobbleMs = hi - lo;
    f.silentGaps = silentGaps(b, from, from + span);
}

std::string figure(double v, const char* format) {
    if (std::isnan(v)) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string steps(int n) {
    return n == 0 ? "" : ", " + std::to_string(n) + (n == 1 ? " step" : " steps");
}

std::string row(const std::string& who, const PairFigures& f) {
    return "| " + who + " | " + figure(f.firstSoundS, "%.2f s") + " | " +
           figure(f.lockS, "%.2f s") +
           (std::isnan(f.reportedLockS) ? ""
                                        : " (says " + figure(f.reportedLockS, "%.2f s") + ")") +
           " | " + figure(f.medianMs, "%.3f") + " | " + figure(f.p95Ms, "%.3f") + " | " +
           figure(f.largestMs, "%.3f") + " | " + figure(f.wobbleMs, "%.3f") + " | " +
           figure(f.pitchLoPpm, "%+.1f") + " … " + figure(f.pitchHiPpm, "%+.1f") + " | " +
           figure(f.ratioLoPpm, "%+.1f") + " … " + figure(f.ratioHiPpm, "%+.1f") +
           (std::isnan(f.ratioP95Ppm) ? "" : ", 95 % within ±" + figure(f.ratioP95Ppm, "%.1f")) +
           " | " + figure(f.startPitchPpm, "%+.1f") + steps(f.startSteps) + " | " +
           figure(f.resumePitchPpm, "%+.1f") + steps(f.resumeSteps) + " | " +
           std::to_string(f.silentGaps) + " | " + (f.holes < 0 ? "n/a" : std::to_string(f.holes)) +
           " |";
}

// One line for the comparison table of scripts/bench.sh.
std::string compact(const PairFigures& f, const std::string& pair = "B − A") {
    return "median " + figure(f.medianMs, "%.3f") + " ms (" + pair + " " +
           figure(f.signedMedianMs, "%+.3f") + " ms), p95 " + figure(f.p95Ms, "%.3f") +
           " ms, largest " + figure(f.largestMs, "%.3f") + " ms, first sound " +
           figure(f.firstSoundS, "%.2f") + " s, lock " + figure(f.lockS, "%.2f") +
           " s, pitch in the first second " + figure(f.startPitchPpm, "%+.1f") + " ppm";
}

void count(benchmark::State& state, const std::string& who, const PairFigures& f) {
    state.counters[who + "_first_sound_s"] = f.firstSoundS;
    state.counters[who + "_lock_s"] = f.lockS;
    state.counters[who + "_median_ms"] = f.medianMs;
    state.counters[who + "_p95_ms"] = f.p95Ms;
    state.counters[who + "_largest_ms"] = f.largestMs;
    state.counters[who + "_wobble_ms"] = f.wobbleMs;
    state.counters[who + "_start_pitch_ppm"] = f.startPitchPpm;
    if (f.holes >= 0) state.counters[who + "_holes"] = f.holes;
}

// ---- The peer ---------------------------------------------------------------------------------

// snapserver in A's namespace reading the music from a pipe (48 kHz 16-bit stereo, as this
// player's rooms play it), one snapclient in each namespace, their cards pumped here by 512
// frames at each deadline of their own clocks (each `ppm` off the nominal rate, as the rooms'
// cards) until `stop`.
struct Peer {
    bool ok = false;
    std::string error;
    double startedS = NAN;
    Card cards[2];
    std::unique_ptr<Process> server, clients[2];
    int writer = -1;
    std::thread feed, clock;
    std::atomic<bool> stop{false};
    std::vector<std::string> bEnv;  // added to B's snapclient's environment

    bool start(const vtest::SwitchedNamespaces& net, const vtest::TempDir& dir,
               const std::vector<float>& music, size_t frames, const double (&ppm)[2]) {
        if (::access("/usr/bin/snapserver", X_OK) != 0 ||
            ::access("/usr/bin/snapclient", X_OK) != 0) {
            error = "snapserver/snapclient not installed (Debian packages)";
            return false;
        }
        const std::string fifo = dir.file("snapfifo"), conf = dir.file("snapserver.conf");
        std::fclose(std::fopen(conf.c_str(), "w"));
        for (int i = 0; i < 2; ++i) {
            if (!cards[i].open(dir, i, frames)) {
                error = "the clocked cards could not be made";
                return false;
            }
        }
        const std::string alsaConf = dir.file("asound.conf");
        if (!writeClockedSinkAlsaConf(alsaConf, VORLIND_CLOCKED_SINK_PCM,
                                      {{"card0", &cards[0]}, {"card1", &cards[1]}})) {
            error = "the ALSA configuration could not be written";
            return false;
        }
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            error = "mkfifo";
            return false;
        }
        const std::string port = "1704";
        server = std::make_unique<Process>(
            std::vector<std::string>{
                "ip", "netns", "exec", net.name(0), "/usr/bin/snapserver", "-c", conf,
                "--server.datadir=" + dir.path().string(), "--http.enabled=false",
                "--tcp.enabled=false", "--stream.bind_to_address=" + net.address(0),
                "--stream.port=" + port,
                "--stream.source=pipe://" + fifo + "?name=bench&mode=read&sampleformat=48000:16:2",
                "--stream.codec=pcm", "--logging.sink=null"},
            dir.file("snapserver.log"), false);
        writer = server->running() ? ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        if (writer < 0) {
            error = "snapserver did not start";
            return false;
        }
        const double base = steadySeconds();
        feed = std::thread([this, base, &music] {
            std::vector<int16_t> block(480 * 2);
            size_t at = 0;
            for (int64_t k = 0; !stop.load(); ++k) {
                sleepUntilSeconds(base + static_cast<double>(k) * 0.01);
                for (size_t f = 0; f < 480; ++f, ++at) {
                    const float v = music.empty() ? 0.0f : music[at % music.size()];
                    block[2 * f] = block[2 * f + 1] =
                        static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767);
                }
                if (::write(writer, block.data(), block.size() * 2) < 0) break;
            }
        });
        for (int i = 0; i < 2; ++i) {
            clients[i] = std::make_unique<Process>(
                std::vector<std::string>{"ip",
                                         "netns",
                                         "exec",
                                         net.name(i),
                                         "/usr/bin/snapclient",
                                         "-h",
                                         net.address(0),
                                         "-p",
                                         port,
                                         "--hostID",
                                         "room" + std::to_string(i),
                                         "--instance",
                                         std::to_string(i + 1),
                                         "--sampleformat",
                                         "48000:16:*",
                                         "--player",
                                         "alsa",
                                         "--soundcard",
                                         "card" + std::to_string(i),
                                         "--logsink",
                                         "null"},
                dir.file("snapclient" + std::to_string(i) + ".log"), false, [&] {
                    std::vector<std::string> env{"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" +
                                                 alsaConf};
                    if (i == 1) env.insert(env.end(), bEnv.begin(), bEnv.end());
                    return env;
                }());
            if (!clients[i]->running()) {
                error = "snapclient did not start";
                return false;
            }
        }
        startedS = steadySeconds();
        clock = std::thread([this, ppm] {
            platform::ThreadConfig c;
            c.name = "bench-card";
            c.priority = 63;
            platform::applyThreadPriority(c);
            const double t0 = steadySeconds();
            const double blockS[2] = {512 / (kRate * (1 + ppm[0] * 1e-6)),
                                      512 / (kRate * (1 + ppm[1] * 1e-6))};
            int64_t played[2] = {0, 0};
            while (!stop.load()) {
                // The card due first; at one deadline, either one first by turns.
                const double due0 = t0 + static_cast<double>(played[0]) * blockS[0];
                const double due1 = t0 + static_cast<double>(played[1]) * blockS[1];
                const int i = due0 < due1 || (due0 == due1 && played[0] % 2 == 0) ? 0 : 1;
                const double due = i == 0 ? due0 : due1;
                sleepUntilSeconds(due);
                cards[i].play(512, static_cast<int64_t>(std::llround(due * 1e9)));
                ++played[i];
            }
        });
        ok = true;
        return true;
    }
    void finish() {
        stop = true;
        if (clock.joinable()) clock.join();
        for (auto& c : clients) c.reset();
        if (feed.joinable()) feed.join();
        if (writer >= 0) ::close(writer);
        writer = -1;
        server.reset();
    }
    ~Peer() { finish(); }
};

// ---- The benchmark --------------------------------------------------------------------------

// A run's conditions: VORLIND_ROOMS_B_LINK delays B's link both ways ("20", "5+2",
// wirefilter's -d), VORLIND_ROOMS_B_LOSS_PERMILLE drops that share of the datagrams reaching
// B, VORLIND_ROOMS_PPM_A and _B run the rooms' cards off their rate. The same for snapcast,
// which plays over the same links at the same time. VORLIND_ROOMS_B_CLOCK="OFFSET_S,PPM"
// runs B's processes (this player's room and the snapclient) on a monotonic clock of their
// own, OFFSET_S ahead and PPM fast (the preloaded clock shim), as a host of its own has.
struct Condition {
    std::string bLink;
    int bLossPermille = 0;
    std::string ppmA = "0", ppmB = "0";
    bool bClockShifted = false;
    double bClockOffsetS = 0, bClockPpm = 0;

    std::vector<std::string> bClockEnvironment() const {
        if (!bClockShifted) return {};
        char offset[64], ppm[64];
        std::snprintf(offset, sizeof offset, "VORLIND_TEST_CLOCK_OFFSET_S=%.9f", bClockOffsetS);
        std::snprintf(ppm, sizeof ppm, "VORLIND_TEST_CLOCK_PPM=%.6f", bClockPpm);
        return {std::string("LD_PRELOAD=") + VORLIND_CLOCK_SHIM, offset, ppm};
    }
    // B's capture, its deadlines stamped on B's clock, laid on the shared clock.
    void toSharedClock(vtest::HeardCapture& b) const {
        if (!bClockShifted) return;
        for (auto& block : b.blocks)
            block.dueNs = static_cast<int64_t>(
                std::llround((static_cast<long double>(block.dueNs) - bClockOffsetS * 1e9L) /
                             (1 + bClockPpm * 1e-6L)));
    }
};

Condition conditionFromEnvironment() {
    Condition c;
    auto text = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    c.bLink = text("VORLIND_ROOMS_B_LINK");
    c.bLossPermille = std::atoi(text("VORLIND_ROOMS_B_LOSS_PERMILLE").c_str());
    if (!text("VORLIND_ROOMS_PPM_A").empty()) c.ppmA = text("VORLIND_ROOMS_PPM_A");
    if (!text("VORLIND_ROOMS_PPM_B").empty()) c.ppmB = text("VORLIND_ROOMS_PPM_B");
    c.bClockShifted = std::sscanf(text("VORLIND_ROOMS_B_CLOCK").c_str(), "%lf,%lf",
                                  &c.bClockOffsetS, &c.bClockPpm) == 2;
    return c;
}

double spanSeconds(benchmark::State& state) {
    if (const char* s = std::getenv("VORLIND_ROOMS_SPAN_S"); s && *s) return std::atof(s);
    return static_cast<double>(state.range(0));
}

void BM_RoomsInTimeBesideSnapcast(benchmark::State& state) {
    const double span = spanSeconds(state);
    for (auto _ : state) {
        // VORLIND_ROOMS_THREE=1: a third room, C, on its own host, added and removed with B.
        const char* threeText = std::getenv("VORLIND_ROOMS_THREE");
        const bool three = threeText && std::strcmp(threeText, "1") == 0;
        // Names of their own: the rooms test may run beside it.
        vtest::SwitchedNamespaces net(three ? 3 : 2, "10.184.0.", "b88");
        if (!net.ok()) {
            state.SkipWithError("cannot create network namespaces here (needs root and ip)");
            return;
        }
        vtest::TempDir dir;
        // The link and the cards of the run, as the environment asks (both pairs alike).
        const Condition condition = conditionFromEnvironment();
        if (!condition.bLink.empty() && !net.delayLink(1, condition.bLink, dir.path().string())) {
            state.SkipWithError("cannot delay B's link (vde2: vde_switch, wirefilter)");
            return;
        }
        if (condition.bLossPermille > 0 && !net.dropIncomingUdp(1, condition.bLossPermille)) {
            state.SkipWithError("cannot drop B's datagrams (nftables)");
            return;
        }
        const int trackSeconds = static_cast<int>(span) + 120;
        const std::string track = stest::makeNoiseFlac(dir, trackSeconds);
        const std::vector<float> music =
            track.empty() ? std::vector<float>{} : stest::decodeMono(track);
        if (music.empty()) {
            state.SkipWithError("no music (ffmpeg)");
            return;
        }
        const uint64_t frames = static_cast<uint64_t>((span + 150) * kRate);

        Peer peer;
        peer.bEnv = condition.bClockEnvironment();
        const double cardPpm[2] = {std::atof(condition.ppmA.c_str()),
                                   std::atof(condition.ppmB.c_str())};
        if (!peer.start(net, dir, music, static_cast<size_t>(frames), cardPpm))
            std::fprintf(stderr, "snapcast left out: %s\n", peer.error.c_str());

        RoomProcess a, b, c;
        if (!a.start(net.name(0), net.address(0), "room-a", frames, dir, condition.ppmA) ||
            !b.start(net.name(1), net.address(1), "room-b", frames, dir, condition.ppmB,
                     condition.bClockEnvironment()) ||
            (three && !c.start(net.name(2), net.address(2), "room-c", frames, dir, "0"))) {
            state.SkipWithError("the rooms did not start");
            return;
        }
        const double until = steadySeconds() + 30;
        while (
            (a.ask("knows " + b.uuid) != "yes" || b.ask("knows " + a.uuid) != "yes" ||
             (three && (a.ask("knows " + c.uuid) != "yes" || c.ask("knows " + a.uuid) != "yes"))) &&
            steadySeconds() < until)
            sleepSeconds(0.02);
        if (a.ask("play " + track) != "ok") {
            state.SkipWithError("room A does not play");
            return;
        }
        sleepSeconds(2);
        const std::string both = "sinks " + a.uuid + " " + b.uuid + (three ? " " + c.uuid : "");
        const double asked = steadySeconds();
        a.ask(both);
        // B's state, the ratio it reports and the holes its receiver left so far.
        struct BStats {
            std::string state;
            double ppm = NAN;
            int holes = 0;
        };
        auto stats = [&b] {
            std::istringstream words(b.ask("stats"));
            BStats s;
            double error = 0;
            int underruns = 0;
            words >> s.state >> s.ppm >> error >> underruns >> s.holes;
            return s;
        };
        double locked = NAN;
        while (std::isnan(locked) && steadySeconds() < asked + 30) {
            if (stats().state == "locked") locked = steadySeconds();
            sleepSeconds(0.02);
        }
        if (std::isnan(locked)) {
            state.SkipWithError("room B never locked");
            return;
        }
        PairFigures ours;
        ours.reportedLockS = locked - asked;
        // The span after lock; the ratio B's receiver reports, twice a second after 10 s.
        std::vector<double> ratios;
        const int holesAtLock = stats().holes;
        for (double t = locked; t < locked + span + 1; t += 0.5) {
            sleepUntilSeconds(t);
            const BStats s = stats();
            ours.holes = s.holes - holesAtLock;
            if (t < asked + 10 || std::isnan(s.ppm)) continue;
            ratios.push_back(s.ppm);
            ours.ratioLoPpm =
                std::isnan(ours.ratioLoPpm) ? s.ppm : std::min(ours.ratioLoPpm, s.ppm);
            ours.ratioHiPpm =
                std::isnan(ours.ratioHiPpm) ? s.ppm : std::max(ours.ratioHiPpm, s.ppm);
        }
        ours.ratioP95Ppm = vtest::absQuantile(ratios, 0.95);
        // Ten routing changes 0.6 s apart: B removed and added again.
        const double routing = steadySeconds();
        for (int i = 0; i < 10; ++i) {
            a.ask(i % 2 == 0 ? "sinks " + a.uuid : both);
            sleepSeconds(0.6);
        }
        sleepSeconds(3);
        const double routed = steadySeconds();
        while (stats().state != "locked" && steadySeconds() < routed + 20) sleepSeconds(0.02);
        sleepSeconds(2);
        // B removed, and added again 2.5 s later: measured as a fresh start is.
        a.ask("sinks " + a.uuid);
        sleepSeconds(2.5);
        const double readded = steadySeconds();
        a.ask(both);
        sleepSeconds(kReaddSpanS + 4);
        // A receiver of its own since the add, counting from none.
        const int readdHoles = stats().holes;
        a.ask("pause");
        sleepSeconds(1.5);
        const double resumed = steadySeconds();
        a.ask("resume");
        sleepSeconds(4);
        peer.finish();

        vtest::HeardCapture ha, hb;
        vtest::HeardCapture hc;
        if (!a.finish(ha) || !b.finish(hb) || (three && !c.finish(hc))) {
            state.SkipWithError("the rooms' captures are missing");
            return;
        }
        condition.toSharedClock(hb);
        measure(ha, hb, asked, locked, span, ours);
        // VORLIND_ROOMS_SERIES names a file for B − A over the span, "t ms" a line (t on the
        // monotonic clock), for a look at how it moves.
        if (const char* series = std::getenv("VORLIND_ROOMS_SERIES"); series && *series) {
            if (FILE* f = std::fopen(series, "w")) {
                for (const auto& [t, ms] : offsetsOver(ha, hb, locked, locked + span))
                    std::fprintf(f, "%.3f %.4f\n", t, ms);
                std::fclose(f);
            }
        }
        PairFigures third;
        if (three) measure(ha, hc, asked, locked, span, third);
        PairFigures readd;
        measure(ha, hb, readded, NAN, kReaddSpanS, readd);
        readd.holes = readdHoles;
        const double bResumed = hb.firstSoundSeconds(0.01f, resumed);
        if (!std::isnan(bResumed))
            ours.resumePitchPpm = vtest::heardPitchPpm(ha, hb, bResumed + 0.05, bResumed + 1.05,
                                                       0.05, 20, &ours.resumeSteps);

        // A's own output against the music, from its first sound to the pause.
        const double aFirst = ha.firstSoundSeconds();
        const auto found = vtest::musicBreaks(ha, music, aFirst + 0.2, resumed - 1.6);
        const auto& breaks = found.breaks;
        int routingBreaks = 0;
        for (const auto& br : breaks) {
            const double at = found.secondsOf(ha, br);
            routingBreaks += at >= routing - 0.5 && at <= routed + 0.5 ? 1 : 0;
        }
        for (size_t i = 0; i < std::min<size_t>(breaks.size(), 8); ++i)
            std::fprintf(stderr, "A break %.3f s after the first routing change: %+lld frames\n",
                         found.secondsOf(ha, breaks[i]) - routing,
                         static_cast<long long>(breaks[i].frames));

        PairFigures snap;
        if (peer.ok) {
            measure(peer.cards[0].heard, peer.cards[1].heard, peer.startedS, NAN, span, snap);
            state.counters["snapcast_underruns"] =
                peer.cards[0].dryBlocks + peer.cards[1].dryBlocks;
        }
        count(state, "vorlind", ours);
        count(state, "snapcast", snap);
        state.counters["vorlind_resume_pitch_ppm"] = ours.resumePitchPpm;
        state.counters["a_breaks_routing"] = routingBreaks;
        state.counters["a_breaks_all"] = static_cast<double>(breaks.size());

        const std::string snapVersion = [] {
            std::string v = "snapcast";
            if (FILE* p = ::popen("snapclient --version 2>/dev/null | head -1", "r")) {
                char text[128];
                if (std::fgets(text, sizeof text, p)) {
                    v = text;
                    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
                }
                ::pclose(p);
            }
            return v;
        }();
        auto& lines = vbench::summary();
        char head[256];
        std::snprintf(head, sizeof head,
                      "rooms: two processes in two network namespaces, %.0f s after lock, B − A "
                      "in ms where the listeners hear it (one clock):",
                      span);
        lines.push_back(head);
        if (condition.bClockShifted)
            lines.push_back("rooms: B's processes on a clock of their own, " +
                            figure(condition.bClockOffsetS, "%+.0f") + " s and " +
                            figure(condition.bClockPpm, "%+.1f") +
                            " ppm off the shared one (B's deadlines laid back on it)");
        lines.push_back(
            "| | first sound | lock (B − A within 0.5 ms) | median abs | p95 abs | largest abs | "
            "10 s medians range | B's pitch, 10 s windows (ppm) | ratio reported after 10 s "
            "(ppm) | pitch, first second (ppm) | after resume (ppm) | silent gaps | holes "
            "concealed |");
        lines.push_back("|---|---|---|---|---|---|---|---|---|---|---|---|---|");
        lines.push_back(row("this player", ours));
        lines.push_back(peer.ok ? row(snapVersion, snap) : "| snapcast | " + peer.error + " |");
        if (three) lines.push_back(row("this player, room C (a third room), C − A", third));
        lines.push_back(row("this player, B added again 2.5 s after its removal (" +
                                figure(kReaddSpanS, "%.0f") + " s after lock)",
                            readd));
        char routingLine[256];
        std::snprintf(routingLine, sizeof routingLine,
                      "rooms: A's output against the music across 10 routing changes: %d breaks "
                      "(gap or repeat), %zu over the whole run",
                      routingBreaks, breaks.size());
        lines.push_back(routingLine);
        lines.push_back("rooms vorlind: " + compact(ours) + ", silent gaps " +
                        std::to_string(ours.silentGaps) + ", holes " + std::to_string(ours.holes));
        if (three)
            lines.push_back("rooms vorlind room C: " + compact(third, "C − A") + ", silent gaps " +
                            std::to_string(third.silentGaps));
        lines.push_back("rooms vorlind re-added: " + compact(readd) + ", silent gaps " +
                        std::to_string(readd.silentGaps) + ", holes " +
                        std::to_string(readd.holes));
        lines.push_back("rooms snapcast: " + (peer.ok ? compact(snap) : peer.error));
    }
}
BENCHMARK(BM_RoomsInTimeBesideSnapcast)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kRoomRole) == 0) return runRoom(argc, argv);
    return vbench::runThenSummarize(argc, argv);
}
