/*
 * Decides whether a log line may be written, by counting lines per key and over all keys in
 * separate time windows. A refused line raises its key's held count, which the next admitted line
 * reports and clears.
 */
#include "engine/foundation/log_throttle.h"

#include "engine/foundation/steady_time.h"

namespace player {

std::uint64_t LogThrottle::admit(std::string_view key) { return admit(key, steadyNowMs()); }

std::uint64_t LogThrottle::admit(std::string_view key, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A window opens with the first call after the old one ran out, not at fixed clock times.
    if (!started_ || nowMs - windowStartMs_ >= config_.intervalMs) {
        started_ = true;
        windowStartMs_ = nowMs;
        writtenInWindow_ = 0;
    }
    auto it = keys_.find(std::string(key));
    if (it == keys_.end()) {
        if (keys_.size() >= config_.maxKeys && !keys_.empty()) {
            auto oldest = keys_.begin();
            for (auto e = keys_.begin(); e != keys_.end(); ++e)
                if (e->second.windowStartMs < oldest->second.windowStartMs) oldest = e;
            // The replaced key's held count is lost with it.
            keys_.erase(oldest);
        }
        it = keys_.emplace(std::string(key), Entry{nowMs, 0, 0}).first;
    }
    Entry& e = it->second;
    if (nowMs - e.windowStartMs >= config_.intervalMs) {
        e.windowStartMs = nowMs;
        e.written = 0;
    }
    if (e.written >= config_.linesPerKey || writtenInWindow_ >= config_.maxLinesPerInterval) {
        ++e.held;
        return 0;
    }
    ++e.written;
    ++writtenInWindow_;
    // After four held lines the next admitted one returns 5.
    const std::uint64_t result = e.held + 1;
    e.held = 0;
    return result;
}

}  // namespace player
