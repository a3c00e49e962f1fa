/*
 * Accepts a key only at the exact, non-zero length and in lower-case hex: '/', '.' and 'A' fail.
 */
#include "engine/state/cache_key.h"

namespace player {

bool isValidCacheKey(std::string_view key, std::size_t length) {
    if (key.size() != length || length == 0) return false;
    for (char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace player
