#pragma once

#include <functional>

namespace ovra {

// The live-audio transport's one log function. Without a hook, lines go to standard
// error; the engine points the hook at its logger.
//
// Threads: log() from any thread; set_log_hook() from any thread (the hook is replaced
// and called under one lock, so a replacement never races with a line being written).
void set_log_hook(std::function<void(const char*)> hook);
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ovra
