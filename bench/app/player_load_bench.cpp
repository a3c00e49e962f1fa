#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

// This player and MPD each play one 60 s 44.1 kHz FLAC file into a 48 kHz clocked output
// while stress-ng keeps three workers per core busy, both in the same run. The figures, for
// each: underruns (output periods the player did not fill in time) and the silent frames
// they put into the track. This player plays into its virtual device with the device's
// capture written to a file (its log names each underrun); MPD plays through its fifo output
// into a reader here that takes one period every 1,024 frames of real time, as a device does,
// at real-time priority like a device thread, and counts what was missing when a period was
// due. Either way silence inside the track is counted once the track's first frame has come
// and until its last.

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kOutputRate = 48000;
constexpr unsigned kSeconds = 60;
constexpr size_t kPeriodFrames = 1024;
// A run of exact zeros this long never occurs inside the track's own signal.
constexpr size_t kGapFrames = 16;

struct Figures {
    uint64_t underruns = 0;
    uint64_t silentFrames = 0;
    uint64_t heardFrames = 0;  // from the track's first frame to its last
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const std::string& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Silent runs inside [first sound, last sound] of interleaved stereo floats.
Figures silenceInside(const float* s, size_t frames) {
    Figures f;
    auto quiet = [&](size_t i) { return s[i * 2] == 0.0f && s[i * 2 + 1] == 0.0f; };
    size_t first = 0, last = frames;
    while (first < frames && quiet(first)) ++first;
    while (last > first && quiet(last - 1)) --last;
    f.heardFrames = last - first;
    size_t run = 0;
    for (size_t i = first; i < last; ++i) {
        if (quiet(i)) {
            ++run;
            continue;
        }
        if (run >= kGapFrames) {
            ++f.underruns;
            f.silentFrames += run;
        }
        run = 0;
    }
    return f;
}

// The virtual device's capture: a 32-bit float WAV file.
std::vector<float> readCapture(const std::string& path) {
    const std::string b = readFile(path);
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size;
        std::memcpy(&size, b.data() + at + 4, 4);
        if (b.compare(at, 4, "data") == 0) {
            std::vector<float> out(std::min<size_t>(size, b.size() - at - 8) / 4);
            std::memcpy(out.data(), b.data() + at + 8, out.size() * 4);
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

Figures playThisPlayer(const std::string& dir, const std::string& track) {
    const std::string home = dir + "/vorlind";
    ::mkdir(home.c_str(), 0755);
    const pid_t pid = spawn(
        {VORLIND_PLAY_BINARY, track, "--device", "virtual:default"},
        {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/cache", "XDG_STATE_HOME=" + home + "/state",
         "VORLIND_VIRTUAL_OUTPUT_WAV=" + home + "/heard.wav"},
        home + "/out.txt");
    if (waitFor(pid) != 0) return {~uint64_t{0}, ~uint64_t{0}, 0};
    const auto heard = readCapture(home + "/heard.wav");
    Figures f = silenceInside(heard.data(), heard.size() / 2);
    // The log names every underrun, also one the capture would not show as silence.
    const std::string log = readFile(home + "/state/Vorlind Music/logs/Vorlind Music.log");
    uint64_t logged = 0;
    for (size_t at = 0; (at = log.find("underrun", at)) != std::string::npos; ++at) ++logged;
    f.underruns = std::max(f.underruns, logged);
    return f;
}

// Takes one period of MPD's output every period of real time, as a device does; a period
// that is not all there when due is an underrun, its missing frames silence.
Figures clockedRead(int fd, const std::atomic<bool>& done) {
    sched_param p{};
    p.sched_priority = 63;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    const size_t periodBytes = kPeriodFrames * 2 * sizeof(float);
    std::vector<char> period(periodBytes);
    std::vector<float> heard;
    heard.reserve(static_cast<size_t>(kOutputRate) * (kSeconds + 10) * 2);
    Figures f;
    bool started = false;
    auto due = Clock::now();
    const auto step = std::chrono::nanoseconds(1000000000ll * kPeriodFrames / kOutputRate);
    while (!done.load()) {
        size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, period.data() + got, periodBytes - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (got == periodBytes) break;
        }
        if (!started) {
            // The clock starts with the first audio, as a device starts with its first period.
            if (got == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            started = true;
            due = Clock::now();
        }
        std::fill(period.begin() + static_cast<std::ptrdiff_t>(got), period.end(), 0);
        const auto* s = reinterpret_cast<const float*>(period.data());
        heard.insert(heard.end(), s, s + kPeriodFrames * 2);
        due += step;
        std::this_thread::sleep_until(due);
    }
    return silenceInside(heard.data(), heard.size() / 2);
}

Figures playMpd(const std::string& dir, const std::string& track) {
    const std::string home = dir + "/mpd";
    ::mkdir(home.c_str(), 0755);
    const std::string fifo = home + "/out.fifo";
    const std::string socket = home + "/socket";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return {~uint64_t{0}, ~uint64_t{0}, 0};
    {
        std::ofstream conf(home + "/mpd.conf");
        conf << "zeroconf_enabled \"no\"\nbind_to_address \"" << socket
             << "\"\nlog_file \"/dev/null\"\naudio_output_format \"48000:f:2\"\n"
             << "resampler {\n  plugin \"soxr\"\n  quality \"very high\"\n}\n"
             << "audio_output {\n  type \"fifo\"\n  name \"fifo\"\n  path \"" << fifo
             << "\"\n  mixer_type \"none\"\n}\n";
    }
    // Opened first, without waiting, so that MPD's writer finds a reader.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return {~uint64_t{0}, ~uint64_t{0}, 0};
    std::atomic<bool> done{false};
    Figures f;
    std::thread reader([&] { f = clockedRead(fd, done); });
    const pid_t mpd = spawn({"mpd", "--no-daemon", home + "/mpd.conf"}, {}, home + "/mpd.txt");
    const std::vector<std::string> host = {"MPD_HOST=" + socket};
    for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    waitFor(spawn({"mpc", "-q", "add", "file://" + track}, host, home + "/mpc.txt"));
    waitFor(spawn({"mpc", "-q", "play"}, host, home + "/mpc.txt"));
    // MPD's own notification ends each wait; the player's state decides when it is over.
    for (;;) {
        waitFor(spawn({"mpc", "status"}, host, home + "/status.txt"));
        if (readFile(home + "/status.txt").find("[playing]") == std::string::npos) break;
        waitFor(spawn({"mpc", "-q", "idle", "player"}, host, home + "/idle.txt"));
    }
    // What the fifo still holds drains into the reader before it stops.
    std::this_thread::sleep_for(500ms);
    done = true;
    reader.join();
    ::kill(mpd, SIGTERM);
    waitFor(mpd);
    ::close(fd);
    return f;
}

void BM_PlaybackUnderLoad(benchmark::State& state) {
    vtest::TempDir dir;
    const std::string d = dir.path().string();
    const std::string track = d + "/track.flac";
    const std::string make = "sox -n -r 44100 -c 2 -b 16 '" + track + "' synth " +
                             std::to_string(kSeconds) +
                             " sine 440 sine 1000 vol 0.5 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        state.SkipWithError("sox could not make the track");
        return;
    }
    const unsigned workers = 3 * std::max(1u, std::thread::hardware_concurrency());
    for (auto _ : state) {
        const pid_t load = spawn({"stress-ng", "--cpu", std::to_string(workers), "--timeout",
                                  std::to_string(kSeconds + 60) + "s"},
                                 {}, d + "/stress.txt");
        if (load <= 0) {
            state.SkipWithError("stress-ng is not installed");
            return;
        }
        // Both at once: the same load on both.
        Figures mpd;
        std::thread peer([&] { mpd = playMpd(d, track); });
        const Figures ours = playThisPlayer(d, track);
        peer.join();
        ::kill(load, SIGTERM);
        waitFor(load);
        state.counters["vorlind_underruns"] = static_cast<double>(ours.underruns);
        state.counters["vorlind_silent_frames"] = static_cast<double>(ours.silentFrames);
        state.counters["vorlind_heard_frames"] = static_cast<double>(ours.heardFrames);
        state.counters["mpd_underruns"] = static_cast<double>(mpd.underruns);
        state.counters["mpd_silent_frames"] = static_cast<double>(mpd.silentFrames);
        state.counters["mpd_heard_frames"] = static_cast<double>(mpd.heardFrames);
        state.counters["load_workers"] = workers;
    }
}

}  // namespace

BENCHMARK(BM_PlaybackUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
