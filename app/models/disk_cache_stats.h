#pragma once

#include <cstdint>

namespace vorlind {

// The on-disk audio cache at a glance, for the settings window; zeros without an engine.
struct DiskCacheStatsSnapshot {
    uint64_t totalBytes = 0;
    uint64_t limitBytes = 0;
    int32_t fileCount = 0;

    bool operator==(const DiskCacheStatsSnapshot&) const = default;
};

}  // namespace vorlind
