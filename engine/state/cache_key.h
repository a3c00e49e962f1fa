#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace player {

// Length of the SHA-256 keys (player::sha256Hex) that name the state caches' entries.
inline constexpr std::size_t kCacheKeyLength = 64;

// Whether `key` may name a cache entry on disk: exactly `length` lower-case hexadecimal
// digits. Every key that reaches a path (an entry, a name read back from an index file or
// found on disk, a file registered from outside) is checked with it, so that no key can
// name a file outside the cache's folder.
bool isValidCacheKey(std::string_view key, std::size_t length = kCacheKeyLength);

}  // namespace player
