// Loopback throughput of curl transfers on the engine loop, one at a time and 64 at once,
// beside the curl command line fetching the same addresses from the same stand-in: one
// download timed by curl's own transfer clock (%{time_total}, on a reused connection)
// against the engine's transfer timed on its loop thread, from the start of the transfer to
// its completion (the hand-offs to and from the benchmark thread are left out, as curl's
// clock leaves out its process); 64 with --parallel timed as the whole process. The ratios
// are printed at the end.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "tests/support/standin.h"

extern char** environ;

namespace {

// Mean seconds of each benchmark that ran, for the ratios at the end.
double gOneMiB = 0;
double gCurlOneMiB = 0;
double gSixtyFour = 0;
double gCurlSixtyFour = 0;

// Runs argv with standard output into `out` (no shell); false when it did not exit 0.
bool runCapture(const std::vector<std::string>& args, std::string& out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out.clear();
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stand-in, an event loop on its own thread and a transfer engine on it, shared by
// every benchmark of this binary.
struct Rig {
    Rig() {
        server = std::make_unique<vtest::Standin>();
        multi = std::make_unique<player::CurlUvMulti>(loop);
        thread = std::thread([this] { loop.run(); });
        while (!loop.isRunning()) std::this_thread::yield();
    }
    ~Rig() {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        loop.post([&] {
            transfers.clear();
            multi.reset();
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
        lock.unlock();
        loop.stop();
        thread.join();
    }

    // Starts `count` downloads of `url` at once and waits until all are done; returns the
    // bytes received, or -1 when one failed. `loopSeconds` gets the time on the loop thread
    // from the first start to the last completion.
    int64_t download(const std::string& url, int count, double* loopSeconds = nullptr) {
        std::mutex m;
        std::condition_variable cv;
        int remaining = count;
        bool failed = false;
        std::chrono::steady_clock::time_point started;
        auto received = std::make_shared<std::atomic<int64_t>>(0);
        loop.post([&, received] {
            transfers.clear();
            started = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                player::CurlUvMulti::Callbacks cb;
                cb.onData = [received](const unsigned char*, uint64_t n) {
                    *received += static_cast<int64_t>(n);
                };
                cb.onDone = [&](int result, int status) {
                    const auto now = std::chrono::steady_clock::now();
                    std::lock_guard<std::mutex> lock(m);
                    failed |= result != 0 || status != 200;
                    if (--remaining == 0 && loopSeconds)
                        *loopSeconds = std::chrono::duration<double>(now - started).count();
                    cv.notify_all();
                };
                auto t = multi->startTransfer(url, -1, std::move(cb));
                if (t) transfers.push_back(std::move(t));
            }
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return remaining == 0; });
        return failed ? -1 : received->load();
    }

    std::unique_ptr<vtest::Standin> server;
    player::EventLoop loop;
    std::unique_ptr<player::CurlUvMulti> multi;
    std::vector<std::unique_ptr<player::CurlUvMulti::Transfer>> transfers;  // loop thread
    std::thread thread;
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_LoopbackDownload(benchmark::State& state) {
    const int64_t size = state.range(0);
    const std::string url = rig().server->url("/bytes/" + std::to_string(size));
    rig().download(url, 1);  // warm-up: the connection exists, as curl's reused one does
    double total = 0;
    for (auto _ : state) {
        double seconds = 0;
        const int64_t got = rig().download(url, 1, &seconds);
        if (got != size) {
            state.SkipWithError("download failed");
            return;
        }
        total += seconds;
        state.SetIterationTime(seconds);
    }
    if (size == (1 << 20)) gOneMiB = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_LoopbackDownload)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_ConcurrentTransfers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int64_t size = 256 << 10;
    const std::string url = rig().server->url("/bytes/" + std::to_string(size));
    rig().download(url, count);  // warm-up: connections and the stand-in's threads exist
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int64_t got = rig().download(url, count);
        if (got != size * count) {
            state.SkipWithError("a transfer failed");
            return;
        }
    }
    gSixtyFour = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
                 static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * size);
}
BENCHMARK(BM_ConcurrentTransfers)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// curl -o /dev/null on the same 1 MiB address, 21 times in one process so that its
// connection is reused as the engine's is; the time is curl's own %{time_total} of the
// last 20 transfers (no process start, no connect).
void BM_CurlCliDownload(benchmark::State& state) {
    const std::string url = rig().server->url("/bytes/" + std::to_string(1 << 20));
    constexpr int kTransfers = 21;
    std::vector<std::string> command = {"curl", "-s", "-w", "%{time_total}\n"};
    for (int i = 0; i < kTransfers; ++i) command.insert(command.end(), {"-o", "/dev/null", url});
    double total = 0;
    int64_t counted = 0;
    for (auto _ : state) {
        std::string out;
        if (!runCapture(command, out)) {
            state.SkipWithError("curl failed");
            return;
        }
        double sum = 0;
        int line = 0;
        for (const char* p = out.c_str(); *p; ++line) {
            char* end = nullptr;
            const double t = std::strtod(p, &end);
            if (end == p) break;
            if (line > 0) sum += t;
            p = *end ? end + 1 : end;
        }
        if (line != kTransfers) {
            state.SkipWithError("curl output");
            return;
        }
        total += sum;
        counted += kTransfers - 1;
        state.SetIterationTime(sum / (kTransfers - 1));
    }
    gCurlOneMiB = total / static_cast<double>(counted);
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_CurlCliDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// curl --parallel fetching the 64 addresses of BM_ConcurrentTransfers, as a whole process:
// its process start and 64 fresh connections are in its figure, where the engine's
// connections are warm, so this ratio favours the engine.
void BM_CurlCliParallel(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string url = rig().server->url("/bytes/" + std::to_string(256 << 10));
    std::vector<std::string> command = {"curl",
                                        "-s",
                                        "--no-progress-meter",
                                        "--parallel",
                                        "--parallel-immediate",
                                        "--parallel-max",
                                        std::to_string(count)};
    for (int i = 0; i < count; ++i) command.insert(command.end(), {"-o", "/dev/null", url});
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::string out;
        if (!runCapture(command, out)) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    gCurlSixtyFour =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_CurlCliParallel)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gOneMiB > 0 && gCurlOneMiB > 0)
        std::printf("1 MiB loopback download, engine / curl: %.2f\n", gOneMiB / gCurlOneMiB);
    if (gSixtyFour > 0 && gCurlSixtyFour > 0)
        std::printf("64 concurrent downloads, engine / curl --parallel: %.2f\n",
                    gSixtyFour / gCurlSixtyFour);
    return 0;
}
