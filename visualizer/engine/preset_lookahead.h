#pragma once

// The look-ahead: the presets the deck names next and before (and a random one), built on a
// background thread while the frames run, so that a step to one of them shows at once.
//
// Threads: everything on the render thread except what the look-ahead thread does while it
// builds: it writes only its entries, each published by its `ready` flag, reads
// isCurrent, and clears `building` when it is done. A cancel raises the generation, which
// the builder checks between its steps, and joins the thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "visualizer/presets/preset_state.h"

namespace visualizer {

class PresetLookahead {
public:
    struct Entry {
        PresetState state;
        int32_t index = -1;
        std::atomic<bool> ready{false};
    };
    enum Slot : std::size_t { kNext, kPrevious, kRandom };

    // How an entry's state is given up (its GPU objects go through the deferred deletes).
    explicit PresetLookahead(std::function<void(PresetState&)> retire)
        : retire_(std::move(retire)) {}
    PresetLookahead(const PresetLookahead&) = delete;
    PresetLookahead& operator=(const PresetLookahead&) = delete;

    // The builder's generation; a cancel makes it stale.
    int32_t generation() const noexcept { return generation_.load(); }
    bool isCurrent(int32_t generation) const noexcept { return generation_.load() == generation; }
    // From the start of a build until the builder has finished (any thread reads it).
    bool building() const noexcept { return building_.load(std::memory_order_acquire); }
    void setBuilding(bool building) noexcept {
        building_.store(building, std::memory_order_release);
    }
    // The thread that builds, once started.
    void adopt(std::thread builder) { thread_ = std::move(builder); }

    Entry& entry(std::size_t slot) noexcept { return entries_[slot]; }
    const std::array<Entry, 3>& entries() const noexcept { return entries_; }
    std::array<Entry, 3>& entries() noexcept { return entries_; }
    // The built entry for the deck index, or null.
    Entry* readyFor(int32_t index) noexcept;
    // The entry's state, the entry emptied.
    PresetState take(Entry& entry);

    // Stops and joins the builder and gives up every entry.
    void cancel();

private:
    friend class PresetLookaheadTestView;

    void clear(Entry& entry);

    std::function<void(PresetState&)> retire_;
    std::array<Entry, 3> entries_;
    std::thread thread_;  // builds at a background priority, behind the frames
    std::atomic<int32_t> generation_{0};
    std::atomic<bool> building_{false};
};

}  // namespace visualizer
