/*
 * Measures a scope's run time as the guard is destroyed, so a wait that never returns logs
 * nothing.
 */
#include "engine/audio/core/scoped_loop_guard.h"

#include "engine/foundation/logger.h"

namespace player {

ScopedLoopGuard::~ScopedLoopGuard() {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    // Elapsed time is cut to whole milliseconds: at threshold 20, 19.9 ms counts as 19 and stays
    // silent.
    if (elapsed.count() >= static_cast<long long>(thresholdMs_)) {
        AudioLogger::getInstance().log(
            routine_ ? AudioLogger::LogLevel::Info : AudioLogger::LogLevel::Warn, tag_,
            "loop thread blocked %lld ms in %s", static_cast<long long>(elapsed.count()), what_);
    }
}

}  // namespace player
