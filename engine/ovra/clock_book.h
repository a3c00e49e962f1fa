#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/ovra/clock_offset_filter.h"

namespace ovra {

// What this host measured of other hosts' clocks, kept beyond one receiver: a speaker added
// again, whose receiver is a new one, starts from the round trips the previous receiver
// measured with the same sender instead of from none (on a jittering link the first seconds'
// bounds are milliseconds apart). A host's clock that was set or restarted since contradicts
// them, and the filter starts afresh by itself. Measurements older than kForgetNs are not
// taken up again.
//
// Threads: any (one lock); receive threads call it when they lock to a sender and when they
// stop, never on the real-time path.
class ClockBook {
public:
    static constexpr int kHosts = 8;
    static constexpr int64_t kForgetNs = 600'000'000'000;

    // The filter's round trips with the host at `addr` (network order).
    void keep(uint32_t addr, const ClockOffsetFilter& filter) {
        if (addr == 0 || !filter.ready()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* slot = &entries_[0];
        for (Entry& e : entries_) {
            if (e.addr == addr) {
                slot = &e;
                break;
            }
            if (e.newestNs < slot->newestNs) slot = &e;  // the one measured longest ago makes way
        }
        if (slot->addr != addr) slot->heardRatio = 0;
        slot->addr = addr;
        slot->newestNs = filter.newest_ns();
        slot->filter = filter;
    }

    // The rate of the listener of the sender at `addr` (against its nominal one), as a stream
    // from it measured it; kept with that host's round trips, forgotten with them.
    void keep_heard_ratio(uint32_t addr, double ratio) {
        if (addr == 0 || !(ratio > 0)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry& e : entries_)
            if (e.addr == addr) e.heardRatio = ratio;
    }
    // 0 without.
    double recall_heard_ratio(uint32_t addr, int64_t nowNs) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_)
            if (e.addr == addr && addr != 0 && nowNs - e.newestNs <= kForgetNs) return e.heardRatio;
        return 0;
    }

    // The slope of the line through the callbacks of the output device the receivers play
    // into (its rate less this host's steady clock), as the last stream fitted it: a
    // device's clock does not change with the sender. False before one was kept.
    void keep_device_slope(double slope) {
        std::lock_guard<std::mutex> lock(mutex_);
        deviceSlope_ = slope;
        deviceSlopeKept_ = true;
    }
    bool recall_device_slope(double& slope) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (deviceSlopeKept_) slope = deviceSlope_;
        return deviceSlopeKept_;
    }

    // The round trips kept for `addr`, measured up to kForgetNs before `nowNs`: false without.
    bool recall(uint32_t addr, int64_t nowNs, ClockOffsetFilter& filter) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.addr != addr || addr == 0 || nowNs - e.newestNs > kForgetNs) continue;
            filter = e.filter;
            return true;
        }
        return false;
    }

private:
    struct Entry {
        uint32_t addr = 0;
        int64_t newestNs = INT64_MIN;
        ClockOffsetFilter filter;
        double heardRatio = 0;
    };
    mutable std::mutex mutex_;
    std::array<Entry, kHosts> entries_{};
    double deviceSlope_ = 0;
    bool deviceSlopeKept_ = false;
};

}  // namespace ovra
