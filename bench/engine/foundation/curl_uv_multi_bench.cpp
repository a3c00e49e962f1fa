// Loopback transfers of the engine (curl's multi interface on the engine's libuv loop) beside
// curl on the same addresses of the same stand-in, like for like, each comparison in pairs
// (one engine run, one peer run, in turn) so that both see the same load:
// - one download of 1 MiB and one of 64 MiB on a warm connection: the engine's transfer timed
//   on its loop thread from its start to its completion (the hand-offs to and from the
//   benchmark thread left out, as curl's clock leaves out its process) against the curl
//   command line's own %{time_total} of transfers that reuse its connection;
// - 64 downloads of 256 KiB at once, on warm connections and on new ones: the engine from the
//   first start to the last completion on its loop thread against libcurl's multi interface
//   driven by its own curl_multi_poll loop on this thread, with the same transfer options
//   (warm: the multi handle's connections of the previous run; new: fresh connections that
//   are not kept, as the engine's reuseConnection = false asks).
// Printed at the end: each comparison's medians and the median of the pair-by-pair ratios.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include "bench/support/bench_figures.h"
#include "engine/foundation/curl_media_options.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "tests/support/standin.h"

extern char** environ;

namespace {

using vbench::median;

// Each comparison's runs, engine and peer, in seconds, for the lines at the end.
struct Pairs {
    std::vector<double> engine, peer;
    void add(benchmark::State& state, double engineSeconds, double peerSeconds) {
        engine.push_back(engineSeconds);
        peer.push_back(peerSeconds);
        state.SetIterationTime(engineSeconds + peerSeconds);
    }
    void report(benchmark::State& state, const char* peerCounter) const {
        state.counters["engine_ms"] = median(engine) * 1e3;
        state.counters[peerCounter] = median(peer) * 1e3;
    }
};
std::map<std::string, Pairs> gPairs;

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
    int64_t download(const std::string& url, int count, double* loopSeconds = nullptr,
                     bool reuse = true) {
        std::mutex m;
        std::condition_variable cv;
        int remaining = count;
        bool failed = false;
        int remainingOnLoop = count;  // loop thread
        bool failedOnLoop = false;    // loop thread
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
                // The waiting thread is woken by the last completion only, as the peer's
                // loop has no thread to wake at all.
                cb.onDone = [&](int result, int status) {
                    const auto now = std::chrono::steady_clock::now();
                    failedOnLoop |= result != 0 || status != 200;
                    if (--remainingOnLoop > 0) return;
                    std::lock_guard<std::mutex> lock(m);
                    if (loopSeconds)
                        *loopSeconds = std::chrono::duration<double>(now - started).count();
                    failed = failedOnLoop;
                    remaining = 0;
                    cv.notify_all();
                };
                auto t = multi->startTransfer(url, -1, std::move(cb), 0, reuse);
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

// The curl command line fetching `url` `transfers` times in one process, so that every
// transfer after the first reuses its connection; the mean of curl's own %{time_total} of
// those, or a negative value when curl failed.
double curlCliReused(const std::string& url, int transfers) {
    std::vector<std::string> command = {"curl", "-s", "-w", "%{time_total}\n"};
    for (int i = 0; i < transfers; ++i) command.insert(command.end(), {"-o", "/dev/null", url});
    std::string out;
    if (!runCapture(command, out)) return -1;
    double sum = 0;
    int line = 0;
    for (const char* p = out.c_str(); *p; ++line) {
        char* end = nullptr;
        const double t = std::strtod(p, &end);
        if (end == p) break;
        if (line > 0) sum += t;
        p = *end ? end + 1 : end;
    }
    return line == transfers ? sum / (transfers - 1) : -1;
}

// libcurl's multi interface on this thread, driven by curl_multi_poll: `count` downloads of
// `url` at once with the engine's transfer options; the seconds from the first start to the
// last completion, or a negative value when one failed. The handle keeps its connections
// from one call to the next unless `fresh` asks for new ones that are not kept.
class PlainMulti {
public:
    PlainMulti() : multi_(curl_multi_init()) {}
    ~PlainMulti() { curl_multi_cleanup(multi_); }
    PlainMulti(const PlainMulti&) = delete;
    PlainMulti& operator=(const PlainMulti&) = delete;

    double fetch(const std::string& url, int count, bool fresh, int64_t& bytes) {
        bytes = 0;
        std::vector<CURL*> easies;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &PlainMulti::onWrite);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
            platform::applyMediaTransferOptions(easy, 0);
            if (fresh) {
                curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
                curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
            }
            curl_multi_add_handle(multi_, easy);
            easies.push_back(easy);
        }
        bool failed = false;
        int running = count;
        while (running > 0) {
            if (curl_multi_perform(multi_, &running) != CURLM_OK) {
                failed = true;
                break;
            }
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
                long status = 0;
                curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                failed |= m->msg == CURLMSG_DONE && (m->data.result != CURLE_OK || status != 200);
            }
            if (running > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (CURL* easy : easies) {
            curl_multi_remove_handle(multi_, easy);
            curl_easy_cleanup(easy);
        }
        return failed ? -1 : seconds;
    }

private:
    static size_t onWrite(char*, size_t size, size_t n, void* user) {
        *static_cast<int64_t*>(user) += static_cast<int64_t>(size * n);
        return size * n;
    }
    CURLM* multi_;
};

// One download on a warm connection, the engine and the curl command line in turn.
void BM_OneDownloadPairs(benchmark::State& state) {
    const int64_t size = state.range(0);
    const std::string url = rig().server->url("/bytes/" + std::to_string(size));
    const std::string name = std::to_string(size >> 20) + " MiB loopback download (warm)";
    // Warm-up: the connection exists, as curl's reused one does, and the loop thread's memory
    // for transfers has grown to its size.
    for (int i = 0; i < 3; ++i) rig().download(url, 1);
    Pairs& pairs = gPairs[name];
    for (auto _ : state) {
        double engine = 0;
        if (rig().download(url, 1, &engine) != size) {
            state.SkipWithError("download failed");
            return;
        }
        const double curl = curlCliReused(url, 3);
        if (curl <= 0) {
            state.SkipWithError("curl failed");
            return;
        }
        pairs.add(state, engine, curl);
    }
    pairs.report(state, "curl_ms");
}
BENCHMARK(BM_OneDownloadPairs)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// 64 downloads at once, the engine and libcurl's own multi loop in turn; arg 1: warm
// connections, 0: new ones.
void BM_ConcurrentPairs(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool warm = state.range(1) != 0;
    const int64_t size = 256 << 10;
    const std::string url = rig().server->url("/bytes/" + std::to_string(size));
    const std::string name = std::to_string(count) + " concurrent downloads (" +
                             (warm ? "warm" : "new") + " connections)";
    PlainMulti plain;
    int64_t bytes = 0;
    // Warm-up: connections (when kept), the stand-in's threads and each side's memory for a
    // burst exist on both sides.
    for (int i = 0; i < 3; ++i) {
        rig().download(url, count, nullptr, warm);
        plain.fetch(url, count, !warm, bytes);
    }
    Pairs& pairs = gPairs[name];
    for (auto _ : state) {
        double engine = 0;
        if (rig().download(url, count, &engine, warm) != size * count) {
            state.SkipWithError("a transfer failed");
            return;
        }
        const double peer = plain.fetch(url, count, !warm, bytes);
        if (peer <= 0 || bytes != size * count) {
            state.SkipWithError("a libcurl transfer failed");
            return;
        }
        pairs.add(state, engine, peer);
    }
    pairs.report(state, "libcurl_ms");
}
BENCHMARK(BM_ConcurrentPairs)
    ->Args({64, 1})
    ->Args({64, 0})
    ->ArgNames({"transfers", "warm"})
    ->Iterations(24)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [name, pairs] : gPairs) {
        if (pairs.engine.empty()) continue;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < pairs.engine.size(); ++i)
            ratios.push_back(pairs.engine[i] / pairs.peer[i]);
        const bool many = name.find("concurrent") != std::string::npos;
        std::printf("%s: engine %.2f ms, %s %.2f ms, %zu pairs\n", name.c_str(),
                    median(pairs.engine) * 1e3, many ? "libcurl multi" : "curl",
                    median(pairs.peer) * 1e3, pairs.engine.size());
        std::printf("%s, engine / %s: %.2f\n", name.c_str(), many ? "libcurl multi" : "curl",
                    median(ratios));
    }
    return 0;
}
