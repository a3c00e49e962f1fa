#include "engine/audio/cache/disk_cache_source.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <curl/curl.h>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/cache_stats.h"
#include "engine/foundation/curl_global.h"
#include "engine/foundation/curl_media_options.h"
#include "engine/foundation/http_direct_resolve.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {

using Clock = std::chrono::steady_clock;

// What a reader is told when the download ended without its bytes.
std::string transferErrorText(int result, int status) {
    if (result != 0)
        return std::string("Download failed: ") + curl_easy_strerror(static_cast<CURLcode>(result));
    return "Download failed: HTTP " + std::to_string(status);
}

bool isRetryableCurlResult(int result) {
    switch (result) {
        case 7:
        case 18:
        case 28:
        case 52:
        case 55:
        case 56:
        case 92:
            return true;
        default:
            return false;
    }
}

// One blocking ranged read into the caller's buffer. The reply must be a 206 for exactly
// the bytes asked for: anything else would put other bytes of the file (or an error page)
// where the decoder expects these, so the transfer is stopped at the first body byte.
struct SecondaryRead {
    uint8_t* buffer = nullptr;
    size_t length = 0;
    size_t got = 0;
    int64_t offset = 0;
    const std::atomic<bool>* running = nullptr;
    CURL* easy = nullptr;
    std::string contentRange;
    bool checked = false;
    bool wrongReply = false;
    long status = 0;

    bool replyMatches() {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 206) return false;
        long long first = -1, last = -1, total = -1;
        char totalText[32] = {};
        if (std::sscanf(contentRange.c_str(), "bytes %lld-%lld/%31s", &first, &last, totalText) < 2)
            return false;
        if (totalText[0] != '*') total = std::strtoll(totalText, nullptr, 10);
        const long long wantLast = offset + static_cast<long long>(length) - 1;
        if (first != offset || last < first) return false;
        if (last == wantLast) return true;
        // Shorter only when the file ends there.
        return last < wantLast && total > 0 && last == total - 1;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* p) {
        auto* self = static_cast<SecondaryRead*>(p);
        const size_t n = size * count;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.compare(0, 5, "HTTP/") == 0) {
            self->contentRange.clear();
        } else if (line.size() > 14 && strncasecmp(line.c_str(), "content-range:", 14) == 0) {
            size_t v = 14;
            while (v < line.size() && line[v] == ' ') ++v;
            self->contentRange = line.substr(v);
        }
        return n;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* p) {
        auto* self = static_cast<SecondaryRead*>(p);
        const size_t n = size * count;
        if (!self->running->load()) return 0;
        if (!self->checked) {
            self->checked = true;
            if (!self->replyMatches()) {
                self->wrongReply = true;
                return 0;
            }
        }
        const size_t room = self->length - self->got;
        const size_t take = n < room ? n : room;
        std::memcpy(self->buffer + self->got, data, take);
        self->got += take;
        return n;
    }

    static int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<SecondaryRead*>(p)->running->load() ? 0 : 1;
    }
};

}  // namespace

ActiveDiskCacheSource::ActiveDiskCacheSource(const Config& config,
                                             std::shared_ptr<network::CacheManager> store)
    : config_(config),
      cacheManager_(store ? std::move(store) : makeCacheManager(config.settings)),
      aliveToken_(std::make_shared<std::atomic<bool>>(true)) {}

ActiveDiskCacheSource::~ActiveDiskCacheSource() {
    aliveToken_->store(false);
    close();
    releasePrimaryTransfer();
}

std::shared_ptr<network::CacheManager> ActiveDiskCacheSource::makeCacheManager(
    const DiskCacheSettings& settings) {
    network::CacheConfig c;
    c.directory = settings.directory;
    c.maxCacheSize = settings.maxSizeBytes;
    return std::make_shared<network::CacheManager>(c);
}

void ActiveDiskCacheSource::setStreamTag(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    logTag_ = tag + "/Disk";
}

bool ActiveDiskCacheSource::open(const std::string& url, const std::string& cacheKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = url;
    cacheKey_ = cacheKey.empty() ? url : cacheKey;
    if (entry_) cacheManager_->closeEntry(entry_.get());
    entry_ = cacheManager_->getEntry(cacheKey_);
    if (entry_) {
        cacheManager_->touchEntry(cacheKey_);
        if (entry_->totalSize < 1) {
            cachedBytes_ = config_.downloadFromStart ? 0 : entry_->cachedBytes;
        } else if (entry_->cachedBytes < entry_->totalSize) {
            cachedBytes_ = config_.downloadFromStart ? 0 : entry_->cachedBytes;
            size_ = entry_->totalSize;
            contentType_ = entry_->contentType;
            rangeSupported_ = true;
        } else {
            fullyCached_ = true;
            size_ = entry_->totalSize;
            cachedBytes_ = entry_->cachedBytes;
            contentType_ = entry_->contentType;
        }
        // The in-memory prefix follows what this source will rewrite.
        if (cachedBytes_.load() < entry_->cachedBytes) entry_->cachedBytes = cachedBytes_.load();
    } else {
        cachedBytes_ = 0;
        entry_ = cacheManager_->createEntry(cacheKey_, -1);
        if (!entry_) {
            lastError_ = "Failed to create cache entry";
            return false;
        }
    }
    entryHash_ = entry_->hash;
    cacheManager_->registerActiveHash(entryHash_);
    opened_ = true;
    return true;
}

bool ActiveDiskCacheSource::isFullyCached() const {
    if (fullyCached_.load()) return true;
    const int64_t s = size_.load();
    return s > 0 && cachedBytes_.load() >= s;
}

std::string ActiveDiskCacheSource::getLastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

std::string ActiveDiskCacheSource::getContentType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentType_;
}

void ActiveDiskCacheSource::setStats(CacheStats* stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = stats;
    if (stats_ && size_.load() > 0) stats_->setFileSize(size_.load());
}

void ActiveDiskCacheSource::setReadStatus(std::shared_ptr<SourceReadStatus> status) {
    std::lock_guard<std::mutex> lock(mutex_);
    readStatus_ = std::move(status);
}

void ActiveDiskCacheSource::setDiskFillCompleteCallback(std::function<void()> fn) {
    if (isFullyCached()) {
        if (fn) fn();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    fillCompleteCallback_ = std::move(fn);
}

void ActiveDiskCacheSource::startDiskFill(CurlUvMulti* multi) {
    if (!multi) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!opened_ || isFullyCached() || running_.load()) return;
        multi_.store(multi);
        primaryDone_ = false;
        primaryRejected_ = false;
        diskWriteFailed_ = false;
        retryCount_ = 0;
        running_ = true;
    }
    postPrimaryStart();
}

void ActiveDiskCacheSource::postPrimaryStart() {
    CurlUvMulti* multi = multi_.load();
    if (!multi) return;
    // Throws bad_weak_ptr when the source is not owned by a shared_ptr: a programming error.
    std::shared_ptr<ActiveDiskCacheSource> self = shared_from_this();
    std::weak_ptr<ActiveDiskCacheSource> weak = self;
    Token token = aliveToken_;
    multi->postToLoop([weak, token] {
        if (!token->load()) return;
        if (auto s = weak.lock()) s->startPrimary();
    });
}

void ActiveDiskCacheSource::startPrimary() {
    CurlUvMulti* multi = multi_.load();
    if (!multi || !running_.load()) return;
    std::string url;
    int64_t rangeStart = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rangeStart = config_.downloadFromStart ? -1 : cachedBytes_.load();
        primaryRequestOffset_ = rangeStart;
        logInfo(logTag_.c_str(),
                "Starting async primary at pos %" PRId64 " (range_start=%" PRId64 ")",
                cachedBytes_.load(), rangeStart);
        lifecycleLocked("http_primary_start");
        url = url_;
    }
    std::weak_ptr<ActiveDiskCacheSource> weak = weak_from_this();
    Token token = aliveToken_;
    CurlUvMulti::Callbacks cb;
    cb.onHeaders = [weak, token](int status, int64_t length, const std::string& type, bool ranges) {
        if (!token->load()) return;
        if (auto s = weak.lock()) s->onPrimaryHeaders(status, length, type, ranges);
    };
    cb.onData = [weak, token](const unsigned char* bytes, uint64_t count) {
        if (!token->load()) return;
        if (auto s = weak.lock()) s->onPrimaryData(bytes, count);
    };
    cb.onDone = [weak, token](int result, int status) {
        if (!token->load()) return;
        if (auto s = weak.lock()) s->onPrimaryDone(result, status);
    };
    auto transfer = multi->startTransfer(url, rangeStart, std::move(cb), maxRecvSpeed_.load(),
                                         config_.reuseConnection);
    if (transfer && !transfer->empty()) {
        {
            std::lock_guard<std::mutex> lock(transferMutex_);
            primaryTransfer_ = std::move(transfer);
        }
        // A stopFill that ran while the transfer was being made found nothing to cancel.
        if (!running_.load()) releasePrimaryTransfer();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logError(logTag_.c_str(), "Failed to start primary transfer");
        lifecycleLocked("http_primary_failed", "curl startTransfer failed");
        running_ = false;
    }
    dataArrived_.notify_all();
}

void ActiveDiskCacheSource::onPrimaryHeaders(int status, int64_t length, const std::string& type,
                                             bool ranges) {
    std::lock_guard<std::mutex> lock(mutex_);
    contentType_ = type;
    rangeSupported_ = ranges;
    if (status >= 400) {
        primaryRejected_ = true;
        logWarn(logTag_.c_str(), "Primary header: HTTP %d — will discard response body", status);
        lifecycleLocked("http_primary_error", std::to_string(status).c_str());
        return;
    }
    if (!entry_) return;
    if (status != 206 && primaryRequestOffset_ > 0) {
        // The server ignored the range and sends the whole file: appending it after the
        // cached prefix would corrupt the entry, so the entry starts again from byte 0.
        logWarn(logTag_.c_str(),
                "Resume at %" PRId64 " answered with HTTP %d: restarting from byte 0",
                primaryRequestOffset_, status);
        cacheManager_->restartEntry(entry_.get(), length > 0 ? length : -1);
        cachedBytes_ = 0;
        fullyCached_ = false;
        primaryRequestOffset_ = 0;
        if (length > 0) {
            size_ = length;
            if (stats_) stats_->setFileSize(length);
        }
    }
    cacheManager_->setEntryContentType(entry_.get(), type);
    if (size_.load() <= 0) {
        const int64_t cached = cachedBytes_.load();
        const int64_t newSize =
            (status == 206 && length > 0 && cached > 0) ? length + cached : length;
        if (newSize > 0) {
            size_ = newSize;
            entry_->totalSize = newSize;
            if (stats_) stats_->setFileSize(newSize);
        }
    }
    logInfo(logTag_.c_str(), "Primary header: status=%d, content_length=%" PRId64 ", range=%s",
            status, size_.load(), ranges ? "yes" : "no");
    lifecycleLocked("http_primary_open");
}

void ActiveDiskCacheSource::onPrimaryData(const unsigned char* bytes, uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!entry_ || !running_.load() || diskWriteFailed_.load() || primaryRejected_.load()) return;
    const int64_t offset = cachedBytes_.load();
    if (!cacheManager_->writeToCache(entry_.get(), offset, bytes, static_cast<size_t>(count))) {
        logError(logTag_.c_str(),
                 "Cache write failed at %" PRId64 " — abandoning disk cache for this stream",
                 offset);
        lifecycleLocked("disk_write_error");
        diskWriteFailed_ = true;
        running_ = false;
        lock.unlock();
        releasePrimaryTransfer();
        dataArrived_.notify_all();
        return;
    }
    if (primaryBytes_.load() == 0) primaryStartTime_ = Clock::now();
    cachedBytes_ += static_cast<int64_t>(count);
    primaryBytes_ += count;
    retryCount_ = 0;
    recordLocked(CacheStats::DiskWrite, offset, count);
    recordLocked(CacheStats::PriRead, offset, count);
    const int64_t s = size_.load();
    if (s > 0 && cachedBytes_.load() >= s && !fullyCached_.load()) {
        fullyCached_ = true;
        cacheManager_->finalizeEntry(entry_.get());
        const double secs = std::chrono::duration<double>(Clock::now() - primaryStartTime_).count();
        const double mb = static_cast<double>(primaryBytes_.load()) / 1048576.0;
        const double rate = secs >= 1e-6 ? mb / secs : 0.0;
        const int64_t cap = maxRecvSpeed_.load();
        const std::string tag = logTag_;
        lifecycleLocked("disk_fill_complete");
        lock.unlock();
        dataArrived_.notify_all();
        if (cap >= 1) {
            logInfo(tag.c_str(),
                    "Download complete: %" PRId64 " bytes at %.1f MB/s (capped at %.1f MB/s)", s,
                    rate, static_cast<double>(cap) / 1048576.0);
        } else {
            logInfo(tag.c_str(), "Download complete: %" PRId64 " bytes at %.1f MB/s", s, rate);
        }
        notifyFillComplete();
        return;
    }
    lock.unlock();
    dataArrived_.notify_all();
}

void ActiveDiskCacheSource::onPrimaryDone(int result, int status) {
    bool notify = false;
    bool retry = false;
    const bool rejected = primaryRejected_.load();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t s = size_.load();
        const int64_t cached = cachedBytes_.load();
        if (rejected) {
            lastError_ = "HTTP error " + std::to_string(status);
            logError(logTag_.c_str(),
                     "Primary transfer rejected: HTTP %d (%" PRId64 " bytes discarded)", status,
                     cached);
            size_ = 0;
            cachedBytes_ = 0;
        } else if (result == 0) {
            if (s <= 0) {
                size_ = cached;
                if (entry_) {
                    entry_->totalSize = cached;
                    cacheManager_->finalizeEntry(entry_.get());
                }
                fullyCached_ = true;
                logInfo(logTag_.c_str(), "Fill complete: %" PRId64 " bytes (unknown length)",
                        cached);
                notify = true;
            } else if (cached < s) {
                logWarn(logTag_.c_str(), "EOF at %" PRId64 "/%" PRId64 " bytes (incomplete)",
                        cached, s);
            } else if (fullyCached_.load()) {
                logInfo(logTag_.c_str(), "Fill already complete: %" PRId64 "/%" PRId64 " bytes",
                        cached, s);
            } else {
                fullyCached_ = true;
                if (entry_) cacheManager_->finalizeEntry(entry_.get());
                logInfo(logTag_.c_str(), "Fill complete: %" PRId64 "/%" PRId64 " bytes", cached, s);
                notify = true;
            }
        } else if (isRetryableCurlResult(result) && (s <= 0 || cached < s) &&
                   retryCount_ < kMaxPrimaryRetries && running_.load()) {
            ++retryCount_;
            logWarn(logTag_.c_str(),
                    "Primary transfer failed (curl=%d, http=%d) at %" PRId64 "/%" PRId64
                    " bytes, retry %d/%d",
                    result, status, cached, s, retryCount_, kMaxPrimaryRetries);
            retry = true;
        } else {
            lastError_ = transferErrorText(result, status);
            logWarn(logTag_.c_str(), "Primary transfer failed: curl=%d, http=%d (%s)", result,
                    status, lastError_.c_str());
        }
        primaryDone_ = !retry;
        lifecycleLocked("disk_fill_done");
    }
    releasePrimaryTransfer();
    if (retry) {
        // Started from a loop task of its own rather than inside this transfer's callback.
        postPrimaryStart();
        return;
    }
    running_ = false;
    if (rejected) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (entry_) {
            cacheManager_->closeEntry(entry_.get());
            entry_.reset();
        }
        cacheManager_->unregisterActiveHash(entryHash_);
        const std::string key = cacheKey_;
        cacheManager_->deleteEntry(key);
    }
    dataArrived_.notify_all();
    if (notify) notifyFillComplete();
}

void ActiveDiskCacheSource::notifyFillComplete() {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn = std::move(fillCompleteCallback_);
        fillCompleteCallback_ = nullptr;
    }
    if (fn) fn();
    cacheManager_->asyncCleanup(false);
}

void ActiveDiskCacheSource::releasePrimaryTransfer() {
    std::unique_ptr<CurlUvMulti::Transfer> t;
    {
        std::lock_guard<std::mutex> lock(transferMutex_);
        t = std::move(primaryTransfer_);
    }
    t.reset();
}

void ActiveDiskCacheSource::cancelTransfers() {
    releasePrimaryTransfer();
    dataArrived_.notify_all();
}

void ActiveDiskCacheSource::stopFill() {
    aliveToken_->store(false);
    running_ = false;
    if (multi_.load()) cancelTransfers();
    {
        // Taking the lock orders this wake-up after any reader's check of running_.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    dataArrived_.notify_all();
}

void ActiveDiskCacheSource::close() {
    stopFill();
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = false;
    diskWriteFailed_ = false;
    if (!entryHash_.empty()) {
        cacheManager_->unregisterActiveHash(entryHash_);
        entryHash_.clear();
    }
    if (entry_) {
        cacheManager_->closeEntry(entry_.get());
        entry_.reset();
    }
}

void ActiveDiskCacheSource::recordLocked(int32_t event, int64_t offset, uint64_t bytes) {
    if (!stats_) return;
    const double disk = stats_->diskReadKbps();
    stats_->setKbpsFigure(disk > 0 ? disk : stats_->networkKbps());
    CacheStats::Figures f;
    f.disk = cachedBytes_.load();
    stats_->recordWith(f, static_cast<CacheStats::Event>(event), offset, bytes);
}

void ActiveDiskCacheSource::lifecycleLocked(const char* name, const char* detail) {
    if (stats_) stats_->logLifecycleEvent(name, detail);
}

int64_t ActiveDiskCacheSource::readCachedLocked(int64_t offset, uint8_t* buffer, size_t length) {
    if (!entry_) return -1;
    const int64_t want =
        std::min<int64_t>(static_cast<int64_t>(length), cachedBytes_.load() - offset);
    if (want <= 0) return 0;
    const auto t0 = Clock::now();
    const int64_t n =
        cacheManager_->readFromCache(entry_.get(), offset, buffer, static_cast<size_t>(want));
    if (n > 0) {
        if (stats_) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
            stats_->noteDiskRead(static_cast<uint64_t>(n), static_cast<uint64_t>(us));
        }
        recordLocked(CacheStats::DiskHit, offset, static_cast<uint64_t>(n));
    }
    return n;
}

int64_t ActiveDiskCacheSource::readAt(int64_t offset, uint8_t* buffer, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!opened_) {
        lastError_ = "Not opened";
        return -1;
    }
    if (!buffer || length == 0 || offset < 0) return -1;
    const int64_t s = size_.load();
    if (s > 0) {
        if (offset >= s) return 0;
        length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), s - offset));
    }
    if (offset < cachedBytes_.load()) {
        const int64_t n = readCachedLocked(offset, buffer, length);
        if (n > 0) return n;
    }
    recordLocked(CacheStats::DiskMiss, offset, 0);
    if (!running_.load()) return -1;
    const int64_t ahead = offset - cachedBytes_.load();
    if (ahead >= 0 && ahead <= config_.primaryWaitWindowBytes) {
        if (readStatus_) readStatus_->servedByRangeRead = false;
        while (running_.load() && !primaryDone_.load() && offset >= cachedBytes_.load()) {
            dataArrived_.wait_for(lock, std::chrono::milliseconds(200));
        }
        if (offset < cachedBytes_.load()) {
            const int64_t n = readCachedLocked(offset, buffer, length);
            if (n > 0) return n;
        }
        if (offset >= cachedBytes_.load() && primaryDone_.load()) return 0;
        if (!running_.load()) return -1;
        // Re-cut: the size may have become known while waiting.
        const int64_t s2 = size_.load();
        if (s2 > 0) {
            if (offset >= s2) return 0;
            length =
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), s2 - offset));
        }
    }
    if (rangeSupported_) return secondaryReadLocked(lock, offset, buffer, length);
    lastError_ = "Server does not support Range requests";
    return -1;
}

int64_t ActiveDiskCacheSource::secondaryReadLocked(std::unique_lock<std::mutex>& lock,
                                                   int64_t offset, uint8_t* buffer, size_t length) {
    logInfo(logTag_.c_str(), "Secondary read at pos %" PRId64 ", size=%zu", offset, length);
    const std::string url = url_;
    const std::string tag = logTag_;
    lock.unlock();

    platform::ensureCurlGlobalInit();
    CURL* easy = curl_easy_init();
    if (!easy) {
        logError(tag.c_str(), "Failed to create curl handle for secondary read");
        lock.lock();
        return -1;
    }
    SecondaryRead ctx;
    ctx.buffer = buffer;
    ctx.length = length;
    ctx.offset = offset;
    ctx.running = &running_;
    ctx.easy = easy;
    platform::applyMediaTransferOptions(easy, maxRecvSpeed_.load());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_slist* resolve = nullptr;
    const std::string entry = platform::parsePlexDirectResolve(url);
    if (!entry.empty()) {
        resolve = curl_slist_append(nullptr, entry.c_str());
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    }
    char range[64];
    std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(offset),
                  static_cast<long long>(offset + static_cast<int64_t>(length) - 1));
    curl_easy_setopt(easy, CURLOPT_RANGE, range);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &SecondaryRead::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &SecondaryRead::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ctx);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SecondaryRead::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ctx);
    const CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    if (resolve) curl_slist_free_all(resolve);

    lock.lock();
    if (ctx.wrongReply || (rc == CURLE_OK && ctx.got > 0 && !ctx.checked)) {
        lastError_ = "Secondary read: unexpected reply (HTTP " + std::to_string(status) +
                     ", range \"" + ctx.contentRange + "\")";
        logWarn(logTag_.c_str(),
                "Secondary read at %" PRId64 " refused: HTTP %ld, Content-Range \"%s\"", offset,
                status, ctx.contentRange.c_str());
        return -1;
    }
    if (rc != CURLE_OK) {
        if (running_.load()) {
            logWarn(logTag_.c_str(), "Secondary read failed: curl=%d, http=%ld",
                    static_cast<int>(rc), status);
        } else {
            logInfo(logTag_.c_str(), "Secondary read cancelled (shutdown)");
        }
        return -1;
    }
    if (!ctx.checked && status != 206) {
        // An empty non-206 reply (a 416 or an error page without body) is no data either.
        lastError_ = "Secondary read: unexpected reply (HTTP " + std::to_string(status) + ")";
        logWarn(logTag_.c_str(), "Secondary read at %" PRId64 " refused: HTTP %ld", offset, status);
        return -1;
    }
    if (ctx.got > 0) {
        secondaryBytes_ += ctx.got;
        secondaryRanges_.emplace_back(offset, offset + static_cast<int64_t>(ctx.got));
        recordLocked(CacheStats::SecRead, offset, ctx.got);
        if (readStatus_) readStatus_->servedByRangeRead = true;
    }
    lifecycleLocked("http_secondary_read");
    recordLocked(CacheStats::SecSeek, offset, 0);
    return static_cast<int64_t>(ctx.got);
}

ActiveDiskCacheSource::Stats ActiveDiskCacheSource::getStats() const {
    Stats out;
    out.primaryBytes = primaryBytes_.load();
    out.secondaryBytes = secondaryBytes_.load();
    const int64_t cached = cachedBytes_.load();
    out.cachedBytes = cached > 0 ? static_cast<uint64_t>(cached) : 0;
    out.size = size_.load();
    out.percentCached =
        out.size > 0 ? static_cast<double>(cached) * 100.0 / static_cast<double>(out.size) : 0.0;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        out.networkKbps = stats_ ? stats_->networkKbps() : 0.0;
        out.secondaryRanges = secondaryRanges_;
    }
    return out;
}

}  // namespace player
