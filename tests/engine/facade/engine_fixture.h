#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/output/audio_backend.h"
#include "engine/facade/brisken_engine.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/preferences.h"
#include "engine/foundation/run_on_loop.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/session/session_pump.h"
#include "tests/support/free_port.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace ftest {

using vtest::freeTcpPort;

// The host's main thread as a queue the test runs by hand, counting every hand-off.
struct MainQueue {
    std::mutex m;
    std::vector<std::function<void()>> tasks;
    std::atomic<int> dispatched{0};
    std::function<void(std::function<void()>)> dispatcher() {
        return [this](std::function<void()> t) {
            dispatched.fetch_add(1);
            std::lock_guard<std::mutex> l(m);
            tasks.push_back(std::move(t));
        };
    }
    void run() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard<std::mutex> l(m);
            now.swap(tasks);
        }
        for (auto& t : now) t();
    }
};

// One engine as the flat interface makes it: built before the loop thread runs, with a
// preference store and both folders in temp dirs, playing through a hand-pumped virtual
// device; destroyed on the loop thread unless the test takes it down itself.
struct EngineRig {
    EngineRig() { prefs->set("audio.masterVolume", static_cast<unsigned char>(100)); }
    ~EngineRig() {
        destroyOnLoop();
        thread.reset();
    }

    player::BriskenEngineConfig baseConfig() {
        player::BriskenEngineConfig c;
        c.configDir = configDir.path().string();
        c.cacheDir = cacheDir.path().string();
        c.preferences = prefs.get();
        c.loop = &loop;
        c.companionPort = 0;
        c.idleReleaseMs = 60000;
        auto layer = rig.layer;
        c.audioBackendFactory = [layer]() -> std::unique_ptr<platform::AudioOutputBackend> {
            return std::make_unique<platform::AudioBackend>(layer);
        };
        return c;
    }
    void start(const player::BriskenEngineConfig& c) {
        engine = std::make_unique<player::BriskenEngine>(c);
        engine->setMainDispatcher(main.dispatcher());
        thread = std::make_unique<vtest::LoopThread>(loop);
    }
    void destroyOnLoop() {
        if (!engine) return;
        if (thread && loop.isRunning()) {
            ASSERT_TRUE(player::runOnLoopAndWait(
                loop, [&] { engine.reset(); }, std::chrono::seconds(120)));
        } else {
            engine.reset();
        }
    }
    // Waits for every task and worker-pool job the loop has, then one more pass.
    [[nodiscard]] bool settleLoop() {
        if (!loop.isRunning()) return true;
        return vtest::eventually([&] { return loop.stats().outstandingJobs == 0; }) &&
               player::runOnLoopAndWait(
                   loop, [] {}, std::chrono::seconds(30));
    }

    void pump() {
        auto s = engine ? engine->defaultSession() : nullptr;
        stest::pumpPeriod(s.get(), *device);
    }
    [[nodiscard]] bool pumpUntilHeard(float level = 0.1f) {
        return stest::pumpUntilHeard(
            *device, [&] { pump(); }, level);
    }

    vtest::TempDir configDir;
    vtest::TempDir cacheDir;
    std::unique_ptr<player::Preferences> prefs =
        std::make_unique<player::Preferences>(configDir.path().string());
    vtest::VirtualRig rig;
    std::shared_ptr<platform::audio::VirtualDevice> device = rig.add("d");
    player::EventLoop loop;
    MainQueue main;
    std::unique_ptr<player::BriskenEngine> engine;
    std::unique_ptr<vtest::LoopThread> thread;
};

}  // namespace ftest
