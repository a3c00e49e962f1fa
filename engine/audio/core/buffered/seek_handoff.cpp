/*
 * Passes a seek request to the fill thread and reports its completion. A request stays pending
 * until take clears it, so a newer one simply replaces its values.
 */
#include "engine/audio/core/buffered/seek_handoff.h"

namespace player {

void BufferedSeekHandoff::setOnComplete(std::function<void(uint64_t, uint64_t)> callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onComplete_ = std::move(callback);
}

bool BufferedSeekHandoff::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

bool BufferedSeekHandoff::take(uint32_t& ms, uint64_t& sequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_) return false;
    ms = ms_;
    sequence = sequence_;
    pending_ = false;
    return true;
}

void BufferedSeekHandoff::complete(uint64_t sequence, uint64_t generation) {
    std::function<void(uint64_t, uint64_t)> callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        // Called from a copy with the lock released, so the callback may itself call setOnComplete
        // without deadlocking.
        callback = onComplete_;
    }
    if (callback) callback(sequence, generation);
}

// Test and flag share the request's lock, so a request is either seen here or finds exitedAtEnd_
// set.
bool BufferedSeekHandoff::exitUnlessPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) return false;
    exitedAtEnd_ = true;
    return true;
}

void BufferedSeekHandoff::clearExitedAtEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    exitedAtEnd_ = false;
}

}  // namespace player
