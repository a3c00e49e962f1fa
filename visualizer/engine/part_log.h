#pragma once

#include <functional>
#include <string>

namespace visualizer {

// The engine hands each of its parts one sink for its log lines, at the engine's observer
// levels; a part without a sink stays quiet.
using PartLog = std::function<void(int level, const std::string& line)>;

// Formats one line (cut at 1,023 bytes) and hands it to `log`.
void partLogf(const PartLog& log, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace visualizer
