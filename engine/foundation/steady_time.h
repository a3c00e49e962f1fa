#pragma once

#include <chrono>
#include <cstdint>

namespace player {

// The steady clock in milliseconds (any thread): for time-outs and rates, never for dates.
inline std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace player
