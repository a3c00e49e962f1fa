/*
 * Formats log lines on the calling thread and writes them on a background one. A line passes a
 * level check, is formatted into a fixed-size message, has its tokens masked and its controls
 * escaped, and is queued without waiting. The writer thread takes messages out in turn and gives
 * them to the log file, the terminal and the callback, rotating the file by size. Before init()
 * and after deinit() lines skip the queue and can only reach standard error. Directory, app name
 * and file name are read when init() starts the writer, so later changes to them wait for the next
 * start.
 */
#include "engine/foundation/logger.h"

#include "engine/foundation/file_util.h"
#include "engine/foundation/log_escape.h"
#include "engine/foundation/log_redaction.h"

#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Line times are taken from this clock, so a change of the system time cannot put them out of
// order.
std::int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t wallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* levelLetter(AudioLogger::LogLevel level) {
    switch (level) {
        case AudioLogger::LogLevel::Error:
            return "E";
        case AudioLogger::LogLevel::Warn:
            return "W";
        case AudioLogger::LogLevel::Info:
            return "I";
        case AudioLogger::LogLevel::Debug:
            return "D";
    }
    return "I";
}

// The cast may drop the upper bits of the thread handle; the result is a label for reading the
// log, not a handle to use.
std::uint32_t currentThreadId() { return static_cast<std::uint32_t>(pthread_self()); }

// A message without the line ends it was written with: the writer ends each line itself.
std::string_view withoutLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// "HH:MM:SS.mmm" of a wall-clock time in microseconds, in local time.
void formatTime(std::int64_t wallMicros, char (&out)[32]) {
    const std::time_t seconds = static_cast<std::time_t>(wallMicros / 1000000);
    const int millis = static_cast<int>((wallMicros % 1000000) / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The remainders bound the number of digits in each field.
    std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", local.tm_hour % 100, local.tm_min % 100,
                  local.tm_sec % 100, millis % 1000);
}

// Cuts `src` to size - 1 characters and always terminates; a null `src` gives an empty string.
// `size` must be at least 1.
void copyCut(char* dst, std::size_t size, const char* src) {
    std::size_t n = 0;
    if (src)
        while (n + 1 < size && src[n]) ++n;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

std::string rotatedName(const std::string& path, int generation) {
    return path + "." + std::to_string(generation);
}

// Moves every generation up by one (the oldest falls off) and the current file to ".1".
void rotate(const std::string& path) {
    // Goes from the highest number down, so each name is vacated before the next file moves into
    // it. With three generations: .2 to .3, .1 to .2, then the current file to .1. A generation
    // that does not exist yet just makes its rename fail, which is ignored.
    for (int g = AudioLogger::kGenerations - 1; g >= 1; --g)
        std::rename(rotatedName(path, g).c_str(), rotatedName(path, g + 1).c_str());
    std::rename(path.c_str(), rotatedName(path, 1).c_str());
}

std::string defaultLogFolder(const std::string& appName) {
    const char* state = std::getenv("XDG_STATE_HOME");
    // The XDG base-directory rules ignore a relative value.
    if (state && state[0] == '/') return std::string(state) + "/" + appName + "/logs";
    const char* home = std::getenv("HOME");
    if (home && home[0]) return std::string(home) + "/.local/state/" + appName + "/logs";
    // With neither variable usable the result is empty, and the writer runs without a file.
    return {};
}

}  // namespace

AudioLogger& AudioLogger::getInstance() {
    static AudioLogger instance;
    return instance;
}

AudioLogger::AudioLogger()
    : queue_(std::make_unique<platform::Queue<LogMessage>>(kQueueCapacity)) {}

// The writer thread uses this object, so it has to be joined before the members go away.
AudioLogger::~AudioLogger() { deinit(); }

// Null or empty keeps the name already set, unlike the directory and file name setters, which take
// it as a return to the default.
void AudioLogger::setAppName(const char* name) {
    if (name && name[0]) appName_ = name;
}

void AudioLogger::setLogDirectory(const char* dir) { logDirectory_ = dir ? dir : ""; }

void AudioLogger::setFileName(const char* name) { fileName_ = name ? name : ""; }

// The writer holds the same mutex while it runs the callback. Once this returns, the old callback
// is neither running nor called again; for the same reason a callback must not call this function
// itself.
void AudioLogger::setLogCallback(LogCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback_ = std::move(callback);
}

std::string AudioLogger::logFilePath() const {
    std::lock_guard<std::mutex> lock(pathMutex_);
    return logFilePath_;
}

void AudioLogger::init() {
    if (initialized_.load(std::memory_order_acquire)) return;
    platform::ThreadConfig config;
    config.name = "audio_logger";
    config.stackSize = 4096;
    config.priority = -1;
    config.core = -1;
    config.periodUs = 0;
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        logFilePath_.clear();  // until this start's writer has opened its file
    }
    // The offset from monotonic to wall time, fixed for this run: a line stamped 2,000,000 us
    // after this point shows the start time plus two seconds. It is set before the thread starts
    // because the writer reads it without a lock.
    timeBaseUs_ = wallUs() - monotonicUs();
    bool started = false;
    try {
        // The writer gets its own copies: the owner may rename the app while it starts.
        started =
            writer_.start([this, dir = logDirectory_, app = appName_,
                           file = fileName_] { writerMain(dir, app, file.empty() ? app : file); },
                          config);
    } catch (...) {
        // An exception counts as a failed start: initialized_ stays false and lines keep taking
        // the direct path.
        started = false;
    }
    if (!started) {
        std::fputs("[AudioLogger] Failed to create logger thread\n", stderr);
        return;
    }
    initialized_.store(true, std::memory_order_release);
}

void AudioLogger::deinit() {
    if (!initialized_.load(std::memory_order_acquire)) return;
    // Set before the marker is sent, so the writer finds it set when the marker wakes it.
    stopping_.store(true, std::memory_order_release);
    initialized_.store(false, std::memory_order_release);
    LogMessage marker;
    queue_->send(marker, 0);
    writer_.join();
    // Reset only after the join: earlier, the writer could miss the stop; left set, the writer of
    // a later init() would end as soon as its queue was empty.
    stopping_.store(false, std::memory_order_release);
}

void AudioLogger::log(LogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, tag, format, args);
    va_end(args);
}

void AudioLogger::vlog(LogLevel level, const char* tag, const char* format, va_list args) {
    // Checked first, so a disabled level costs no formatting.
    if (!enabled(level)) return;
    // Time and thread are taken here, since the writer handles the message later and on its own
    // thread.
    const std::int64_t now = monotonicUs();
    const std::uint32_t thread = currentThreadId();
    if (!tag) tag = "";
    if (initialized_.load(std::memory_order_acquire)) {
        LogMessage msg;
        msg.level = level;
        msg.timestampUs = now;
        msg.threadId = thread;
        copyCut(msg.tag, sizeof msg.tag, tag);
        char raw[kTextSize];
        const int n = std::vsnprintf(raw, sizeof raw, format, args);
        // vsnprintf returns the full length even when it cuts: for a 250-character line and a
        // 100-byte buffer, n is 250 and len is 99.
        const std::size_t len =
            n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof raw - 1);
        if (n < 0) raw[0] = '\0';
        char redacted[kTextSize];
        // Masking comes before escaping, so it sees the line as it was formatted. A token cut off
        // by the end of `raw` is still masked, because the end of the text also ends a value.
        const std::size_t kept =
            player::redactPlexTokens(withoutLineEnd({raw, len}), redacted, sizeof redacted);
        // Text from outside the program may carry line ends or terminal controls.
        player::escapeControlCharacters({redacted, kept}, msg.text, sizeof msg.text);
        // A full queue drops the line, logging never waits; the writer says how many went.
        if (!queue_->send(msg, 0)) dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Not started: straight to standard error, uncut, on this thread.
    va_list copy;
    // The first pass only measures and uses up its argument list, so it gets a copy and `args`
    // stays fresh for the second.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        const std::string redacted = player::redactPlexTokens(
            withoutLineEnd(std::string_view(buf.data(), static_cast<std::size_t>(n))));
        // An escape takes at most four characters per input byte ("\x1b" for one, "\xc2\x9b" for
        // two), so nothing is cut here.
        std::vector<char> escaped(redacted.size() * 8 + 1);
        text.assign(escaped.data(),
                    player::escapeControlCharacters(redacted, escaped.data(), escaped.size()));
    }
    char time[32];
    formatTime(wallUs(), time);
    char head[96];
    std::snprintf(head, sizeof head, "%s [%08x] %s (", time, thread, levelLetter(level));
    // The tag is appended to a string instead of printed into `head`, so a long one is not cut.
    std::string line = head;
    line += tag;
    line += "): ";
    line += text;
    line += '\n';
    if (terminalEcho_.load(std::memory_order_relaxed))
        std::fwrite(line.data(), 1, line.size(), stderr);
}

void AudioLogger::writerMain(const std::string& logDirectory, const std::string& appName,
                             const std::string& fileName) {
    std::string path;
    if (!logDirectory.empty()) {
        // A directory that was set is used as it is; only the default folder is created here.
        path = logDirectory + "/" + fileName + ".log";
    } else {
        const std::string folder = defaultLogFolder(appName);
        if (!folder.empty() && player::makePrivateFolder(folder))
            path = folder + "/" + fileName + ".log";
    }
    FILE* file = nullptr;
    if (!path.empty()) {
        // Opening with "w" empties the file, so the previous run's log must move to ".1" first.
        rotate(path);
        file = player::openPrivateFile(path, "w");
        std::lock_guard<std::mutex> lock(pathMutex_);
        logFilePath_ = file ? path : std::string();
    }

    long bytes = 0;
    bool flushDue = false;
    // Sends one message to the terminal, the file and the callback, always on the writer thread.
    auto write = [&](const LogMessage& m) {
        char time[32];
        formatTime(timeBaseUs_ + m.timestampUs, time);
        // The fixed parts need 32 bytes (time 12, thread id 8, level 1, punctuation and line end
        // 10, NUL 1), so 64 leaves room to spare.
        char line[kTagSize + kTextSize + 64];
        const int n = std::snprintf(line, sizeof line, "%s [%08x] %s (%s): %s\n", time, m.threadId,
                                    levelLetter(m.level), m.tag, m.text);
        const std::size_t len =
            n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1);
        // Without a log file a line would go nowhere: the terminal gets it then.
        if (terminalEcho_.load(std::memory_order_relaxed) || !file)
            std::fwrite(line, 1, len, stderr);
        if (file) {
            const std::size_t written = std::fwrite(line, 1, len, file);
            flushDue = true;
            if (written > 0) bytes += static_cast<long>(written);
            // Tested after the write, so a line is never split between two files and a file can
            // pass the limit by the length of its last line.
            if (bytes >= kRotateBytes) {
                std::fclose(file);
                rotate(path);
                file = player::openPrivateFile(path, "w");
                bytes = 0;
                // fclose has already flushed the old file.
                flushDue = false;
                // If reopening fails, the published path is cleared and later lines go to standard
                // error, even with the echo off.
                if (!file) {
                    std::lock_guard<std::mutex> lock(pathMutex_);
                    logFilePath_.clear();
                }
            }
        }
        std::lock_guard<std::mutex> lock(callbackMutex_);
        // Runs under the lock and on the writer thread, so a slow callback holds up the queue, and
        // lines may be dropped meanwhile.
        if (callback_) callback_(m);
    };
    auto msg = std::make_unique<LogMessage>();  // 1 KiB: kept off this small thread's stack
    // Dropped lines are told of once the writer has caught up with the queue, or once a
    // second while it has not, so that a flood leaves a count in place of its lines.
    std::int64_t lastDropNoteUs = monotonicUs();
    for (;;) {
        // While warnings are disabled the count is kept and goes on growing until they are
        // enabled.
        if (dropped_.load(std::memory_order_relaxed) != 0 && enabled(LogLevel::Warn)) {
            const std::int64_t now = monotonicUs();
            if (queue_->size() == 0 || now - lastDropNoteUs >= 1'000'000) {
                lastDropNoteUs = now;
                msg->level = LogLevel::Warn;
                msg->timestampUs = now;
                msg->threadId = currentThreadId();
                copyCut(msg->tag, sizeof msg->tag, "Logger");
                // exchange() reads and clears the count in one step, so a line dropped at the same
                // moment counts towards the next note.
                std::snprintf(msg->text, sizeof msg->text,
                              "%llu log lines dropped: they came faster than they could be "
                              "written",
                              static_cast<unsigned long long>(
                                  dropped_.exchange(0, std::memory_order_relaxed)));
                // Written directly, since the queue may be the very thing that is full. `msg` is
                // free for this, as the previous line is already written.
                write(*msg);
            }
        }
        // Read before the receive: if stopping was already set and the queue then proves empty,
        // the lines queued before the stop have been written and the loop may end.
        const bool stopping = stopping_.load(std::memory_order_acquire);
        // Idle, the writer sleeps until a line or the stop marker arrives; it wakes on a
        // timer only to flush what it wrote 100 ms after the last line. A stop marker lost
        // to a full queue still ends the loop: the writer drains the queue and sees stopping.
        const std::uint32_t wait =
            stopping ? 0 : (file && flushDue ? 100 : platform::Queue<LogMessage>::kWaitForever);
        if (!queue_->receive(*msg, wait)) {
            if (stopping) break;
            // The 100 ms passed with no new line. With flushDue cleared, the next wait has no time
            // limit.
            if (file && flushDue) {
                std::fflush(file);
                flushDue = false;
            }
            continue;
        }
        if (msg->tag[0] == '\0') continue;
        write(*msg);
    }
    // Closing also flushes lines that were still waiting for the timer.
    if (file) std::fclose(file);
}

namespace {

// Common body of the four functions below. It formats into a stack buffer, cutting text beyond
// kLevelTextSize - 1 characters, and then joins the normal path through log().
void levelLog(AudioLogger::LogLevel level, const char* tag, const char* format, va_list args) {
    if (!AudioLogger::getInstance().enabled(level)) return;
    char text[AudioLogger::kLevelTextSize];
    if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    // The finished text goes in as an argument of "%s", so a percent sign in it is not read as a
    // format a second time.
    AudioLogger::getInstance().log(level, tag, "%s", text);
}

}  // namespace

void logError(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    levelLog(AudioLogger::LogLevel::Error, tag, format, args);
    va_end(args);
}

void logWarn(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    levelLog(AudioLogger::LogLevel::Warn, tag, format, args);
    va_end(args);
}

void logInfo(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    levelLog(AudioLogger::LogLevel::Info, tag, format, args);
    va_end(args);
}

// The caller evaluates its arguments even when debug lines are disabled; only the formatting is
// saved.
void logDebug(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    levelLog(AudioLogger::LogLevel::Debug, tag, format, args);
    va_end(args);
}
