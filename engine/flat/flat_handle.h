#pragma once

// What one BriskenEngine handle holds, shared by the units of the flat interface.
//
// Threads: the handle takes no lock. Each string slot and store belongs to one getter, and
// one getter runs on one thread at a time (the host's poll queue); the callback slots have
// their own lock (flat_callbacks.h); the sample-buffer flag is atomic; the rating senders
// take work from any thread.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/facade/brisken_engine.h"
#include "engine/facade/worker_set.h"
#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_callbacks.h"
#include "engine/flat/flat_text_store.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/preferences.h"

// Members are declared in the reverse of their teardown: the engine first (on the loop),
// then the loop and its thread, the preference store and the texts.
struct BriskenEngine {
    std::string configDir;
    std::string cacheDir;
    std::string preferredMachineId;
    int64_t companionPortRaw = 0;
    std::atomic<bool> useSampleBufferBackend{false};

    // String slots: one per getter.
    std::string serverUrl;
    std::string authToken;
    std::string connectedServerId;
    std::string serverUrlFor;
    std::string authTokenFor;
    std::string machineId;
    std::string sectionKey;
    std::string outputDeviceUid;
    std::string activeOutputDeviceUid;
    std::string activeCacheHashes;
    std::string firstLetters;
    std::string lyricsAttribution;
    std::vector<std::string> lyricLines;
    player::FlatTextStore signalPathStore{2 * BRISKEN_SIGNAL_PATH_STAGES};
    player::FlatTextStore upcomingStore{5 * BRISKEN_UPCOMING_TRACKS};
    player::FlatTextStore queueWindowStore{6 * BRISKEN_QUEUE_WINDOW_ITEMS};
    player::FlatTextStore libraryStore{4 * BRISKEN_LIBRARY_STORE};
    player::FlatTextStore deviceStore{2 * BRISKEN_DEVICE_STORE};

    std::unique_ptr<player::Preferences> prefs;
    std::unique_ptr<player::EventLoop> loop;
    std::thread loopThread;
    std::shared_ptr<player::flat::CallbackSlots> callbacks =
        std::make_shared<player::flat::CallbackSlots>();
    player::BriskenEngine* borrowed = nullptr;
    std::unique_ptr<player::BriskenEngine> owned;
    // Ratings on their way to the server; joined before the engine goes.
    player::WorkerSet ratingSenders;

    player::BriskenEngine* engine() const { return borrowed ? borrowed : owned.get(); }
    bool onLoopThread() const { return loop && loop->isLoopThread(); }
    // Posts to the handle's loop, or runs at once on a wrapped handle (which has none).
    void runOnLoop(std::function<void()> task);
};

namespace player::flat {

// The engine behind a handle that may take a blocking call now: null for a null handle, and
// null (with the refusal text set) on the engine loop thread, where it would wait for
// itself. Clears the calling thread's refusal otherwise.
player::BriskenEngine* blockingEngine(::BriskenEngine* h);

// The engine behind a handle; null for a null handle.
inline player::BriskenEngine* engineOf(::BriskenEngine* h) {
    return h != nullptr ? h->engine() : nullptr;
}

// The session that plays for a handle (its engine's default one), which the transport and
// queue calls go to straight: null for a null handle and once the default session is gone,
// so that each call does nothing and answers its neutral value.
inline std::shared_ptr<player::BriskenSession> sessionOf(::BriskenEngine* h) {
    auto* e = engineOf(h);
    return e != nullptr ? e->defaultSession() : nullptr;
}

// sessionOf for a call that may block, with blockingEngine's refusal on the loop thread.
inline std::shared_ptr<player::BriskenSession> blockingSession(::BriskenEngine* h) {
    auto* e = blockingEngine(h);
    return e != nullptr ? e->defaultSession() : nullptr;
}

}  // namespace player::flat
