#include "app/seam/app_log.h"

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

}  // namespace vorlind
