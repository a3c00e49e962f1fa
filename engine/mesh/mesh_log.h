#pragma once

#include <cstdarg>

namespace quorvane {

enum class LogLevel { Info = 0, Error = 1 };

// The sink every log line of the mesh component goes through; each line is one complete
// line ending in "\n" that begins with a short component name and a colon.
using LogFunction = void (*)(LogLevel level, const char* format, va_list args);

// Writes the formatted text to standard error as it is.
void defaultLogFunc(LogLevel level, const char* format, va_list args);

// Null restores the default sink. The sink is read without a lock: install it before the
// mesh starts and leave it while the mesh runs.
void setLogFunction(LogFunction fn);

void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quorvane
