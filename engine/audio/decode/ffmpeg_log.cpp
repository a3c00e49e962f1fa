/*
 * Installs a process-wide callback that turns each FFmpeg message into one logger line, with the
 * severity picked from FFmpeg's level.
 */
#include "engine/audio/decode/ffmpeg_log.h"

#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/foundation/logger.h"

namespace player {

namespace {

void onFfmpegLog(void* avcl, int level, const char* format, va_list args) {
    // FFmpeg's levels grow as messages get less severe, so this drops what is chattier than
    // verbose.
    if (level > AV_LOG_VERBOSE) return;
    char line[AudioLogger::kLevelTextSize];
    int prefix = 1;
    // FFmpeg's own formatting keeps the "[flac @ 0x...]" context of the message.
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (n == 0) return;
    if (level <= AV_LOG_ERROR) {
        // The text goes through "%s" because a percent sign inside it must not act as a format.
        logError("FFmpeg", "%s", line);
    } else if (level <= AV_LOG_WARNING) {
        logWarn("FFmpeg", "%s", line);
    } else if (level <= AV_LOG_INFO) {
        logInfo("FFmpeg", "%s", line);
    } else {
        logDebug("FFmpeg", "%s", line);
    }
}

}  // namespace

void routeFfmpegLogToLogger() { av_log_set_callback(&onFfmpegLog); }

}  // namespace player
