/*
 * Gives the overlay its time from a start point held in a function-local static, which C++
 * initialises once even when first calls coincide.
 */
#include "visualizer/osd/osd_clock.h"

#include <chrono>

namespace visualizer::osd {

uint64_t osdNowMs() {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point start = Clock::now();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace visualizer::osd
