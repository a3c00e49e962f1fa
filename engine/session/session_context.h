#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/session/session_observer.h"
#include "engine/session/track_info.h"

namespace player {

class EventLoop;

// What every part of a playback session shares: the engine loop its work runs on, the
// liveness flag that posted work and late completions test, the hand-off of host callbacks
// to the host's main thread, the session's observers and its clocks.
//
// Threads: any. The loop, the main dispatcher, the host callbacks and the clocks are set
// before the loop runs and not replaced while it runs. The waiting callbacks and the
// observer list have a lock each, held only while they are copied or changed; callbacks
// and observers are always called outside them.
class SessionContext {
public:
    using Alive = std::shared_ptr<std::atomic<bool>>;
    using Clock = std::function<int64_t()>;  // milliseconds (the wall clock: seconds)
    using MainDispatcher = std::function<void(std::function<void()>)>;
    using TrackCallback = std::function<void(const TrackInfo&)>;
    using StateCallback = std::function<void(bool playing, bool paused)>;
    using SeekedCallback = std::function<void(uint32_t)>;
    using ErrorCallback = std::function<void(const std::string&)>;

    explicit SessionContext(EventLoop* loop) : loop_(loop) {}
    SessionContext(const SessionContext&) = delete;
    SessionContext& operator=(const SessionContext&) = delete;

    // ---- The engine loop and the liveness flag ----
    EventLoop* loop() const { return loop_; }
    // A copy for closures and completions that may outlive the session.
    const Alive& alive() const { return alive_; }
    bool isAlive() const { return alive_->load(); }
    // The first act of the session's destruction: posted work does nothing from here on.
    void endLife() { alive_->store(false); }
    // On the loop thread, or no loop runs (work then runs inline).
    bool onLoopThread() const;
    // Runs `task` on the loop and waits (inline on the loop or without a running loop).
    bool onLoopSync(const std::function<void()>& task);
    // Posts `task` to the loop guarded by the liveness flag, or runs it inline.
    void runOnLoop(std::function<void()> task);
    // Posts `task` guarded by the liveness flag; nothing without a loop.
    void postToLoop(std::function<void()> task);

    // ---- The host's main thread ----
    void setMainDispatcher(MainDispatcher d) { mainDispatcher_ = std::move(d); }
    void postToMain(std::function<void()> task);
    void drainCallbacks();
    void setTrackCallback(TrackCallback cb) { trackCallback_ = std::move(cb); }
    void setStateCallback(StateCallback cb) { stateCallback_ = std::move(cb); }
    void setSeekedCallback(SeekedCallback cb) { seekedCallback_ = std::move(cb); }
    void setErrorCallback(ErrorCallback cb) { errorCallback_ = std::move(cb); }
    bool hasTrackCallback() const { return static_cast<bool>(trackCallback_); }
    // Each posts a closure holding its own copy of the callback (nothing without one).
    void postTrack(const TrackInfo& track);
    void postState(bool playing, bool paused);
    void postSeeked(uint32_t positionMs);
    void reportError(const std::string& code);

    // ---- Observers ----
    void addObserver(SessionObserver* observer);
    void removeObserver(SessionObserver* observer);
    void notifyObservers(const std::function<void(SessionObserver&)>& fn);

    // ---- Clocks (tests move them) ----
    void setSteadyClock(Clock clock) { steadyClock_ = std::move(clock); }
    void setWallClock(Clock clockSeconds) { wallClock_ = std::move(clockSeconds); }
    int64_t steadyNowMs() const;
    int64_t wallNowS() const;

private:
    EventLoop* const loop_;
    Alive alive_ = std::make_shared<std::atomic<bool>>(true);

    std::mutex callbackMutex_;
    std::vector<std::function<void()>> pendingCallbacks_;
    MainDispatcher mainDispatcher_;
    TrackCallback trackCallback_;
    StateCallback stateCallback_;
    SeekedCallback seekedCallback_;
    ErrorCallback errorCallback_;

    std::mutex observersMutex_;
    std::vector<SessionObserver*> observers_;

    Clock steadyClock_;
    Clock wallClock_;
};

}  // namespace player
