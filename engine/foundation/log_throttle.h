#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace player {

// Keeps lines that an outside peer can repeat at will from flooding the log: a key (a
// client and what it asked, a call site) gets one line per interval, and all keys together
// at most `maxLinesPerInterval`, so fresh keys cannot take the log over either. What was
// held back is counted and said with the key's next line. At most `maxKeys` keys are
// remembered; a new key beyond them replaces the one written longest ago.
//
// Threads: any thread; one mutex guards the table.
class LogThrottle {
public:
    struct Config {
        std::int64_t intervalMs = 60000;
        int linesPerKey = 1;
        int maxLinesPerInterval = 30;
        std::size_t maxKeys = 256;
    };

    LogThrottle() : LogThrottle(Config{}) {}
    explicit LogThrottle(const Config& config) : config_(config) {}

    // 0: hold the line back. Otherwise the line is written, and the result less one is how
    // many lines of this key were held back since its last written one.
    std::uint64_t admit(std::string_view key, std::int64_t nowMs);
    // admit() on the steady clock.
    std::uint64_t admit(std::string_view key);

private:
    struct Entry {
        std::int64_t windowStartMs = 0;
        int written = 0;
        std::uint64_t held = 0;
    };

    Config config_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> keys_;
    std::int64_t windowStartMs_ = 0;
    int writtenInWindow_ = 0;
    bool started_ = false;
};

}  // namespace player
