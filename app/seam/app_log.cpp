#include "app/seam/app_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "engine/foundation/logger.h"
#include "engine/foundation/thread.h"

namespace vorlind {
namespace {

constexpr const char* kOutputTag = "Output";
// How long the quit waits for the last lines of standard output to reach the log.
constexpr std::chrono::milliseconds kOutputDrainWait{500};

AppLogSink& sink() {
    static AppLogSink s;
    return s;
}

// Standard output taken into the log: the terminal's own descriptor, kept to put back, and
// the thread that reads what is written in its place.
struct OutputCapture {
    int saved = -1;
    std::thread reader;
    std::future<void> drained;
};

OutputCapture& capture() {
    static OutputCapture c;
    return c;
}

void readLines(int in, std::promise<void> drained) {
    platform::setCurrentThreadName("app-stdout");
    std::string pending;
    char buffer[4096];
    const auto flush = [&pending](size_t end) {
        if (end > 0) logInfo(kOutputTag, "%s", pending.substr(0, end).c_str());
    };
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            flush(end);
            pending.erase(0, end + 1);
        }
    }
    flush(pending.size());
    ::close(in);
    drained.set_value();
}

// Libraries inside the app write a few lines to standard output (the visualizer's preset
// deck says what it found at every window start): no message for the person at the
// terminal. They go to the log as info lines, so that the terminal keeps to warnings and
// errors, or shows them with --verbose as it shows every other line.
void captureStandardOutput() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::fflush(stdout);
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
        if (saved >= 0) ::close(saved);
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    ::close(fds[1]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    OutputCapture& c = capture();
    c.saved = saved;
    std::promise<void> drained;
    c.drained = drained.get_future();
    c.reader = std::thread(readLines, fds[0], std::move(drained));
}

// The terminal's standard output back; what was written before is in the log, unless a
// process that inherited the pipe keeps it open past the wait.
void releaseStandardOutput() {
    OutputCapture& c = capture();
    if (c.saved < 0) return;
    std::fflush(stdout);
    ::dup2(c.saved, STDOUT_FILENO);
    ::close(c.saved);
    c.saved = -1;
    if (c.drained.wait_for(kOutputDrainWait) == std::future_status::ready)
        c.reader.join();
    else
        c.reader.detach();
}

}  // namespace

void appLog(LogLevel level, const char* tag, const std::string& text) {
    if (tag == nullptr) return;
    if (const AppLogSink& s = sink()) {
        s(level, tag, text);
        return;
    }
    switch (level) {
        case LogLevel::Debug:
            logDebug(tag, "%s", text.c_str());
            break;
        case LogLevel::Warn:
            logWarn(tag, "%s", text.c_str());
            break;
        case LogLevel::Error:
            logError(tag, "%s", text.c_str());
            break;
        case LogLevel::Info:
            logInfo(tag, "%s", text.c_str());
            break;
    }
}

void setAppLogSink(AppLogSink s) { sink() = std::move(s); }

void startAppLog(bool verbose) {
    AudioLogger& logger = AudioLogger::getInstance();
    logger.setTerminalEcho(verbose);
    if (!verbose) {
        // The terminal hears what needs a person's attention; the file keeps the rest.
        logger.setLogCallback([](const AudioLogger::LogMessage& m) {
            if (m.level != AudioLogger::LogLevel::Error && m.level != AudioLogger::LogLevel::Warn)
                return;
            std::fprintf(stderr, "vorlind: %s (%s): %s\n",
                         m.level == AudioLogger::LogLevel::Error ? "error" : "warning", m.tag,
                         m.text);
        });
    }
    logger.init();
    captureStandardOutput();
}

void stopAppLog() {
    releaseStandardOutput();
    AudioLogger::getInstance().deinit();
    AudioLogger::getInstance().setLogCallback({});
}

}  // namespace vorlind
