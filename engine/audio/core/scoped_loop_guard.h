#pragma once

#include <chrono>
#include <cstdint>

namespace player {

// Warns when the scope it guards took at least thresholdMs: a wait or handler that
// blocked its thread too long shows in the log as "loop thread blocked ...". A wait that
// may last by design (a fill thread waiting for a reader that is paused, or for an output
// let go of while idle) is `routine`: its line is information, not a warning.
class ScopedLoopGuard {
public:
    ScopedLoopGuard(const char* tag, const char* what, uint32_t thresholdMs, bool routine = false)
        : tag_(tag),
          what_(what),
          thresholdMs_(thresholdMs),
          routine_(routine),
          start_(std::chrono::steady_clock::now()) {}
    ~ScopedLoopGuard();
    ScopedLoopGuard(const ScopedLoopGuard&) = delete;
    ScopedLoopGuard& operator=(const ScopedLoopGuard&) = delete;

private:
    const char* tag_;
    const char* what_;
    uint32_t thresholdMs_;
    bool routine_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace player
