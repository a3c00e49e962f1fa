#include <benchmark/benchmark.h>

#include <time.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/audio/core/stream.h"
#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "tests/support/alloc_counter.h"

namespace {

// The thread CPU time of each timed render of the last run, for the median at the end; the
// storage exists before the first render, so keeping a figure allocates nothing.
constexpr size_t kKeptRenders = 1 << 20;
std::vector<double> gRenderNs(kKeptRenders);
size_t gRenders = 0;
size_t gRenderAllocations = 0;

double threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// An endless sine of doubles, as a decoded input would deliver: copied out of one
// precomputed second, so that the benchmark times the mixer and not std::sin.
class SineStream : public player::Stream {
public:
    SineStream(double hz, uint32_t rate) : table_(static_cast<size_t>(rate) * 2), rate_(rate) {
        const double step = 2.0 * M_PI * hz / rate;
        for (size_t f = 0; f < rate; ++f) {
            const double v = 0.3 * std::sin(step * static_cast<double>(f));
            table_[f * 2] = v;
            table_[f * 2 + 1] = v;
        }
    }
    size_t readFrames(uint8_t* buffer, size_t frames) override {
        auto* out = reinterpret_cast<double*>(buffer);
        for (size_t done = 0; done < frames;) {
            const size_t n = std::min(frames - done, rate_ - pos_);
            std::memcpy(out + done * 2, table_.data() + pos_ * 2, n * 2 * sizeof(double));
            done += n;
            pos_ = (pos_ + n) % rate_;
        }
        return frames;
    }
    player::AudioFormat getFormat() const override { return {static_cast<uint32_t>(rate_), 2, 64}; }
    void stop() override {}

private:
    std::vector<double> table_;
    const size_t rate_;
    size_t pos_ = 0;
};

// One device callback: 512 stereo frames from two inputs through ten active equaliser
// bands, master gain ramp and both taps. "allocations" counts the operator new calls of
// the timed renders: the device thread must make none.
void BM_RealtimeRender512TwoInputsTenBands(benchmark::State& state) {
    player::RealtimeMixer<double> rt;
    rt.addInput(std::make_shared<SineStream>(440.0, 44100));
    rt.addInput(std::make_shared<SineStream>(1000.0, 44100));
    auto eq = std::make_unique<player::BiquadEQ>(44100, false);
    for (auto& b : eq->bands) {
        b.gainDb = 3.0f;
        eq->computeCoefficients(b);
    }
    eq->enabled = true;
    eq->gainLinear = 0.8f;
    rt.setEqualizer(std::move(eq));
    float sink = 0;
    rt.setVisualizerTap([&](const float* s, size_t) { sink += s[0]; });
    rt.setNetworkTap([&](const float* s, size_t) { sink += s[1]; });
    std::vector<float> block(512 * 2);
    float gain = 1.0f;
    size_t allocations = 0;
    size_t renders = 0;
    for (auto _ : state) {
        gain = gain == 1.0f ? 0.9f : 1.0f;
        rt.setMasterGain(gain);
        vtest::AllocationScope scope;
        const double begin = threadCpuNs();
        rt.render(block.data(), 512);
        const double spent = threadCpuNs() - begin;
        allocations += scope.count();
        if (renders < kKeptRenders) gRenderNs[renders++] = spent;
        benchmark::DoNotOptimize(block.data());
    }
    benchmark::DoNotOptimize(sink);
    gRenders = renders;
    gRenderAllocations = allocations;
    state.counters["allocations"] = static_cast<double>(allocations);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 512));
}
BENCHMARK(BM_RealtimeRender512TwoInputsTenBands);

// An input that is there but has nothing to say: a live receiver nobody sends to renders
// silence into every period.
class SilentStream : public player::Stream {
public:
    size_t readFrames(uint8_t* buffer, size_t frames) override {
        std::fill_n(reinterpret_cast<double*>(buffer), frames * 2, 0.0);
        return frames;
    }
    player::AudioFormat getFormat() const override { return {44100, 2, 64}; }
    void stop() override {}
};

// One period as the desktop app renders it playing a track with no window: the music and a
// silent live receiver, no equaliser, no taps, 2048 frames (the timed sink's period).
void BM_RealtimeRender2048MusicAndSilentReceiver(benchmark::State& state) {
    player::RealtimeMixer<double> rt;
    rt.addInput(std::make_shared<SineStream>(440.0, 44100));
    rt.addInput(std::make_shared<SilentStream>());
    std::vector<float> block(2048 * 2);
    for (auto _ : state) {
        rt.render(block.data(), 2048);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2048));
}
BENCHMARK(BM_RealtimeRender2048MusicAndSilentReceiver);

// The mixer stream's fill of one ring's worth from two inputs, in 256-frame chunks.
void BM_MixerStreamFillTwoInputs(benchmark::State& state) {
    auto mixer = player::MixerStream<double>::create({4, 50, 44100, 2});
    mixer->addInput(std::make_shared<SineStream>(440.0, 44100));
    mixer->addInput(std::make_shared<SineStream>(1000.0, 44100));
    std::vector<double> out(4096 * 2);
    for (auto _ : state) {
        size_t got = mixer->fillBuffer(reinterpret_cast<uint8_t*>(out.data()), out.size() * 8);
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 4096));
}
BENCHMARK(BM_MixerStreamFillTwoInputs);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gRenders > 0) {
        auto middle = gRenderNs.begin() + static_cast<std::ptrdiff_t>(gRenders / 2);
        std::nth_element(gRenderNs.begin(), middle,
                         gRenderNs.begin() + static_cast<std::ptrdiff_t>(gRenders));
        std::printf("512-frame render, two inputs, ten bands, median CPU us: %.1f\n",
                    *middle / 1000.0);
        std::printf("512-frame render, allocations: %zu in %zu renders\n", gRenderAllocations,
                    gRenders);
    }
    return 0;
}
