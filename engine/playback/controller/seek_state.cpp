/*
 * Holds at most one pending seek and decides whether it still counts. The record and the
 * generation stamped on it change together under the mutex, and a seek is valid only while that
 * stamp equals the current generation. Callers keep the number from record to check or drop
 * precisely that seek later.
 */
#include "engine/playback/controller/seek_state.h"

namespace player {

uint32_t SeekState::bumpGeneration() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Validity is read before the increment, since afterwards the old stamp would no longer match
    // and the seek would be lost.
    const bool carried = validLocked();
    const uint32_t g = generation_.fetch_add(1) + 1;
    if (carried) generationOf_ = g;
    return g;
}

uint64_t SeekState::record(uint32_t ms, const std::string& itemId, uint64_t mark,
                           uint32_t streamId) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.targetMs = ms;
    // Numbers start at 1, leaving 0 for "none", and dropping a seek does not rewind the counter,
    // so an old number cannot match a newer seek.
    pending_.seq = ++seqCounter_;
    pending_.mark = mark;
    pending_.streamId = streamId;
    pending_.itemId = itemId;
    generationOf_ = generation_.load();
    return pending_.seq;
}

void SeekState::drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = Pending{};
    generationOf_ = 0;
}

void SeekState::dropIfSeq(uint64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.seq != seq) return;
    pending_ = Pending{};
    generationOf_ = 0;
}

bool SeekState::pending(unsigned int* outMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool valid = validLocked();
    if (valid && outMs) *outMs = pending_.targetMs;
    return valid;
}

uint64_t SeekState::seq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.seq;
}

bool SeekState::current(uint64_t seq, Pending* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq == 0 || pending_.seq != seq || !validLocked()) return false;
    if (out) *out = pending_;
    return true;
}

SeekState::OpenClaim SeekState::claimForOpen(const std::string& opened, const std::string& uiItemId,
                                             Pending* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!validLocked()) return OpenClaim::None;
    if (pending_.itemId.empty()) {
        pending_.itemId = opened;
    } else if (!opened.empty() && pending_.itemId != opened) {
        // A seek for the track the user sees outlives the opening of another one.
        if (pending_.itemId != uiItemId) {
            pending_ = Pending{};
            generationOf_ = 0;
        }
        return OpenClaim::Skipped;
    }
    // Applying does not clear the record: it stays pending until it is dropped or replaced.
    if (out) *out = pending_;
    return OpenClaim::Apply;
}

}  // namespace player
