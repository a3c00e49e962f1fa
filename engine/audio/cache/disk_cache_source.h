#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/cache/primary_reply_rules.h"
#include "engine/audio/source/random_access_source.h"
#include "engine/foundation/curl_uv_multi.h"

namespace network {
class CacheManager;
struct CacheEntry;
}  // namespace network

namespace player {

class CacheStats;

struct DiskCacheSettings {
    std::string directory;
    uint64_t maxSizeBytes = 0;
};

// Positioned reads of one track while it downloads into the disk cache. One primary
// transfer on the engine's curl multi appends the file from the first missing byte to the
// end; a read just ahead of it waits, a read far ahead fetches exactly its bytes with a
// ranged request of its own (a secondary read), and a complete entry is served without
// any network traffic. Always owned by a shared_ptr (the download needs one).
//
// Threads: the primary's start and callbacks run on the multi's loop thread; readAt on
// one reader thread (never the loop thread); open, startDiskFill, stopFill, close and
// getStats from owners on any thread. size, cachedBytes, isFullyCached and the counters
// are atomic. Lock order: the source mutex, then the store's mutex.
class ActiveDiskCacheSource : public RandomAccessSource,
                              public std::enable_shared_from_this<ActiveDiskCacheSource> {
public:
    struct Config {
        DiskCacheSettings settings;
        int64_t primaryWaitWindowBytes = 262144;
        bool reuseConnection = false;
        bool downloadFromStart = false;
    };

    struct Stats {
        uint64_t primaryBytes = 0;
        uint64_t secondaryBytes = 0;
        uint64_t cachedBytes = 0;
        double networkKbps = 0;
        int64_t size = -1;
        double percentCached = 0;
        std::vector<std::pair<int64_t, int64_t>> secondaryRanges;
    };

    // How the last download attempt ended, for a refusal the listener can be told.
    struct DownloadOutcome {
        int curlResult = 0;  // 0: none or success
        int httpStatus = 0;  // 0: no reply
        std::string contentType;
        PrimaryReply reply = PrimaryReply::NoReply;
        bool gaveUp = false;  // the retries at one place ran out
    };

    static constexpr int kMaxPrimaryRetries = 3;

    ActiveDiskCacheSource(const Config& config, std::shared_ptr<network::CacheManager> store);
    ~ActiveDiskCacheSource() override;
    ActiveDiskCacheSource(const ActiveDiskCacheSource&) = delete;
    ActiveDiskCacheSource& operator=(const ActiveDiskCacheSource&) = delete;

    static std::shared_ptr<network::CacheManager> makeCacheManager(
        const DiskCacheSettings& settings);

    void setStreamTag(const std::string& tag);
    bool open(const std::string& url, const std::string& cacheKey);
    void setDiskFillCompleteCallback(std::function<void()> fn);
    void startDiskFill(CurlUvMulti* multi);
    void stopFill();
    void cancelTransfers();
    void close();

    int64_t readAt(int64_t offset, uint8_t* buffer, size_t length) override;
    int64_t size() const override { return size_.load(); }
    int64_t cachedBytes() const override { return cachedBytes_.load(); }
    bool isFullyCached() const override;
    std::string getLastError() const override;
    std::string getContentType() const override;
    bool canRetryRead() const override { return running_.load() || fullyCached_.load(); }
    void interruptReads() override;
    // True once caching was given up for this track (see uncached_).
    bool isUncached() const { return uncached_.load(); }

    Stats getStats() const;
    DownloadOutcome downloadOutcome() const;
    // Stops the download and deletes the entry from the store: for bytes that turned out
    // not to be a playable track. The source reads nothing afterwards.
    void discardEntry();
    bool isRunning() const { return running_.load(); }
    bool primaryDone() const { return primaryDone_.load(); }

    void setMaxRecvSpeed(int64_t bytesPerSecond) { maxRecvSpeed_.store(bytesPerSecond); }
    int64_t maxRecvSpeed() const { return maxRecvSpeed_.load(); }
    // Owners attach these after open; `fileSize` is handed to the collector when known.
    void setStats(CacheStats* stats);
    void setReadStatus(std::shared_ptr<SourceReadStatus> status);
    const std::string& cacheKey() const { return cacheKey_; }

private:
    using Token = std::shared_ptr<std::atomic<bool>>;

    // onDone's result for an attempt this source ended itself (its reply was not stored).
    static constexpr int kAbandonedResult = -1;

    void startPrimary();
    void onPrimaryContentRange(const platform::ContentRange& range);
    void abandonAttempt(uint64_t attempt, int status);
    void finishAttempt(uint64_t attempt, int result, int status);
    void onPrimaryHeaders(int status, int64_t length, const std::string& type, bool ranges);
    // Under mutex_: acts on the reply's verdict_ (stores, restarts or rejects).
    void acceptPrimaryHeadersLocked(int status, int64_t length, const std::string& type,
                                    bool ranges);
    // Under mutex_, while a reply labelled as no audio is probed: true once its first bytes
    // (all of them when `complete`) have decided, and verdict_ says how.
    bool judgeProbeLocked(bool complete);
    void onPrimaryData(const unsigned char* bytes, uint64_t count);
    // Under mutex_ (let go before it returns, on every path but an early one).
    void storePrimaryLocked(std::unique_lock<std::mutex>& lock, const unsigned char* bytes,
                            uint64_t count);
    void onPrimaryDone(int result, int status);
    void notifyFillComplete();
    void releasePrimaryTransfer();
    void postPrimaryStart(uint32_t delayMs = 0);
    int64_t readCachedLocked(int64_t offset, uint8_t* buffer, size_t length);
    // `interrupts`: readInterrupts_ when the read began; a change aborts the transfer.
    int64_t secondaryReadLocked(std::unique_lock<std::mutex>& lock, int64_t offset, uint8_t* buffer,
                                size_t length, uint64_t interrupts);
    void recordLocked(int32_t event, int64_t offset, uint64_t bytes);
    void lifecycleLocked(const char* name, const char* detail = "");
    void giveUpCachingLocked(const char* what, const char* why, int64_t offset);

    Config config_;
    std::string logTag_ = "DiskCache";
    std::shared_ptr<network::CacheManager> cacheManager_;
    std::unique_ptr<network::CacheEntry> entry_;
    std::string url_;
    std::string cacheKey_;
    std::string entryHash_;

    std::atomic<CurlUvMulti*> multi_{nullptr};
    std::atomic<int64_t> maxRecvSpeed_{0};
    std::mutex transferMutex_;  // guards primaryTransfer_; never held while taking mutex_
    std::unique_ptr<CurlUvMulti::Transfer> primaryTransfer_;

    std::atomic<int64_t> size_{-1};
    std::atomic<int64_t> cachedBytes_{0};
    std::string contentType_;
    bool rangeSupported_ = false;
    int64_t primaryRequestOffset_ = -1;  // range start of the running primary (-1: none)
    PrimaryReplyHeaders reply_;          // of the running primary
    PrimaryVerdict verdict_;
    // A reply whose content type says it is no audio file, held back until its first bytes
    // say what it is; the verdict it gets if they are audio.
    bool probing_ = false;
    PrimaryVerdict probeVerdict_;
    bool probeRanges_ = false;
    std::vector<uint8_t> probe_;
    int64_t primaryEnd_ = -1;  // the running reply's bytes end before this offset (-1 unknown)
    int64_t replyBodyAt_ = 0;  // the file offset of the running reply's next body byte
    uint64_t attempt_ = 0;     // counts primary starts; a late callback of an older one is ignored
    bool attemptOpen_ = false;
    bool abandonPosted_ = false;
    RetryBudget retryBudget_;
    int totalRestarts_ = 0;
    DownloadOutcome outcome_;

    bool opened_ = false;
    std::atomic<bool> fullyCached_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> primaryDone_{false};
    std::atomic<bool> primaryRejected_{false};
    // The disk gave up (a write failed, or the entry could not be made): the entry is gone
    // and every read is a ranged request of its own.
    std::atomic<bool> uncached_{false};
    std::string lastError_;

    CacheStats* stats_ = nullptr;
    std::shared_ptr<SourceReadStatus> readStatus_;
    std::function<void()> fillCompleteCallback_;
    int retryCount_ = 0;
    std::atomic<uint64_t> primaryBytes_{0};
    std::atomic<uint64_t> secondaryBytes_{0};
    std::chrono::steady_clock::time_point primaryStartTime_;
    // Its own lock: getStats only tries mutex_ (held across reads), and must still see them.
    mutable std::mutex rangesMutex_;
    std::vector<std::pair<int64_t, int64_t>> secondaryRanges_;  // under rangesMutex_
    Token aliveToken_;

    mutable std::mutex mutex_;
    std::condition_variable dataArrived_;
    // Raised by interruptReads; a read ends when it changes while the read waits.
    std::atomic<uint64_t> readInterrupts_{0};
};

}  // namespace player
