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

// The producer's rate against the nominal one (ppm), from windows of 8 s of steady production:
// the first window alone is not believed, the second averaged with it, each later one moves it
// by a quarter. A window more than 500 ppm off is no clock (a pause, a burst) and is left out.
struct ProducerRateEstimate {
    int estimates = 0;
    double first = 0;
    double ppm = 0;

    constexpr void add(double windowPpm) {
        if (!(windowPpm < 500 && windowPpm > -500)) return;
        ++estimates;
        if (estimates == 1)
            first = windowPpm;
        else if (estimates == 2)
            ppm = (first + windowPpm) / 2;
        else
            ppm += (windowPpm - ppm) * 0.25;
    }
};

// The frames a latency resync drops: a backlog the producer built up (more than half the ring,
// and more than two periods) is played late forever otherwise, so all but two periods of it go.
// Paced by the listener, the ring holds what the mix runs ahead: no backlog, nothing dropped.
constexpr size_t latency_resync_frames(size_t available, size_t capacity, int periodFrames,
                                       bool pacedByListener) {
    const size_t keep = 2 * static_cast<size_t>(periodFrames > 0 ? periodFrames : 0);
    if (pacedByListener || available <= capacity / 2 || available <= keep) return 0;
    return available - keep;
}

// The next period's deadline by this thread's clock: one period on, shortened by the fill's
// trim and the producer's rate; a deadline more than four periods behind starts afresh from
// now. `late`: the deadline has passed already.
struct PaceStep {
    int64_t deadlineNs = 0;
    bool late = false;
};
inline PaceStep pace_step(int64_t deadlineNs, int64_t nowNs, double trim, double periodNs,
                          double producerPpm) {
    PaceStep s;
    s.deadlineNs =
        deadlineNs + static_cast<int64_t>((1.0 - trim) * periodNs / (1.0 + producerPpm * 1e-6));
    if (s.deadlineNs + static_cast<int64_t>(4 * periodNs) < nowNs) s.deadlineNs = nowNs;
    s.late = nowNs >= s.deadlineNs;
    return s;
}

// Paced by the listener: what the send thread does about the next period, heard here at
// `heardNs`, at `nowNs`. `whole`: the ring holds the period; `filling`: it holds more than
// half its capacity. A period whole goes kSendAheadNs before it is heard (at once when that
// has passed, or when the mix runs so far ahead that the ring fills); one not whole by its
// usual lead less a margin (the tap stopped: the mix paused) goes as it is; no word of a
// mix seconds ahead is waited for.
struct HeardPacing {
    static constexpr int64_t kSendAheadNs = 150000000;
    static constexpr int64_t kGiveUpAheadNs = 20000000;
    static constexpr int64_t kGiveUpMarginNs = 30000000;
    static constexpr int64_t kWaitStepNs = 2000000;
    static constexpr int64_t kFarAheadNs = 2000000000;
    bool send = false;
    int64_t sleepUntilNs = 0;  // when not sending
    int64_t wholeLeadNs = 0;   // the lowest lead a whole period came in with lately
};
constexpr HeardPacing heard_pacing(int64_t heardNs, int64_t nowNs, bool whole, bool filling,
                                   int64_t wholeLeadNs) {
    HeardPacing h;
    h.wholeLeadNs = wholeLeadNs;
    if (heardNs - nowNs > HeardPacing::kFarAheadNs) {
        h.send = true;
        return h;
    }
    if (whole) {
        const int64_t lead = heardNs - nowNs;
        h.wholeLeadNs = lead < wholeLeadNs ? lead : wholeLeadNs + (lead - wholeLeadNs) / 64;
        h.send = nowNs >= heardNs - HeardPacing::kSendAheadNs || filling;
        h.sleepUntilNs = heardNs - HeardPacing::kSendAheadNs;
        return h;
    }
    const int64_t giveUp = std::clamp(wholeLeadNs - HeardPacing::kGiveUpMarginNs,
                                      HeardPacing::kGiveUpAheadNs, HeardPacing::kSendAheadNs);
    h.send = nowNs >= heardNs - giveUp;
    h.sleepUntilNs = std::min(nowNs + HeardPacing::kWaitStepNs, heardNs - giveUp);
    return h;
}

// Whether the track record goes with this period: once there is one (version 0: none), at
// once after a change, and every second.
constexpr bool metadata_due(int32_t version, int32_t lastSentVersion, double secondsSinceSent) {
    return version != 0 && (version != lastSentVersion || secondsSinceSent >= 1.0);
}

}  // namespace ovra
