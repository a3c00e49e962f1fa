/*
 * Moves work between threads for a playback session. Engine work runs inline when the caller is on
 * the loop or no loop is running; otherwise it is queued, and posted tasks test the shared
 * liveness flag first. Host notifications go the other way: a closure with a copy of the callback
 * goes to the main dispatcher or, without one, waits in a list for drainCallbacks. Observers are
 * called directly on the notifying thread.
 */
#include "engine/session/session_context.h"

#include <algorithm>
#include <chrono>

#include "engine/foundation/event_loop.h"
#include "engine/foundation/run_on_loop.h"

namespace player {

namespace {
constexpr auto kLoopWait = std::chrono::seconds(60);
}  // namespace

bool SessionContext::onLoopThread() const {
    return !loop_ || loop_->isLoopThread() || !loop_->isRunning();
}

bool SessionContext::onLoopSync(const std::function<void()>& task) {
    // Queuing from the loop's own thread and then waiting would block the very thread that has to
    // run the task.
    if (onLoopThread()) {
        task();
        return true;
    }
    return runOnLoopAndWait(*loop_, task, kLoopWait);
}

void SessionContext::runOnLoop(std::function<void()> task) {
    if (onLoopThread()) {
        task();
        return;
    }
    postToLoop(std::move(task));
}

void SessionContext::postToLoop(std::function<void()> task) {
    if (!loop_) return;
    // The closure shares ownership of the flag, so it can still read it after the context is gone;
    // the test comes when the task's turn arrives, not when it is posted.
    loop_->post([alive = alive_, task = std::move(task)] {
        if (alive->load()) task();
    });
}

void SessionContext::postToMain(std::function<void()> task) {
    if (mainDispatcher_) {
        mainDispatcher_(std::move(task));
        return;
    }
    std::lock_guard<std::mutex> lock(callbackMutex_);
    pendingCallbacks_.push_back(std::move(task));
}

void SessionContext::drainCallbacks() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        // Swapping empties the list under the lock, so a callback may post another without
        // deadlock; that one waits for the next drain.
        tasks.swap(pendingCallbacks_);
    }
    for (auto& t : tasks) t();
}

void SessionContext::postTrack(const TrackInfo& track) {
    if (trackCallback_) postToMain([cb = trackCallback_, track] { cb(track); });
}

void SessionContext::postState(bool playing, bool paused) {
    if (stateCallback_) postToMain([cb = stateCallback_, playing, paused] { cb(playing, paused); });
}

void SessionContext::postSeeked(uint32_t positionMs) {
    if (seekedCallback_) postToMain([cb = seekedCallback_, positionMs] { cb(positionMs); });
}

void SessionContext::reportError(const std::string& code) {
    if (errorCallback_) postToMain([cb = errorCallback_, code] { cb(code); });
}

void SessionContext::addObserver(SessionObserver* observer) {
    std::lock_guard<std::mutex> lock(observersMutex_);
    observers_.push_back(observer);
}

void SessionContext::removeObserver(SessionObserver* observer) {
    std::lock_guard<std::mutex> lock(observersMutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void SessionContext::notifyObservers(const std::function<void(SessionObserver&)>& fn) {
    std::vector<SessionObserver*> copy;
    {
        std::lock_guard<std::mutex> lock(observersMutex_);
        // Working on a copy lets an observer add or remove observers from inside its call; such
        // changes count from the next round.
        copy = observers_;
    }
    for (SessionObserver* o : copy) fn(*o);
}

int64_t SessionContext::steadyNowMs() const {
    if (steadyClock_) return steadyClock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t SessionContext::wallNowS() const {
    if (wallClock_) return wallClock_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace player
