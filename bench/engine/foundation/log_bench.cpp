#include "engine/foundation/log_redaction.h"
#include "engine/foundation/logger.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A started logger writing into a throw-away folder, its console output discarded.
class QuietLogger {
public:
    QuietLogger() {
        char pattern[] = "/tmp/vorlind-bench-XXXXXX";
        dir_ = ::mkdtemp(pattern) ? pattern : "/tmp";
        savedStderr_ = ::dup(2);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::close(devnull);
        AudioLogger::getInstance().setLogDirectory(dir_.c_str());
        AudioLogger::getInstance().init();
    }
    ~QuietLogger() {
        AudioLogger::getInstance().deinit();
        ::dup2(savedStderr_, 2);
        ::close(savedStderr_);
        std::error_code ec;
        if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
    int savedStderr_;
};

// What a caller pays: formatting on its stack, masking, one non-blocking send. Lines that
// meet a full queue are dropped, as in production under a burst.
void BM_LogInfo(benchmark::State& state) {
    QuietLogger logger;
    int i = 0;
    for (auto _ : state) logInfo("Bench", "track %d at %.3f s of %s", ++i, 12.5, "Some Album");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInfo)->Threads(1)->Threads(4);

void BM_LogInfoWithUrlAndToken(benchmark::State& state) {
    QuietLogger logger;
    for (auto _ : state)
        logInfo(
            "Http", "GET %s",
            "http://192.168.1.20:32400/library/metadata/1234?X-Plex-Token=abcdefghijklmnop&x=1");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInfoWithUrlAndToken);

void BM_RedactPlexTokens(benchmark::State& state) {
    const std::string text =
        "GET "
        "http://192.168.1.20:32400/library/sections/3/all?type=10&X-Plex-Token=abcdefghijklmnop";
    char out[1024];
    for (auto _ : state) benchmark::DoNotOptimize(player::redactPlexTokens(text, out, sizeof out));
}
BENCHMARK(BM_RedactPlexTokens);

}  // namespace
