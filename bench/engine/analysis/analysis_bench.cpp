// Loudness analysis speed as a multiple of real time: the analyzer measuring a 5-minute
// 44.1 kHz stereo FLAC (decode, resampling to 11025 Hz, libebur128 momentary and integrated
// loudness, peak, seekprint and ramps) beside the ffmpeg command line measuring the same
// file with its ebur128 filter to a null sink. Both figures are wall-clock; the CPU seconds
// are counters. The ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/analysis/loudness_analyzer.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

constexpr double kTrackSeconds = 300.0;
double gAnalyzerRealtime = 0;
double gFfmpegRealtime = 0;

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

void BM_AnalyzeFile(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture");
        return;
    }
    player::LoudnessAnalyzer analyzer;
    const std::atomic<bool> cancel{false};
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        const player::AnalysisResult r = analyzer.analyzeFile(f.path, cancel);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r.valid) {
            state.SkipWithError("analysis failed");
            return;
        }
        benchmark::DoNotOptimize(r.lufs);
        state.SetIterationTime(s);
        wall += s;
        cpu += cpuSeconds(RUSAGE_SELF) - cpu0;
    }
    const double n = static_cast<double>(state.iterations());
    gAnalyzerRealtime = kTrackSeconds / (wall / n);
    state.counters["x_realtime"] = gAnalyzerRealtime;
    state.counters["cpu_s"] = cpu / n;
}
BENCHMARK(BM_AnalyzeFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FfmpegEbur128(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture");
        return;
    }
    const std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-i", f.path,
                                              "-af",    "ebur128",  "-f", "null",  "-"};
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const auto t0 = std::chrono::steady_clock::now();
        if (!runCommand(command)) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        wall += s;
        cpu += cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    }
    const double n = static_cast<double>(state.iterations());
    gFfmpegRealtime = kTrackSeconds / (wall / n);
    state.counters["x_realtime"] = gFfmpegRealtime;
    state.counters["cpu_s"] = cpu / n;
}
BENCHMARK(BM_FfmpegEbur128)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gAnalyzerRealtime > 0)
        std::printf("loudness analysis, multiple of real time: %.1f\n", gAnalyzerRealtime);
    if (gFfmpegRealtime > 0)
        std::printf("ffmpeg -af ebur128, multiple of real time: %.1f\n", gFfmpegRealtime);
    if (gAnalyzerRealtime > 0 && gFfmpegRealtime > 0)
        std::printf("loudness analysis speed, analyzer / ffmpeg -af ebur128: %.2f\n",
                    gAnalyzerRealtime / gFfmpegRealtime);
    return 0;
}
