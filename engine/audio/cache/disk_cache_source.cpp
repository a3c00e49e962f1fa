/*
 * Serves reads at any offset of a remote track from a cache entry on disk, while one background
 * download, the primary, extends that entry as a prefix without holes. Transfer callbacks take the
 * primary from its headers to a verdict, then its body into the entry, then its end to completion,
 * a retry or giving up. readAt uses the prefix, waits for the primary when it is close behind, or
 * fetches the range over a curl handle of its own. mutex_ guards the entry and the reply state,
 * transferMutex_ the transfer handle. open has to come before startDiskFill and readAt.
 */
#include "engine/audio/cache/disk_cache_source.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <curl/curl.h>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/cache_stats.h"
#include "engine/audio/cache/primary_reply_rules.h"
#include "engine/foundation/curl_global.h"
#include "engine/foundation/curl_media_options.h"
#include "engine/foundation/http_content_range.h"
#include "engine/foundation/http_direct_resolve.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {

using Clock = std::chrono::steady_clock;

// What a reader is told when the download ended without its bytes.
std::string transferErrorText(int result, int status) {
    // A curl failure comes first, because the HTTP status may then be 0 or belong to a reply that
    // broke off.
    if (result != 0)
        return std::string("Download failed: ") + curl_easy_strerror(static_cast<CURLcode>(result));
    return "Download failed: HTTP " + std::to_string(status);
}

// The primary download's last line: its size and rate (MB/s, as the log says).
void logDownloadComplete(const std::string& tag, int64_t size, uint64_t bytes,
                         Clock::time_point start, int64_t capBytesPerSecond) {
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double mb = static_cast<double>(bytes) / 1e6;
    // The start time is taken at the first stored chunk, so a track that comes in a single chunk
    // has almost no elapsed time. Below one microsecond the rate is given as 0.0 instead of being
    // divided.
    const double rate = secs >= 1e-6 ? mb / secs : 0.0;
    if (capBytesPerSecond >= 1) {
        logInfo(tag.c_str(),
                "Download complete: %" PRId64 " bytes at %.1f MB/s (capped at %.1f MB/s)", size,
                rate, static_cast<double>(capBytesPerSecond) / 1e6);
    } else {
        logInfo(tag.c_str(), "Download complete: %" PRId64 " bytes at %.1f MB/s", size, rate);
    }
}

// The cases are CURLcode values. onPrimaryDone retries a clean but short reply and its own
// abandoned result without relying on this list; for other results a code that is not listed ends
// the download.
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
    int64_t knownTotal = -1;
    const std::atomic<bool>* running = nullptr;
    const std::atomic<uint64_t>* interrupts = nullptr;
    uint64_t interruptsAtStart = 0;
    CURL* easy = nullptr;
    std::string contentRange;
    int64_t total = -1;  // the file's size, as the reply's Content-Range gives it
    bool checked = false;
    bool wrongReply = false;
    long status = 0;

    // Called from the first body chunk, when the headers are complete. With offset 1000 and length
    // 500 the range 1000-1499/9000 passes, and so does 1000-1199/1200, where the file ends early;
    // 1000-1199/9000 is refused, because bytes are missing that the file has.
    bool replyMatches() {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 206) return false;
        platform::ContentRange range;
        if (!platform::parseContentRange(contentRange, range) || !range.hasBytes()) return false;
        // The file must still be the one whose size the entry knows.
        if (knownTotal > 0 && range.total >= 0 && range.total != knownTotal) return false;
        // Set before the byte checks below, but secondaryReadLocked uses it only after a refused
        // reply has returned.
        total = range.total;
        const int64_t wantLast = offset + static_cast<int64_t>(length) - 1;
        if (range.first != offset) return false;
        if (range.last == wantLast) return true;
        // Shorter only when the file ends there.
        return range.last < wantLast && range.total > 0 && range.last == range.total - 1;
    }

    // curl passes one header line at a time without a closing NUL, hence the copy of exactly n
    // bytes. Returning anything but n would abort the transfer.
    static size_t onHeader(char* data, size_t size, size_t count, void* p) {
        auto* self = static_cast<SecondaryRead*>(p);
        const size_t n = size * count;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // A status line begins another reply, for example after a redirect. The Content-Range of
        // the reply before it must not vouch for this one.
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
        // A return value other than n makes curl stop with a write error, which ends the blocking
        // read when the source is stopped.
        if (!self->running->load()) return 0;
        if (!self->checked) {
            self->checked = true;
            if (!self->replyMatches()) {
                self->wrongReply = true;
                return 0;
            }
        }
        // Bytes beyond the caller's buffer are dropped but still reported as consumed, so that
        // curl sees no error: with length 500 and 400 bytes already there, a chunk of 300 copies
        // 100 and returns 300.
        const size_t room = self->length - self->got;
        const size_t take = n < room ? n : room;
        std::memcpy(self->buffer + self->got, data, take);
        self->got += take;
        return n;
    }

    // A non-zero result aborts the transfer. curl also calls this while no data arrives, so a
    // stalled read still ends when the source stops or interruptReads has moved the counter.
    static int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<SecondaryRead*>(p);
        const bool interrupted =
            self->interrupts && self->interrupts->load() != self->interruptsAtStart;
        return self->running->load() && !interrupted ? 0 : 1;
    }
};

}  // namespace

// Without a store the source builds its own manager from the settings. The token is a shared flag
// apart from the object, so that a queued task or callback can test it without touching a source
// that may be gone.
ActiveDiskCacheSource::ActiveDiskCacheSource(const Config& config,
                                             std::shared_ptr<network::CacheManager> store)
    : config_(config),
      cacheManager_(store ? std::move(store) : makeCacheManager(config.settings)),
      aliveToken_(std::make_shared<std::atomic<bool>>(true)) {}

// close() releases the transfer only if a multi was ever set; the last call makes the release
// unconditional.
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

// Finds or makes the entry and sets the state from which a later fill starts. An empty cacheKey
// falls back to the url. It returns true even when no entry can be made, because the track can
// then be read from the network.
bool ActiveDiskCacheSource::open(const std::string& url, const std::string& cacheKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = url;
    cacheKey_ = cacheKey.empty() ? url : cacheKey;
    // An entry held from an earlier open is closed before the lookup replaces the pointer.
    if (entry_) cacheManager_->closeEntry(entry_.get());
    entry_ = cacheManager_->getEntry(cacheKey_);
    if (entry_) {
        cacheManager_->touchEntry(cacheKey_);
        // The size was never learned. The prefix is kept as the point to resume from, but nothing
        // is assumed about range support.
        if (entry_->totalSize < 1) {
            cachedBytes_ = config_.downloadFromStart ? 0 : entry_->cachedBytes;
        } else if (entry_->cachedBytes < entry_->totalSize) {
            // A partial entry of known size: 3000 of 9000 bytes resume at 3000, or at 0 with
            // downloadFromStart. Range support is assumed, so that a read far ahead need not wait
            // for the primary's first reply.
            cachedBytes_ = config_.downloadFromStart ? 0 : entry_->cachedBytes;
            size_ = entry_->totalSize;
            contentType_ = entry_->contentType;
            rangeSupported_ = true;
        } else {
            // startDiskFill returns at once for such an entry, and reads are served from disk
            // without a running download.
            fullyCached_ = true;
            size_ = entry_->totalSize;
            cachedBytes_ = entry_->cachedBytes;
            contentType_ = entry_->contentType;
        }
        // The in-memory prefix follows what this source will rewrite.
        if (cachedBytes_.load() < entry_->cachedBytes) entry_->cachedBytes = cachedBytes_.load();
    } else {
        cachedBytes_ = 0;
        uncached_ = false;
        // Cleared so that the text below tells of this call and not of an older failure. If it is
        // still 0 afterwards, the fallback text is used.
        errno = 0;
        entry_ = cacheManager_->createEntry(cacheKey_, -1);
        if (!entry_) {
            // The track still plays, from the network alone.
            const int err = errno;
            giveUpCachingLocked("Cache entry could not be created",
                                err != 0 ? std::strerror(err) : "no cache folder", -1);
            opened_ = true;
            return true;
        }
    }
    uncached_ = false;
    entryHash_ = entry_->hash;
    // The hash stays registered until close, discardEntry, a rejected reply or giveUpCachingLocked
    // unregisters it.
    cacheManager_->registerActiveHash(entryHash_);
    opened_ = true;
    return true;
}

// Works on atomics alone, so it can be called with or without mutex_ held. The second test counts
// a prefix that has reached the known size as complete even before fullyCached_ is set.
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
    // The size may already be known from open, before there was a collector to tell.
    if (stats_ && size_.load() > 0) stats_->setFileSize(size_.load());
}

void ActiveDiskCacheSource::setReadStatus(std::shared_ptr<SourceReadStatus> status) {
    std::lock_guard<std::mutex> lock(mutex_);
    readStatus_ = std::move(status);
}

void ActiveDiskCacheSource::setDiskFillCompleteCallback(std::function<void()> fn) {
    {
        // Looked at under the lock that the completion sets fullyCached_ and takes the
        // callback under: a completion between a look without it and the store would find
        // no callback, and the one stored after it would never run.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isFullyCached()) {
            fillCompleteCallback_ = std::move(fn);
            return;
        }
    }
    // The fill was complete already. The callback runs on the caller's thread and outside the
    // lock, so that it may call methods that take mutex_.
    if (fn) fn();
}

void ActiveDiskCacheSource::startDiskFill(CurlUvMulti* multi) {
    if (!multi) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!opened_ || isFullyCached() || running_.load()) return;
        multi_.store(multi);
        if (uncached_.load()) {
            // Nothing to download into: reads fetch their own bytes while this runs.
            running_ = true;
            return;
        }
        // State of the whole fill is reset here and not in startPrimary, which also runs for each
        // retry and would otherwise renew the retry budget every time.
        primaryDone_ = false;
        primaryRejected_ = false;
        retryCount_ = 0;
        retryBudget_ = RetryBudget{};
        totalRestarts_ = 0;
        outcome_ = DownloadOutcome{};
        running_ = true;
    }
    // Called after the lock is released; the transfer itself is made later, by a task on the loop.
    postPrimaryStart();
}

void ActiveDiskCacheSource::postPrimaryStart(uint32_t delayMs) {
    CurlUvMulti* multi = multi_.load();
    if (!multi) return;
    // Throws bad_weak_ptr when the source is not owned by a shared_ptr: a programming error.
    std::shared_ptr<ActiveDiskCacheSource> self = shared_from_this();
    // The task holds the source only weakly, so a pending retry delay does not keep it alive. The
    // token covers the other case, a source that still exists but was stopped in the meantime.
    std::weak_ptr<ActiveDiskCacheSource> weak = self;
    Token token = aliveToken_;
    multi->postToLoopAfter(delayMs, [weak, token] {
        if (!token->load()) return;
        if (auto s = weak.lock()) s->startPrimary();
    });
}

// Runs as a loop task for the first attempt and for each retry. It resets what belongs to a single
// reply, while the size, the cached prefix and the retry budget carry over.
void ActiveDiskCacheSource::startPrimary() {
    CurlUvMulti* multi = multi_.load();
    if (!multi || !running_.load()) return;
    std::string url;
    int64_t rangeStart = -1;
    uint64_t attempt = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The prefix covers bytes 0 to cachedBytes_ - 1, so its length is also the first byte
        // still needed: with 3000 bytes cached the request starts at 3000.
        rangeStart = config_.downloadFromStart ? -1 : cachedBytes_.load();
        primaryRequestOffset_ = rangeStart;
        reply_ = PrimaryReplyHeaders{};
        verdict_ = PrimaryVerdict{};
        primaryEnd_ = -1;
        replyBodyAt_ = 0;
        // The number ties an end report to its transfer, so that finishAttempt can ignore one that
        // belongs to an earlier attempt.
        attempt = ++attempt_;
        attemptOpen_ = true;
        logInfo(logTag_.c_str(),
                "Starting async primary at pos %" PRId64 " (range_start=%" PRId64 ")",
                cachedBytes_.load(), rangeStart);
        lifecycleLocked("http_primary_start");
        url = url_;
    }
    std::weak_ptr<ActiveDiskCacheSource> weak = weak_from_this();
    Token token = aliveToken_;
    // Each callback tests the token and then locks the weak pointer; the shared_ptr it gets keeps
    // the source alive until the call returns.
    CurlUvMulti::Callbacks cb;
    cb.onContentRange = [weak, token](const platform::ContentRange& range) {
        if (!token->load()) return;
        if (auto s = weak.lock()) s->onPrimaryContentRange(range);
    };
    cb.onHeaders = [weak, token](int status, int64_t length, const std::string& type, bool ranges) {
        if (!token->load()) return;
        if (auto s = weak.lock()) s->onPrimaryHeaders(status, length, type, ranges);
    };
    cb.onData = [weak, token](const unsigned char* bytes, uint64_t count) {
        if (!token->load()) return;
        if (auto s = weak.lock()) s->onPrimaryData(bytes, count);
    };
    cb.onDone = [weak, token, attempt](int result, int status) {
        if (!token->load()) return;
        if (auto s = weak.lock()) s->finishAttempt(attempt, result, status);
    };
    // Called without mutex_ held, because a start that is refused at once reports through onDone,
    // and finishAttempt takes that mutex.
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
        // A start refused at once has already reported through onDone.
        if (!attemptOpen_ || attempt_ != attempt) return;
        // No other report will close this attempt, so it is ended here without a retry. Waiting
        // readers are then woken and find running_ false.
        attemptOpen_ = false;
        logError(logTag_.c_str(), "Failed to start primary transfer");
        lifecycleLocked("http_primary_failed", "curl startTransfer failed");
        lastError_ = "could not start the download";
        primaryDone_ = true;
        running_ = false;
    }
    dataArrived_.notify_all();
}

// Has to arrive before onPrimaryHeaders of the same reply, since the judgement made there already
// reads the range.
void ActiveDiskCacheSource::onPrimaryContentRange(const platform::ContentRange& range) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_.hasContentRange = true;
    reply_.contentRange = range;
}

void ActiveDiskCacheSource::onPrimaryHeaders(int status, int64_t length, const std::string& type,
                                             bool ranges) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_.status = status;
    reply_.contentLength = length;
    reply_.contentType = type;
    outcome_.httpStatus = status;
    outcome_.contentType = type;
    PrimaryRequest request;
    request.offset = primaryRequestOffset_;
    request.knownTotal = size_.load();
    verdict_ = judgePrimaryReply(request, reply_);
    // Bytes held back for an earlier reply must not be joined to the body of this one.
    probing_ = false;
    probe_.clear();
    if (verdict_.kind == PrimaryReply::NotAudio) {
        // The label alone does not decide: the body's first bytes do (onPrimaryData), and
        // until then nothing reaches the entry.
        PrimaryReplyHeaders unlabelled = reply_;
        // Judged a second time as if no type had been sent. Only a reply that would then be stored
        // is worth probing; one that fails for another reason as well is refused at once, and
        // verdict_ stays NotAudio.
        unlabelled.contentType.clear();
        const PrimaryVerdict asAudio = judgePrimaryReply(request, unlabelled);
        if (asAudio.kind == PrimaryReply::Store || asAudio.kind == PrimaryReply::Restart ||
            asAudio.kind == PrimaryReply::Skip) {
            probing_ = true;
            probeVerdict_ = asAudio;
            probeRanges_ = ranges;
            logInfo(logTag_.c_str(),
                    "Primary header: HTTP %d with content type \"%s\": the first bytes decide "
                    "whether it is audio",
                    status, type.c_str());
            return;
        }
    }
    acceptPrimaryHeadersLocked(status, length, type, ranges);
}

// Acts on verdict_ with mutex_ held. Store, Restart and Skip go on to set the type, the size and
// the end that storePrimaryLocked works with. The other kinds return early: WrongRange and
// TotalChanged are only logged here, and onPrimaryDone later decides on a retry or a restart.
void ActiveDiskCacheSource::acceptPrimaryHeadersLocked(int status, int64_t length,
                                                       const std::string& type, bool ranges) {
    outcome_.reply = verdict_.kind;
    const std::string rangeText = reply_.hasContentRange
                                      ? std::to_string(reply_.contentRange.first) + "-" +
                                            std::to_string(reply_.contentRange.last) + "/" +
                                            std::to_string(reply_.contentRange.total)
                                      : std::string("none");
    switch (verdict_.kind) {
        case PrimaryReply::NoReply:
            return;
        case PrimaryReply::HttpError:
        case PrimaryReply::NotAudio:
            // Keeps storePrimaryLocked from writing, and makes onPrimaryDone close the entry and
            // end the fill without a retry.
            primaryRejected_ = true;
            if (verdict_.kind == PrimaryReply::HttpError) {
                logWarn(logTag_.c_str(), "Primary header: HTTP %d — will discard response body",
                        status);
            } else {
                logWarn(logTag_.c_str(),
                        "Primary header: HTTP %d with content type \"%s\" is not audio", status,
                        type.c_str());
            }
            lifecycleLocked("http_primary_error", std::to_string(status).c_str());
            return;
        case PrimaryReply::WrongRange:
            logWarn(logTag_.c_str(),
                    "Primary asked from %" PRId64 ", got HTTP %d, Content-Range %s, length %" PRId64
                    ": reply discarded",
                    primaryRequestOffset_, status, rangeText.c_str(), length);
            lifecycleLocked("http_primary_wrong_range");
            return;
        case PrimaryReply::TotalChanged:
            logWarn(logTag_.c_str(),
                    "The file is now %" PRId64 " bytes, not %" PRId64 ": the entry starts again",
                    verdict_.total, size_.load());
            lifecycleLocked("http_primary_total_changed");
            return;
        case PrimaryReply::EndsAtCache:
            // The prefix already reaches the end that the server reports. With 5000 bytes cached,
            // a reported total of 5000 and 5200 announced before, the size becomes 5000, so that
            // onPrimaryDone finds cached == s and completes the fill.
            if (entry_ && cachedBytes_.load() == verdict_.total && verdict_.total > 0) {
                logWarn(logTag_.c_str(),
                        "The file ends at %" PRId64 " bytes, not at the announced %" PRId64,
                        verdict_.total, size_.load());
                size_ = verdict_.total;
                entry_->totalSize = verdict_.total;
                if (stats_) stats_->setFileSize(verdict_.total);
            }
            return;
        case PrimaryReply::Skip:
            logWarn(logTag_.c_str(),
                    "Resume at %" PRId64
                    " answered with HTTP %d and the whole file: its first %" PRId64
                    " bytes are those already cached and are skipped",
                    primaryRequestOffset_, status, cachedBytes_.load());
            break;
        case PrimaryReply::Restart:
        case PrimaryReply::Store:
            break;
    }
    if (!entry_) return;
    contentType_ = type;
    rangeSupported_ = ranges;
    replyBodyAt_ = verdict_.start;
    // A Store from byte 0 over an existing prefix counts as a restart too: writes go to
    // cachedBytes_, so the body's first byte would otherwise land at, say, 3000.
    if (verdict_.kind == PrimaryReply::Restart ||
        (verdict_.kind == PrimaryReply::Store && verdict_.start == 0 && cachedBytes_.load() > 0)) {
        // The server ignored the range and sends the whole file: appending it after the
        // cached prefix would corrupt the entry, so the entry starts again from byte 0.
        logWarn(logTag_.c_str(),
                "Resume at %" PRId64 " answered with HTTP %d: restarting from byte 0",
                primaryRequestOffset_, status);
        cacheManager_->restartEntry(entry_.get(), verdict_.total);
        cachedBytes_ = 0;
        fullyCached_ = false;
        primaryRequestOffset_ = 0;
        size_ = verdict_.total;
    }
    cacheManager_->setEntryContentType(entry_.get(), type);
    if (verdict_.total > 0 && size_.load() != verdict_.total) {
        size_ = verdict_.total;
        entry_->totalSize = verdict_.total;
    }
    if (stats_ && size_.load() > 0) stats_->setFileSize(size_.load());
    // The first offset this reply may not write, or a negative value for no such bound.
    // storePrimaryLocked cuts its chunks there.
    primaryEnd_ = verdict_.end;
    logInfo(logTag_.c_str(), "Primary header: status=%d, content_length=%" PRId64 ", range=%s",
            status, size_.load(), ranges ? "yes" : "no");
    lifecycleLocked("http_primary_open");
}

// Returns false while the held bytes do not yet decide; complete says that no more will come. For
// audio the headers are accepted late, with the verdict saved by onPrimaryHeaders, and probe_
// keeps its bytes for the caller to store. Otherwise probe_ is emptied, which is how onPrimaryDone
// knows there is nothing to store.
bool ActiveDiskCacheSource::judgeProbeLocked(bool complete) {
    const BodyProbe probe = probeReplyBody(probe_.data(), probe_.size(), complete);
    if (probe == BodyProbe::NeedMore) return false;
    probing_ = false;
    if (probe == BodyProbe::Audio) {
        logInfo(logTag_.c_str(), "The reply labelled \"%s\" starts as audio: it is kept",
                reply_.contentType.c_str());
        verdict_ = probeVerdict_;
        acceptPrimaryHeadersLocked(reply_.status, reply_.contentLength, reply_.contentType,
                                   probeRanges_);
    } else {
        // verdict_ still says NotAudio: the reply is dropped, and the entry never sees it.
        acceptPrimaryHeadersLocked(reply_.status, reply_.contentLength, reply_.contentType,
                                   probeRanges_);
        probe_.clear();
    }
    return true;
}

void ActiveDiskCacheSource::onPrimaryData(const unsigned char* bytes, uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<uint8_t> probed;
    if (probing_) {
        probe_.insert(probe_.end(), bytes, bytes + count);
        if (!judgeProbeLocked(false)) return;
        // Kept: what was held back goes in first, as one block.
        probed.swap(probe_);
        // The pointer now refers to the local vector, which lives until the store returns. After a
        // refusal it is empty, but storePrimaryLocked still has to run, because it is what ends
        // the unwanted transfer.
        bytes = probed.data();
        count = probed.size();
    }
    storePrimaryLocked(lock, bytes, count);
}

// Appends one chunk to the prefix. The caller's lock is released here before readers are woken, a
// callback runs or the transfer is cancelled, but early returns leave it held. A caller therefore
// cannot count on either state and must not touch guarded members afterwards.
void ActiveDiskCacheSource::storePrimaryLocked(std::unique_lock<std::mutex>& lock,
                                               const unsigned char* bytes, uint64_t count) {
    if (verdict_.kind != PrimaryReply::Store && verdict_.kind != PrimaryReply::Restart &&
        verdict_.kind != PrimaryReply::Skip) {
        // Nothing of this reply is stored: end it now rather than download it.
        if (attemptOpen_ && !abandonPosted_) {
            abandonPosted_ = true;
            const uint64_t attempt = attempt_;
            const int status = reply_.status;
            lock.unlock();
            abandonAttempt(attempt, status);
        }
        return;
    }
    if (!entry_ || !running_.load() || uncached_.load() || primaryRejected_.load()) return;
    // The prefix has no holes, so its length is also the place where the next byte is written.
    const int64_t offset = cachedBytes_.load();
    if (verdict_.kind == PrimaryReply::Skip) {
        // The body runs from byte 0: what comes before the entry's end is already there.
        const int64_t at = replyBodyAt_;
        replyBodyAt_ += static_cast<int64_t>(count);
        if (replyBodyAt_ <= offset) return;
        // The chunk straddles the end of the entry. With 1000 bytes cached and a chunk covering
        // 900 to 1400, the first 100 bytes are dropped and 400 are written at 1000.
        if (at < offset) {
            bytes += offset - at;
            count -= static_cast<uint64_t>(offset - at);
        }
    }
    // Never past the bytes the reply announced, nor past the file's end.
    int64_t limit = primaryEnd_;
    const int64_t total = size_.load();
    // The smaller bound wins: an end of 6000 and a size of 5000 give 5000. A negative end leaves
    // the size alone to decide, and with neither known the chunk is not cut.
    if (total > 0 && (limit < 0 || total < limit)) limit = total;
    if (limit >= 0) {
        const int64_t room = limit - offset;
        if (room <= 0) return;
        if (static_cast<int64_t>(count) > room) count = static_cast<uint64_t>(room);
    }
    int error = 0;
    if (!cacheManager_->writeToCache(entry_.get(), offset, bytes, static_cast<size_t>(count),
                                     &error)) {
        // This clears the entry but leaves running_ set, since readers go on through range
        // requests that stop as soon as running_ is false.
        giveUpCachingLocked("Cache write failed", std::strerror(error != 0 ? error : EIO), offset);
        lock.unlock();
        // Cancelled, so no onDone follows: the download simply ends here.
        releasePrimaryTransfer();
        dataArrived_.notify_all();
        return;
    }
    if (primaryBytes_.load() == 0) primaryStartTime_ = Clock::now();
    const int64_t s = size_.load();
    // Complete when every byte is cached, not when the chunk that reaches the end comes: a
    // download that began past the start has the head still to fetch.
    const bool completes =
        s > 0 && cachedBytes_.load() + static_cast<int64_t>(count) == s && !fullyCached_.load();
    // Counted, the file reads as complete to every thread (isFullyCached): the line goes out
    // first, so that what another thread does on seeing it complete is logged after it.
    if (completes)
        logDownloadComplete(logTag_, s, primaryBytes_.load() + count, primaryStartTime_,
                            maxRecvSpeed_.load());
    // Raised only after the write has succeeded, because readAt takes every offset below it to be
    // readable from the entry.
    cachedBytes_ += static_cast<int64_t>(count);
    primaryBytes_ += count;
    // The same chunk is counted twice on purpose: once as written to disk and once as received by
    // the primary.
    recordLocked(CacheStats::DiskWrite, offset, count);
    recordLocked(CacheStats::PriRead, offset, count);
    if (completes) {
        fullyCached_ = true;
        cacheManager_->finalizeEntry(entry_.get());
        lifecycleLocked("disk_fill_complete");
        // Released before notifyFillComplete, which takes mutex_ itself and would otherwise block
        // on it.
        lock.unlock();
        dataArrived_.notify_all();
        notifyFillComplete();
        return;
    }
    lock.unlock();
    dataArrived_.notify_all();
}

void ActiveDiskCacheSource::abandonAttempt(uint64_t attempt, int status) {
    CurlUvMulti* multi = multi_.load();
    if (!multi) return;
    std::weak_ptr<ActiveDiskCacheSource> weak = weak_from_this();
    Token token = aliveToken_;
    // Cancelled from a task of its own: the transfer's callback is still on the stack.
    multi->postToLoop([weak, token, attempt, status] {
        if (!token->load()) return;
        auto s = weak.lock();
        if (!s) return;
        // The cancelled transfer no longer reports its end, so finishAttempt is called in its
        // stead, with kAbandonedResult where a curl code would be.
        s->releasePrimaryTransfer();
        s->finishAttempt(attempt, kAbandonedResult, status);
    });
}

// Lets a single end through per attempt. onDone and a posted abandon may both arrive; the first
// closes the attempt and the second finds attemptOpen_ false. Once attempt 2 has started, a late
// end of attempt 1 fails the number check.
void ActiveDiskCacheSource::finishAttempt(uint64_t attempt, int result, int status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!attemptOpen_ || attempt != attempt_) return;
        attemptOpen_ = false;
        abandonPosted_ = false;
    }
    onPrimaryDone(result, status);
}

// Decides what the end of an attempt means. The order of the branches matters: a rejected reply or
// a changed file outranks the byte counts, and a complete file outranks a curl error. They set at
// most one of notify and retry, which are acted on once the lock is released, because both lead to
// calls that should not run under it.
void ActiveDiskCacheSource::onPrimaryDone(int result, int status) {
    {
        // A reply shorter than the probe ends here: what came decides.
        std::unique_lock<std::mutex> lock(mutex_);
        if (probing_ && judgeProbeLocked(true) && !probe_.empty()) {
            std::vector<uint8_t> probed;
            probed.swap(probe_);
            storePrimaryLocked(lock, probed.data(), probed.size());
        }
    }
    bool notify = false;
    bool retry = false;
    uint32_t delayMs = 0;
    bool discardEntry = false;
    // Read after the probe above, because a refusal there sets the flag.
    const bool rejected = primaryRejected_.load();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t s = size_.load();
        const int64_t cached = cachedBytes_.load();
        // The abandoned result is not a CURLcode, so the outcome keeps the value it had.
        if (result != kAbandonedResult) outcome_.curlResult = result;
        if (status > 0) outcome_.httpStatus = status;
        const PrimaryReply kind = verdict_.kind;
        if (rejected) {
            lastError_ = kind == PrimaryReply::NotAudio
                             ? "not audio (the server sent " +
                                   (reply_.contentType.empty() ? std::string("no content type")
                                                               : reply_.contentType) +
                                   ")"
                             : "HTTP error " + std::to_string(status);
            logError(logTag_.c_str(),
                     "Primary transfer rejected: HTTP %d (%" PRId64 " bytes discarded)", status,
                     cached);
            // What earlier replies stored stays; only an entry this reply would have begun goes.
            discardEntry = cached == 0 && !fullyCached_.load();
            // With size and prefix at zero, readAt no longer turns to the entry, which is closed
            // further down.
            size_ = 0;
            cachedBytes_ = 0;
        } else if (kind == PrimaryReply::TotalChanged) {
            // One restart per fill. The entry is emptied and the size forgotten, so the next reply
            // is judged without the old total; if the size changes once more, the fill ends with
            // an error.
            if (totalRestarts_ < 1 && running_.load() && entry_) {
                ++totalRestarts_;
                cacheManager_->restartEntry(entry_.get(), -1);
                cachedBytes_ = 0;
                size_ = -1;
                fullyCached_ = false;
                retry = true;
            } else {
                lastError_ = "the server keeps changing the size of the file";
                logError(logTag_.c_str(), "Giving up: %s", lastError_.c_str());
            }
        } else if (fullyCached_.load()) {
            // Every byte arrived; a connection that then failed takes nothing from that.
            logInfo(logTag_.c_str(), "Fill already complete: %" PRId64 "/%" PRId64 " bytes", cached,
                    s);
        } else if (kind == PrimaryReply::Skip && cached > 0 && cached == primaryRequestOffset_ &&
                   replyBodyAt_ == cached && s > cached) {
            // The whole file came again and ended at the very byte the last reply did: the
            // file ends there, whatever length the server announces.
            logWarn(logTag_.c_str(),
                    "The whole file came again and ended at byte %" PRId64
                    " like the reply before: the file ends there, not at the announced %" PRId64,
                    cached, s);
            // For example, 5200 bytes were announced, the last reply stopped at 5000, and the
            // repeated body, skipped up to that point, stopped at 5000 as well: the size becomes
            // 5000 and the entry is complete.
            size_ = cached;
            if (entry_) {
                entry_->totalSize = cached;
                cacheManager_->finalizeEntry(entry_.get());
            }
            if (stats_) stats_->setFileSize(cached);
            fullyCached_ = true;
            logInfo(logTag_.c_str(), "Fill complete: %" PRId64 "/%" PRId64 " bytes", cached,
                    cached);
            notify = true;
        } else if (kind == PrimaryReply::EndsAtCache && s > 0 && cached == s) {
            if (!fullyCached_.load()) {
                fullyCached_ = true;
                if (entry_) cacheManager_->finalizeEntry(entry_.get());
                logInfo(logTag_.c_str(), "Fill complete: %" PRId64 "/%" PRId64 " bytes", cached, s);
                notify = true;
            }
        } else if (result == 0 && kind != PrimaryReply::WrongRange && (s <= 0 || cached >= s)) {
            // Without an announced size a clean end of the transfer is the only sign of where the
            // file ends, so the number of bytes received becomes its size.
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
            } else if (fullyCached_.load()) {
                logInfo(logTag_.c_str(), "Fill already complete: %" PRId64 "/%" PRId64 " bytes",
                        cached, s);
            } else {
                fullyCached_ = true;
                if (entry_) cacheManager_->finalizeEntry(entry_.get());
                logInfo(logTag_.c_str(), "Fill complete: %" PRId64 "/%" PRId64 " bytes", cached, s);
                notify = true;
            }
        } else {
            // A reply that ended short of the file, was for other bytes, or failed in transit.
            const bool retryable =
                result == 0 || result == kAbandonedResult || isRetryableCurlResult(result);
            if (result == 0 && kind != PrimaryReply::WrongRange)
                logWarn(logTag_.c_str(), "EOF at %" PRId64 "/%" PRId64 " bytes (incomplete)",
                        cached, s);
            // running_ is tested before noteFailedAttempt, so a transfer ended by a stop neither
            // uses up the retry budget nor schedules another attempt.
            if (retryable && running_.load() &&
                noteFailedAttempt(retryBudget_, cached, kMaxPrimaryRetries)) {
                retryCount_ = retryBudget_.failures;
                delayMs = retryBackoffMs(retryCount_);
                logWarn(logTag_.c_str(),
                        "Primary transfer failed (curl=%d, http=%d) at %" PRId64 "/%" PRId64
                        " bytes, retry %d/%d",
                        result, status, cached, s, retryCount_, kMaxPrimaryRetries);
                retry = true;
            } else {
                if (kind == PrimaryReply::WrongRange) {
                    lastError_ = "the server sent other bytes than those asked for";
                } else if (result == 0 || result == kAbandonedResult) {
                    lastError_ = "the server's reply ended before the file did";
                } else {
                    lastError_ = transferErrorText(result, status);
                }
                // A transfer that ended because the source was stopped does not count as giving
                // up; the outcome and the longer text are only for a download that failed while it
                // was still wanted.
                if (running_.load()) {
                    outcome_.gaveUp = true;
                    lastError_ = "download stopped at byte " + std::to_string(cached) +
                                 (s > 0 ? " of " + std::to_string(s) : std::string()) + ": " +
                                 lastError_;
                }
                logWarn(logTag_.c_str(), "Primary transfer failed: curl=%d, http=%d (%s)", result,
                        status, lastError_.c_str());
            }
        }
        // Stays false through the back-off before a retry. Readers just ahead of the prefix then
        // keep waiting, whereas true would make readAt return 0 to them as if the data had ended.
        primaryDone_ = !retry;
        lifecycleLocked("disk_fill_done");
    }
    releasePrimaryTransfer();
    if (retry) {
        // Started from a loop task of its own rather than inside this transfer's callback.
        postPrimaryStart(delayMs);
        return;
    }
    running_ = false;
    if (rejected) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The entry is closed and its hash unregistered before the delete, so that the manager is
        // not asked to remove an entry this source still holds.
        if (entry_) {
            cacheManager_->closeEntry(entry_.get());
            entry_.reset();
        }
        cacheManager_->unregisterActiveHash(entryHash_);
        if (discardEntry) cacheManager_->deleteEntry(cacheKey_);
    }
    dataArrived_.notify_all();
    if (notify) notifyFillComplete();
}

// The callback is moved out under the lock, so it runs at most once, and is called outside it, so
// it may use methods that take mutex_. The explicit nullptr is needed because a moved-from
// std::function has no defined content. Cleanup is requested even when no callback was set.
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

// The handle is moved out first and destroyed after transferMutex_ is released, so its destructor
// cannot block on that mutex. With no transfer held the call does nothing, which lets several stop
// paths use it.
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

// The token goes first, so that queued tasks and callbacks return without starting new work.
// Clearing running_ then ends the waits in readAt and the blocking range reads. Must not be called
// with mutex_ held, since it takes that mutex; calling it again does no harm.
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

// stopFill comes before the lock because it takes mutex_ itself. The hash and the entry are
// cleared once released, so a second close, such as the one from the destructor, does not release
// them twice.
void ActiveDiskCacheSource::close() {
    stopFill();
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = false;
    if (!entryHash_.empty()) {
        cacheManager_->unregisterActiveHash(entryHash_);
        entryHash_.clear();
    }
    if (entry_) {
        cacheManager_->closeEntry(entry_.get());
        entry_.reset();
    }
}

// Switches the source to playing from the network alone; the caller holds mutex_. offset is the
// byte where a write failed, or -1 when no entry could be made, and only affects the log text.
// running_ is left to the caller.
void ActiveDiskCacheSource::giveUpCachingLocked(const char* what, const char* why, int64_t offset) {
    uncached_ = true;
    // A partial entry is of no use to anyone and holds space a full disk needs: it goes,
    // while complete entries of other tracks stay.
    if (entry_) {
        cacheManager_->closeEntry(entry_.get());
        entry_.reset();
    }
    if (!entryHash_.empty()) {
        cacheManager_->unregisterActiveHash(entryHash_);
        entryHash_.clear();
    }
    cacheManager_->deleteEntry(cacheKey_);
    cachedBytes_ = 0;
    fullyCached_ = false;
    // Ends the wait loop in readAt, which then finds uncached_ set and fetches its bytes by a
    // range request.
    primaryDone_ = true;
    if (offset >= 0) {
        logWarn(logTag_.c_str(),
                "%s at byte %" PRId64
                " (%s): caching stopped for this track, playing it from "
                "the network",
                what, offset, why);
    } else {
        logWarn(logTag_.c_str(), "%s (%s): playing this track from the network", what, why);
    }
    lifecycleLocked("disk_write_error");
}

void ActiveDiskCacheSource::recordLocked(int32_t event, int64_t offset, uint64_t bytes) {
    if (!stats_) return;
    const double disk = stats_->diskReadKbps();
    // A log line has room for one rate: the disk rate once there is a sample of it, the network
    // rate until then.
    stats_->setKbpsFigure(disk > 0 ? disk : stats_->networkKbps());
    CacheStats::Figures f;
    // The other figures keep their default of -1, so values set elsewhere for memory and position
    // are not overwritten.
    f.disk = cachedBytes_.load();
    stats_->recordWith(f, static_cast<CacheStats::Event>(event), offset, bytes);
}

void ActiveDiskCacheSource::lifecycleLocked(const char* name, const char* detail) {
    if (stats_) stats_->logLifecycleEvent(name, detail);
}

// Gives -1 without an entry, 0 at or past the end of the prefix, and otherwise what the manager
// read. The request is cut to the prefix: with 1000 bytes cached, 400 bytes from offset 900 become
// 100.
int64_t ActiveDiskCacheSource::readCachedLocked(int64_t offset, uint8_t* buffer, size_t length) {
    if (!entry_) return -1;
    const int64_t want =
        std::min<int64_t>(static_cast<int64_t>(length), cachedBytes_.load() - offset);
    if (want <= 0) return 0;
    const auto t0 = Clock::now();
    // mutex_ stays held during the disk read, so that no other thread can close or restart the
    // entry meanwhile.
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

// A counter rather than a flag: a read compares it with the value at its own start, so reads in
// progress end while later ones are unaffected and nothing has to be reset. It is raised under the
// lock so that a reader cannot miss it between its check and its wait.
void ActiveDiskCacheSource::interruptReads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readInterrupts_.fetch_add(1);
    }
    dataArrived_.notify_all();
}

// Returns the number of bytes read, which may be less than asked for, 0 at the end of the data and
// -1 on failure. The sources are tried in order of cost: the prefix on disk, a short wait for the
// primary, then a range request.
int64_t ActiveDiskCacheSource::readAt(int64_t offset, uint8_t* buffer, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t interrupts = readInterrupts_.load();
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
    if (uncached_.load()) {
        if (!running_.load()) return -1;
        return secondaryReadLocked(lock, offset, buffer, length, interrupts);
    }
    if (offset < cachedBytes_.load()) {
        const int64_t n = readCachedLocked(offset, buffer, length);
        if (n > 0) return n;
    }
    recordLocked(CacheStats::DiskMiss, offset, 0);
    if (!running_.load()) return -1;
    const int64_t ahead = offset - cachedBytes_.load();
    // With 1000 bytes cached and a window of 500, offsets 1000 to 1500 wait for the primary and
    // 1501 does not. A negative distance means the offset lies in the prefix but the read from
    // disk gave nothing, so waiting would not help.
    if (ahead >= 0 && ahead <= config_.primaryWaitWindowBytes) {
        if (readStatus_) readStatus_->servedByRangeRead = false;
        while (running_.load() && !primaryDone_.load() && offset >= cachedBytes_.load() &&
               readInterrupts_.load() == interrupts) {
            // The time limit is a second line of defence: running_ is also changed without the
            // lock, so a wake-up may come just between the check and the wait.
            dataArrived_.wait_for(lock, std::chrono::milliseconds(200));
        }
        // Caching was given up while this read waited: its bytes come from the network now.
        if (uncached_.load()) {
            if (!running_.load()) return -1;
            return secondaryReadLocked(lock, offset, buffer, length, interrupts);
        }
        if (offset < cachedBytes_.load()) {
            const int64_t n = readCachedLocked(offset, buffer, length);
            if (n > 0) return n;
        }
        // The download ended before this offset. The caller gets 0, as at the end of the file;
        // lastError_ and downloadOutcome tell whether it had failed.
        if (offset >= cachedBytes_.load() && primaryDone_.load()) return 0;
        if (!running_.load()) return -1;
        if (readInterrupts_.load() != interrupts) {
            lastError_ = "Read interrupted";
            return -1;
        }
        // Re-cut: the size may have become known while waiting.
        const int64_t s2 = size_.load();
        if (s2 > 0) {
            if (offset >= s2) return 0;
            length =
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), s2 - offset));
        }
    }
    if (rangeSupported_) return secondaryReadLocked(lock, offset, buffer, length, interrupts);
    lastError_ = "Server does not support Range requests";
    return -1;
}

// Fetches the range with a blocking curl transfer on the caller's thread. The lock is held on
// entry and on return but released in between, so the primary can go on storing; url_ and logTag_
// are copied for that reason, and other state may have changed afterwards. The bytes go to the
// caller only and not into the entry, whose prefix cannot have holes.
int64_t ActiveDiskCacheSource::secondaryReadLocked(std::unique_lock<std::mutex>& lock,
                                                   int64_t offset, uint8_t* buffer, size_t length,
                                                   uint64_t interrupts) {
    logInfo(logTag_.c_str(), "Secondary read at pos %" PRId64 ", size=%zu", offset, length);
    const std::string url = url_;
    const std::string tag = logTag_;
    lock.unlock();

    platform::ensureCurlGlobalInit();
    CURL* easy = curl_easy_init();
    if (!easy) {
        logError(tag.c_str(), "Failed to create curl handle for secondary read");
        // Each return hands the lock back held, as the caller expects.
        lock.lock();
        return -1;
    }
    SecondaryRead ctx;
    ctx.buffer = buffer;
    ctx.length = length;
    ctx.offset = offset;
    ctx.knownTotal = size_.load();
    ctx.running = &running_;
    ctx.interrupts = &readInterrupts_;
    ctx.interruptsAtStart = interrupts;
    ctx.easy = easy;
    platform::applyMediaTransferOptions(easy, maxRecvSpeed_.load());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_slist* resolve = nullptr;
    const std::string entry = platform::parsePlexDirectResolve(url);
    if (!entry.empty()) {
        // curl does not copy this list, so it is freed only after the handle has been cleaned up.
        resolve = curl_slist_append(nullptr, entry.c_str());
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    }
    char range[64];
    // Both ends of an HTTP range are inclusive: offset 1000 and length 500 give 1000-1499.
    std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(offset),
                  static_cast<long long>(offset + static_cast<int64_t>(length) - 1));
    curl_easy_setopt(easy, CURLOPT_RANGE, range);
    // curl calls the progress function only with this option at 0; without it an interrupt could
    // not reach a stalled transfer.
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
    // Tested before rc, because a refusal in onWrite shows up as a curl write error, which would
    // hide the real cause.
    if (ctx.wrongReply || (rc == CURLE_OK && ctx.got > 0 && !ctx.checked)) {
        lastError_ = "Secondary read: unexpected reply (HTTP " + std::to_string(status) +
                     ", range \"" + ctx.contentRange + "\")";
        logWarn(logTag_.c_str(),
                "Secondary read at %" PRId64 " refused: HTTP %ld, Content-Range \"%s\"", offset,
                status, ctx.contentRange.c_str());
        return -1;
    }
    if (rc != CURLE_OK) {
        // When the source is stopping, its own callbacks have aborted the transfer, so that is
        // logged as a cancellation and not as a failure.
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
    // The reply may be the first to tell the file's size. A size that is already known is not
    // replaced here.
    if (ctx.total > 0 && size_.load() < 1) {
        size_ = ctx.total;
        if (stats_) stats_->setFileSize(ctx.total);
    }
    if (ctx.got > 0) {
        secondaryBytes_ += ctx.got;
        {
            // The list has a mutex of its own, so that getStats can copy it without waiting for
            // mutex_.
            std::lock_guard<std::mutex> ranges(rangesMutex_);
            secondaryRanges_.emplace_back(offset, offset + static_cast<int64_t>(ctx.got));
        }
        recordLocked(CacheStats::SecRead, offset, ctx.got);
        if (readStatus_) readStatus_->servedByRangeRead = true;
    }
    lifecycleLocked("http_secondary_read");
    recordLocked(CacheStats::SecSeek, offset, 0);
    return static_cast<int64_t>(ctx.got);
}

ActiveDiskCacheSource::DownloadOutcome ActiveDiskCacheSource::downloadOutcome() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
}

// Removes an entry whose bytes turned out not to be playable. The fill is stopped first, so that
// nothing is written while the entry is closed, unregistered and deleted. Afterwards readAt fails
// until open is called again.
void ActiveDiskCacheSource::discardEntry() {
    stopFill();
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry_) {
        cacheManager_->closeEntry(entry_.get());
        entry_.reset();
    }
    if (!entryHash_.empty()) {
        cacheManager_->unregisterActiveHash(entryHash_);
        entryHash_.clear();
    }
    cacheManager_->deleteEntry(cacheKey_);
    logInfo(logTag_.c_str(), "Cache entry discarded: its bytes are not a playable track");
    fullyCached_ = false;
    cachedBytes_ = 0;
    size_ = -1;
    opened_ = false;
}

// Puts the figures together from atomics read one after another, so they may stem from slightly
// different moments. An unknown size gives 0 percent.
ActiveDiskCacheSource::Stats ActiveDiskCacheSource::getStats() const {
    Stats out;
    out.primaryBytes = primaryBytes_.load();
    out.secondaryBytes = secondaryBytes_.load();
    const int64_t cached = cachedBytes_.load();
    out.cachedBytes = cached > 0 ? static_cast<uint64_t>(cached) : 0;
    out.size = size_.load();
    out.percentCached =
        out.size > 0 ? static_cast<double>(cached) * 100.0 / static_cast<double>(out.size) : 0.0;
    {
        std::lock_guard<std::mutex> ranges(rangesMutex_);
        out.secondaryRanges = secondaryRanges_;
    }
    // mutex_ may be held for as long as a disk read or write takes. Rather than wait for it, the
    // call leaves networkKbps at its initial value.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) out.networkKbps = stats_ ? stats_->networkKbps() : 0.0;
    return out;
}

}  // namespace player
