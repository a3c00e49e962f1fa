// The app's artwork folder, colour palettes and the flush of the app-state caches through
// the flat interface.

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/flat/flat_handle.h"
#include "engine/foundation/json_util.h"
#include "engine/state/app_state_cache.h"
#include "engine/state/hash_dir_cache.h"
#include "engine/state/single_file_cache.h"

namespace {

// Null when the handle yields no engine or the engine has no state cache, so the entry points
// below test one pointer before going on to a particular cache.
player::AppStateCache* stateOf(BriskenEngine* h) {
    auto* e = player::flat::engineOf(h);
    return e != nullptr ? e->appStateCache() : nullptr;
}

// The copy includes the terminator: "abc" takes 4 bytes. The caller owns the block, which comes
// from malloc and not new; null means memory ran out.
char* mallocString(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

extern "C" {

void brisken_flush_caches(BriskenEngine* h) {
    if (auto* state = stateOf(h)) state->flushAll();
}

char* brisken_artwork_base_dir(BriskenEngine* h) {
    auto* state = stateOf(h);
    return state != nullptr ? mallocString(state->cacheDir() + "/artwork") : nullptr;
}

void brisken_artwork_touch(BriskenEngine* h, const char* key) {
    if (key == nullptr) return;
    if (auto* state = stateOf(h))
        if (auto* art = state->artworkCache()) art->touch(key);
}

int32_t brisken_artwork_prune(BriskenEngine* h) {
    auto* state = stateOf(h);
    auto* art = state != nullptr ? state->artworkCache() : nullptr;
    // A missing cache gives 0, so the host can't tell it from a prune that itself returns 0.
    return art != nullptr ? art->prune() : 0;
}

char* brisken_palette_get(BriskenEngine* h, const char* key) {
    if (key == nullptr) return nullptr;
    auto* state = stateOf(h);
    auto* palettes = state != nullptr ? state->paletteCache() : nullptr;
    nlohmann::json value;
    // The null test must stand first, since it keeps get() from being called on a missing cache. A
    // key that isn't found ends here too, so value is read only after get() has reported success.
    if (palettes == nullptr || !palettes->get(key, value)) return nullptr;
    return mallocString(player::jsonText(value));
}

void brisken_palette_put(BriskenEngine* h, const char* key, const char* json) {
    if (key == nullptr || json == nullptr) return;
    auto* state = stateOf(h);
    auto* palettes = state != nullptr ? state->paletteCache() : nullptr;
    if (palettes == nullptr) return;
    // The text 42, for example, parses to a number and is stored as an empty object, replacing the
    // palette the key had before.
    nlohmann::json value = player::jsonParseRaw(json);
    // Only objects and arrays are palettes; anything else keeps the key with nothing in it.
    if (!value.is_object() && !value.is_array()) value = nlohmann::json::object();
    palettes->put(key, value);
}

void brisken_palette_clear(BriskenEngine* h) {
    auto* state = stateOf(h);
    if (auto* palettes = state != nullptr ? state->paletteCache() : nullptr) palettes->clear();
}

}  // extern "C"
