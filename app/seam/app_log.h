#pragma once

#include <functional>
#include <string>

namespace vorlind {

// The levels of the engine's brisken_log, which the app's log lines go through.
enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Writes one line to the process-wide engine logger (the one brisken_log writes to), so the
// seam logs without linking the whole engine. Any thread.
void appLog(LogLevel level, const char* tag, const std::string& text);

// Starts the process-wide log (its file, rotated now, has every line but the debug ones) for a
// program whose terminal gets only warnings and errors, or every line, debug included, with
// `verbose`. Main thread, once.
void startAppLog(bool verbose);
// Writes out every line still queued and closes the file (the last call of the program).
void stopAppLog();

// Tests see the seam's lines through a sink of their own; an empty function restores the
// logger. Set while no other thread logs.
using AppLogSink = std::function<void(LogLevel, const std::string& tag, const std::string& text)>;
void setAppLogSink(AppLogSink sink);

}  // namespace vorlind
