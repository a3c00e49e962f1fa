/*
 * Times three stages of the audio cache: a ring buffer in memory, writes to an entry on disk, and
 * reads of a finished entry through the read-ahead. The two disk benchmarks share one directory
 * name per process, so each creates it, keeps its cache objects in an inner scope, and deletes the
 * tree once they are gone. The read benchmark fills and finalizes its entry before the timed loop,
 * so only reading is measured.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/disk_cache_source.h"
#include "engine/audio/cache/memory_read_ahead_source.h"
#include "engine/audio/cache/stream_buffer.h"

namespace {

// Bytes through the read-ahead ring, wrap-around included.
void BM_StreamBufferThroughput(benchmark::State& state) {
    const auto chunk = static_cast<uint64_t>(state.range(0));
    network::StreamBuffer ring(1 << 20, 1 << 17);
    ring.allocate();
    std::vector<uint8_t> in(chunk, 1), out(chunk);
    // Writing and reading equal amounts in turn on one thread leaves no backlog, as long as both
    // calls move the whole chunk.
    for (auto _ : state) {
        ring.write(in.data(), chunk);
        benchmark::DoNotOptimize(ring.read(out.data(), chunk));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_StreamBufferThroughput)->Arg(4096)->Arg(65536);

std::string benchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps concurrent runs apart; an empty TMPDIR counts as unset.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlind_cache_bench_" +
                      std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

// The primary's path: a downloaded chunk appended to the entry, the record rewritten
// every 4 MiB.
void BM_CacheWrite(benchmark::State& state) {
    const std::string dir = benchDir();
    {
        network::CacheManager store({dir, 0});
        auto entry = store.createEntry("bench", -1);
        std::vector<uint8_t> chunk(16384, 7);
        int64_t offset = 0;
        for (auto _ : state) {
            store.writeToCache(entry.get(), offset, chunk.data(), chunk.size());
            offset += static_cast<int64_t>(chunk.size());
            // Returning to the start bounds the disk used: 4096 chunks of 16384 bytes make 64 MiB,
            // after which earlier offsets are overwritten.
            if (offset >= (64 << 20)) offset = 0;
        }
        store.closeEntry(entry.get());
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CacheWrite);

// The decoder's path over a complete entry: reads through the memory read-ahead, which
// its own thread fills from the disk cache source.
void BM_ReadAheadFromCompleteEntry(benchmark::State& state) {
    const std::string dir = benchDir();
    {
        auto store = std::make_shared<network::CacheManager>(network::CacheConfig{dir, 0});
        constexpr size_t kSize = 8 << 20;
        auto entry = store->createEntry("track", -1);
        std::vector<uint8_t> data(kSize, 3);
        store->writeToCache(entry.get(), 0, data.data(), data.size());
        store->finalizeEntry(entry.get());
        store->closeEntry(entry.get());
        auto disk = std::make_shared<player::ActiveDiskCacheSource>(
            player::ActiveDiskCacheSource::Config{}, store);
        // The key has to match the one given to createEntry above.
        disk->open("http://127.0.0.1:9/none", "track");
        player::ActiveMemoryCacheSource mem(disk, player::ActiveMemoryCacheSource::Config{});
        mem.open();
        std::vector<uint8_t> buf(32768);
        for (auto _ : state) {
            mem.startFilling();
            int64_t n = mem.read(buf.data(), buf.size());
            // A pass that gets nothing rewinds and still counts as an iteration: with full 32 KiB
            // reads, 8 MiB lasts 256 passes before one.
            if (n <= 0) {
                mem.seek(0, 0);
                n = 0;
            }
            benchmark::DoNotOptimize(n);
        }
        mem.close();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadAheadFromCompleteEntry);

}  // namespace
