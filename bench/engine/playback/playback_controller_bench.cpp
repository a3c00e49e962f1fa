#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/playback/controller/playback_controller.h"
#include "tests/engine/playback/list_play_queue.h"
#include "tests/support/temp_dir.h"

namespace {

using Controller = player::PlaybackController;
using Mixer = player::MixerStream<double>;

// Counts paused and resumed notifications, which the loop makes from the handlers.
struct Waiter : Controller::Observer {
    std::mutex m;
    std::condition_variable cv;
    uint64_t paused = 0, resumed = 0;
    void onTrackChanged(const player::PlayQueueItem*) override {}
    void onPlaybackStarted() override {}
    void onPlaybackStopped() override {}
    void onPlaybackPaused() override {
        std::lock_guard<std::mutex> l(m);
        ++paused;
        cv.notify_all();
    }
    void onPlaybackResumed() override {
        std::lock_guard<std::mutex> l(m);
        ++resumed;
        cv.notify_all();
    }
    void onBufferingStateChanged(bool) override {}
    void waitPaused(uint64_t n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return paused >= n; });
    }
    void waitResumed(uint64_t n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return resumed >= n; });
    }
};

// A controller playing a queue of two local tracks: the mixer holds the current track and
// the scheduled next one, so a reconcile finds nothing to repair. The mixer is not
// started: no audio is produced and the inputs stay as placed.
struct Playing {
    vtest::TempDir dir;
    std::shared_ptr<Mixer> mixer = Mixer::create({4, 50, 48000, 2});
    Waiter waiter;
    std::shared_ptr<Controller> controller;
    bool ok = false;

    Playing() {
        std::vector<std::shared_ptr<player::PlayQueueItem>> items;
        for (int i = 0; i < 2; ++i) {
            const std::string path = dir.file("t" + std::to_string(i) + ".flac");
            const std::string cmd =
                "ffmpeg -nostdin -v error -y -f lavfi -i "
                "\"sine=frequency=440:sample_rate=48000:duration=30\" "
                "-ac 2 -c:a flac \"" +
                path + "\"";
            if (std::system(cmd.c_str()) != 0) return;
            auto item = std::make_shared<player::PlayQueueItem>();
            item->id = "item-" + std::to_string(i);
            item->url = path;
            item->localFile = true;
            items.push_back(item);
        }
        Controller::Config c;
        c.overlap.loudnessLeveling = false;
        controller = std::make_shared<Controller>(mixer, c);
        controller->addObserver(&waiter);
        auto q = std::make_shared<vtest::ListPlayQueue>(items);
        q->load("bench");
        controller->transport().play(q);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (mixer->inputCount() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ok = mixer->inputCount() == 2;
    }
};

// Queue-modified events each run the index re-sync and a reconcile that finds the mixer
// as it should be; a pause queued behind them tells when the loop has handled them all.
void BM_ReconcileMatchingMixer(benchmark::State& state) {
    Playing p;
    if (!p.ok) {
        state.SkipWithError("could not make or play the tracks");
        return;
    }
    const int batch = 100;
    uint64_t pauses = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            p.controller->postEvent(Controller::EventType::QueueModified, nullptr);
        p.controller->transport().pause(0);
        p.waiter.waitPaused(++pauses);
        state.PauseTiming();
        p.controller->transport().resume(0);
        p.waiter.waitResumed(pauses);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ReconcileMatchingMixer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// From a command on another thread to the observer call its handler makes on the loop:
// pause, then resume (whose handler also reconciles).
void BM_CommandToHandlerLatency(benchmark::State& state) {
    Playing p;
    if (!p.ok) {
        state.SkipWithError("could not make or play the tracks");
        return;
    }
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        p.controller->transport().pause(0);
        p.waiter.waitPaused(n);
        p.controller->transport().resume(0);
        p.waiter.waitResumed(n);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CommandToHandlerLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
