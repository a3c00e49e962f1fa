#pragma once

// The texts the flat interface hands out: each record a getter fills points into a store of
// fixed slots made for that getter, so the pointers stay valid until the getter refills it.

#include <cstddef>
#include <string>
#include <vector>

namespace player {

// A fixed number of texts. Slots never move once the store is made, so a pointer returned
// by put() stays valid until that slot is put again or the store goes.
// Threads: one caller at a time (the getter that owns the store).
class FlatTextStore {
public:
    explicit FlatTextStore(size_t slots = 0) : texts_(slots) {}

    size_t size() const { return texts_.size(); }
    // Drops every slot and makes `slots` empty ones (pointers handed out before are gone).
    void reset(size_t slots) {
        texts_.clear();
        texts_.resize(slots);
    }
    // Null for a slot beyond the store.
    const char* put(size_t slot, std::string text) {
        if (slot >= texts_.size()) return nullptr;
        texts_[slot] = std::move(text);
        return texts_[slot].c_str();
    }
    const char* get(size_t slot) const {
        return slot < texts_.size() ? texts_[slot].c_str() : nullptr;
    }

private:
    std::vector<std::string> texts_;
};

}  // namespace player
