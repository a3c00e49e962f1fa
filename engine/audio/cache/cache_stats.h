#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace player {

// Counters and an event log of one streamed track, fed by its disk and memory halves.
// With a log file each event becomes one JSON line; without one the events are kept in
// memory as a timeline.
//
// Threads: every member may be called from any thread (read-ahead thread, decoder fill
// thread, event loop); one mutex serialises lines, counters and figures.
class CacheStats {
public:
    enum Event : int32_t {
        PriRead = 0,
        PriSeek = 1,
        SecRead = 2,
        SecSeek = 3,
        CacheHit = 4,
        CacheMiss = 5,
        DiskHit = 6,
        DiskMiss = 7,
        DiskWrite = 8,
        MemHit = 9,
        MemMiss = 10,
        MemSeek = 11,
        Decode = 12,
    };

    struct TimelineEvent {
        uint64_t tUs = 0;
        Event event = PriRead;
        int64_t offset = 0;
        uint64_t bytes = 0;
    };

    // The figures written into each line. A negative value leaves that figure as it is.
    struct Figures {
        int64_t disk = -1;
        int64_t memStart = -1;
        int64_t memEnd = -1;
        int64_t position = -1;
    };

    struct Counters {
        uint64_t primaryBytes = 0, primaryReads = 0, secondaryBytes = 0, secondaryReads = 0;
        uint64_t primarySeeks = 0, secondarySeeks = 0;
        uint64_t cacheHits = 0, cacheHitBytes = 0, cacheMisses = 0;
        uint64_t diskHits = 0, diskHitBytes = 0, diskMisses = 0;
        uint64_t memHits = 0, memHitBytes = 0, memMisses = 0;
        uint64_t diskWriteBytes = 0, decodeBytes = 0;
        int64_t primaryContiguousEnd = 0;
        int64_t fileSize = -1;
        double networkKbps = 0;
        double diskReadKbps = 0;
        std::vector<std::pair<int64_t, int64_t>> secondaryRanges;
    };

    // A collector that keeps events in memory.
    explicit CacheStats(int32_t trackId = 0);
    // A collector that writes to `logPath` (when the file cannot be opened it keeps
    // nothing but still counts).
    CacheStats(int32_t trackId, const std::string& logPath);
    ~CacheStats();
    CacheStats(const CacheStats&) = delete;
    CacheStats& operator=(const CacheStats&) = delete;

    static const char* eventName(int32_t event);

    void record(Event event, int64_t offset, uint64_t bytes);
    // Sets the figures and records in one step, so that a line carries the figures of
    // the same moment.
    void recordWith(const Figures& figures, Event event, int64_t offset, uint64_t bytes);
    void logLifecycleEvent(const char* name, const char* detail);

    void setFigures(const Figures& figures);
    void setKbpsFigure(double kbps);
    void setFileSize(int64_t size);
    double networkKbps() const;
    double diskReadKbps() const;
    // One read from the cache file that took `us` microseconds: feeds the disk-read rate.
    void noteDiskRead(uint64_t bytes, uint64_t us);

    Counters counters() const;
    std::vector<TimelineEvent> timeline() const;

private:
    uint64_t elapsedUsLocked() const;
    void recordLocked(Event event, int64_t offset, uint64_t bytes);
    void sampleDiskRateLocked(uint64_t bytes, uint64_t us);

    mutable std::mutex mutex_;
    int64_t startUs_ = 0;
    int32_t trackId_ = 0;
    std::vector<TimelineEvent> timeline_;
    Counters c_;
    uint64_t diskReadBytes_ = 0, diskReadUs_ = 0, diskReads_ = 0, pendingBytes_ = 0, pendingUs_ = 0;
    int64_t diskFigure_ = 0, memStart_ = 0, memEnd_ = 0, position_ = 0;
    double kbpsFigure_ = 0;
    std::unique_ptr<std::ofstream> logFile_;
    std::string logPath_;
};

}  // namespace player
