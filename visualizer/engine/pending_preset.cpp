/*
 * Moves a preset state through a single slot, with a ticket counter deciding which compile may
 * fill it and a ready flag telling when it is filled.
 */
#include "visualizer/engine/pending_preset.h"

namespace visualizer {

int32_t PendingPreset::open(float blend) {
    // fetch_add returns the old value, so adding one gives the ticket isCurrent() will match.
    const int32_t ticket = ticket_.fetch_add(1) + 1;
    ready_.exchange(false);
    inFlight_ = true;
    prepared_ = false;
    blend_ = blend;
    return ticket;
}

PresetState PendingPreset::takePublished() {
    std::lock_guard<std::mutex> lock(mutex_);
    PresetState published = std::move(state_);
    state_ = PresetState{};
    return published;
}

void PendingPreset::putReady(PresetState&& state, float blend) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = std::move(state);
    }
    // Stored after the state is in place, so a reader that sees ready also sees the state.
    ready_.store(true, std::memory_order_release);
    inFlight_ = true;
    prepared_ = false;
    blend_ = blend;
}

PresetState PendingPreset::takeForShow() {
    PresetState shown = std::move(state_);
    state_ = PresetState{};
    return shown;
}

}  // namespace visualizer
