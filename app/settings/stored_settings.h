#pragma once

// The settings the settings window edits: each a user-default key with the value that
// applies while the key is unset. Reading goes to the settings file every time, so every
// control bound to the same key sees a new value at once; writing stores it at once.
//
// Threads: main thread (the app writes its settings there).

#include <cstdint>
#include <string>

#include "app/models/settings_keys.h"

namespace vorlind {

class UserDefaults;

struct StoredBool {
    const char* key;
    bool fallback;

    bool get(const UserDefaults& d) const;
    // False when the file could not be written (nothing changed).
    bool set(UserDefaults& d, bool value) const;
};

// Integers as the settings file holds them (signed 64-bit); a stored value that is no
// integer reads as the fallback.
struct StoredInt {
    const char* key;
    int64_t fallback;

    int64_t get(const UserDefaults& d) const;
    bool set(UserDefaults& d, int64_t value) const;
};

struct StoredReal {
    const char* key;
    double fallback;

    double get(const UserDefaults& d) const;
    bool set(UserDefaults& d, double value) const;
};

struct StoredText {
    const char* key;
    const char* fallback;

    std::string get(const UserDefaults& d) const;
    bool set(UserDefaults& d, const std::string& value) const;
};

// A byte count, unsigned 64-bit as the engine model stores it. A negative number written by
// another writer reads as 0 (it is no size); a value of another type reads as the fallback.
struct StoredByteCount {
    const char* key;
    uint64_t fallback;

    uint64_t get(const UserDefaults& d) const;
    bool set(UserDefaults& d, uint64_t value) const;
};

// The twenty-nine settings of the window, with their keys and defaults.
namespace stored {
namespace k = settings_keys;

inline constexpr StoredText playerName{k::kPlayerName, ""};
inline constexpr StoredInt sampleRateMode{k::kSampleRateMode, 0};
inline constexpr StoredInt fixedSampleRate{k::kFixedSampleRate, 44100};
inline constexpr StoredInt resamplerQuality{k::kResamplerQuality, 0};
inline constexpr StoredInt dsdFilterCutoff{k::kDsdFilterCutoff, 2};
inline constexpr StoredInt channelMode{k::kChannelMode, 1};
inline constexpr StoredInt fixedChannels{k::kFixedChannels, 2};
inline constexpr StoredInt dacSettlingDelayMs{k::kDacSettlingDelayMs, 0};
inline constexpr StoredInt precacheCount{"BriskenPrecacheCount", 2};
// In units of 1024 bytes per second; 0 no limit.
inline constexpr StoredInt precacheSpeedLimitKbps{"BriskenPrecacheSpeedLimitKbps", 0};
inline constexpr StoredBool loudnessLeveling{k::kLoudnessLeveling, true};
inline constexpr StoredBool exclusiveMode{k::kExclusiveMode, false};
inline constexpr StoredBool sweetFades{k::kSweetFades, true};
inline constexpr StoredReal sweetFadeMaxSec{k::kSweetFadeMaxSec, 15.0};
inline constexpr StoredInt pauseFadeMs{k::kPauseFadeMs, 100};
inline constexpr StoredInt resumeFadeMs{k::kResumeFadeMs, 150};
inline constexpr StoredInt seekFadeMs{k::kSeekFadeMs, 75};
inline constexpr StoredInt ovraBufferMs{k::kOvraBufferMs, 150};
inline constexpr StoredByteCount cacheMaxSizeBytes{k::kCacheMaxSizeBytes, 2147483648ULL};
inline constexpr StoredBool showVizOSD{"BriskenShowVizOSD", true};
inline constexpr StoredBool vizTintSplit{"BriskenVizTintSplit", false};
inline constexpr StoredInt raymarchDetail{"BriskenVizRaymarchDetail", 2};
inline constexpr StoredInt vizAdvanceMode{"BriskenVizAdvanceMode", 0};
// Kept for a software-update channel; nothing here updates the program itself.
inline constexpr StoredBool receiveBetaUpdates{"BriskenReceiveBetaUpdates", false};
// kbit/s; 0 no ceiling.
inline constexpr StoredInt streamMaxBitrate{"BriskenStreamMaxBitrateWiFi", 0};
inline constexpr StoredInt conversionBitrate{"BriskenConversionBitrate", 128};
inline constexpr StoredBool downmixToStereo{"BriskenDownmixToStereo", true};
inline constexpr StoredBool vizShuffle{"BriskenVizShuffle", true};
inline constexpr StoredBool vizTransitions{"BriskenVizTransitions", true};

// Every key above, for the window's change watch.
inline constexpr const char* kAllKeys[] = {
    playerName.key,        sampleRateMode.key,
    fixedSampleRate.key,   resamplerQuality.key,
    dsdFilterCutoff.key,   channelMode.key,
    fixedChannels.key,     dacSettlingDelayMs.key,
    precacheCount.key,     precacheSpeedLimitKbps.key,
    loudnessLeveling.key,  exclusiveMode.key,
    sweetFades.key,        sweetFadeMaxSec.key,
    pauseFadeMs.key,       resumeFadeMs.key,
    seekFadeMs.key,        ovraBufferMs.key,
    cacheMaxSizeBytes.key, showVizOSD.key,
    vizTintSplit.key,      raymarchDetail.key,
    vizAdvanceMode.key,    receiveBetaUpdates.key,
    streamMaxBitrate.key,  conversionBitrate.key,
    downmixToStereo.key,   vizShuffle.key,
    vizTransitions.key,
};
bool isWindowKey(const std::string& key);

}  // namespace stored

}  // namespace vorlind
