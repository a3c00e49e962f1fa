// Decoding speed, beside the ffmpeg command line decoding the same file to a null sink, and
// resampling speed per quality, in figures that a loaded machine does not change much:
// "x_realtime_cpu" is seconds of audio handled per CPU second (this process's for the
// decoder and the resampler, the child's for ffmpeg), and, where the kernel lets a process
// count its own user-space instructions, "instructions_per_audio_s" (perf stat counts them
// for ffmpeg). Wall time is not reported: under load it measures the scheduler. The command
// line decodes the file kCliLoops times over in one run, so that its process start is a
// small part of its figure (BM_FfmpegCliStartup shows the start alone). The decoder and the
// command line run in turn, one of each per round; the ratios of the medians are printed at
// the end.
#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_figures.h"
#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/audio/dsp/resampler_processor.h"
#include "engine/audio/source/file_source.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr int kSeconds = 30;
constexpr int kCliLoops = 20;

class BenchFiles {
public:
    static BenchFiles& get() {
        static BenchFiles f;
        return f;
    }
    std::string flac, mp3;
    bool ok = false;
    const std::string& scratch() const { return dir_; }

    ~BenchFiles() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

private:
    BenchFiles() {
        char tmpl[] = "/tmp/vorlind_decode_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        const std::string wav = dir_ + "/src.wav";
        flac = dir_ + "/src.flac";
        mp3 = dir_ + "/src.mp3";
        // Two tones and a little noise, made by FFmpeg's own sources.
        const std::string make =
            "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:d=" + std::to_string(kSeconds) +
            ":r=44100' -f lavfi -i 'sine=f=1000:d=" + std::to_string(kSeconds) +
            ":r=44100' -filter_complex amerge=inputs=2 -c:a pcm_s16le '" + wav + "'";
        ok = std::system(make.c_str()) == 0 &&
             std::system(("ffmpeg -nostdin -v error -y -i '" + wav + "' -c:a flac '" + flac + "'")
                             .c_str()) == 0 &&
             std::system(("ffmpeg -nostdin -v error -y -i '" + wav +
                          "' -c:a libmp3lame -b:a 256k '" + mp3 + "'")
                             .c_str()) == 0;
    }
    std::string dir_;
};

double processCpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process's user-space instructions (every thread made after it is opened counts too);
// -1 when the kernel does not allow counting them.
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        attr.inherit = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~InstructionCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;
    int64_t read() const {
        int64_t value = -1;
        if (fd_ < 0 || ::read(fd_, &value, sizeof value) != sizeof value) return -1;
        return value;
    }

private:
    int fd_ = -1;
};

using vbench::median;

// One decode of the file through the engine's decoder: audio seconds, CPU seconds and
// instructions (-1 when not counted).
struct Run {
    double audioSeconds = 0;
    double cpuSeconds = 0;
    double instructions = -1;
};

bool decodeOnce(const std::string& path, Run& run, std::string& error) {
    static InstructionCounter counter;
    std::vector<float> buf(4096 * 2);
    uint64_t frames = 0;
    const double cpu0 = processCpuSeconds(RUSAGE_SELF);
    const int64_t i0 = counter.read();
    player::FFmpegDecoder d;
    if (!d.openFromDataSource(std::make_shared<player::FileSource>(path), "")) {
        error = d.getLastError();
        return false;
    }
    for (;;) {
        const size_t n = d.decode(buf.data(), 4096);
        frames += n;
        if (n == 0 && d.isEof()) break;
    }
    benchmark::DoNotOptimize(buf.data());
    const int64_t i1 = counter.read();
    run.cpuSeconds = processCpuSeconds(RUSAGE_SELF) - cpu0;
    run.audioSeconds = static_cast<double>(frames) / kRate;
    run.instructions = i0 >= 0 && i1 >= i0 ? static_cast<double>(i1 - i0) : -1;
    return true;
}

// The command line decoding the file kCliLoops times over, single-threaded, to a null sink,
// under perf stat when it can count ffmpeg's user-space instructions.
bool ffmpegOnce(const std::string& path, Run& run) {
    static const bool perfWorks =
        std::system("perf stat -x, -e instructions:u true > /dev/null 2>&1") == 0;
    const std::string decode = "ffmpeg -nostdin -v error -threads 1 -stream_loop " +
                               std::to_string(kCliLoops - 1) + " -i '" + path + "' -f null -";
    const std::string counts = BenchFiles::get().scratch() + "/perf.txt";
    const std::string cmd =
        perfWorks ? "perf stat -x, -e instructions:u -o '" + counts + "' -- " + decode : decode;
    const double cpu0 = processCpuSeconds(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) return false;
    run.cpuSeconds = processCpuSeconds(RUSAGE_CHILDREN) - cpu0;
    run.audioSeconds = static_cast<double>(kSeconds) * kCliLoops;
    run.instructions = -1;
    if (FILE* f = perfWorks ? std::fopen(counts.c_str(), "r") : nullptr) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strstr(line, "instructions") == nullptr) continue;
            char* end = nullptr;
            const double value = std::strtod(line, &end);
            if (end != line) run.instructions = value;
        }
        std::fclose(f);
    }
    return true;
}

struct Figures {
    std::vector<double> perCpu, instructionsPerSecond;
    void add(const Run& r) {
        if (r.cpuSeconds > 0) perCpu.push_back(r.audioSeconds / r.cpuSeconds);
        if (r.instructions > 0) instructionsPerSecond.push_back(r.instructions / r.audioSeconds);
    }
};

// The decoder and the command line on one file, a round of each in turn.
void decodePairs(benchmark::State& state, const std::string& path, const char* format) {
    if (!BenchFiles::get().ok) {
        state.SkipWithError("fixtures could not be made");
        return;
    }
    Figures ours, theirs;
    for (auto _ : state) {
        Run a, b;
        std::string error;
        if (!decodeOnce(path, a, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (!ffmpegOnce(path, b)) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        ours.add(a);
        theirs.add(b);
        state.SetIterationTime(a.cpuSeconds + b.cpuSeconds);
    }
    state.counters["x_realtime_cpu"] = median(ours.perCpu);
    state.counters["ffmpeg_x_realtime_cpu"] = median(theirs.perCpu);
    char line[256];
    std::snprintf(line, sizeof line,
                  "decode %s, audio seconds per CPU second: decoder %.0f, ffmpeg %.0f", format,
                  median(ours.perCpu), median(theirs.perCpu));
    vbench::summary().push_back(line);
    std::snprintf(line, sizeof line, "decode %s speed per CPU second, decoder / ffmpeg: %.2f",
                  format,
                  median(theirs.perCpu) > 0 ? median(ours.perCpu) / median(theirs.perCpu) : 0.0);
    vbench::summary().push_back(line);
    if (!ours.instructionsPerSecond.empty() && !theirs.instructionsPerSecond.empty()) {
        state.counters["instructions_per_audio_s"] = median(ours.instructionsPerSecond);
        state.counters["ffmpeg_instructions_per_audio_s"] = median(theirs.instructionsPerSecond);
        std::snprintf(line, sizeof line,
                      "decode %s, user-space instructions per audio second, decoder / ffmpeg: "
                      "%.2f",
                      format,
                      median(ours.instructionsPerSecond) / median(theirs.instructionsPerSecond));
        vbench::summary().push_back(line);
    }
}

void BM_DecodeFlacPairs(benchmark::State& s) { decodePairs(s, BenchFiles::get().flac, "FLAC"); }
void BM_DecodeMp3Pairs(benchmark::State& s) { decodePairs(s, BenchFiles::get().mp3, "MP3"); }
void BM_FfmpegCliStartup(benchmark::State& state) {
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds(RUSAGE_CHILDREN);
        if (std::system("ffmpeg -nostdin -v error -version > /dev/null") != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(processCpuSeconds(RUSAGE_CHILDREN) - cpu0);
    }
}
BENCHMARK(BM_FfmpegCliStartup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_DecodeFlacPairs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_DecodeMp3Pairs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 44.1 → 48 kHz stereo doubles through the processor, in the chain's block size.
void BM_Resample(benchmark::State& state) {
    const uint8_t quality = static_cast<uint8_t>(state.range(0));
    const size_t block = 4096;
    std::vector<double> in(block * 2);
    for (size_t i = 0; i < block; ++i)
        in[2 * i] = in[2 * i + 1] = 0.5 * std::sin(2.0 * M_PI * 440.0 * i / kRate);
    std::vector<double> out(static_cast<size_t>(block * 48000.0 / kRate * 1.05 + 64) * 2);
    player::ResamplerProcessor<double> p(kRate, 48000, quality, 2);
    uint64_t frames = 0;
    const double cpu0 = threadCpuSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.process(reinterpret_cast<const uint8_t*>(in.data()),
                                           in.size() * 8, reinterpret_cast<uint8_t*>(out.data()),
                                           out.size() * 8));
        frames += block;
    }
    const double cpu = threadCpuSeconds() - cpu0;
    state.SetLabel(p.resampler() ? p.resampler()->name() : "none");
    state.counters["x_realtime_cpu"] = cpu > 0 ? static_cast<double>(frames) / kRate / cpu : 0;
}
BENCHMARK(BM_Resample)->Arg(0)->Arg(1)->Arg(2)->Arg(255);

}  // namespace

int main(int argc, char** argv) { return vbench::runThenSummarize(argc, argv); }
