// Loopback throughput of curl transfers on the engine loop, one at a time and 64 at once.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "tests/support/standin.h"

namespace {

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
    // bytes received, or -1 when one failed.
    int64_t download(const std::string& url, int count) {
        std::mutex m;
        std::condition_variable cv;
        int remaining = count;
        bool failed = false;
        auto received = std::make_shared<std::atomic<int64_t>>(0);
        loop.post([&, received] {
            transfers.clear();
            for (int i = 0; i < count; ++i) {
                player::CurlUvMulti::Callbacks cb;
                cb.onData = [received](const unsigned char*, uint64_t n) {
                    *received += static_cast<int64_t>(n);
                };
                cb.onDone = [&](int result, int status) {
                    std::lock_guard<std::mutex> lock(m);
                    failed |= result != 0 || status != 200;
                    --remaining;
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
    for (auto _ : state) {
        const int64_t got = rig().download(url, 1);
        if (got != size) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_LoopbackDownload)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ConcurrentTransfers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int64_t size = 256 << 10;
    const std::string url = rig().server->url("/bytes/" + std::to_string(size));
    rig().download(url, count);  // warm-up: connections and the stand-in's threads exist
    for (auto _ : state) {
        const int64_t got = rig().download(url, count);
        if (got != size * count) {
            state.SkipWithError("a transfer failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * size);
}
BENCHMARK(BM_ConcurrentTransfers)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
