#include "visualizer/engine/preset_switcher.h"

#include "engine/foundation/logger.h"
#include "visualizer/engine/switch_rules.h"
#include "visualizer/presets/preset_parser.h"

namespace visualizer {

namespace {

constexpr const char* kVizTag = "Viz";

bool readSwitchPreset(const std::string& path, Preset& preset) {
    if (path.empty()) return false;
    return PresetParser::parseFile(path, preset, PresetParser::Milk2Preset::Preset2);
}

}  // namespace

void PresetSwitcher::applyRequest() {
    const PresetNavigation::Request request = config_.navigation->take();
    switch (request.kind) {
        case PresetNavigation::Kind::Index:
            loadIndex(request.index);
            break;
        case PresetNavigation::Kind::Previous:
            step(false);
            break;
        case PresetNavigation::Kind::Next:
            step(true);
            break;
        case PresetNavigation::Kind::None:
            break;
    }
}

bool PresetSwitcher::startQueuedIfDue() {
    if (!hasQueued_ || !quietPeriodOver(config_.clock->nowNs() - lastRequestNs_)) return false;
    Preset preset = std::move(queuedPreset_);
    queuedPreset_ = Preset{};
    hasQueued_ = false;
    config_.loads->startLoad(std::move(preset), queuedBlend_);
    return true;
}

bool PresetSwitcher::loadFile(const std::string& path) {
    Preset preset;
    if (!readSwitchPreset(path, preset)) return false;
    PresetManager& deck = config_.navigation->deck();
    const int32_t count = deck.presetCount();
    for (int32_t i = 0; i < count; ++i) {
        if (deck.getPresetPathAt(i) == path) {
            deck.selectPreset(i);
            break;
        }
    }
    config_.loads->startLoad(std::move(preset), 0.0f);
    return true;
}

// The deck moves first and both the look-ahead and the file read follow the index it gives:
// at the end of a shuffle cycle the deck deals a new cycle whose first entry is not the one
// peeked before, and the preset shown must be the one the deck names.
void PresetSwitcher::step(bool forward) {
    PresetManager& deck = config_.navigation->deck();
    logDebug(kVizTag, forward ? ">> next (shufflePos=%d)" : ">> prev (shufflePos=%d)",
             deck.deckPosition());
    const int32_t before = deck.currentIndex();
    const int32_t index = forward ? deck.navigateNext() : deck.navigatePrevious();
    if (index >= 0 && takeLookahead(index, config_.settings->userSwitchBlend())) {
        logDebug(kVizTag, "Loading preset: %s (lookahead hit, shufflePos=%d)",
                 deck.getPresetNameAt(deck.currentIndex()).c_str(), deck.deckPosition());
        return;
    }
    if (index < 0 || index >= deck.presetCount()) return;
    Preset preset;
    if (!readSwitchPreset(deck.getPresetPathAt(index), preset)) {
        // The parser said why; the deck leaves the file out and the next frame steps past it.
        deck.giveUp(index);
        // Back on the preset it named before, and one more step that way unless the host has
        // asked for something.
        if (before >= 0) {
            deck.selectPreset(before);
            deck.syncDeckPosition(before);
        }
        config_.navigation->requestIfIdle(forward ? PresetNavigation::Kind::Next
                                                  : PresetNavigation::Kind::Previous);
        return;
    }
    logDebug(kVizTag, "Loading preset: %s (compiled, shufflePos=%d)",
             deck.getPresetNameAt(index).c_str(), deck.deckPosition());
    request(std::move(preset), config_.settings->userSwitchBlend());
}

bool PresetSwitcher::loadIndex(int32_t index) {
    PresetManager& deck = config_.navigation->deck();
    if (index < 0 || index >= deck.presetCount()) return false;
    Preset preset;
    if (!readSwitchPreset(deck.getPresetPathAt(index), preset)) {
        deck.giveUp(index);
        return false;
    }
    deck.selectPreset(index);
    deck.syncDeckPosition(index);
    request(std::move(preset), config_.settings->userSwitchBlend());
    return true;
}

void PresetSwitcher::request(Preset&& preset, float blend) {
    const int64_t now = config_.clock->nowNs();
    const int64_t elapsed = now - lastRequestNs_;
    lastRequestNs_ = now;
    if (!config_.builder->pending().inFlight() || quietPeriodOver(elapsed)) {
        hasQueued_ = false;
        config_.loads->startLoad(std::move(preset), blend);
        return;
    }
    // While the user skips quickly only the last request is compiled.
    queuedPreset_ = std::move(preset);
    queuedBlend_ = blend;
    hasQueued_ = true;
}

bool PresetSwitcher::takeLookahead(int32_t index, float blend) {
    const int64_t now = config_.clock->nowNs();
    if (!config_.builder->takeLookahead(index, blend)) return false;
    hasQueued_ = false;
    lastRequestNs_ = now;
    return true;
}

void PresetSwitcher::prepareNext() {
    PresetManager& deck = config_.navigation->deck();
    const int32_t index = deck.peekNext();
    if (index < 0 || index >= deck.presetCount()) return;
    Preset preset;
    if (!readSwitchPreset(deck.getPresetPathAt(index), preset)) {
        // Left out from now on, so that the next frame prepares the one after it.
        deck.giveUp(index);
        return;
    }
    if (config_.loads->startLoad(std::move(preset), config_.settings->autoAdvanceBlend()))
        config_.builder->pending().setPrepared();
}

}  // namespace visualizer
