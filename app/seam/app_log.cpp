#include "app/seam/app_log.h"

#include <cstdio>
#include <string>
#include <utility>

#include "engine/foundation/logger.h"

namespace vorlind {
namespace {

AppLogSink& sink() {
    static AppLogSink s;
    return s;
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
    // Debug lines (a preset switch's compile steps, a buffer's fill marks and the like) only
    // when asked for: an app left running all day does not fill its log with them.
    logger.setMaxLevel(verbose ? AudioLogger::LogLevel::Debug : AudioLogger::LogLevel::Info);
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
}

void stopAppLog() {
    AudioLogger::getInstance().deinit();
    AudioLogger::getInstance().setLogCallback({});
}

}  // namespace vorlind
