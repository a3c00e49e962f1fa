#pragma once

#include <chrono>
#include <cstdint>

namespace player {

// Warns when the scope it guards took at least thresholdMs: a wait or handler that
// blocked its thread too long shows in the log as "loop thread blocked ...".
class ScopedLoopGuard {
public:
    ScopedLoopGuard(const char* tag, const char* what, uint32_t thresholdMs)
        : tag_(tag),
          what_(what),
          thresholdMs_(thresholdMs),
          start_(std::chrono::steady_clock::now()) {}
    ~ScopedLoopGuard();
    ScopedLoopGuard(const ScopedLoopGuard&) = delete;
    ScopedLoopGuard& operator=(const ScopedLoopGuard&) = delete;

private:
    const char* tag_;
    const char* what_;
    uint32_t thresholdMs_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace player
