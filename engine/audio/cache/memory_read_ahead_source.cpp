#include "engine/audio/cache/memory_read_ahead_source.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <thread>
#include <vector>

#include "engine/audio/cache/cache_stats.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

ActiveMemoryCacheSource::ActiveMemoryCacheSource(std::shared_ptr<RandomAccessSource> inner,
                                                 const Config& config)
    : inner_(std::move(inner)),
      logTag_(config.tag),
      aheadBytes_(config.aheadBytes),
      backBytes_(config.backBytes),
      readChunkBytes_(config.readChunkBytes > 0 ? config.readChunkBytes : 65536),
      threadPriority_(config.threadPriority),
      threadStackSize_(config.threadStackSize),
      threadCore_(config.threadCore) {}

ActiveMemoryCacheSource::~ActiveMemoryCacheSource() { stopFillTask(kStopTimeoutMs); }

void ActiveMemoryCacheSource::setStreamTag(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    logTag_ = tag + "/Mem";
}

std::string ActiveMemoryCacheSource::logTag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logTag_;
}

bool ActiveMemoryCacheSource::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opened_) return true;
    auto ring = std::make_unique<network::StreamBuffer>(aheadBytes_, backBytes_);
    if (!ring->allocate()) {
        lastError_ = "Failed to allocate buffer";
        return false;
    }
    logInfo(logTag_.c_str(), "Allocated %" PRIu64 " KB buffer (%" PRIu64 " KB back)",
            aheadBytes_ / 1024, backBytes_ / 1024);
    buffer_ = std::move(ring);
    totalSize_ = inner_ ? inner_->size() : -1;
    position_ = fillPosition_ = 0;
    buffer_->reset(0);
    opened_ = true;
    return true;
}

bool ActiveMemoryCacheSource::taskStoppedLocked() const {
    return !fillTask_.running.load() || fillTask_.stopRequested.load() || fillTask_.finished.load();
}

void ActiveMemoryCacheSource::startFilling() {
    std::lock_guard<std::mutex> taskLock(taskMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    // A fill that failed for good stays failed: restarting it on every read would repeat
    // its retries for each of the decoder's attempts.
    if (!opened_ || !buffer_ || !taskStoppedLocked() || failed_.load() || cancelled_.load()) return;
    // A finished body is joined at once; a stop in progress holds taskMutex_, so none is.
    fillTask_.stop(kStopTimeoutMs);
    ended_ = false;
    platform::ThreadConfig cfg;
    cfg.name = "mem_fill";
    cfg.stackSize = threadStackSize_;
    cfg.priority = threadPriority_;
    cfg.core = threadCore_;
    cfg.periodUs = 0;
    fillTask_.start([this] { fillTaskLoop(); }, cfg);
}

void ActiveMemoryCacheSource::stopFillTask(uint32_t timeoutMs) {
    std::lock_guard<std::mutex> taskLock(taskMutex_);
    fillTask_.stop(timeoutMs);
}

void ActiveMemoryCacheSource::cancel(uint32_t timeoutMs) {
    cancelled_ = true;
    wakeReader();
    stopFillTask(timeoutMs);
}

void ActiveMemoryCacheSource::close() {
    stopFillTask(kStopTimeoutMs);
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = false;
    buffer_.reset();
}

void ActiveMemoryCacheSource::fillTaskLoop() {
    std::vector<uint8_t> scratch(static_cast<size_t>(readChunkBytes_));
    int errors = 0;
    auto& events = fillTask_.events;
    auto settleTarget = [this] {
        Report ready;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!readerWaiting_) ready = settleTargetLocked();
        }
        ready.tell();
    };
    while (!fillTask_.stopRequested.load()) {
        if (fillTask_.pauseRequested.load()) {
            fillTask_.paused = true;
            events.wait(kBitFinished | kBitResume, 0, true, false);
            fillTask_.paused = false;
            continue;
        }
        uint64_t freeAhead = 0;
        int64_t fillPos = 0;
        bool haveRing = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            haveRing = buffer_ != nullptr;
            if (haveRing) freeAhead = buffer_->freeAhead();
            fillPos = fillPosition_;
        }
        if (!haveRing) {
            settleTarget();
            events.set(kBitData);
            sleepMs(10);
            continue;
        }
        // The window is full: the reader's next read makes room and says so, and a pause or
        // a seek that moves the window wakes this thread too.
        if (freeAhead == 0) {
            settleTarget();
            events.set(kBitData);
            idleUntilWoken(false);
            continue;
        }
        const int64_t total = totalSize_.load();
        if (total > 0 && fillPos >= total) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (fillPosition_ == fillPos) {
                    ended_ = true;
                    events.set(kBitData);
                }
            }
            settleTarget();
            idleUntilWoken(false);
            continue;
        }
        uint64_t n = std::min(freeAhead, readChunkBytes_);
        if (total > 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(total - fillPos));
        const int64_t r = inner_->readAt(fillPos, scratch.data(), static_cast<size_t>(n));
        if (r > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (buffer_ && fillPosition_ == fillPos) {
                    if (buffer_->write(scratch.data(), static_cast<uint64_t>(r)))
                        fillPosition_ += r;
                    events.set(kBitData);
                    if (stats_) {
                        CacheStats::Figures f;
                        f.disk = inner_->cachedBytes();
                        f.memStart = buffer_->readOffset();
                        f.memEnd =
                            buffer_->readOffset() + static_cast<int64_t>(buffer_->available());
                        f.position = position_;
                        stats_->setFigures(f);
                    }
                    if (readStatus_ && buffer_->aheadCapacity() > 0)
                        readStatus_->fillRatio = static_cast<float>(buffer_->available()) /
                                                 static_cast<float>(buffer_->aheadCapacity());
                }
                errors = 0;
                // A new total may have come with the first reply.
                if (totalSize_.load() < 1 && inner_) totalSize_ = inner_->size();
            }
            settleTarget();
            continue;
        }
        if (r < 0) {
            // A reader that gave the track up waits for nothing more from this thread.
            if (readsAborted_.load()) {
                events.set(kBitData);
                return;
            }
            {
                // A seek moved the window while this read waited: it was interrupted on
                // purpose and the new position is read at once.
                std::lock_guard<std::mutex> lock(mutex_);
                if (fillPosition_ != fillPos) {
                    errors = 0;
                    continue;
                }
            }
            if (!inner_->canRetryRead()) {
                // The download has ended without these bytes: trying again cannot help.
                const std::string why = inner_->getLastError();
                if (!cancelled_.load())
                    logError(logTag_.c_str(), "Fill task giving up: %s",
                             why.empty() ? "read failed" : why.c_str());
                failed_ = true;
                events.set(kBitData);
                return;
            }
            if (errors >= kMaxConsecutiveReadErrors - 1) {
                logError(logTag_.c_str(), "Fill task giving up after %d consecutive read errors",
                         kMaxConsecutiveReadErrors);
                // Failed, not ended: the reader must not take the missing rest for the end.
                failed_ = true;
                events.set(kBitData);
                return;
            }
            sleepMs(100);
            ++errors;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fillPosition_ == fillPos) {
                ended_ = true;
                events.set(kBitData);
            }
        }
        // An end the source told without a known size: a source that grows says nothing.
        idleUntilWoken(true);
    }
}

void ActiveMemoryCacheSource::idleUntilWoken(bool bounded) {
    // A bit set before this wait ends it at once, so no wake-up is missed. A full window and
    // a file read to its known size change only with the reader's read or seek, a pause or a
    // stop, each of which sets a bit: that wait has no time limit, so a paused track's fill
    // thread sleeps.
    fillTask_.events.wait(kBitReaderMoved | kBitPause | kBitPositionReset,
                          bounded ? kIdleWaitMs : 0, true, false);
}

uint64_t ActiveMemoryCacheSource::computeTargetBuffer(bool fullyCached) const {
    const int32_t b = detectedBitrate.load();
    const int32_t u = underflowCount.load();
    if (b <= 0) return kMinRebufferBytes;
    const double bytesPerSecond = static_cast<double>(b) / 8.0;
    if (fullyCached)
        return std::max<uint64_t>(kMinRebufferBytes, static_cast<uint64_t>(2.0 * bytesPerSecond));
    const double s = u <= 0 ? 2.0 : std::min(2.0 + 0.5 * u, 5.0);
    const uint64_t target =
        std::max<uint64_t>(kMinRebufferBytes, static_cast<uint64_t>(bytesPerSecond * s));
    logDebug(
        logTag_.c_str(),
        "computeTargetBuffer: cached=%d, bitrate=%d bps, underflows=%d, target=%.1fs -> %zu bytes",
        0, b, u, s, static_cast<size_t>(target));
    return target;
}

void ActiveMemoryCacheSource::triggerRebuffer(bool fullyCached, double networkKbps) {
    const int32_t b = detectedBitrate.load();
    const int32_t u = underflowCount.load();
    uint64_t target = kMinRebufferBytes;
    if (b > 0) {
        const double bytesPerSecond = static_cast<double>(b) / 8.0;
        if (fullyCached) {
            target =
                std::max<uint64_t>(kMinRebufferBytes, static_cast<uint64_t>(2.0 * bytesPerSecond));
        } else {
            double base = 2.0;
            if (u > 0 && networkKbps > 0) {
                const double r = static_cast<double>(b) / 8000.0;
                if (r > networkKbps) base = std::clamp(2.0 * r / networkKbps, 2.0, 5.0);
            }
            const double s = u <= 0 ? 2.0 : std::min(base + 0.5 * u, 5.0);
            target =
                std::max<uint64_t>(kMinRebufferBytes, static_cast<uint64_t>(bytesPerSecond * s));
        }
    }
    Report report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rebufferTarget = std::min(target, aheadBytes_);
        report = settleTargetLocked();
        // A target not met yet is buffering, whether or not the probe had to wait: the
        // owner waits for its end.
        if (rebufferTarget.load() != 0 && !bufferingActive_) {
            bufferingActive_ = true;
            report = {bufferingCallback_, BufferingState::Buffering,
                      buffer_ ? buffer_->available() : 0, rebufferTarget.load()};
        }
    }
    report.tell();
}

ActiveMemoryCacheSource::Report ActiveMemoryCacheSource::settleTargetLocked() {
    const uint64_t t = rebufferTarget.load();
    if (detectedBitrate.load() <= 0 || t == 0 || !buffer_) return {};
    const uint64_t avail = buffer_->available();
    if (avail < t && !ended_.load()) return {};
    rebufferTarget = 0;
    if (!bufferingActive_) return {};
    bufferingActive_ = false;
    hasBuffered_ = true;
    return {bufferingCallback_, BufferingState::Ready, avail, t};
}

void ActiveMemoryCacheSource::wakeReader() {
    rebufferTarget = 0;
    // Held until cleared: a read that starts just after the wake-up (its caller had
    // checked for an interrupt a moment before) must not wait either.
    wakeHeld_ = true;
    wakeSerial_.fetch_add(1);
    fillTask_.events.set(kBitData);
}

void ActiveMemoryCacheSource::abortReads() {
    readsAborted_ = true;
    wakeReader();
}

void ActiveMemoryCacheSource::clearWake() { wakeHeld_ = false; }

bool ActiveMemoryCacheSource::readerWoken(uint64_t serial) const {
    return wakeHeld_.load() || wakeSerial_.load() != serial || cancelled_.load() ||
           readsAborted_.load();
}

void ActiveMemoryCacheSource::waitForRebufferTarget(std::unique_lock<std::mutex>& lock,
                                                    uint64_t serial) {
    const uint64_t t = rebufferTarget.load();
    if (t == 0) return;
    // While a reader is here the target's end is its to tell, after its start.
    readerWaiting_ = true;
    // Told also to a woken reader's owner: the target stays, and its end is told later.
    if (!bufferingActive_) {
        bufferingActive_ = true;
        if (bufferingCallback_) {
            auto cb = bufferingCallback_;
            const uint64_t avail = buffer_ ? buffer_->available() : 0;
            lock.unlock();
            cb(BufferingState::Buffering, avail, t);
            lock.lock();
        }
    }
    while (buffer_ && buffer_->available() < rebufferTarget.load() && rebufferTarget.load() != 0) {
        if (ended_.load() || taskStoppedLocked() || readerWoken(serial)) break;
        lock.unlock();
        const uint32_t seen = fillTask_.events.wait(kBitFinished | kBitData, 100, true, false);
        // The exit bit is for whoever stops the task; consumed here, that stop would wait
        // out its whole time-out for a thread that has already gone.
        if (seen & kBitFinished) fillTask_.events.set(kBitFinished);
        lock.lock();
    }
    readerWaiting_ = false;
    if (rebufferTarget.load() == 0) return;
    // A target beyond the end of the track is met by the end: the rest is local, and
    // reporting nothing would leave the owner buffering for good.
    const Report ready = settleTargetLocked();
    // Woken (a seek or stop), a target not met stays and its end is told when it is met;
    // given up otherwise (the fill has stopped): the reads fail or end from here.
    if (!readerWoken(serial)) rebufferTarget = 0;
    if (!ready.callback) return;
    lock.unlock();
    ready.tell();
    lock.lock();
}

int64_t ActiveMemoryCacheSource::read(uint8_t* out, size_t length) {
    std::vector<Noted> notes;
    int64_t copied = 0;
    // A wake-up (a seek or stop of the decoder) ends only the reads already waiting.
    const uint64_t serial = wakeSerial_.load();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!opened_ || !buffer_) {
            lastError_ = "Not opened";
            return -1;
        }
        int64_t total = totalSize_.load();
        if (total > 0 && position_ >= total) return 0;
        waitForRebufferTarget(lock, serial);
        if (!buffer_) {
            lastError_ = "Not opened";
            return -1;
        }
        total = totalSize_.load();
        if (total > 0)
            length = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(length), total - position_));
        if (length == 0) return 0;
        while (static_cast<size_t>(copied) < length) {
            if (buffer_->available() > 0) {
                const uint64_t n =
                    buffer_->read(out + copied, length - static_cast<size_t>(copied));
                notes.push_back({CacheStats::MemHit, position_, n});
                position_ += static_cast<int64_t>(n);
                copied += static_cast<int64_t>(n);
                continue;
            }
            if (copied > 0) break;
            if (ended_.load()) return 0;
            if (failed_.load()) {
                const std::string why = inner_ ? inner_->getLastError() : std::string();
                lastError_ = why.empty() ? "Read failed" : why;
                return -1;
            }
            if (readsAborted_.load()) {
                lastError_ = "Aborted";
                return -1;
            }
            if (readerWoken(serial)) {
                lastError_ = "Read interrupted";
                return -1;
            }
            notes.push_back({CacheStats::MemMiss, position_, 0});
            underflowCount.fetch_add(1);
            const bool cached = inner_ && inner_->isFullyCached();
            rebufferTarget = std::min(computeTargetBuffer(cached), aheadBytes_);
            waitForRebufferTarget(lock, serial);
            if (!buffer_) {
                lastError_ = "Not opened";
                return -1;
            }
            if (buffer_->available() == 0 && !failed_.load() && !readerWoken(serial) &&
                (ended_.load() || taskStoppedLocked()))
                break;
        }
        if (copied > 0 && !ended_.load()) recordFillSample(buffer_->available());
    }
    for (const auto& n : notes) recordStat(n.event, n.offset, n.bytes);
    if (copied > 0) fillTask_.events.set(kBitReaderMoved);
    return copied;
}

void ActiveMemoryCacheSource::recordFillSample(uint64_t available) {
    uint64_t low = lowWaterBytes.load();
    while (available < low && !lowWaterBytes.compare_exchange_weak(low, available)) {
    }
    if (aheadBytes_ == 0) return;
    const int p = static_cast<int>(available * 100 / aheadBytes_);
    if (p >= 75) {
        fillLogLevel = 100;
        return;
    }
    if (p == 0) {
        fillLogLevel = 0;
        return;
    }
    int c = fillLogLevel.load();
    int level = c;
    for (int t : {10, 25, 50}) {
        if (p <= t && t <= c) {
            level = t;
            break;
        }
    }
    if (level < c && fillLogLevel.compare_exchange_strong(c, level)) {
        // The read-ahead dips below a mark at every refill of steady play: debug level.
        logDebug(logTag_.c_str(), "fill %d%% (%" PRIu64 "/%" PRIu64 " KB) <= %d%%", p,
                 available / 1024, aheadBytes_ / 1024, level);
    }
}

void ActiveMemoryCacheSource::recordStat(int32_t event, int64_t offset, uint64_t bytes) {
    CacheStats* stats = nullptr;
    CacheStats::Figures f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats = stats_;
        if (!stats) return;
        f.disk = inner_ ? inner_->cachedBytes() : 0;
        if (buffer_) {
            f.memStart = buffer_->readOffset();
            f.memEnd = buffer_->readOffset() + static_cast<int64_t>(buffer_->available());
        }
        f.position = position_;
    }
    stats->recordWith(f, static_cast<CacheStats::Event>(event), offset, bytes);
}

bool ActiveMemoryCacheSource::seek(int64_t offset, int whence) {
    int64_t target = 0;
    bool reset = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!opened_ || !buffer_) {
            lastError_ = "Not opened";
            return false;
        }
        if (whence == 0) {
            target = offset;
        } else if (whence == 1) {
            target = position_ + offset;
        } else if (whence == 2) {
            const int64_t total = size();
            if (total < 0) {
                lastError_ = "Cannot seek from end - size unknown";
                return false;
            }
            target = total + offset;
        } else {
            lastError_ = "Invalid whence";
            return false;
        }
        if (target < 0) {
            lastError_ = "Seek position cannot be negative";
            return false;
        }
        if (buffer_->seek(target)) {
            position_ = target;
            ended_ = false;
        } else {
            pauseFillingUnlocked(lock);
            if (!buffer_) {
                lastError_ = "Not opened";
                return false;
            }
            buffer_->reset(target);
            position_ = fillPosition_ = target;
            ended_ = false;
            failed_ = false;
            fillTask_.pauseRequested = false;
            fillTask_.events.set(kBitResume | kBitPositionReset);
            reset = true;
        }
    }
    if (reset) {
        // The fill thread may be parked in a read at the old position that a stalled
        // download does not answer; the reader now waits for bytes at the new one.
        if (inner_) inner_->interruptReads();
        CacheStats* stats = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stats = stats_;
        }
        if (stats) {
            CacheStats::Figures f;
            f.disk = inner_ ? inner_->cachedBytes() : 0;
            f.memStart = f.memEnd = f.position = target;
            stats->recordWith(f, CacheStats::MemSeek, target, 0);
        }
    } else {
        // Inside the ring: the fill thread finds its room, or the end, again.
        fillTask_.events.set(kBitReaderMoved);
        recordStat(CacheStats::MemSeek, target, 0);
    }
    return true;
}

void ActiveMemoryCacheSource::pauseFillingUnlocked(std::unique_lock<std::mutex>& lock) {
    if (taskStoppedLocked()) return;
    lock.unlock();
    fillTask_.pauseRequested = true;
    fillTask_.events.set(kBitPause);
    for (int i = 0; i < 50; ++i) {
        if (fillTask_.paused.load() || !fillTask_.running.load() || fillTask_.finished.load())
            break;
        sleepMs(1);
    }
    lock.lock();
}

int64_t ActiveMemoryCacheSource::tell() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}

int64_t ActiveMemoryCacheSource::size() const {
    const int64_t t = totalSize_.load();
    if (t >= 1) return t;
    const int64_t s = inner_ ? inner_->size() : -1;
    totalSize_ = s;
    return s;
}

bool ActiveMemoryCacheSource::isEof() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_.load() && (!buffer_ || buffer_->available() == 0);
}

const char* ActiveMemoryCacheSource::getLastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_.c_str();
}

std::string ActiveMemoryCacheSource::getContentType() const {
    return inner_ ? inner_->getContentType() : std::string();
}

void ActiveMemoryCacheSource::setBufferingCallback(BufferingCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    bufferingCallback_ = std::move(callback);
}

void ActiveMemoryCacheSource::setStats(CacheStats* stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = stats;
}

void ActiveMemoryCacheSource::setReadStatus(std::shared_ptr<SourceReadStatus> status) {
    std::lock_guard<std::mutex> lock(mutex_);
    readStatus_ = std::move(status);
}

uint64_t ActiveMemoryCacheSource::bufferedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_ ? buffer_->available() : 0;
}

}  // namespace player
