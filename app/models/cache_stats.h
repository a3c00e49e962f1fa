#pragma once

#include <cstdint>
#include <vector>

namespace vorlind {

// Streaming-cache statistics of the current track.
struct CacheStatsData {
    struct Range {
        int64_t start = 0;
        int64_t end = 0;
        bool operator==(const Range&) const = default;
    };
    static constexpr int kMaxRanges = 4;

    int64_t diskCachedBytes = 0;
    int64_t fileSize = -1;  // -1: the engine has no size
    int64_t memStart = 0;
    int64_t memEnd = 0;
    int64_t readPosition = 0;
    double networkThroughputKbps = 0.0;
    bool fullyCached = false;
    std::vector<Range> secondaryRanges;  // at most kMaxRanges

    // The initial value of the published statistics: no size, nothing cached.
    static const CacheStatsData empty;

    // Throughput and the extra ranges are left out, so that a change of only those does not
    // republish the statistics (and redraw every view that shows them) ten times a second.
    bool operator==(const CacheStatsData& o) const {
        return diskCachedBytes == o.diskCachedBytes && fileSize == o.fileSize &&
               memStart == o.memStart && memEnd == o.memEnd && readPosition == o.readPosition &&
               fullyCached == o.fullyCached;
    }
};

inline const CacheStatsData CacheStatsData::empty{};

}  // namespace vorlind
