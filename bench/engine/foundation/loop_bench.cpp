/*
 * Times handing work to a player::EventLoop that runs on a thread of its own: a task or a queued
 * item followed until it has run, and posting alone. Each benchmark starts a RunningLoop, sends
 * from the benchmark thread and has the loop thread bump an atomic counter. The round trips spin
 * until that counter equals the number sent, so only one item is in flight at a time; the
 * throughput run waits just once, after its last post.
 */
#include "engine/foundation/async_queue.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/run_on_loop.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

class RunningLoop {
public:
    RunningLoop() : thread_([this] { loop.run(); }) {
        while (!loop.isRunning()) std::this_thread::yield();
    }
    ~RunningLoop() {
        loop.stop();
        thread_.join();
    }
    // Declared before thread_, so it is constructed before the thread runs it.
    player::EventLoop loop;

private:
    std::thread thread_;
};

// One post() from a foreign thread until the task has run on the loop thread.
void BM_PostRoundTrip(benchmark::State& state) {
    RunningLoop running;
    std::atomic<std::uint64_t> done{0};
    std::uint64_t sent = 0;
    for (auto _ : state) {
        ++sent;
        running.loop.post([&done] { done.fetch_add(1, std::memory_order_release); });
        while (done.load(std::memory_order_acquire) != sent) {
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostRoundTrip)->UseRealTime();

// Posting only: what a producer pays while the loop drains in batches.
void BM_PostThroughput(benchmark::State& state) {
    RunningLoop running;
    std::atomic<std::uint64_t> done{0};
    for (auto _ : state)
        running.loop.post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    // The posted tasks refer to `done`, which goes out of scope before `running` does, so the loop
    // is given time to get through them first.
    player::runOnLoopAndWait(
        running.loop, [] {}, std::chrono::seconds(10));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostThroughput)->UseRealTime();

void BM_AsyncQueueRoundTrip(benchmark::State& state) {
    RunningLoop running;
    std::atomic<std::uint64_t> done{0};
    std::unique_ptr<player::AsyncQueue<int>> queue;
    player::runOnLoopAndWait(
        running.loop,
        [&] {
            queue = std::make_unique<player::AsyncQueue<int>>(
                running.loop, [&done](int&) { done.fetch_add(1, std::memory_order_release); });
        },
        std::chrono::seconds(10));
    std::uint64_t sent = 0;
    for (auto _ : state) {
        ++sent;
        queue->push(1);
        while (done.load(std::memory_order_acquire) != sent) {
        }
    }
    queue.reset();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncQueueRoundTrip)->UseRealTime();

}  // namespace
