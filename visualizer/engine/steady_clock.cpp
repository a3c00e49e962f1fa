/*
 * Reads std::chrono::steady_clock as a nanosecond count and hands out one shared, stateless
 * instance, built on the first call and kept until the program exits.
 */
#include "visualizer/engine/steady_clock.h"

#include <chrono>

namespace visualizer {

namespace {

class SystemSteadyClock : public SteadyClock {
public:
    int64_t nowNs() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

const SteadyClock& systemSteadyClock() {
    static const SystemSteadyClock clock;
    return clock;
}

}  // namespace visualizer
