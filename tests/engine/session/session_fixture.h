/*
 * Runs a real session against a virtual audio device that moves only when the test pumps it.
 * SessionRig owns the device, engine, event loop, callback log and loop thread, and its
 * constructor and destructor fix the order in which they start and end. A test acts on the
 * session, pumps periods until a condition holds, then reads the captured audio or the log.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/output/audio_backend.h"
#include "engine/audio/output/audio_device_enumerator.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/state/app_state_cache.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/session/session_engine_support.h"
#include "tests/engine/session/session_pump.h"
#include "tests/support/free_port.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace stest {

using vtest::freeTcpPort;

// What the host hears: every callback the session posts, as text, in order.
struct HostLog {
    std::mutex m;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(std::move(s));
    }
    // Empties the log as it reads, so each call returns only what came since the last one.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m);
        return std::exchange(lines, {});
    }
    // The callbacks capture this log by pointer, so it must outlive the session. A state line
    // holds two digits, playing then paused: "state 10" is playing and not paused.
    void install(player::BriskenSession& s) {
        s.setTrackCallback([this](const player::TrackInfo& t) { add("track " + t.title); });
        s.setStateCallback([this](bool playing, bool paused) {
            add(std::string("state ") + (playing ? "1" : "0") + (paused ? "1" : "0"));
        });
        s.setErrorCallback([this](const std::string& e) { add("error " + e); });
    }
};

// A session on the test's loop, playing through a hand-pumped virtual device. The session
// is built before the loop thread starts (as the engine does) and destroyed while it runs.
struct SessionRig {
    // Any loop set in the config is replaced by the rig's own, while a back end factory already
    // set is kept. Without an engine, a TestEngine is made.
    explicit SessionRig(player::BriskenSession::Config config = {},
                        std::shared_ptr<player::SessionEngine> eng = nullptr)
        : engine(eng ? std::move(eng) : std::make_shared<TestEngine>()) {
        auto layer = rig.layer;
        config.loop = &loop;
        if (!config.audioBackendFactory)
            config.audioBackendFactory =
                [layer]() -> std::unique_ptr<platform::AudioOutputBackend> {
                return std::make_unique<platform::AudioBackend>(layer);
            };
        session = std::make_unique<player::BriskenSession>(engine.get(), config);
        // Installed before the loop thread starts, so no callback can run on it while they are
        // being set.
        host.install(*session);
        thread = std::make_unique<vtest::LoopThread>(loop);
    }
    // Members are destroyed in reverse order, which would end the thread before the session; the
    // explicit resets turn that round.
    ~SessionRig() {
        session.reset();
        thread.reset();
    }

    void pump() { pumpPeriod(session.get(), *device); }
    [[nodiscard]] bool pumpUntilHeard(float level = 0.1f) {
        // Qualified because the member of the same name hides the free function.
        return stest::pumpUntilHeard(
            *device, [&] { pump(); }, level);
    }
    template <typename Pred>
    [[nodiscard]] bool pumpUntil(Pred pred) {
        return vtest::stepUntil(pred, [&] {
            pump();
            return true;
        });
    }

    vtest::VirtualRig rig;
    // Initialised from rig, so it must stay declared after it.
    std::shared_ptr<platform::audio::VirtualDevice> device = rig.add("d");
    std::shared_ptr<player::SessionEngine> engine;
    player::EventLoop loop;
    HostLog host;
    std::unique_ptr<player::BriskenSession> session;
    std::unique_ptr<vtest::LoopThread> thread;
};

}  // namespace stest
