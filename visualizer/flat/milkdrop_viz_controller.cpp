/*
 * Remote-control calls are passed on to the engine's navigation and its preset deck. Presets are
 * numbered in two ways, by index in the deck and by position in the sorted order, and positions
 * are turned into indices before a request is made. With a null engine the calls do nothing or
 * return false, zero or an empty result.
 */
#include "visualizer/flat/milkdrop_viz_controller.h"

namespace visualizer {

void MilkDropVizController::next() {
    if (engine_ != nullptr) engine_->navigation().next();
}

void MilkDropVizController::previous() {
    if (engine_ != nullptr) engine_->navigation().previous();
}

void MilkDropVizController::random() {
    if (engine_ != nullptr) engine_->navigation().random();
}

bool MilkDropVizController::setPresetByIndex(int index) {
    return engine_ != nullptr && engine_->navigation().requestIndex(index);
}

bool MilkDropVizController::setPresetByPosition(int position) {
    if (engine_ == nullptr) return false;
    const int32_t index = engine_->navigation().deck().sortedIndexAt(position);
    return index >= 0 && engine_->navigation().requestIndex(index);
}

player::VizState MilkDropVizController::getState() {
    player::VizState state;
    if (engine_ == nullptr) return state;
    const PresetManager& deck = engine_->navigation().deck();
    state.index = deck.currentIndex();
    state.count = deck.presetCount();
    // The deck is asked in separate calls, so the index is checked against the count before it is
    // used; otherwise name and path stay empty.
    if (state.index >= 0 && state.index < state.count) {
        state.name = deck.getPresetNameAt(state.index);
        state.path = deck.getPresetPathAt(state.index);
    }
    // This can differ from state.name while a requested preset is not yet on screen.
    if (activeName_ != nullptr) state.activeName = activeName_->read();
    return state;
}

int MilkDropVizController::presetCount() {
    return engine_ != nullptr ? engine_->navigation().deck().presetCount() : 0;
}

player::VizPresetInfo MilkDropVizController::presetAt(int position) {
    player::VizPresetInfo info;
    // Set before the checks, so the caller gets its position back even when no preset is there.
    info.position = position;
    if (engine_ == nullptr || position < 0 ||
        position >= engine_->navigation().deck().presetCount()) {
        return info;
    }
    info.index = engine_->navigation().deck().sortedIndexAt(position);
    if (info.index >= 0) info.name = engine_->navigation().deck().getPresetNameAt(info.index);
    return info;
}

}  // namespace visualizer
