/*
 * Keeps one pending navigation request and resolves indices, keys and names against the deck. Keys
 * become indices, and indices are range-checked before they are stored; the render thread then
 * collects the request with take().
 */
#include "visualizer/engine/preset_navigation.h"

#include "engine/foundation/logger.h"

namespace visualizer {

namespace {
constexpr const char* kVizTag = "Viz";
}  // namespace

void PresetNavigation::request(Kind kind, int32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    request_ = {kind, index};
}

void PresetNavigation::requestIfIdle(Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and write share one lock, so a host request cannot slip in between and be overwritten.
    if (request_.kind == Kind::None) request_ = {kind, 0};
}

bool PresetNavigation::requestIndex(int32_t index) {
    if (index < 0 || index >= deck_.presetCount()) return false;
    request(Kind::Index, index);
    return true;
}

bool PresetNavigation::requestByKey(uint64_t key) {
    const int32_t index = deck_.pickPresetForKey(key);
    if (index < 0) return false;
    logInfo(kVizTag, "loadPresetByHash seed=0x%016llx -> '%s' (idx=%d)",
            static_cast<unsigned long long>(key), deck_.getPresetNameAt(index).c_str(), index);
    // The index is checked again, against the deck's count at this moment.
    return requestIndex(index);
}

PresetNavigation::Request PresetNavigation::peek() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

PresetNavigation::Request PresetNavigation::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copying and clearing under one lock means a concurrent request is either returned now or
    // kept for the next call.
    const Request taken = request_;
    request_ = Request{};
    return taken;
}

int32_t PresetNavigation::restoreIndex() const {
    if (restoreName_.empty()) return -1;
    const int32_t count = deck_.presetCount();
    for (int32_t i = 0; i < count; ++i) {
        // With duplicate names the lowest index wins.
        if (deck_.getPresetNameAt(i) == restoreName_) return i;
    }
    return -1;
}

const std::string& PresetNavigation::nameAt(int32_t index) {
    nameScratch_ = deck_.getPresetNameAt(index);
    return nameScratch_;
}

}  // namespace visualizer
