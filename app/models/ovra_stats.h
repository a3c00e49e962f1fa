#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vorlind {

// Statistics of the live-stream receiver.
struct OvraStatsData {
    // The receiver's synchronisation states by number; any other number is "Unknown".
    static constexpr std::array<const char*, 5> stateNames = {"Idle", "Waiting", "Syncing",
                                                              "Tracking", "Locked"};
    static std::string stateName(uint32_t code) {
        return code < stateNames.size() ? stateNames[code] : "Unknown";
    }

    std::string state = "Idle";
    double delayErrorMs = 0.0;
    double ratio = 0.0;  // resampling ratio of clock recovery
    double ppm = 0.0;    // clock offset, parts per million
    double bufferMs = 0.0;
    int64_t packetsReceived = 0;
    int64_t packetsDropped = 0;
    int64_t underruns = 0;

    bool operator==(const OvraStatsData&) const = default;
};

}  // namespace vorlind
