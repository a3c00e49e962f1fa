#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/audio/cache/streaming_cache_source.h"

namespace network {
class CacheManager;
}

namespace player {

class CurlUvMulti;

// How the playback controller builds the streaming source of a track: the read-ahead
// window from the stream's bit rate, the cache entry key from the track's identity and
// the stream variant, and the disk settings of the controller's cache.
struct StreamingSourceRequest {
    std::string serverId;     // the queue item's server identifier
    std::string ratingKey;    // the queue item's rating key
    std::string url;          // the resolved stream's address
    std::string variant;      // "" for direct play, ":opus:<kbps>" for a conversion
    bool transcoded = false;  // the server converts this stream
    int64_t bitrateKbps = 0;  // 0: unknown
    std::string cacheDirectory;
    uint64_t cacheSizeLimit = 0;
    std::shared_ptr<network::CacheManager> cacheManager;
    CurlUvMulti* curlMulti = nullptr;
};

inline constexpr uint64_t kMinMemAheadBytes = 4194304;
inline constexpr uint64_t kMaxMemAheadBytes = 20971520;
inline constexpr uint64_t kMemBackCapBytes = 16777216;

// Ten seconds of the stream (bit rate x 1,250 bytes), clamped to 4 MiB .. 20 MiB; 4 MiB
// when the bit rate is below 1 kbps.
uint64_t streamingMemAheadBytes(int64_t bitrateKbps);
// min(ahead, 16 MiB) / 8.
uint64_t streamingMemBackBytes(uint64_t aheadBytes);
// computeCacheKey(serverId, ratingKey) + variant when both identity parts are present,
// else empty (the source then keys its entry by URL).
std::string streamingCacheKey(const std::string& serverId, const std::string& ratingKey,
                              const std::string& variant);
StreamingCacheSource::Config streamingSourceConfig(const StreamingSourceRequest& request);

struct NewStreamingSource {
    std::shared_ptr<StreamingCacheSource> source;
    // A conversion whose entry is not complete: the item must be told it was opened.
    bool noteOpened = false;
};
NewStreamingSource makeStreamingSource(const StreamingSourceRequest& request);

}  // namespace player
