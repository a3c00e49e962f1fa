#pragma once

#include <cstdint>
#include <limits>

namespace player {

// Frame arithmetic of next-track scheduling. Pure; any thread. Everything is 64-bit: a
// long track's crossover frame (rate × ms) overflows 32 bits.

// The offset of a next track that starts on the frame after the current one's real last
// frame, whenever that comes: for a current track whose exact length is unknown until its
// decoder ends. Its production never reaches the offset, so the mixer's end-of-anchor rule
// places the join.
inline constexpr int64_t kJoinAtEnd = std::numeric_limits<int64_t>::max();

// Where the next track starts, in frames from the start of the current one: the current
// track's length minus the overlap, never below 0.
int64_t computeScheduleOffset(uint64_t durationFrames, uint32_t rate, float overlapMs);

// A stream's length from its item's duration when the stream reports none; 0 (nothing
// can be scheduled) without a duration or when it is shorter than one frame.
uint64_t durationFramesFromMs(uint32_t rate, uint32_t durationMs);

// The outgoing track's media frame at which the crossover fires. A target at or past the
// stream's last frame is never produced, so it is moved onto that last frame; an
// unknown length (0) leaves the target as it is.
uint64_t crossoverTriggerFrame(uint32_t rate, uint32_t crossoverMs, uint64_t outgoingFrames);

}  // namespace player
