// The cost of one device period on the output path: the back end's render wrapper with
// the position pipeline, and the device layer's sample conversion to integer cards.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/audio/output/audio_backend.h"
#include "platform/linux/audio/device_layer.h"
#include "platform/linux/audio/sample_format.h"
#include "platform/linux/audio/virtual_driver.h"

namespace {

// Each iteration pumps one period of range(0) frames to a virtual device whose config lists a
// single sample format, range(1). The callback writes floats whatever that format is, so the S16
// and S24Packed runs differ from the Float32 one in what the device is given to accept.
void BM_BackendPeriod(benchmark::State& state) {
    auto layer = std::make_shared<platform::audio::DeviceLayer>();
    auto driver = std::make_shared<platform::audio::VirtualDriver>();
    layer->addDriver(driver);
    platform::audio::VirtualDeviceConfig config;
    // The device moves on only when pump() is called, so the loop measures work and not waiting
    // for a real period.
    config.manualClock = true;
    config.formats = {static_cast<platform::audio::SampleFormat>(state.range(1))};
    auto device = driver->addDevice(config);
    platform::AudioBackend backend(layer);
    platform::AudioOutputBackend::Config c;
    c.sampleRate = 48000;
    c.bufferFrames = static_cast<uint32_t>(state.range(0));
    backend.init(c);
    // The pipeline is begun and each render recorded under this same epoch; the callback captures
    // it by reference, so it must outlive the callback's last run.
    const uint64_t epoch = player::nextFrameCursorEpoch();
    backend.beginPositionPipeline(epoch, 0);
    backend.setCallback([&](void* buffer, size_t frames) {
        backend.recordFinalRender(epoch, frames);
        auto* out = static_cast<float*>(buffer);
        // Interleaved stereo: 256 frames fill 512 floats.
        for (size_t i = 0; i < frames * 2; ++i) out[i] = 0.25f;
        return frames;
    });
    backend.start();
    for (auto _ : state)
        benchmark::DoNotOptimize(device->pump(static_cast<uint64_t>(state.range(0))));
    // Items are frames, so the reported rate compares directly with the 48000 a second that
    // playback needs.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    backend.stop();
}
// Args are {frames, format}; at 48 kHz, 256 frames last about 5.3 ms and 1024 about 21.3 ms.
BENCHMARK(BM_BackendPeriod)
    ->Args({256, static_cast<int>(platform::audio::SampleFormat::Float32)})
    ->Args({256, static_cast<int>(platform::audio::SampleFormat::S16)})
    ->Args({1024, static_cast<int>(platform::audio::SampleFormat::S24Packed)});

void BM_ConvertFloatTo(benchmark::State& state) {
    const auto to = static_cast<platform::audio::SampleFormat>(state.range(0));
    std::vector<float> in(4096 * 2, 0.3f);
    // Four bytes a sample is room for the widest target, S32: 8192 samples, 32768 bytes.
    std::vector<unsigned char> out(in.size() * 4);
    for (auto _ : state) {
        platform::audio::convertSamples(in.data(), platform::audio::SampleFormat::Float32,
                                        out.data(), to, in.size());
        // Makes the compiler treat the converted bytes as observed, so their stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    // Counts samples, not frames: 8192 per pass for 4096 stereo frames.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_ConvertFloatTo)
    ->Arg(static_cast<int>(platform::audio::SampleFormat::S16))
    ->Arg(static_cast<int>(platform::audio::SampleFormat::S24Packed))
    ->Arg(static_cast<int>(platform::audio::SampleFormat::S32));

}  // namespace
