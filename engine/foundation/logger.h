#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/foundation/bounded_queue.h"
#include "engine/foundation/thread.h"

// The process-wide asynchronous logger. Any thread may call log() and the level functions:
// a line is formatted on the caller's stack, every X-Plex-Token value in it is replaced by
// "***", and it is handed to the "audio_logger" thread without waiting (a full queue drops
// it, and the writer later says in a line of its own how many it lost). That thread writes "%s
// [%08x] %s (%s): %s" lines to standard error and to the log file
// "$XDG_STATE_HOME/<app>/logs/<app>.log" (default ~/.local/state/<app>/logs), rotated at
// every start and at 5 MiB, keeping five older files. Before init() and after deinit() lines
// go straight to standard error on the caller's thread. setTerminalEcho(false) keeps lines off
// standard error while a log file is open.
//
// setAppName, setLogDirectory, init and deinit belong to the engine's owner thread and are
// never called concurrently with each other; setLogCallback and logFilePath may be called
// from any thread.
class AudioLogger {
public:
    enum class LogLevel : std::int32_t { Error = 1, Warn = 2, Info = 3, Debug = 4 };

    static constexpr std::size_t kTagSize = 32;         // 31 significant characters
    static constexpr std::size_t kTextSize = 1024;      // 1,023 significant characters
    static constexpr std::size_t kLevelTextSize = 256;  // the level functions cut at 255
    static constexpr std::size_t kQueueCapacity = 256;
    static constexpr long kRotateBytes = 5 * 1024 * 1024;
    static constexpr int kGenerations = 5;
    static constexpr const char* kDefaultAppName = "Vorlind Music";

    // The queued record. An empty tag marks a wake-up that the writer discards.
    struct LogMessage {
        LogLevel level = LogLevel::Info;
        std::int64_t timestampUs = 0;  // monotonic clock at the call
        std::uint32_t threadId = 0;    // low 32 bits of the caller's pthread_t
        char tag[kTagSize] = {};
        char text[kTextSize] = {};
    };
    using LogCallback = std::function<void(const LogMessage&)>;

    static AudioLogger& getInstance();

    void setAppName(const char* name);  // null or "" is ignored; read when the writer starts
    // The file's name in the app's log folder, without ".log"; null or "" is the app's name.
    // A second program of the same app logs beside it without rotating the first one's file.
    void setFileName(const char* name);
    void setLogDirectory(const char* dir);  // null restores the default folder
    void init();
    void deinit();  // writes out every queued line first
    // Lines less severe than `level` are dropped before they are formatted (any thread).
    // Everything is written until this is called; benchmarks keep to warnings.
    void setMaxLevel(LogLevel level) {
        maxLevel_.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
    }
    bool enabled(LogLevel level) const {
        std::int32_t v = static_cast<std::int32_t>(level);
        if (v < 1 || v > 4) v = static_cast<std::int32_t>(LogLevel::Info);  // written as "I"
        return v <= maxLevel_.load(std::memory_order_relaxed);
    }

    void log(LogLevel level, const char* tag, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void vlog(LogLevel level, const char* tag, const char* format, va_list args);

    // Whether lines also go to standard error (on by default); a program with its own
    // terminal output turns it off and keeps the lines in the log file. Any thread.
    void setTerminalEcho(bool on) { terminalEcho_.store(on, std::memory_order_relaxed); }
    // Runs on the writer thread after each line has been written.
    void setLogCallback(LogCallback callback);
    std::string logFilePath() const;

    AudioLogger(const AudioLogger&) = delete;
    AudioLogger& operator=(const AudioLogger&) = delete;

private:
    AudioLogger();
    ~AudioLogger();

    void writerMain(const std::string& logDirectory, const std::string& appName,
                    const std::string& fileName);

    // Allocated once and kept, so that a caller racing deinit() never sends into freed memory.
    std::unique_ptr<platform::Queue<LogMessage>> queue_;
    platform::Thread writer_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::int32_t> maxLevel_{static_cast<std::int32_t>(LogLevel::Debug)};
    std::atomic<bool> terminalEcho_{true};
    std::atomic<std::uint64_t> dropped_{0};  // lines a full queue refused, not yet told of
    std::int64_t timeBaseUs_ = 0;            // wall clock minus monotonic, in microseconds

    std::string appName_ = kDefaultAppName;
    std::string logDirectory_;
    std::string fileName_;

    mutable std::mutex pathMutex_;
    std::string logFilePath_;

    std::mutex callbackMutex_;
    LogCallback callback_;
};

void logError(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logWarn(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logInfo(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logDebug(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
