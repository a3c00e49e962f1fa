// The audio pipeline end to end. Open to first sample: from opening a track's source to the
// first of its frames reaching the device, on a hand-pumped virtual device (so the time is
// the pipeline's own, not a device period's). Five-minute FLAC: the CPU seconds the whole pipeline
// spends on it (decode, widening, soxr 44.1 -> 48 kHz, mixing, the device callback), beside
// the ffmpeg command line decoding and resampling the same file to a null sink.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/player/playback_pipeline.h"
#include "app/player/track_opener.h"
#include "engine/audio/cache/cache_manager.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "platform/linux/audio/device_layer.h"
#include "platform/linux/audio/virtual_driver.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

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
    std::unique_ptr<vtest::Standin> server;
    bool ok = false;

    Fixture() {
        ok = rtest::makeFlacTrack(dir.path(), "short.flac", 48000 * 5, 48000, shortTrack) &&
             rtest::makeFlacTrack(dir.path(), "long.flac", 44100 * 300, 44100, longTrack);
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

// The whole pipeline, pumped as fast as it produces; the time reported is CPU seconds of
// every thread of the process.
void BM_PlayFiveMinuteFlacThroughThePipeline(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture");
        return;
    }
    for (auto _ : state) {
        Rig rig(false);
        vorlind::PlaybackPipeline pipeline;
        vorlind::PlaybackPipeline::Config config;
        config.layer = rig.layer;
        config.deviceUid = "virtual:bench";
        config.mixerBufferMs = 200;
        if (!pipeline.open(config)) {
            state.SkipWithError("pipeline");
            return;
        }
        std::atomic<bool> finished{false};
        pipeline.mixer().eventCallback = [&finished](const player::MixerStream<double>::Event& e) {
            if (e.type == player::MixerStream<double>::Event::InputFinished) finished.store(true);
        };
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        std::string error;
        vorlind::TrackOpener::Config c;
        c.decoderBufferKb = 4096;
        auto track = vorlind::TrackOpener(c).open(f.dir.file("long.flac"), error);
        if (!track || !pipeline.play(track) || !pipeline.startMixer() || !pipeline.startOutput()) {
            state.SkipWithError("track");
            return;
        }
        uint64_t pumped = 0;
        while (!finished.load()) {
            // Pumped only while the decoder is ahead, so the mixer never pads with silence and
            // the device takes the track's frames and little else.
            if (pipeline.mixerPrimed() &&
                (track->bufferedBytes() >= (256u << 10) || track->isEnded())) {
                pumped += rig.device->pump(4096);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        pipeline.stop();
        state.SetIterationTime(cpuSeconds(RUSAGE_SELF) - cpu0);
        state.counters["device_frames"] = static_cast<double>(pumped);
    }
}
BENCHMARK(BM_PlayFiveMinuteFlacThroughThePipeline)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ffmpeg -i long.flac -af aresample=resampler=soxr -ar 48000 -f null -: the CPU seconds
// of the child process.
void BM_PlayFiveMinuteFlacWithFfmpegCli(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture");
        return;
    }
    // The path is the benchmark's own temp folder: no outside text reaches the shell.
    const std::string command = "ffmpeg -nostdin -v error -i '" + f.dir.file("long.flac") +
                                "' -af aresample=resampler=soxr -ar 48000 -f null -";
    for (auto _ : state) {
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(cpuSeconds(RUSAGE_CHILDREN) - cpu0);
    }
}
BENCHMARK(BM_PlayFiveMinuteFlacWithFfmpegCli)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
