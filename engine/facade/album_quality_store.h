#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace player {

// Album-quality labels by "<machine id>:<album key>", the servers whose labels wait to be
// written, and the one pending save timer that every new mark pushes back.
//
// Threads: every member from any thread; one mutex guards the three, never held while a
// timer is armed or cancelled or a flush runs.
class AlbumQualityStore {
public:
    static constexpr uint32_t kSaveDelayMs = 2000;

    struct Timers {
        std::function<uint64_t(std::function<void()> task, uint32_t delayMs)> arm;  // id, 0: none
        std::function<void(uint64_t id)> cancel;
    };

    static std::string key(const std::string& machineId, const std::string& albumKey) {
        return machineId + ":" + albumKey;
    }

    // Set before the first schedule; without timers marks wait for an explicit flush.
    void setTimers(Timers timers);

    std::optional<std::string> get(const std::string& labelKey) const;
    void put(const std::string& labelKey, const std::string& label);
    // Forgets the labels; marks and a pending save stay.
    void clearLabels();
    size_t size() const;

    // Marks the server and re-arms the save timer, whose task is `flush`.
    void schedule(const std::string& machineId, std::function<void()> flush);
    // The labels of every marked server, clearing the marks and the timer id; empty (and the
    // timer id kept) when nothing is marked.
    std::map<std::string, std::string> takeMarked();
    // The pending timer's id, 0 when none.
    uint64_t pendingTimer() const;
    // Cancels a pending save (shut-down flushes itself).
    void cancelPending();

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> labels_;
    std::unordered_set<std::string> dirty_;
    uint64_t timer_ = 0;
    Timers timers_;
};

}  // namespace player
