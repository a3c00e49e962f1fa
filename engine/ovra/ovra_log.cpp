/*
 * Formats a printf-style line into a stack buffer, cutting it at 511 characters, and passes it to
 * the installed hook or else to standard error.
 */
#include "engine/ovra/ovra_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace ovra {
namespace {

std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}

std::function<void(const char*)>& hook() {
    static std::function<void(const char*)> h;
    return h;
}

}  // namespace

void set_log_hook(std::function<void(const char*)> h) {
    std::lock_guard<std::mutex> lock(hookMutex());
    hook() = std::move(h);
}

void log(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The hook is called with this lock held, so it must not call log() or set_log_hook() itself.
    std::lock_guard<std::mutex> lock(hookMutex());
    if (hook())
        hook()(text);
    else
        std::fprintf(stderr, "%s\n", text);
}

}  // namespace ovra
