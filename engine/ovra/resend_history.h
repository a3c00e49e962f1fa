#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/ovra/packet.h"

namespace ovra {

// Whether an audio packet of `numFrames` frames from `frame` holds any of the `frames` frames
// from `from` (counters that wrap).
constexpr bool frames_overlap(int32_t frame, int32_t numFrames, int32_t from, int32_t frames) {
    const int64_t start =
        static_cast<int32_t>(static_cast<uint32_t>(frame) - static_cast<uint32_t>(from));
    return start < frames && start + numFrames > 0;
}

// How many resends a requester gets: kPerSecond, with bursts of up to kBurst (a few losses
// close together). A request that costs a receiver 16 bytes can ask for packets a hundred
// times that: the budget keeps what any one destination can draw out of the sender to a
// trickle beside the stream itself.
struct ResendBudget {
    static constexpr double kPerSecond = 100;
    static constexpr double kBurst = 24;
    double tokens = kBurst;
    int64_t lastNs = 0;
    bool started = false;

    constexpr bool take(int64_t nowNs) {
        if (!started) {
            started = true;
            lastNs = nowNs;
        }
        if (nowNs > lastNs) {
            tokens =
                std::min(kBurst, tokens + static_cast<double>(nowNs - lastNs) * 1e-9 * kPerSecond);
            lastNs = nowNs;
        }
        if (tokens < 1) return false;
        tokens -= 1;
        return true;
    }
};

// The sender's newest audio packets, as they went out, for a receiver that lost some of them
// to ask for again. Sized once (configure, off the send loop); then allocation-free. One
// thread (the send thread).
class ResendHistory {
public:
    void configure(int packets, int packetBytes) {
        slots_.clear();
        slots_.reserve(static_cast<size_t>(packets));
        for (int i = 0; i < packets; ++i) slots_.emplace_back(packetBytes);
        next_ = count_ = 0;
    }

    void keep(const Packet& p) {
        if (slots_.empty()) return;
        Packet& slot = slots_[next_];
        const auto bytes = p.wire_data();
        const auto room = slot.receive_buffer();
        if (bytes.size() > room.size()) return;
        std::copy(bytes.begin(), bytes.end(), room.begin());
        slot.set_received_length(static_cast<int>(bytes.size()));
        next_ = (next_ + 1) % slots_.size();
        count_ = std::min(count_ + 1, slots_.size());
    }

    // Calls send(packet) for each kept packet holding any of the frames, oldest first, while
    // it returns true; returns how many were sent.
    template <class Send>
    int resend(int32_t from, int32_t frames, Send&& send) const {
        int sent = 0;
        for (size_t i = 0; i < count_; ++i) {
            const Packet& p = slots_[(next_ + slots_.size() - count_ + i) % slots_.size()];
            if (!frames_overlap(p.frame_count(), p.num_frames(), from, frames)) continue;
            if (!send(p)) break;
            ++sent;
        }
        return sent;
    }

private:
    std::vector<Packet> slots_;
    size_t next_ = 0, count_ = 0;
};

}  // namespace ovra
