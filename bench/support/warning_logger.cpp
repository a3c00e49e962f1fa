// Linked into every benchmark: the logger keeps to warnings and errors, so that a benchmark
// times the code it names and not the formatting and writing of its info and debug lines.
#include "engine/foundation/logger.h"

namespace {

const bool kQuiet = [] {
    AudioLogger::getInstance().setMaxLevel(AudioLogger::LogLevel::Warn);
    return true;
}();

}  // namespace
