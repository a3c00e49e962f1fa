#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/cache/disk_cache_source.h"
#include "engine/audio/cache/memory_read_ahead_source.h"
#include "engine/audio/source/data_source.h"

namespace network {
class CacheManager;
}

namespace player {

class CacheStats;
class CurlUvMulti;

// The DataSource of a track streamed from a server: the disk half downloads the track
// into the disk cache and serves positioned reads, the memory half keeps a read-ahead
// window that the decoder reads. It also reports buffering and gathers statistics.
//
// Threads: open, close, setStreamTag and the setters come from the owner before or after
// use by others; read and seek from the decoder's fill thread; getStats from any thread;
// getNetworkThroughputKbps, triggerRebuffer, setBufferingCallback and onReady from the
// controller's loop while the fill thread reads (they rely on the halves' own locks);
// abort from any thread at any time (halvesMutex_ orders it with open and close).
class StreamingCacheSource : public DataSource {
public:
    struct Config {
        uint64_t memAheadBytes = 2097152;
        uint64_t memBackBytes = 262144;
        uint64_t memReadChunkBytes = 65536;
        int32_t fillThreadPriority = 1;
        int32_t fillThreadStackSize = 0;
        int32_t fillThreadCore = -1;
        ActiveDiskCacheSource::Config disk;
        std::string cacheKey;
        std::shared_ptr<network::CacheManager> cacheManager;
        bool transcoded = false;
    };

    struct Stats {
        uint64_t memBufferedBytes = 0;
        uint64_t memFillPercent = 0;
        int64_t diskCachedBytes = 0;
        bool fullyCached = false;
        double percentCached = 0;
        int64_t readPosition = 0;
        int64_t totalSize = -1;
        int64_t primaryBytes = 0;
        int64_t secondaryBytes = 0;
        double networkKbps = 0;
        std::vector<std::pair<int64_t, int64_t>> secondaryRanges;
    };

    StreamingCacheSource(std::string url, const Config& config);
    ~StreamingCacheSource() override;
    StreamingCacheSource(const StreamingCacheSource&) = delete;
    StreamingCacheSource& operator=(const StreamingCacheSource&) = delete;

    void setStreamTag(const std::string& tag);
    bool open();
    void close();
    // Gives the track up without waiting, from any thread: the download stops, every read
    // waiting for it returns at once and later reads fail, and an open not yet done fails.
    void abort();

    int64_t read(uint8_t* buffer, size_t length) override;
    bool seek(int64_t offset, int whence) override;
    int64_t tell() const override;
    int64_t size() const override;
    bool isEof() const override;
    bool isSeekable() const override;
    const char* getLastError() const override;
    std::string getContentType() const override;
    std::string getSourceUrl() const override { return url_; }
    void onReady(std::function<void()> callback) override;

    void setBufferingCallback(ActiveMemoryCacheSource::BufferingCallback callback);
    Stats getStats() const;
    double getNetworkThroughputKbps() const;
    void triggerRebuffer(double networkKbps);
    void startPrecaching();

    // Set by the owner before open.
    void setCurlMulti(CurlUvMulti* multi) { curlMulti_ = multi; }
    CurlUvMulti* curlMulti() const { return curlMulti_; }
    void setMaxRecvSpeed(int64_t bytesPerSecond);
    int64_t maxRecvSpeed() const { return maxRecvSpeed_; }

    const std::string& url() const { return url_; }
    const std::string& cacheKey() const { return config_.cacheKey; }
    const Config& config() const { return config_; }
    const std::string& logTag() const { return logTag_; }
    bool isOpen() const { return opened_; }
    // Any thread: a watcher may look while open runs on another.
    std::shared_ptr<ActiveDiskCacheSource> diskSource() const {
        std::lock_guard<std::mutex> lock(halvesMutex_);
        return diskSource_;
    }
    const std::shared_ptr<ActiveMemoryCacheSource>& memorySource() const { return memorySource_; }
    const std::shared_ptr<SourceReadStatus>& readStatus() const { return readStatus_; }

private:
    std::string url_;
    Config config_;
    std::string logTag_ = "StreamCache";
    std::string streamTag_;
    CurlUvMulti* curlMulti_ = nullptr;
    int64_t maxRecvSpeed_ = 0;
    std::shared_ptr<ActiveDiskCacheSource> diskSource_;
    std::shared_ptr<ActiveMemoryCacheSource> memorySource_;
    std::shared_ptr<SourceReadStatus> readStatus_;
    bool opened_ = false;
    mutable std::string lastError_;
    ActiveMemoryCacheSource::BufferingCallback bufferingCallback_;  // for a memory half to come
    std::atomic<bool> aborted_{false};
    mutable std::mutex halvesMutex_;  // publishing the halves against abort and watchers
};

}  // namespace player
