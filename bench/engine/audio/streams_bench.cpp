#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/audio/core/buffered_stream.h"
#include "engine/audio/core/lock_free_ring_buffer.h"

namespace {

// One writer and one reader on the same thread: the cost of moving bytes through the
// ring, wrap-around included.
void BM_RingThroughput(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    LockFreeRingBuffer<unsigned char> ring(1 << 20, false);
    std::vector<unsigned char> in(chunk, 1), out(chunk);
    for (auto _ : state) {
        ring.write(in.data(), chunk);
        benchmark::DoNotOptimize(ring.read(out.data(), chunk));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_RingThroughput)->Arg(512)->Arg(4096)->Arg(65536);

// Writer and reader on two threads, as the fill thread and the audio thread run.
void BM_RingThroughputTwoThreads(benchmark::State& state) {
    const size_t chunk = 4096;
    LockFreeRingBuffer<unsigned char> ring(1 << 18, false);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<unsigned char> in(chunk, 1);
        while (!stop.load(std::memory_order_relaxed)) {
            if (ring.freeSpace() >= chunk) ring.write(in.data(), chunk);
        }
    });
    std::vector<unsigned char> out(chunk);
    size_t bytes = 0;
    for (auto _ : state) {
        size_t n = 0;
        while (n == 0) n = ring.read(out.data(), chunk);
        bytes += n;
    }
    stop.store(true);
    writer.join();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RingThroughputTwoThreads)->UseRealTime();

// A buffered stream over a constant float signal.
class ConstantStream : public player::BufferedStream {
public:
    explicit ConstantStream(const Config& c) : BufferedStream(c) {}
    ~ConstantStream() override { stop(); }
    size_t fillBuffer(uint8_t* buffer, size_t maxBytes) override {
        size_t n = maxBytes / 8 * 8;
        auto* f = reinterpret_cast<float*>(buffer);
        for (size_t i = 0; i < n / 4; ++i) f[i] = 0.5f;
        return n;
    }
    player::AudioFormat getFormat() const override { return {48000, 2, 32}; }
};

// One 512-frame positioned read from a filled buffered stream; the fill thread tops the
// ring up between reads, outside the timed region.
void BM_BufferedPositionedRead512(benchmark::State& state) {
    player::BufferedStream::Config c;
    c.capacityBytes = 1 << 20;
    ConstantStream s(c);
    s.start();
    std::vector<uint8_t> buf(512 * 8);
    player::ConsumedSpan spans[8];
    auto waitFull = [&] {
        for (int i = 0;
             i < 2000 && s.capacityBytes() - s.bufferedBytes() >= s.refillWakeMinFreeSpace(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    waitFull();
    int reads = 0;
    for (auto _ : state) {
        auto r = s.readFramesPositioned(buf.data(), 512, spans, 8);
        benchmark::DoNotOptimize(r);
        if (++reads == 200) {
            state.PauseTiming();
            waitFull();
            reads = 0;
            state.ResumeTiming();
        }
    }
    s.stop();
}
BENCHMARK(BM_BufferedPositionedRead512);

}  // namespace
