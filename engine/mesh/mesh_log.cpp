#include "engine/mesh/mesh_log.h"

#include <atomic>
#include <cstdio>

namespace quorvane {

namespace {
// Atomic only so that a sink swapped by a test while a loop thread logs is not a data race.
std::atomic<LogFunction> gSink{&defaultLogFunc};

void emit(LogLevel level, const char* format, va_list args) {
    LogFunction sink = gSink.load(std::memory_order_acquire);
    sink(level, format, args);
}
}  // namespace

void defaultLogFunc(LogLevel /*level*/, const char* format, va_list args) {
    std::vfprintf(stderr, format, args);
}

void setLogFunction(LogFunction fn) {
    gSink.store(fn != nullptr ? fn : &defaultLogFunc, std::memory_order_release);
}

void logInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(LogLevel::Info, format, args);
    va_end(args);
}

void logError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(LogLevel::Error, format, args);
    va_end(args);
}

}  // namespace quorvane
