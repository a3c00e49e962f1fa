/*
 * Tracks a wait in separate atomics, where the exchange on the active flag decides which of
 * several concurrent callers reports the change.
 */
#include "engine/playback/controller/transport_buffering.h"

#include <cstring>

namespace player {

TransportBuffering::Change TransportBuffering::set(bool active, float progress, int64_t nowMs,
                                                   int64_t* waitedMs) {
    // Progress is stored even when the state stays the same and None is returned.
    if (progress >= 0.0f) progress_.store(progress);
    if (active_.exchange(active) == active) return Change::None;
    if (active) {
        sinceMs_.store(nowMs);
        return Change::Started;
    }
    if (waitedMs) *waitedMs = nowMs - sinceMs_.load();
    return Change::Ended;
}

bool TransportBuffering::end(int64_t nowMs, int64_t* waitedMs) {
    if (!active_.exchange(false)) return false;
    if (waitedMs) *waitedMs = nowMs - sinceMs_.load();
    return true;
}

uint64_t TransportBuffering::info() const {
    const float progress = progress_.load();
    uint32_t bits;
    std::memcpy(&bits, &progress, sizeof(bits));
    // Progress 0.5 (bits 0x3F000000) during a wait gives 0x3F00000000000001.
    return (uint64_t{bits} << 32) | (active_.load() ? 1u : 0u);
}

}  // namespace player
