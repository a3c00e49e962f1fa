#pragma once

// The arithmetic and text rules of the flat interface, apart so that they are tested as
// tables.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace player::flat_rules {

// Tuning values the app may leave at 0.
inline constexpr int32_t kDefaultAudioBufferMs = 46;
inline constexpr int32_t kDefaultMixerBufferMs = 100;
inline constexpr int32_t kDefaultDecoderBufferKb = 256;
inline constexpr int32_t kDefaultMaxMixerInputs = 8;

inline constexpr int32_t kDefaultCompanionPort = 32500;

// The neutral answers of getters whose null-handle value is not 0.
inline constexpr uint8_t kNullDsdFilterCutoff = 2;
inline constexpr uint8_t kNullChannelMode = 1;
inline constexpr uint8_t kNullFixedChannels = 2;
inline constexpr uint8_t kNullMixerChannels = 2;
inline constexpr uint8_t kNullMasterVolume = 100;
inline constexpr int32_t kNullActiveLyricLine = -1;
inline constexpr int32_t kNullSeekprintTake = -1;

// A tuning value as handed to the engine: 0 (or a negative value, which no buffer can have)
// takes the default.
inline uint32_t tuned(int32_t value, int32_t fallback) {
    return static_cast<uint32_t>(value > 0 ? value : fallback);
}

// How many records of `available` fit a caller's `capacity` and a store of `storeSlots`.
inline int32_t copyCount(int64_t available, int64_t capacity, int64_t storeSlots) {
    int64_t n = available < capacity ? available : capacity;
    if (n > storeSlots) n = storeSlots;
    return n > 0 ? static_cast<int32_t>(n) : 0;
}

// The companion port from the stored user default: a valid port as given, else the default.
inline uint16_t companionPort(int64_t stored) {
    return stored >= 1 && stored <= 65535 ? static_cast<uint16_t>(stored)
                                          : static_cast<uint16_t>(kDefaultCompanionPort);
}

// Whether the port the companion got must be written back to the user default.
inline bool companionPortChanged(uint16_t got, int64_t storedRaw) {
    return got != 0 && got != static_cast<uint16_t>(storedRaw & 0xffff);
}

enum class LogLevel { Debug, Info, Warn, Error };
inline LogLevel logLevel(int32_t level) {
    switch (level) {
        case 0:
            return LogLevel::Debug;
        case 2:
            return LogLevel::Warn;
        case 3:
            return LogLevel::Error;
        default:
            return LogLevel::Info;
    }
}

// Speaker ids: empty pieces (commas at either end or in a row) add nothing.
inline std::vector<std::string> splitIds(const char* text) {
    std::vector<std::string> out;
    if (text == nullptr) return out;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (p > start) out.emplace_back(start, p);
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return out;
}

// Titles: every piece between commas counts, empty ones too; a trailing comma adds none.
inline std::vector<std::string> splitTitles(const char* text) {
    std::vector<std::string> out;
    if (text == nullptr || *text == '\0') return out;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (*p == '\0' && p == start && !out.empty()) break;  // after a trailing comma
            out.emplace_back(start, p);
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return out;
}

inline std::string joinComma(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ',';
        out += parts[i];
    }
    return out;
}

// The engine packs the buffering report into one word: bit 0 of the low half is the flag,
// the high half the progress float's bits.
struct Buffering {
    bool isBuffering;
    float progress;
};
inline Buffering unpackBuffering(uint64_t packed) {
    const auto bits = static_cast<uint32_t>(packed >> 32);
    float progress;
    std::memcpy(&progress, &bits, sizeof progress);
    return {(packed & 1u) != 0, progress};
}

// The current item's place in a queue window as reported, when it lies among the copied
// records, else 0.
inline int32_t windowCurrent(int32_t reported, int32_t copied) {
    return reported >= 0 && reported < copied ? reported : 0;
}

// Copies `text` into a caller buffer of `size` bytes (cut, always terminated); nothing for
// a null buffer or no room.
inline void copyText(char* buffer, int32_t size, const std::string& text) {
    if (buffer == nullptr || size <= 0) return;
    const size_t n =
        text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// An account-service origin the sign-in may talk to: https anywhere, plain http only on
// loopback (a local stand-in); a bare origin, no path, query or credentials.
inline bool acceptableServiceOrigin(const std::string& url) {
    std::string rest;
    bool https = false;
    if (url.rfind("https://", 0) == 0) {
        rest = url.substr(8);
        https = true;
    } else if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.find_first_of("/?#@ \t\r\n\\") != std::string::npos) return false;
    if (https) return true;
    const std::string host =
        rest.substr(0, rest.rfind(':') == std::string::npos ? rest.size() : rest.rfind(':'));
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace player::flat_rules
