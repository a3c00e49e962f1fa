#pragma once

// The host's way round the preset deck: the deck itself, and the one navigation request the
// host has made since the render thread last looked (a later request replaces an earlier
// one); the render thread performs it at its next frame.
//
// Threads: request, requestIfIdle, requestIndex, requestByKey, peek and the deck (which holds
// its own lock) from any host thread; take, restoreIndex and nameAt on the render thread.
// `mutex_` guards the request slot only. setRestoreName before the first preset starts.

#include <cstdint>
#include <mutex>
#include <string>

#include "visualizer/presets/preset_manager.h"

namespace visualizer {

class PresetNavigation {
public:
    enum class Kind : uint8_t { None, Next, Previous, Index };
    struct Request {
        Kind kind = Kind::None;
        int32_t index = 0;  // Kind::Index: the deck index
    };

    PresetManager& deck() noexcept { return deck_; }
    const PresetManager& deck() const noexcept { return deck_; }

    void request(Kind kind, int32_t index = 0);
    void next() { request(Kind::Next); }
    void previous() { request(Kind::Previous); }
    // The deck's next is its random step (it deals a shuffled order when shuffling).
    void random() { request(Kind::Next); }
    // The step the engine asks for itself, which gives way to any request of the host's.
    void requestIfIdle(Kind kind);
    // False (nothing recorded) for an index outside the deck.
    bool requestIndex(int32_t index);
    // The deck's preset for the key; false when the deck has none.
    bool requestByKey(uint64_t key);
    Request peek() const;
    // The request, leaving none.
    Request take();

    void setRestoreName(const std::string& name) { restoreName_ = name; }
    const std::string& restoreName() const noexcept { return restoreName_; }
    // The deck index of the restore name; -1 without one or when the deck no longer has it.
    int32_t restoreIndex() const;

    // The deck's name, or an empty string out of range; valid until the next call.
    const std::string& nameAt(int32_t index);
    // The name and path of the preset the deck is on (empty before the first).
    std::string currentName() const { return deck_.getPresetNameAt(deck_.currentIndex()); }
    std::string currentPath() const { return deck_.getPresetPathAt(deck_.currentIndex()); }

private:
    PresetManager deck_;
    mutable std::mutex mutex_;
    Request request_;  // mutex_
    std::string restoreName_;
    std::string nameScratch_;
};

}  // namespace visualizer
