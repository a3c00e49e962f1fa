/*
 * Formats a log line on the stack for the given sink, and does no formatting when the sink is
 * empty.
 */
#include "visualizer/engine/part_log.h"

#include <cstdarg>
#include <cstdio>

namespace visualizer {

void partLogf(const PartLog& log, int level, const char* format, ...) {
    if (!log) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log(level, line);
}

}  // namespace visualizer
