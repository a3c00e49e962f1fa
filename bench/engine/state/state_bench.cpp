/*
 * Times two caches kept on disk: the pruning of an overfull hashed folder and the loading of a
 * long play history. The prune needs a full folder every round, so its index and files are rebuilt
 * with the timer paused. The history is written once before the loop, and each iteration then
 * reads it through a newly built cache object.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "engine/foundation/file_util.h"
#include "engine/foundation/sha256.h"
#include "engine/state/hash_dir_cache.h"
#include "engine/state/play_history_cache.h"
#include "tests/support/temp_dir.h"

namespace {

// Creates an empty file or empties an existing one. A failed open is passed over without a report.
void touchFile(const std::string& path) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
}

// A cache of 4,000 entries over a limit of 2,000: each prune deletes the 2,000 oldest
// entry files and drops them from the index.
void BM_Prune2000(benchmark::State& state) {
    vtest::TempDir dir;
    const std::string root = dir.file("artwork");
    std::vector<std::string> keys;
    for (int i = 0; i < 4000; ++i) keys.push_back(player::sha256Hex(std::to_string(i)));
    for (auto _ : state) {
        state.PauseTiming();
        std::string index = "{\"entries\":{";
        for (int i = 0; i < 4000; ++i) {
            if (i) index += ",";
            index += "\"" + keys[static_cast<size_t>(i)] + "\":" + std::to_string(i);
            // Entries valued 0 to 1999 are the oldest half, which the prune deletes, so they alone
            // need a file. Entries 2000 to 3999 exist in the index only.
            if (i < 2000) {
                // The subfolder is the first hex digit of the hash, which spreads the files over
                // at most 16 folders.
                const std::string sub = root + "/" + keys[static_cast<size_t>(i)].substr(0, 1);
                player::mkdirRecursive(sub);
                touchFile(sub + "/" + keys[static_cast<size_t>(i)] + ".jpg");
            }
        }
        index += "},\"v\":1}\n";
        player::mkdirRecursive(root);
        player::atomicWriteFile(root + "/index.json", [&](FILE* f) {
            return std::fwrite(index.data(), 1, index.size(), f) == index.size();
        });
        player::HashDirCache cache({root, ".jpg", 2000});
        state.ResumeTiming();
        benchmark::DoNotOptimize(cache.prune());
        state.PauseTiming();
        cache.scheduleSaveIndex();  // leaves the folder as found for the next round
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Prune2000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LoadHistory100k(benchmark::State& state) {
    vtest::TempDir dir;
    {
        std::vector<player::PlayEvent> events;
        for (int i = 0; i < 100000; ++i) {
            player::PlayEvent e;
            // The remainder gives 5,000 distinct keys, each used by 20 events: events 0 and 5000
            // both get key 100000.
            e.key = std::to_string(100000 + i % 5000);
            e.title = "Track title " + std::to_string(i);
            e.parentTitle = "Some Artist";
            e.thumb = "/library/metadata/" + e.key + "/thumb/1700000000";
            // Times fall by one per event, so the list runs from newest to oldest without ties;
            // the last event gets 2199900001.
            e.viewedAt = 2200000000LL - i;
            events.push_back(std::move(e));
        }
        // The writer is destroyed at the end of this block, before the first timed load opens the
        // same folder.
        player::PlayHistoryCache writer(dir.path().string());
        writer.appendToDisk(events);
    }
    for (auto _ : state) {
        player::PlayHistoryCache history(dir.path().string());
        // A partial load would look faster than a whole one, so a wrong count is reported as an
        // error instead of a time.
        if (history.totalEvents() != 100000) state.SkipWithError("history did not load whole");
    }
}
BENCHMARK(BM_LoadHistory100k)->Unit(benchmark::kMillisecond);

}  // namespace
