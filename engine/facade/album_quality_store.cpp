/*
 * Holds labels in memory and gathers the servers to be saved behind one delayed timer. put() only
 * stores; schedule() marks a server and restarts the delay, and takeMarked() hands the flush what
 * to write. The timer functions are called on copies outside the lock, so one that calls back into
 * the store cannot deadlock.
 */
#include "engine/facade/album_quality_store.h"

#include <utility>

namespace player {

void AlbumQualityStore::setTimers(Timers timers) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_ = std::move(timers);
}

std::optional<std::string> AlbumQualityStore::get(const std::string& labelKey) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = labels_.find(labelKey);
    // An unknown key gives nullopt, which differs from a stored empty label.
    if (it == labels_.end()) return std::nullopt;
    return it->second;
}

void AlbumQualityStore::put(const std::string& labelKey, const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex_);
    labels_[labelKey] = label;
}

void AlbumQualityStore::clearLabels() {
    std::lock_guard<std::mutex> lock(mutex_);
    labels_.clear();
}

size_t AlbumQualityStore::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return labels_.size();
}

void AlbumQualityStore::schedule(const std::string& machineId, std::function<void()> flush) {
    uint64_t previous = 0;
    Timers timers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dirty_.insert(machineId);
        // Taking the id out under the lock leaves it to one caller to cancel.
        previous = std::exchange(timer_, 0);
        timers = timers_;
    }
    if (previous && timers.cancel) timers.cancel(previous);
    // The mark is already set, so without a timer it waits for the next takeMarked().
    if (!timers.arm) return;
    const uint64_t id = timers.arm(std::move(flush), kSaveDelayMs);
    std::lock_guard<std::mutex> lock(mutex_);
    timer_ = id;
}

std::map<std::string, std::string> AlbumQualityStore::takeMarked() {
    std::map<std::string, std::string> out;
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_.empty()) return out;
    for (const auto& id : dirty_) {
        // The colon keeps server "ab" from matching the labels of "abc". Labels are copied, not
        // removed; a mark whose labels were cleared adds nothing.
        const std::string prefix = id + ":";
        for (const auto& [k, v] : labels_)
            if (k.compare(0, prefix.size(), prefix) == 0) out[k] = v;
    }
    dirty_.clear();
    timer_ = 0;
    return out;
}

uint64_t AlbumQualityStore::pendingTimer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timer_;
}

void AlbumQualityStore::cancelPending() {
    uint64_t id = 0;
    Timers timers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the timer goes: the marks stay, and a later takeMarked() still returns their
        // labels.
        id = std::exchange(timer_, 0);
        timers = timers_;
    }
    if (id && timers.cancel) timers.cancel(id);
}

}  // namespace player
