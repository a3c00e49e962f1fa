#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace player {

// What each output device really delivered when asked for a format, so that a request the
// device is known to answer with another format is not tried again. One entry per (device,
// requested rate, requested channels). Every operation takes the lock: the engine loop
// records and looks up, device-list changes clear it from the host's main thread.
class RateNegotiationCache {
public:
    struct Entry {
        std::string deviceUid;
        uint32_t requestedRate = 0;
        uint8_t requestedChannels = 0;
        uint32_t deliveredRate = 0;
        uint8_t deliveredChannels = 0;
    };

    // The delivered (rate, channels) of an exact match on all three keys.
    std::optional<std::pair<uint32_t, uint8_t>> lookup(const std::string& uid,
                                                       uint32_t requestedRate,
                                                       uint8_t requestedChannels) const;
    void record(const std::string& uid, uint32_t requestedRate, uint8_t requestedChannels,
                uint32_t deliveredRate, uint8_t deliveredChannels);
    void invalidate(const std::string& uid);
    void clear();
    std::vector<Entry> entries() const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace player
