/*
 * Collects what happens to one track's stream. A recorded event is stamped with the time since
 * construction, written to the log or kept in memory, and then added to the counters. Figures stay
 * in force once set and are repeated in later log lines until replaced. Disk-read timing takes a
 * path of its own through noteDiskRead into a smoothed rate and produces no event. Methods ending
 * in Locked expect the mutex to be held already, as it is not recursive.
 */
#include "engine/audio/cache/cache_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace player {

namespace {

// A monotonic clock, so that a change of the system time does not distort elapsed times.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CacheStats::CacheStats(int32_t trackId) : startUs_(nowUs()), trackId_(trackId) {}

CacheStats::CacheStats(int32_t trackId, const std::string& logPath)
    : startUs_(nowUs()),
      trackId_(trackId),
      logFile_(std::make_unique<std::ofstream>(logPath, std::ios::app)),
      logPath_(logPath) {}

CacheStats::~CacheStats() = default;

const char* CacheStats::eventName(int32_t event) {
    static const char* const kNames[] = {
        "PRI_READ",  "PRI_SEEK",   "SEC_READ", "SEC_SEEK", "CACHE_HIT", "CACHE_MISS", "DISK_HIT",
        "DISK_MISS", "DISK_WRITE", "MEM_HIT",  "MEM_MISS", "MEM_SEEK",  "DECODE"};
    return event >= 0 && event <= Decode ? kNames[event] : "???";
}

uint64_t CacheStats::elapsedUsLocked() const {
    const int64_t d = nowUs() - startUs_;
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

void CacheStats::record(Event event, int64_t offset, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked(event, offset, bytes);
}

void CacheStats::recordWith(const Figures& figures, Event event, int64_t offset, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (figures.disk >= 0) diskFigure_ = figures.disk;
    if (figures.memStart >= 0) memStart_ = figures.memStart;
    if (figures.memEnd >= 0) memEnd_ = figures.memEnd;
    if (figures.position >= 0) position_ = figures.position;
    recordLocked(event, offset, bytes);
}

void CacheStats::recordLocked(Event event, int64_t offset, uint64_t bytes) {
    const uint64_t t = elapsedUsLocked();
    // A log file that could not be opened still takes this branch, so the in-memory timeline does
    // not grow in its place.
    if (logFile_) {
        if (logFile_->is_open()) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "{\"t\":%llu,\"track\":%d,\"type\":\"%s\",\"offset\":%lld,\"bytes\":%llu,"
                          "\"disk\":%lld,"
                          "\"memS\":%lld,\"memE\":%lld,\"pos\":%lld,\"kbps\":%lld}\n",
                          static_cast<unsigned long long>(t), trackId_, eventName(event),
                          static_cast<long long>(offset), static_cast<unsigned long long>(bytes),
                          static_cast<long long>(diskFigure_), static_cast<long long>(memStart_),
                          static_cast<long long>(memEnd_), static_cast<long long>(position_),
                          static_cast<long long>(kbpsFigure_));
            *logFile_ << line;
            // Flushed line by line, so that the file holds the latest event even if the process
            // ends abruptly.
            logFile_->flush();
        }
    } else {
        timeline_.push_back({t, event, offset, bytes});
    }
    switch (event) {
        case PriRead:
            c_.primaryBytes += bytes;
            ++c_.primaryReads;
            // A chunk that starts beyond the current end leaves a gap and does not count: with an
            // end of 100, a read of 80 to 150 moves it to 150, while one at 200 leaves it. The max
            // keeps a repeated earlier chunk from lowering it.
            if (offset <= c_.primaryContiguousEnd)
                c_.primaryContiguousEnd =
                    std::max(c_.primaryContiguousEnd, offset + static_cast<int64_t>(bytes));
            break;
        case PriSeek:
            ++c_.primarySeeks;
            break;
        case SecRead:
            c_.secondaryBytes += bytes;
            ++c_.secondaryReads;
            // Half-open ranges in order of arrival; they are not merged and may overlap.
            c_.secondaryRanges.emplace_back(offset, offset + static_cast<int64_t>(bytes));
            break;
        case SecSeek:
            ++c_.secondarySeeks;
            break;
        case CacheHit:
            ++c_.cacheHits;
            c_.cacheHitBytes += bytes;
            break;
        case DiskHit:
            ++c_.diskHits;
            c_.diskHitBytes += bytes;
            break;
        case MemHit:
            ++c_.memHits;
            c_.memHitBytes += bytes;
            break;
        case CacheMiss:
            ++c_.cacheMisses;
            break;
        case DiskMiss:
            ++c_.diskMisses;
            break;
        case MemMiss:
            ++c_.memMisses;
            break;
        case DiskWrite:
            c_.diskWriteBytes += bytes;
            break;
        case Decode:
            c_.decodeBytes += bytes;
            break;
        // MemSeek ends up here: it is logged but has no counter.
        default:
            break;
    }
}

void CacheStats::logLifecycleEvent(const char* name, const char* detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!logFile_ || !logFile_->is_open()) return;
    *logFile_ << "{\"t\":" << elapsedUsLocked() << ",\"track\":" << trackId_ << ",\"event\":\""
              << (name ? name : "") << "\"";
    if (detail && *detail) *logFile_ << ",\"detail\":\"" << detail << "\"";
    *logFile_ << "}\n";
    logFile_->flush();
}

void CacheStats::setFigures(const Figures& figures) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (figures.disk >= 0) diskFigure_ = figures.disk;
    if (figures.memStart >= 0) memStart_ = figures.memStart;
    if (figures.memEnd >= 0) memEnd_ = figures.memEnd;
    if (figures.position >= 0) position_ = figures.position;
}

void CacheStats::setKbpsFigure(double kbps) {
    std::lock_guard<std::mutex> lock(mutex_);
    kbpsFigure_ = kbps;
}

void CacheStats::setFileSize(int64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    c_.fileSize = size;
}

double CacheStats::networkKbps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return c_.networkKbps;
}

double CacheStats::diskReadKbps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return c_.diskReadKbps;
}

void CacheStats::noteDiskRead(uint64_t bytes, uint64_t us) {
    // A duration of zero would divide by zero in the rate, so such a read is left out altogether.
    if (us < 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    diskReadBytes_ += bytes;
    diskReadUs_ += us;
    ++diskReads_;
    // Short reads are pooled until they add up to a millisecond, since whole microseconds are too
    // coarse for them: three reads of 400 us make one sample of 1200 us.
    if (us >= 1000) {
        sampleDiskRateLocked(bytes, us);
        return;
    }
    pendingBytes_ += bytes;
    pendingUs_ += us;
    if (pendingUs_ >= 1000) {
        sampleDiskRateLocked(pendingBytes_, pendingUs_);
        pendingBytes_ = 0;
        pendingUs_ = 0;
    }
}

void CacheStats::sampleDiskRateLocked(uint64_t bytes, uint64_t us) {
    // In KiB per second: 65536 bytes in 2000 us are 64 / 0.002 = 32000.
    const double sample = (static_cast<double>(bytes) / 1024.0) / (static_cast<double>(us) / 1e6);
    // Zero stands for "no sample yet", so the first sample is taken whole. Later ones weigh 0.3: a
    // rate of 1000 and a sample of 2000 give 600 + 700 = 1300.
    c_.diskReadKbps = c_.diskReadKbps == 0 ? sample : 0.3 * sample + 0.7 * c_.diskReadKbps;
}

// Returns a copy, range list included, so the caller can read it without the lock.
CacheStats::Counters CacheStats::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return c_;
}

std::vector<CacheStats::TimelineEvent> CacheStats::timeline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeline_;
}

}  // namespace player
