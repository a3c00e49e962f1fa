#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/timed_sink_stats.h"
#include "tests/support/temp_dir.h"

extern char** environ;

// This player and MPD each play one 60 s 44.1 kHz FLAC file into a 48 kHz output while
// stress-ng keeps three workers per core busy, both at once, so that both meet the same load.
// Both play the same work (soxr at the player's settings, MPD's nearest precision, to 48 kHz
// float) through ALSA into the same kind of output with the same buffer: the benchmark's timed
// sink (bench/app/timed_sink_pcm.cpp), one for each, which keeps time as a card does from the
// moment each side starts its stream and counts every period the clock took before the player
// had written it. The figures, for each: the dropouts inside the track (those the player
// recovered from by starting again; the clock running out after the track's last frame is the
// end, not a dropout) and the frames of silence they lasted.

namespace {

constexpr unsigned kSeconds = 60;
constexpr unsigned kPeriodFrames = 2048;
constexpr unsigned kPeriods = 3;

struct Figures {
    bool ok = false;
    TimedSinkStats stats;
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const std::string& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The player's folders follow HOME, as MPD's ALSA configuration does.
        if (entry.rfind("XDG_", 0) == 0 || entry.rfind("HOME=", 0) == 0) continue;
        env.push_back(entry);
    }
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

// A private home whose ALSA configuration makes "default" a timed sink counting into
// `<home>/stats`; false when it cannot be written.
bool makeSinkHome(const std::string& home) {
    ::mkdir(home.c_str(), 0755);
    std::ofstream rc(home + "/.asoundrc");
    rc << "pcm_type.vorlind_timed_sink { lib \"" << VORLIND_TIMED_SINK_PCM << "\" }\n"
       << "pcm.!default { type vorlind_timed_sink stats \"" << home << "/stats\" period "
       << kPeriodFrames << " periods " << kPeriods << " }\n";
    const TimedSinkStats zero{};
    std::ofstream stats(home + "/stats", std::ios::binary);
    stats.write(reinterpret_cast<const char*>(&zero), sizeof zero);
    return rc.good() && stats.good();
}

Figures readStats(const std::string& home) {
    Figures f;
    std::ifstream in(home + "/stats", std::ios::binary);
    in.read(reinterpret_cast<char*>(&f.stats), sizeof f.stats);
    f.ok = in.gcount() == static_cast<std::streamsize>(sizeof f.stats) &&
           f.stats.framesWritten > 0 && f.stats.periodFrames == kPeriodFrames;
    return f;
}

// One side: its command with HOME pointing at its sink's folder.
Figures play(const std::string& home, std::vector<std::string> command) {
    if (!makeSinkHome(home)) return {};
    const pid_t pid = spawn(command, {"HOME=" + home}, home + "/out.txt");
    if (waitFor(pid) != 0) return {};
    return readStats(home);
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
        std::thread peer([&] {
            mpd = play(d + "/mpd", {"python3", VORLIND_MPD_PLAY, track, "--output", "alsa",
                                    "--soxr", "custom:24:98:100:50"});
        });
        const Figures ours =
            play(d + "/vorlind", {VORLIND_PLAY_BINARY, track, "--device", "alsa:default"});
        peer.join();
        ::kill(load, SIGTERM);
        waitFor(load);
        if (!ours.ok || !mpd.ok) {
            state.SkipWithError(!ours.ok ? "the player did not play into its sink"
                                         : "MPD did not play into its sink");
            return;
        }
        const auto report = [&](const char* who, const Figures& f) {
            state.counters[std::string(who) + "_dropouts"] = f.stats.recovered;
            state.counters[std::string(who) + "_silent_frames"] =
                static_cast<double>(f.stats.gapFrames);
            state.counters[std::string(who) + "_frames_written"] =
                static_cast<double>(f.stats.framesWritten);
        };
        report("vorlind", ours);
        report("mpd", mpd);
        state.counters["load_workers"] = workers;
        std::printf(
            "playback under load (%u stress-ng workers, %u x %u-frame sink buffer): this player "
            "%u dropouts (%.0f ms of silence), MPD %u dropouts (%.0f ms of silence)\n",
            workers, kPeriods, kPeriodFrames, ours.stats.recovered,
            ours.stats.gapFrames * 1000.0 / 48000, mpd.stats.recovered,
            mpd.stats.gapFrames * 1000.0 / 48000);
    }
}

}  // namespace

BENCHMARK(BM_PlaybackUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
