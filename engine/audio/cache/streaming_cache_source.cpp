/*
 * Joins a disk cache and a memory read-ahead over it into one readable source. open builds both
 * halves and publishes them together; reads, seeks and position queries go to the memory half,
 * while content type, throughput and pre-caching go to the disk half. Settings made before open
 * are stored and applied there. halvesMutex_ lets abort and getStats take their own references
 * while the owner opens or closes the source, and aborted_ makes later opens and reads fail.
 */
#include "engine/audio/cache/streaming_cache_source.h"

#include <cinttypes>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/cache_stats.h"
#include "engine/audio/source/streaming_log_url.h"
#include "engine/foundation/logger.h"

namespace player {

StreamingCacheSource::StreamingCacheSource(std::string url, const Config& config)
    : url_(std::move(url)), config_(config) {}

StreamingCacheSource::~StreamingCacheSource() { close(); }

// Stored as well as passed on, because open gives the tag to the halves it creates.
void StreamingCacheSource::setStreamTag(const std::string& tag) {
    streamTag_ = tag;
    logTag_ = tag + "/Cache";
    if (diskSource_) diskSource_->setStreamTag(tag);
    if (memorySource_) memorySource_->setStreamTag(tag);
}

void StreamingCacheSource::setMaxRecvSpeed(int64_t bytesPerSecond) {
    maxRecvSpeed_ = bytesPerSecond;
    if (diskSource_) diskSource_->setMaxRecvSpeed(bytesPerSecond);
}

bool StreamingCacheSource::open() {
    // Opening an open source succeeds without touching its halves.
    if (opened_) return true;
    if (aborted_.load()) {
        lastError_ = "Aborted";
        return false;
    }
    auto disk = std::make_shared<ActiveDiskCacheSource>(config_.disk, config_.cacheManager);
    if (!streamTag_.empty()) disk->setStreamTag(streamTag_);
    if (maxRecvSpeed_ > 0) disk->setMaxRecvSpeed(maxRecvSpeed_);
    if (!disk->open(url_, config_.cacheKey)) {
        lastError_ = disk->getLastError();
        return false;
    }
    ActiveMemoryCacheSource::Config mc;
    mc.tag = "MemCache";
    mc.aheadBytes = config_.memAheadBytes;
    mc.backBytes = config_.memBackBytes;
    mc.readChunkBytes = config_.memReadChunkBytes;
    mc.threadPriority = config_.fillThreadPriority;
    mc.threadStackSize = config_.fillThreadStackSize;
    mc.threadCore = config_.fillThreadCore;
    // The memory half is built over the disk half, so the disk must be open first.
    auto memory = std::make_shared<ActiveMemoryCacheSource>(disk, mc);
    if (!streamTag_.empty()) memory->setStreamTag(streamTag_);
    if (!memory->open()) {
        lastError_ = memory->getLastError();
        memory.reset();
        disk.reset();
        return false;
    }
    // Both halves are given the same status object.
    readStatus_ = std::make_shared<SourceReadStatus>();
    disk->setReadStatus(readStatus_);
    memory->setReadStatus(readStatus_);
    if (bufferingCallback_) memory->setBufferingCallback(bufferingCallback_);
    const char* state =
        disk->isFullyCached() ? "fully cached" : (disk->cachedBytes() > 0 ? "partial" : "fresh");
    logInfo(logTag_.c_str(), "Opened [%s]: %s, cached=%" PRId64 "/%" PRId64,
            shortUrlForLog(url_).c_str(), state, disk->cachedBytes(), disk->size());
    {
        // abort sets its flag under this same mutex. Either the flag is seen here and the new
        // halves are closed, or abort comes later and finds them published; without the second
        // check an abort during open could miss them.
        std::lock_guard<std::mutex> lock(halvesMutex_);
        if (aborted_.load()) {
            lastError_ = "Aborted";
            memory->close();
            disk->close();
            return false;
        }
        diskSource_ = std::move(disk);
        memorySource_ = std::move(memory);
    }
    opened_ = true;
    return true;
}

void StreamingCacheSource::abort() {
    // Never waits: the caller may be the engine loop in a signal handler's task.
    std::shared_ptr<ActiveDiskCacheSource> disk;
    std::shared_ptr<ActiveMemoryCacheSource> memory;
    {
        std::lock_guard<std::mutex> lock(halvesMutex_);
        aborted_.store(true);
        disk = diskSource_;
        memory = memorySource_;
    }
    // Called outside the lock. The local references keep both halves alive even if close drops its
    // own meanwhile.
    if (disk) disk->stopFill();
    if (memory) memory->abortReads();
}

// Each step checks for null, so closing twice or without an open does no harm, and the destructor
// can call it in any state.
void StreamingCacheSource::close() {
    if (diskSource_) diskSource_->stopFill();
    // Fills are stopped before halvesMutex_ is taken, so abort and getStats need not wait for
    // that.
    if (memorySource_) memorySource_->stopFillTask(ActiveMemoryCacheSource::kStopTimeoutMs);
    if (diskSource_) diskSource_->setStats(nullptr);
    std::lock_guard<std::mutex> lock(halvesMutex_);
    if (memorySource_) {
        memorySource_->setStats(nullptr);
        // The memory half is closed before the disk half it was built over.
        memorySource_->close();
        memorySource_.reset();
    }
    if (diskSource_) {
        diskSource_->close();
        diskSource_.reset();
    }
    opened_ = false;
}

int64_t StreamingCacheSource::read(uint8_t* buffer, size_t length) {
    if (!memorySource_) {
        lastError_ = "Not opened";
        return -1;
    }
    // Given up: no read-ahead thread is started again for it.
    if (aborted_.load()) {
        lastError_ = "Aborted";
        return -1;
    }
    // Read-ahead is requested by each read, so a source that is only being pre-cached does not
    // start it through here.
    memorySource_->startFilling();
    return memorySource_->read(buffer, length);
}

bool StreamingCacheSource::seek(int64_t offset, int whence) {
    if (!memorySource_) {
        lastError_ = "Not opened";
        return false;
    }
    return memorySource_->seek(offset, whence);
}

// Without a memory half the queries report an empty source: position 0, size -1, at the end and
// not seekable.
int64_t StreamingCacheSource::tell() const { return memorySource_ ? memorySource_->tell() : 0; }
int64_t StreamingCacheSource::size() const { return memorySource_ ? memorySource_->size() : -1; }
bool StreamingCacheSource::isEof() const { return memorySource_ ? memorySource_->isEof() : true; }
bool StreamingCacheSource::isSeekable() const {
    return memorySource_ ? memorySource_->isSeekable() : false;
}

const char* StreamingCacheSource::getLastError() const {
    // This object's own message comes before the memory half's. The pointer is into lastError_, so
    // it holds only until that string changes.
    if (!lastError_.empty()) return lastError_.c_str();
    if (memorySource_) return memorySource_->getLastError();
    return "";
}

std::string StreamingCacheSource::getContentType() const {
    return diskSource_ ? diskSource_->getContentType() : std::string();
}

// Without a disk half there is no download to wait for, so the callback runs at once on the
// calling thread; callers must be ready for that.
void StreamingCacheSource::onReady(std::function<void()> callback) {
    if (diskSource_) {
        diskSource_->setDiskFillCompleteCallback(std::move(callback));
    } else if (callback) {
        callback();
    }
}

// Before open the callback is stored, and open hands it to the memory half it creates.
void StreamingCacheSource::setBufferingCallback(
    ActiveMemoryCacheSource::BufferingCallback callback) {
    if (memorySource_)
        memorySource_->setBufferingCallback(std::move(callback));
    else
        bufferingCallback_ = std::move(callback);
}

StreamingCacheSource::Stats StreamingCacheSource::getStats() const {
    // A poll may come while the owner opens or closes the source: hold the halves it finds.
    std::shared_ptr<ActiveMemoryCacheSource> memory;
    std::shared_ptr<ActiveDiskCacheSource> disk;
    {
        std::lock_guard<std::mutex> lock(halvesMutex_);
        memory = memorySource_;
        disk = diskSource_;
    }
    Stats s;
    if (memory) {
        s.memBufferedBytes = memory->bufferedBytes();
        const uint64_t window = memory->aheadCapacity();
        // Whole percent of the ahead window, guarded against a zero window: 3000 bytes of 12000
        // give 25. Bytes regained by a backward seek can lift the buffered count above the window.
        s.memFillPercent = window > 0 ? s.memBufferedBytes * 100 / window : 0;
        s.readPosition = memory->tell();
        s.totalSize = memory->size();
    }
    // Each half fills only its own fields, so a closed source returns the defaults of Stats.
    if (disk) {
        const auto d = disk->getStats();
        s.diskCachedBytes = disk->cachedBytes();
        s.fullyCached = disk->isFullyCached();
        s.percentCached = d.percentCached;
        s.primaryBytes = static_cast<int64_t>(d.primaryBytes);
        s.secondaryBytes = static_cast<int64_t>(d.secondaryBytes);
        s.networkKbps = d.networkKbps;
        s.secondaryRanges = d.secondaryRanges;
    }
    return s;
}

double StreamingCacheSource::getNetworkThroughputKbps() const {
    return diskSource_ ? diskSource_->getStats().networkKbps : 0.0;
}

void StreamingCacheSource::triggerRebuffer(double networkKbps) {
    // The memory half is also told whether the file is already complete on disk, as the network
    // speed alone does not show that.
    if (memorySource_)
        memorySource_->triggerRebuffer(diskSource_ ? diskSource_->isFullyCached() : false,
                                       networkKbps);
}

// Fills only the disk half. It returns silently when the source is not open, was aborted, is
// already fully cached or has no curl multi handle, so the caller gets no sign that nothing was
// started.
void StreamingCacheSource::startPrecaching() {
    if (opened_ && !aborted_.load() && diskSource_ && !diskSource_->isFullyCached() && curlMulti_)
        diskSource_->startDiskFill(curlMulti_);
}

}  // namespace player
