#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ovra {

// Frames of one audio packet at most: the UDP payload (max packet size − 28 bytes of IP
// and UDP headers) less the 20-byte audio header. Below 1 the format cannot be sent.
inline int frames_per_packet(int maxPacketSize, int bytesPerSample, int channels) {
    if (bytesPerSample <= 0 || channels <= 0) return 0;
    return (maxPacketSize - 48) / (bytesPerSample * channels);
}

// How one period is cut into packets: as few packets as fit, their sizes differing by at
// most one frame, adding up to the period.
inline std::vector<int> split_period(int periodFrames, int framesPerPacket) {
    std::vector<int> sizes;
    if (periodFrames <= 0 || framesPerPacket <= 0) return sizes;
    const int packets = (periodFrames + framesPerPacket - 1) / framesPerPacket;
    const int base = periodFrames / packets;
    int err = 0;
    for (int i = 0; i < packets; ++i) {
        const int n = err < 0 ? base + 1 : base;
        err += packets * n - periodFrames;
        sizes.push_back(n);
    }
    return sizes;
}

// Speed correction from the ring's fill after a period: positive when the ring holds more
// than the setpoint (the sender then sends a little faster).
inline double pacing_trim(int fill, int largestPush, int periodFrames) {
    const int setpoint = std::clamp(largestPush + periodFrames, 2 * periodFrames, 4 * periodFrames);
    const double trim = static_cast<double>(fill - setpoint) / periodFrames * 0.0008;
    return std::clamp(trim, -0.001, 0.001);
}

}  // namespace ovra
