// A deck scan of 10,000 preset files (listing, natural sort, names, status fallback,
// families and the first shuffle cycle), and the natural sort of 10,000 names on its own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "visualizer/presets/natural_compare.h"
#include "visualizer/presets/preset_manager.h"

namespace {

namespace fs = std::filesystem;

// Both benchmarks draw on the same generated list of names. PresetFolder turns the list into files
// once per process, and BM_DeckScan scans that folder again in each iteration with one
// PresetManager, while BM_NaturalSort stays in memory and sorts a new copy each time. This count
// also scales the items-per-second figure of both, so it must match the number of names generated.
constexpr int kPresets = 10000;

// Names shaped like a real collection: authors, titles, variant numbers and remixes.
std::vector<std::string> presetNames() {
    static const char* const kAuthors[] = {"Aurora", "bdrift", "Cobalt", "dusk", "Ember", "Fjord"};
    static const char* const kWords[] = {"tunnel", "Bloom", "lattice", "Orbit", "veil", "Spiral"};
    // The fixed seed makes each call return the same list, so the files scanned and the names
    // sorted agree.
    std::mt19937 rng(42);
    std::vector<std::string> names;
    for (int i = 0; i < kPresets; ++i) {
        std::string name =
            std::string(kAuthors[rng() % 6]) + " - " + kWords[rng() % 6] + " " + kWords[rng() % 6];
        switch (rng() % 4) {
            case 0:
                name += " " + std::to_string(rng() % 20);
                break;
            case 1:
                name += " rmx" + std::to_string(rng() % 3);
                break;
            case 2:
                // A draw of 7 gives " 07b": a leading zero and a letter after the digits.
                name += " 0" + std::to_string(rng() % 9) + "b";
                break;
            default:
                break;
        }
        // The index keeps names distinct even when the random parts repeat; otherwise files would
        // overwrite each other and the folder would hold fewer presets.
        name += " #" + std::to_string(i);
        names.push_back(name);
    }
    return names;
}

class PresetFolder {
public:
    PresetFolder() {
        root_ = fs::temp_directory_path() / ("vorlind_deck_bench_" + std::to_string(::getpid()));
        folder_ = root_ / "presets";
        fs::create_directories(folder_);
        int i = 0;
        for (const std::string& name : presetNames()) {
            // The temporary stream creates an empty file and closes it at once. Indices 0, 5, 10
            // and so on get .milk2, 2,000 of the 10,000.
            std::ofstream(folder_ / (name + (i++ % 5 == 0 ? ".milk2" : ".milk")));
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~PresetFolder() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string path() const { return folder_.string(); }

private:
    fs::path root_;
    fs::path folder_;
};

void BM_DeckScan(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count; the files are written once and removed at exit.
    static const PresetFolder folder;
    visualizer::PresetManager deck(1);
    // The scan's summary lines go to standard output; keep them out of the report.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    for (auto _ : state) {
        deck.scanDirectory(folder.path());
        benchmark::DoNotOptimize(deck.presetCount());
    }
    // Flush while the descriptor still points at /dev/null, or buffered scan lines would come out
    // in the report after the restore.
    std::fflush(stdout);
    if (saved >= 0) ::dup2(saved, STDOUT_FILENO);
    if (saved >= 0) ::close(saved);
    if (devNull >= 0) ::close(devNull);
    state.SetItemsProcessed(state.iterations() * kPresets);
}
BENCHMARK(BM_DeckScan)->Unit(benchmark::kMillisecond);

void BM_NaturalSort(benchmark::State& state) {
    const std::vector<std::string> names = presetNames();
    for (auto _ : state) {
        // Each iteration needs unsorted input, so the copy is part of the measured time.
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
            return visualizer::naturalCompare(a, b);
        });
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetItemsProcessed(state.iterations() * kPresets);
}
BENCHMARK(BM_NaturalSort)->Unit(benchmark::kMillisecond);

}  // namespace
