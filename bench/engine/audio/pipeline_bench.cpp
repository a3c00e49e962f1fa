// The audio pipeline end to end. Open to first sample: from opening a track's source to the
// first of its frames reaching the device, on a hand-pumped virtual device (so the time is
// the pipeline's own, not a device period's). Offline: the CPU seconds of a process that
// plays one track through the whole pipeline (decode, widening, soxr to 48 kHz, mixing, the
// device callback) and exits, beside the ffmpeg command line decoding and resampling the same
// file to a null sink, once with the pipeline's own soxr settings and output format and once
// with ffmpeg's precision 28: whole processes on both sides (start, work, exit), from the
// kernel's accounting of the reaped child, run in turn, one of each per round.
//
// usage: pipeline_bench [--file=PATH] [benchmark flags]: PATH is the track played offline
// (default: a generated five-minute 44.1 kHz FLAC); the ratios of the round-by-round pairs
// are printed at the end. pipeline_bench --offline-child=PATH is the pipeline's process.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/player/playback_pipeline.h"
#include "app/player/track_opener.h"
#include "bench/support/bench_figures.h"
#include "engine/audio/cache/cache_manager.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "platform/linux/audio/device_layer.h"
#include "platform/linux/audio/virtual_driver.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

// The track played offline: --file, else the generated fixture.
std::string gTrackArg;

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Fixture {
    vtest::TempDir dir;
    player::EventLoop loop;
    std::unique_ptr<player::CurlUvMulti> multi;
    std::thread loopThread;
    rtest::Track shortTrack;
    rtest::Track longTrack;
    std::string longPath;  // the offline track
    std::unique_ptr<vtest::Standin> server;
    bool ok = false;

    Fixture() {
        ok = rtest::makeFlacTrack(dir.path(), "short.flac", 48000 * 5, 48000, shortTrack) &&
             (!gTrackArg.empty() ||
              rtest::makeFlacTrack(dir.path(), "long.flac", 44100 * 300, 44100, longTrack));
        longPath = gTrackArg.empty() ? dir.file("long.flac") : gTrackArg;
        longTrack.pcm.clear();
        longTrack.pcm.shrink_to_fit();
        vtest::Standin::Options options;
        options.modules = {rtest::writeFilesModule(dir.path())};
        server = std::make_unique<vtest::Standin>(options);
        ok = ok && server->running();
        multi = std::make_unique<player::CurlUvMulti>(loop);
        loopThread = std::thread([this] { loop.run(); });
        while (!loop.isRunning()) std::this_thread::yield();
    }
    ~Fixture() {
        multi.reset();
        loop.stop();
        loopThread.join();
    }
    // A fresh cache folder per opener keeps "uncached" uncached.
    vorlind::TrackOpener opener(const std::string& cacheDir) {
        vorlind::TrackOpener::Config c;
        c.curlMulti = multi.get();
        c.cacheDirectory = cacheDir;
        c.cache = std::make_shared<network::CacheManager>(network::CacheConfig{cacheDir, 0});
        return vorlind::TrackOpener(c);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct Rig {
    std::shared_ptr<platform::audio::DeviceLayer> layer =
        std::make_shared<platform::audio::DeviceLayer>();
    std::shared_ptr<platform::audio::VirtualDriver> driver =
        std::make_shared<platform::audio::VirtualDriver>();
    std::shared_ptr<platform::audio::VirtualDevice> device;
    explicit Rig(bool capture) {
        layer->addDriver(driver);
        platform::audio::VirtualDeviceConfig c;
        c.id = "bench";
        c.manualClock = true;
        c.captureToMemory = capture;
        device = driver->addDevice(c);
    }
};

// arg 0: a track the disk cache does not hold yet, over loopback HTTP; arg 1: the same
// track once the disk cache holds it whole.
void BM_OpenToFirstSample(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture");
        return;
    }
    const bool cached = state.range(0) == 1;
    const std::string url = f.server->url("/files/short.flac");
    vtest::TempDir warm;
    if (cached) {
        // Fill the cache once: read the whole track through a streaming source.
        auto opener = f.opener(warm.path().string());
        std::string error;
        auto track = opener.open(url, error);
        auto source = opener.lastStreamingSource();
        if (!track || !source) {
            state.SkipWithError("warm-up");
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!source->getStats().fullyCached && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto _ : state) {
        Rig rig(true);
        vorlind::PlaybackPipeline pipeline;
        vorlind::PlaybackPipeline::Config config;
        config.layer = rig.layer;
        config.deviceUid = "virtual:bench";
        if (!pipeline.open(config) || !pipeline.startMixer() || !pipeline.startOutput()) {
            state.SkipWithError("pipeline");
            return;
        }
        vtest::TempDir cold;
        auto opener = f.opener(cached ? warm.path().string() : cold.path().string());
        const auto begin = std::chrono::steady_clock::now();
        std::string error;
        auto track = opener.open(url, error);
        if (!track || !pipeline.play(track)) {
            state.SkipWithError("track");
            return;
        }
        const auto deadline = begin + std::chrono::seconds(10);
        bool heard = false;
        while (!heard && std::chrono::steady_clock::now() < deadline) {
            rig.device->pump(64);
            const auto captured = rig.device->captured();
            for (size_t i = captured.size() > 128 ? captured.size() - 128 : 0; i < captured.size();
                 ++i)
                if (captured[i] != 0.0f) heard = true;
            if (!heard) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const auto end = std::chrono::steady_clock::now();
        if (!heard) {
            state.SkipWithError("no sample reached the device");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        pipeline.stop();
    }
}
BENCHMARK(BM_OpenToFirstSample)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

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

// The whole pipeline on one track, pumped as fast as it produces: the body of the offline
// child process. False when the track did not play.
bool playOffline(const std::string& path) {
    platform::audio::VirtualDeviceConfig device;
    auto layer = std::make_shared<platform::audio::DeviceLayer>();
    auto driver = std::make_shared<platform::audio::VirtualDriver>();
    layer->addDriver(driver);
    device.id = "bench";
    device.manualClock = true;
    auto virtualDevice = driver->addDevice(device);
    vorlind::PlaybackPipeline pipeline;
    vorlind::PlaybackPipeline::Config config;
    config.layer = layer;
    config.deviceUid = "virtual:bench";
    config.mixerBufferMs = 200;
    // Nothing waits on real time here: the mixer hands over half its ring at a time.
    config.mixerRefillMarkMs = 100;
    if (!pipeline.open(config)) return false;
    std::atomic<bool> finished{false};
    pipeline.mixer().setEventCallback([&finished](const player::MixerStream<double>::Event& e) {
        if (e.type == player::MixerStream<double>::Event::InputFinished) finished.store(true);
    });
    std::string error;
    vorlind::TrackOpener::Config c;
    c.decoderBufferKb = 4096;
    c.mixerFormat = pipeline.mixer().getFormat();
    auto track = vorlind::TrackOpener(c).open(path, error);
    if (!track || !pipeline.play(track) || !pipeline.startMixer() || !pipeline.startOutput()) {
        return false;
    }
    uint64_t pumped = 0;
    while (!finished.load()) {
        // Pumped only while the decoder is ahead, so the mixer never pads with silence and
        // the device takes the track's frames and little else. The wait between is long
        // enough (the decoder's ring holds seconds) that this thread's own wake-ups stay out
        // of the figure.
        if (pipeline.mixerPrimed() &&
            (track->bufferedBytes() >= (256u << 10) || track->isEnded())) {
            pumped += virtualDevice->pump(4096);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    pipeline.stop();
    return pumped > 0;
}

using vbench::median;

struct OfflineFigures {
    std::vector<double> pipeline, same, precision28, sameRatio, precision28Ratio;
};
OfflineFigures gOffline;

// Each round: the pipeline's process, ffmpeg with the pipeline's own soxr settings (22.67
// bits, passband 0.98, linear phase, double samples inside) and output format (48 kHz
// 32-bit float), ffmpeg with soxr at precision 28 and its own choices otherwise.
void BM_OfflinePairs(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture");
        return;
    }
    // This benchmark's own binary, in its offline-child mode.
    const std::vector<std::string> self = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                           "--offline-child=" + f.longPath};
    std::vector<std::string> same = {"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-i",
                                     f.longPath,
                                     "-af",
                                     "aresample=48000:resampler=soxr:precision=22.67:cutoff=0.98:"
                                     "internal_sample_fmt=dblp,aformat=sample_fmts=flt",
                                     "-c:a",
                                     "pcm_f32le",
                                     "-f",
                                     "null",
                                     "-"};
    std::vector<std::string> precision28 = {
        "ffmpeg", "-nostdin", "-v",  "error",
        "-i",     f.longPath, "-af", "aresample=48000:resampler=soxr:precision=28",
        "-f",     "null",     "-"};
    for (auto _ : state) {
        const double a = childCpuSeconds(self);
        const double b = childCpuSeconds(same);
        const double c = childCpuSeconds(precision28);
        if (a <= 0 || b <= 0 || c <= 0) {
            state.SkipWithError(a <= 0 ? "the pipeline's process failed" : "ffmpeg failed");
            return;
        }
        gOffline.pipeline.push_back(a);
        gOffline.same.push_back(b);
        gOffline.precision28.push_back(c);
        gOffline.sameRatio.push_back(a / b);
        gOffline.precision28Ratio.push_back(a / c);
        state.SetIterationTime(a + b + c);
    }
    state.counters["pipeline_cpu_s"] = median(gOffline.pipeline);
    state.counters["ffmpeg_same_cpu_s"] = median(gOffline.same);
    state.counters["ffmpeg_p28_cpu_s"] = median(gOffline.precision28);
}
BENCHMARK(BM_OfflinePairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // --file=PATH and --offline-child=PATH are this benchmark's own flags; the rest belong
    // to Google Benchmark.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--offline-child=", 0) == 0) return playOffline(arg.substr(16)) ? 0 : 1;
        if (arg.rfind("--file=", 0) == 0) {
            gTrackArg = arg.substr(7);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!gOffline.pipeline.empty()) {
        std::printf(
            "offline CPU per process: pipeline %.3f s, ffmpeg (same soxr settings, float "
            "out) %.3f s, ffmpeg soxr precision 28 %.3f s, %zu rounds\n",
            median(gOffline.pipeline), median(gOffline.same), median(gOffline.precision28),
            gOffline.pipeline.size());
        std::printf(
            "offline CPU, pipeline / ffmpeg with the same soxr settings and float out: "
            "%.2f\n",
            median(gOffline.sameRatio));
        std::printf("offline CPU, pipeline / ffmpeg soxr precision 28: %.2f\n",
                    median(gOffline.precision28Ratio));
    }
    return 0;
}
