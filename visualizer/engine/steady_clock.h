#pragma once

// The steady clock the preset switching reads (the quiet period, compile metrics), behind
// an interface so that tests can move time by hand. Any thread may read it.

#include <cstdint>

namespace visualizer {

class SteadyClock {
public:
    virtual ~SteadyClock() = default;
    virtual int64_t nowNs() const = 0;
};

// std::chrono::steady_clock.
const SteadyClock& systemSteadyClock();

}  // namespace visualizer
