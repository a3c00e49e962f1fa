/*
 * Finds prebuilt presets and empties their entries, passing each ready state either to take()'s
 * caller or to the retire callback.
 */
#include "visualizer/engine/preset_lookahead.h"

namespace visualizer {

PresetLookahead::Entry* PresetLookahead::readyFor(int32_t index) noexcept {
    for (Entry& entry : entries_) {
        // The flag is tested first, because its acquire load makes the builder's index visible.
        if (entry.ready.load(std::memory_order_acquire) && entry.index == index) return &entry;
    }
    return nullptr;
}

PresetState PresetLookahead::take(Entry& entry) {
    PresetState taken = std::move(entry.state);
    entry.state = PresetState{};
    entry.ready.store(false);
    entry.index = -1;
    return taken;
}

void PresetLookahead::clear(Entry& entry) {
    if (entry.ready.load(std::memory_order_acquire)) {
        retire_(entry.state);
        entry.state = PresetState{};
    }
    entry.ready.store(false);
    entry.index = -1;
}

void PresetLookahead::cancel() {
    // Raising the generation before joining lets the builder stop early.
    generation_.fetch_add(1);
    if (thread_.joinable()) thread_.join();
    for (Entry& entry : entries_) clear(entry);
}

}  // namespace visualizer
