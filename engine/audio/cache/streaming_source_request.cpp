/*
 * Turns a playback request into an unopened streaming source. The bit rate sizes the read-ahead
 * window, which in turn sizes the window kept behind the reader, and the track's identity plus
 * variant names the cache entry. The caller still has to open the result.
 */
#include "engine/audio/cache/streaming_source_request.h"

#include <algorithm>

#include "engine/audio/cache/cache_manager.h"

namespace player {

uint64_t streamingMemAheadBytes(int64_t bitrateKbps) {
    // Must precede the unsigned cast: a negative rate would wrap to a huge value and clamp to the
    // maximum.
    if (bitrateKbps < 1) return kMinMemAheadBytes;
    // For 9216 kbps this gives 11,520,000 bytes; 320 kbps gives 400,000, which the clamp raises to
    // 4 MiB.
    const uint64_t tenSeconds = static_cast<uint64_t>(bitrateKbps) * 1000 / 8 * 8 * 5 / 4;
    return std::clamp(tenSeconds, kMinMemAheadBytes, kMaxMemAheadBytes);
}

uint64_t streamingMemBackBytes(uint64_t aheadBytes) {
    // A 4 MiB window keeps 512 KiB behind; from 16 MiB up it stays at 2 MiB.
    return std::min(aheadBytes, kMemBackCapBytes) / 8;
}

std::string streamingCacheKey(const std::string& serverId, const std::string& ratingKey,
                              const std::string& variant) {
    if (serverId.empty() || ratingKey.empty()) return std::string();
    // The suffix keeps a conversion's bytes apart from the direct-play entry of the same track.
    return network::CacheManager::computeCacheKey(serverId, ratingKey) + variant;
}

StreamingCacheSource::Config streamingSourceConfig(const StreamingSourceRequest& request) {
    StreamingCacheSource::Config c;
    c.memAheadBytes = streamingMemAheadBytes(request.bitrateKbps);
    c.memBackBytes = streamingMemBackBytes(c.memAheadBytes);
    c.memReadChunkBytes = 65536;
    c.fillThreadPriority = 0;
    c.disk.settings.directory = request.cacheDirectory;
    c.disk.settings.maxSizeBytes = request.cacheSizeLimit;
    c.disk.primaryWaitWindowBytes = 262144;
    c.disk.reuseConnection = false;
    c.disk.downloadFromStart = request.transcoded;
    c.cacheManager = request.cacheManager;
    c.transcoded = request.transcoded;
    c.cacheKey = streamingCacheKey(request.serverId, request.ratingKey, request.variant);
    return c;
}

NewStreamingSource makeStreamingSource(const StreamingSourceRequest& request) {
    NewStreamingSource out;
    const auto config = streamingSourceConfig(request);
    // An empty key counts as incomplete without asking the cache; direct play never sets the flag.
    out.noteOpened = request.transcoded &&
                     (config.cacheKey.empty() ||
                      !network::CacheManager::isComplete(request.cacheDirectory, config.cacheKey));
    out.source = std::make_shared<StreamingCacheSource>(request.url, config);
    out.source->setCurlMulti(request.curlMulti);
    return out;
}

}  // namespace player
