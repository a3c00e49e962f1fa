// Decoding speed against real time, beside the ffmpeg command line decoding the same file
// to a null sink, and resampling speed per quality. "x_realtime" is seconds of audio
// handled per second of wall time. Starting ffmpeg costs about half a second here, so the
// command line decodes the file kCliLoops times over in one run (and BM_FfmpegCliStartup
// shows the start-up alone).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

void decodeFile(benchmark::State& state, const std::string& path) {
    if (!BenchFiles::get().ok) {
        state.SkipWithError("fixtures could not be made");
        return;
    }
    std::vector<float> buf(4096 * 2);
    uint64_t frames = 0;
    for (auto _ : state) {
        player::FFmpegDecoder d;
        if (!d.openFromDataSource(std::make_shared<player::FileSource>(path), "")) {
            state.SkipWithError(d.getLastError());
            return;
        }
        for (;;) {
            size_t n = d.decode(buf.data(), 4096);
            frames += n;
            if (n == 0 && d.isEof()) break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
}

void ffmpegCli(benchmark::State& state, const std::string& path) {
    if (!BenchFiles::get().ok) {
        state.SkipWithError("fixtures could not be made");
        return;
    }
    const std::string cmd = "ffmpeg -nostdin -v error -threads 1 -stream_loop " +
                            std::to_string(kCliLoops - 1) + " -i '" + path + "' -f null -";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(kSeconds) * kCliLoops * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

void BM_DecodeFlac(benchmark::State& s) { decodeFile(s, BenchFiles::get().flac); }
void BM_DecodeMp3(benchmark::State& s) { decodeFile(s, BenchFiles::get().mp3); }
void BM_FfmpegCliFlac(benchmark::State& s) { ffmpegCli(s, BenchFiles::get().flac); }
void BM_FfmpegCliMp3(benchmark::State& s) { ffmpegCli(s, BenchFiles::get().mp3); }
void BM_FfmpegCliStartup(benchmark::State& state) {
    for (auto _ : state) {
        if (std::system("ffmpeg -nostdin -v error -version > /dev/null") != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
}
BENCHMARK(BM_FfmpegCliStartup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeFlac)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegCliFlac)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMp3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegCliMp3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.process(reinterpret_cast<const uint8_t*>(in.data()),
                                           in.size() * 8, reinterpret_cast<uint8_t*>(out.data()),
                                           out.size() * 8));
        frames += block;
    }
    state.SetLabel(p.resampler() ? p.resampler()->name() : "none");
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)->Arg(0)->Arg(1)->Arg(2)->Arg(255)->UseRealTime();

}  // namespace
