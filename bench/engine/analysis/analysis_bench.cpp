// Loudness analysis of a 5-minute 44.1 kHz stereo FLAC, the analyzer against the ffmpeg
// command line doing the same work, in pairs (one of each in turn), each a whole process of its
// own timed by the kernel's accounting of the reaped child: decoding, then EBU R128 loudness
// with true peak at the source rate (the analyzer: libebur128's momentary and integrated
// loudness, its true peak, seekprint and ramps; ffmpeg: its ebur128 filter with peak=true,
// which measures short-term loudness and loudness range as well), single-threaded on both
// sides. Printed at
// the end: each side's median CPU seconds, the speed as a multiple of real time per CPU
// second, and the median of the pair-by-pair ratios.
//
// usage: analysis_bench [benchmark flags]; analysis_bench --analyze-child=PATH is the
// analyzer's process.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_figures.h"
#include "engine/analysis/loudness_analyzer.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

constexpr double kTrackSeconds = 300.0;

using vbench::median;

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs argv (no shell: the path is outside text) and waits; false when it did not exit 0.
bool runCommand(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The CPU seconds of one run of the command as a child (0 when it failed).
double childCpuSeconds(const std::vector<std::string>& args) {
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    if (!runCommand(args)) return 0;
    return cpuSeconds(RUSAGE_CHILDREN) - cpu0;
}

struct Fixture {
    vtest::TempDir dir;
    std::string path;
    bool ok = false;
    Fixture() {
        path = dir.file("track.flac");
        // A tone under noise, so that the loudness moves and every block has work.
        ok = runCommand({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                         "sine=f=440:r=44100:d=300", "-f", "lavfi", "-i",
                         "anoisesrc=r=44100:d=300:a=0.1", "-filter_complex",
                         "[0][1]amix=inputs=2,aformat=sample_fmts=s16:channel_layouts=stereo",
                         "-c:a", "flac", path});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::vector<double> gAnalyzer, gFfmpeg, gRatio;

void BM_LoudnessPairs(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture");
        return;
    }
    const std::vector<std::string> self = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                           "--analyze-child=" + f.path};
    // Floats out of the resampler, as the analyzer's; the filter's own double samples go to
    // the null muxer as they are.
    const std::vector<std::string> peer = {"ffmpeg",
                                           "-nostdin",
                                           "-v",
                                           "error",
                                           "-threads",
                                           "1",
                                           "-filter_threads",
                                           "1",
                                           "-i",
                                           f.path,
                                           "-af",
                                           "aformat=sample_fmts=flt,ebur128=peak=true",
                                           "-c:a",
                                           "pcm_f64le",
                                           "-f",
                                           "null",
                                           "-"};
    for (auto _ : state) {
        const double a = childCpuSeconds(self);
        const double b = childCpuSeconds(peer);
        if (a <= 0 || b <= 0) {
            state.SkipWithError(a <= 0 ? "the analyzer's process failed" : "ffmpeg failed");
            return;
        }
        gAnalyzer.push_back(a);
        gFfmpeg.push_back(b);
        gRatio.push_back(a / b);
        state.SetIterationTime(a + b);
    }
    state.counters["analyzer_cpu_s"] = median(gAnalyzer);
    state.counters["ffmpeg_cpu_s"] = median(gFfmpeg);
}
BENCHMARK(BM_LoudnessPairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--analyze-child=", 0) == 0) {
            const std::atomic<bool> cancel{false};
            return player::LoudnessAnalyzer().analyzeFile(arg.substr(16), cancel).valid ? 0 : 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!gAnalyzer.empty()) {
        std::printf(
            "loudness analysis CPU per process: analyzer %.3f s (%.0fx real time), ffmpeg "
            "%.3f s (%.0fx real time), %zu pairs\n",
            median(gAnalyzer), kTrackSeconds / median(gAnalyzer), median(gFfmpeg),
            kTrackSeconds / median(gFfmpeg), gAnalyzer.size());
        std::printf("loudness analysis CPU, analyzer / ffmpeg at 44100 Hz with true peak: %.2f\n",
                    median(gRatio));
    }
    return 0;
}
