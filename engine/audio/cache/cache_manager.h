#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace network {

struct CacheConfig {
    std::string directory;      // empty disables the store
    uint64_t maxCacheSize = 0;  // bytes; 0 means no limit
};

// One open entry: the data file of a track and the record of how much of it is valid.
// Owned by whoever obtained it; its counters and handle are touched only under the
// store's mutex, through the store.
struct CacheEntry {
    std::string hash;
    std::string dataPath;
    std::string metaPath;
    int64_t totalSize = -1;
    int64_t cachedBytes = 0;
    std::string mediaInfo;
    int32_t mediaInfoValue = 0;
    std::string contentType;
    FILE* file = nullptr;
    bool fileWritable = false;
    int64_t savedBytes = 0;

    CacheEntry() = default;
    ~CacheEntry();
    CacheEntry(const CacheEntry&) = delete;
    CacheEntry& operator=(const CacheEntry&) = delete;
};

// "<directory>/<first hash digit>/<hash><extension>".
std::string hashPath(const std::string& directory, const std::string& hash,
                     const std::string& extension);
// Creates the fan-out subfolder of `hash`; false (logged, errno kept) on failure.
bool ensureHashSubdir(const std::string& directory, const std::string& hash);

// The on-disk audio cache: fan-out folders "0" to "f" of ".cache" data files, each with a
// ".meta" record, kept under a size limit by evicting the least recently used entries
// while sparing those that open streams and the play queue's protected items use.
//
// Threads: every member may be called from any thread; one mutex guards the state and
// every entry's handle and counters. The quota pass runs on a background thread that the
// store owns: the destructor waits for it, so a pass never outlives the store.
class CacheManager {
public:
    struct Stats {
        uint64_t entryCount = 0;
        uint64_t completeCount = 0;
        uint64_t totalBytes = 0;
        uint64_t maxBytes = 0;
    };
    struct ClearStats {
        int64_t freedBytes = 0;
        uint32_t deletedCount = 0;
        uint32_t protectedCount = 0;
    };
    struct ScanItem {
        std::string hash;
        uint64_t size = 0;
        int64_t mtime = 0;  // seconds
    };

    static constexpr int64_t kMetaSaveStepBytes = 4 * 1024 * 1024;
    static constexpr int64_t kCleanupIntervalSeconds = 5;

    explicit CacheManager(const CacheConfig& config);
    ~CacheManager();
    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    static std::string urlToHash(const std::string& key);
    static std::string computeCacheKey(const std::string& serverPart, const std::string& itemKey);
    static bool isComplete(const std::string& directory, const std::string& key);
    static std::string cachePath(const std::string& directory, const std::string& key);

    std::unique_ptr<CacheEntry> getEntry(const std::string& key);
    // Null (errno set) when the data file cannot be made.
    std::unique_ptr<CacheEntry> createEntry(const std::string& key, int64_t expectedSize);
    // False when the bytes could not be stored; `error` then holds the errno (a full disk,
    // a quota, a removed folder). The caller reports it: the store logs nothing itself.
    bool writeToCache(CacheEntry* entry, int64_t offset, const uint8_t* bytes, size_t length,
                      int* error = nullptr);
    int64_t readFromCache(CacheEntry* entry, int64_t offset, uint8_t* buffer, size_t length);
    void finalizeEntry(CacheEntry* entry);
    void closeEntry(CacheEntry* entry);
    void deleteEntry(const std::string& key);
    // Empties the data file and the record so that a download starting again from byte 0
    // rewrites the entry (a server that answered a resume with the whole body).
    bool restartEntry(CacheEntry* entry, int64_t expectedSize);
    void setEntryContentType(CacheEntry* entry, const std::string& type);
    void setMediaInfo(CacheEntry* entry, const std::string& text, int32_t value);
    bool flushMetadata(CacheEntry* entry);  // the caller holds no store lock; see .cpp
    bool hasRange(CacheEntry* entry, int64_t from, int64_t to);
    void touchEntry(const std::string& key);

    void registerActiveHash(const std::string& hash);
    void unregisterActiveHash(const std::string& hash);
    void setQueueHashes(std::unordered_set<std::string> hashes);
    void setMaxCacheSize(uint64_t bytes);

    void asyncCleanup(bool force);
    void enforceQuota();
    std::vector<ScanItem> scanCacheDirectory() const;
    ClearStats clearAll();
    Stats getStats();

    // Waits until no quota pass runs (tests and orderly shut-down).
    void waitForCleanup();
    bool totalKnown() const;
    uint64_t runningTotalBytes() const;

private:
    bool saveMetadataLocked(CacheEntry* entry);
    bool openFileHandleLocked(CacheEntry* entry, bool writable);
    void subtractTotalLocked(uint64_t bytes);
    std::string directoryCopy() const;

    mutable std::mutex mutex_;
    std::string directory_;
    uint64_t maxCacheSize_ = 0;
    bool firstLimitPending_ = true;
    int64_t lastCleanupTime_ = 0;
    uint64_t totalBytes_ = 0;
    bool totalKnown_ = false;
    std::unordered_set<std::string> activeHashes_;
    std::unordered_set<std::string> queueHashes_;

    std::mutex cleanupMutex_;  // guards cleanupThread_; taken before mutex_, never inside it
    std::thread cleanupThread_;
    std::atomic<bool> cleanupRunning_{false};
};

}  // namespace network
