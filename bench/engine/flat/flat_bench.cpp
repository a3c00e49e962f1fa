#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/engine/flat/flat_bench_home.h"
#include "engine/flat/brisken_flat.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using nlohmann::json;

namespace {

constexpr const char* kMachine = "m-bench";

// Plain fields without a lock: reports are expected to run inside the queue drain, on the thread
// that reads them.
struct States {
    int reports = 0;
    bool playing = false;
    bool paused = false;
};

// An engine with its own folders, signed in to the stand-in, playing album 20000 of the
// stand-in's server on the self-clocked virtual device.
class PlayingEngine {
public:
    PlayingEngine() {
        if (!standin_.running()) return;
        if (!flatbench::serveOneServer(standin_, kMachine, "Bench", "srv-bench")) return;
        // Two tracks, 6001 (T0, index 1) and 6002 (T1, index 2), of 600 s each, give the album
        // twenty minutes of playback.
        json tracks = json::object();
        for (int i = 0; i < 2; ++i)
            tracks[std::to_string(6001 + i)] = {{"title", "T" + std::to_string(i)},
                                                {"album", "20000"},
                                                {"index", i + 1},
                                                {"codec", "flac"},
                                                {"freq", 440},
                                                {"duration_s", 600},
                                                {"bitrate", 300}};
        if (standin_.post("/plex/library", {{"replace", true}, {"tracks", tracks}}).is_discarded())
            return;
        // Must precede brisken_create: it writes the preferences and sets the environment folders
        // and account service for the engine.
        flatbench::useHome(home_, standin_);
        BriskenConfig c{};
        c.token = "acct-token-123";
        c.enable_disk_cache = true;
        h_ = brisken_create(&c);
        if (h_ == nullptr) return;
        brisken_set_state_callback(
            h_,
            [](bool playing, bool paused, void* ctx) {
                auto* s = static_cast<States*>(ctx);
                ++s->reports;
                s->playing = playing;
                s->paused = paused;
            },
            &states_, nullptr);
        BriskenDiscoveredLibrary* libs = nullptr;
        // The list is freed unread, since the load below names its server by kMachine.
        const int32_t n = brisken_discover_libraries(h_, &libs);
        brisken_free_discovered_libraries(libs, n);
        if (!brisken_load_album(h_, "20000", false, kMachine)) return;
        ready_ = waitFor([&] { return states_.playing && !states_.paused; });
    }
    ~PlayingEngine() {
        // Both calls run before any member is destroyed, so the callback's context pointer,
        // &states_, is still valid during them.
        brisken_destroy(h_);
        (void)brisken_drain_main_queue();
    }

    bool ready() const { return ready_; }
    BriskenEngine* handle() const { return h_; }
    States& states() { return states_; }

    // Pumps the main queue until `done`; false after a minute.
    template <typename Done>
    bool waitFor(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            (void)brisken_drain_main_queue();
            // Tested before the deadline, so a condition met by the last drain still counts as
            // success.
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Yields rather than sleeps, so that no sleep interval is added to the measured report
            // delay.
            std::this_thread::yield();
        }
    }

private:
    vtest::Standin standin_{vtest::Standin::withModules({"plex_account.py", "plex_server.py"})};
    vtest::TempDir home_;
    BriskenEngine* h_ = nullptr;
    States states_;
    bool ready_ = false;
};

// Every getter the app's poll queue calls each 100 ms that this interface answers.
void BM_PollPass(benchmark::State& state) {
    PlayingEngine engine;
    if (!engine.ready()) {
        state.SkipWithError("engine not playing");
        return;
    }
    BriskenEngine* h = engine.handle();
    float seekprint[512];
    uint64_t total = 0, limit = 0;
    int32_t entries = 0;
    // One iteration is the whole pass of eleven calls, and the queue is not drained inside it.
    for (auto _ : state) {
        benchmark::DoNotOptimize(brisken_get_position_ms(h));
        benchmark::DoNotOptimize(brisken_get_duration_ms(h));
        benchmark::DoNotOptimize(brisken_is_playing(h));
        benchmark::DoNotOptimize(brisken_is_paused(h));
        benchmark::DoNotOptimize(brisken_get_seekprint(h, seekprint, 512));
        benchmark::DoNotOptimize(brisken_get_master_volume(h));
        benchmark::DoNotOptimize(brisken_get_audio_latency_ms(h));
        brisken_get_cache_stats_summary(h, &total, &limit, &entries);
        benchmark::DoNotOptimize(brisken_get_auth_token(h));
        benchmark::DoNotOptimize(brisken_get_player_name(h));
        benchmark::DoNotOptimize(brisken_get_history_count(h));
    }
}
BENCHMARK(BM_PollPass)->Unit(benchmark::kMicrosecond);

// From brisken_play_pause to its state report on the host's main thread (pause and resume
// alternate).
void BM_PlayPauseToStateReport(benchmark::State& state) {
    PlayingEngine engine;
    if (!engine.ready()) {
        state.SkipWithError("engine not playing");
        return;
    }
    for (auto _ : state) {
        // Taken before the toggle so that its report cannot be missed: with 1 report so far, the
        // wait ends at 2, whether it was a pause or a resume.
        const int before = engine.states().reports;
        brisken_play_pause(engine.handle());
        if (!engine.waitFor([&] { return engine.states().reports > before; })) {
            state.SkipWithError("no state report");
            return;
        }
    }
}
BENCHMARK(BM_PlayPauseToStateReport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
