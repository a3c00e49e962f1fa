#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "engine/foundation/pref_output_device_uid.h"
#include "engine/foundation/pref_quality_policy.h"
#include "engine/foundation/save_report.h"

namespace player {

// The value types a Preferences::set accepts, each stored as its natural JSON type.
template <typename T>
concept PrefStorable = std::same_as<T, std::string> || std::same_as<T, unsigned char> ||
    std::same_as<T, bool> || std::same_as<T, int> || std::same_as<T, long long> ||
    std::same_as<T, double> || std::same_as<T, nlohmann::json>;

// The engine's persistent settings: one JSON document in "<configDir>/preferences.json".
// A dotted key "group.name" is member "name" of object "group" (split at the first dot
// only); a key without a dot is a member of the root. Every set rewrites the whole file
// atomically, owner-only (it holds the Plex token), before it returns; keys the engine
// does not know are kept.
//
// Threads: any thread may call every public member; one mutex guards the document and
// every write of the file, and no public member calls another while holding it.
class Preferences {
public:
    static constexpr const char* kFileName = "preferences.json";

    // Creates configDir when missing, loads the file and normalises a stored output device
    // alias. Never fails: a missing file gives an empty store, and a corrupt one is moved
    // aside (see load) before the store starts empty.
    explicit Preferences(const std::string& configDir);
    ~Preferences();  // writes nothing
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    const std::string& path() const noexcept { return path_; }

    // A copy of the stored value of `key`, of any type; empty when nothing is stored. A key
    // without a dot gives a whole group (or root member) without its secret members, which
    // only a read of their own dotted key gives.
    std::optional<nlohmann::json> getRaw(const std::string& key) const;

    // A copy of the whole document without secret members, for listings.
    nlohmann::json snapshot() const;

    template <PrefStorable T>
    void set(const std::string& key, const T& value);

    // "default" when absent or not a text; always in normal form.
    std::string outputDeviceUid() const;
    void setOutputDeviceUid(const std::string& uid);

    std::string clientIdentifier() const;
    void setClientIdentifier(const std::string& id);
    // The stored identifier, made ("vorlind-" and 32 hex digits) and stored first when there
    // is none. Concurrent first calls end with one identifier.
    std::string ensureClientIdentifier();

    // Typed getters: a missing or wrongly typed value gives the default; a number is
    // truncated toward zero and clamped into its schema row's bounds and the result width.
    std::uint8_t masterVolume() const;              // audio.masterVolume, 20
    std::uint8_t sampleRateMode() const;            // audio.sampleRateMode, 0
    std::uint32_t fixedSampleRate() const;          // audio.fixedSampleRate, 44100
    std::uint8_t resamplerQuality() const;          // audio.resamplerQuality, 1
    std::uint8_t dsdFilterCutoff() const;           // audio.dsdFilterCutoff, 2
    std::uint32_t dacSettlingDelayMs() const;       // audio.dacSettlingDelayMs, 0
    std::int32_t maxStreamBitrateWiFi() const;      // streaming.maxBitrateWiFi, 0 (<= 0: none)
    std::int32_t maxStreamBitrateCellular() const;  // streaming.maxBitrateCellular, 160
    std::int32_t conversionBitrate() const;         // streaming.conversionBitrate, 128
    std::uint32_t sweetFadeMaxDurationMs() const;   // player.sweetFadeMaxDuration, 15000
    std::uint32_t pauseFadeDurationMs() const;      // player.pauseFadeDuration, 100
    std::uint32_t resumeFadeDurationMs() const;     // player.resumeFadeDuration, 150
    std::uint32_t seekFadeDurationMs() const;       // player.seekFadeDuration, 75
    std::uint8_t repeatMode() const;                // player.repeatMode, 0
    std::uint32_t precacheSpeedLimitKbps() const;   // cache.precacheSpeedLimitKbps, 0
    double eqGain() const;                          // eq.gain, 0.0

    // Booleans count only when stored as JSON booleans.
    bool exclusiveMode() const;          // audio.exclusiveMode, false
    bool downmixToStereo() const;        // streaming.downmixToStereo, true
    bool loudnessLeveling() const;       // player.loudnessLeveling, true
    bool sweetFades() const;             // player.sweetFades, true
    bool skipDisablesRepeatOne() const;  // player.skipDisablesRepeatOne, false
    bool eqEnabled() const;              // eq.enabled, false

    std::string clientName() const;  // companion.clientName, ""
    bool hasEqSettings() const;      // eq.bands present, whatever its type
    nlohmann::json eqBands() const;  // eq.bands when an array, else an empty array

    // Assembled from separate reads: conversion bitrate and downmix always, and the cap of
    // the network's kind only for a remote connection.
    QualityPolicy streamQualityPolicy(NetworkType networkType, bool connectionIsLocal) const;

private:
    // These expect mutex_ held (or the constructor running).
    const nlohmann::json* resolve(const std::string& key) const;
    std::string getString(const std::string& key, const std::string& fallback) const;
    void store(const std::string& key, nlohmann::json value);
    void saveUnlocked();

    void setJson(const std::string& key, nlohmann::json value);
    template <typename Int>
    Int readInt(const char* key, Int fallback) const;
    bool readBool(const char* key, bool fallback) const;

    void load();
    void migrateOutputDeviceUid();
    std::string setCorruptFileAside();

    std::string path_;
    std::unique_ptr<nlohmann::json> data_;  // always an object after construction
    SaveReport saveReport_{"Preferences"};  // under mutex_
    mutable std::mutex mutex_;
};

}  // namespace player
