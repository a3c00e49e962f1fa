/*
 * Subtracts a function-local origin, set before the second reading, so results start near zero.
 */
#include "visualizer/engine/viz_clock.h"

#include <chrono>

namespace visualizer {

double currentTimeSec() {
    static const auto origin = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
}

}  // namespace visualizer
