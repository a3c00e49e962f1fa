#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/bridge/quorvane_bridge.h"

namespace player {

class PlexCompanion;
class SessionContext;
class SessionEngine;
class SessionObserver;

// The session's seat in the multi-room mesh: the mesh bridge while the mesh runs (started,
// retried when the network comes up, stopped), the host's mesh commands, and the way every
// other part hands the bridge a report.
//
// Threads: the bridge lives on the engine loop. start hands itself to the loop (from
// another thread it answers true at once); stop, withBridge and what is built on it run
// there and wait; toBridge carries a report there from any thread; isRunning and the
// changed callback's post from any thread. The configuration, the mirror and the retry
// subscription are the loop's. No lock.
class SessionMesh {
public:
    struct Speaker {
        std::string uuid, name, address;
        bool alive = false, isLocal = false, isSending = false;
        int volume = 0;
    };
    struct Hooks {
        // The bridge's view of the session, also an observer of it while the mesh runs.
        BridgeSession* session = nullptr;
        SessionObserver* observer = nullptr;
        std::function<PlexCompanion*()> companion;
        // Tells a bridge that just started what plays here (volume, state, track, equaliser).
        std::function<void(QuorvaneBridge&)> seed;
    };

    SessionMesh(SessionContext& context, SessionEngine* engine, Hooks hooks);
    SessionMesh(const SessionMesh&) = delete;
    SessionMesh& operator=(const SessionMesh&) = delete;

    void setConfig(QuorvaneBridge::Config config);
    bool start(const std::string& name);
    void stop();
    bool isRunning() const { return running_.load(); }
    // Runs `work` on the loop with the bridge (null without one) and waits.
    bool withBridge(const std::function<void(QuorvaneBridge*)>& work);
    // Runs `report` with the bridge on the loop, when one runs by then; nothing once the
    // session is going.
    void toBridge(std::function<void(QuorvaneBridge&)> report);

    std::vector<Speaker> speakers();
    void setSinks(const std::vector<std::string>& sinks);
    void setSpeakerVolume(const std::string& uuid, int volume);
    // The live sender's copy of what it sends, to a fixed address (kept for the next start).
    void setSendMirror(const std::string& host, int port);
    // The mesh changed: the host's callback, on its main thread.
    void notifyChanged();
    void setChangedCallback(std::function<void()> cb) { changedCallback_ = std::move(cb); }
    bool usesDiscoveryHints() const;

private:
    void startOnLoop(const std::string& name);
    void subscribeRetry(const std::string& name);

    SessionContext& context_;
    SessionEngine* const engine_;
    const Hooks hooks_;
    std::unique_ptr<QuorvaneBridge> bridge_;  // loop thread
    QuorvaneBridge::Config config_;           // loop thread
    std::string mirrorHost_;                  // loop thread
    int mirrorPort_ = 0;
    std::atomic<bool> running_{false};
    uint64_t retrySubscription_ = 0;  // loop thread
    std::function<void()> changedCallback_;
};

}  // namespace player
