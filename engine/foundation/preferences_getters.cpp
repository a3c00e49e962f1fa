// The typed getters of Preferences: each names its key, the JSON type it accepts, its
// default and its width, so that a missing or malformed stored value still gives a usable
// setting.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/foundation/known_prefs.h"
#include "engine/foundation/preferences.h"

namespace player {

namespace {

using nlohmann::json;

// A JSON number as a 64-bit integer: floating-point values are truncated toward zero and
// everything saturates at the ends of the range. False for NaN.
bool toInt64(const json& value, std::int64_t& out) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // nlohmann's is_number_integer() is also true for unsigned numbers, so this test has to come
    // first: read as a signed integer, a value above kMax would wrap to a negative one.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        out = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return false;
    // This bound is 2^63, since kMax itself has no exact double. A d equal to it is already out of
    // range, hence >= here, while -2^63 still fits and needs only < below. Casting an out-of-range
    // double would be undefined behaviour.
    if (d >= 9223372036854775808.0) {
        out = kMax;
    } else if (d < -9223372036854775808.0) {
        out = kMin;
    } else {
        out = static_cast<std::int64_t>(d);
    }
    return true;
}

}  // namespace

// Converts and clamps in 64 bits and narrows to Int only at the end. The fallback is for a missing
// value, one that is not a number, or NaN; a number out of range is clamped instead. With Int as
// uint8_t and no tighter row bounds, a stored 300 gives 255, where a plain cast would give 44.
template <typename Int>
Int Preferences::readInt(const char* key, Int fallback) const {
    // resolve() returns a pointer, not a copy, so the lock is held until the value has been read.
    std::lock_guard lock(mutex_);
    const json* value = resolve(key);
    std::int64_t n = 0;
    if (!value || !value->is_number() || !toInt64(*value, n)) return fallback;

    // A value outside the setting's range comes back as the nearest end of that range (the
    // schema row's bounds, then what the result can hold), never as its wrapped low bits.
    std::int64_t lo = std::numeric_limits<Int>::min();
    std::int64_t hi = std::numeric_limits<Int>::max();
    if (const PrefSpec* row = findPref(key)) {
        // A stored value equal to the row's sentinel skips the row's min and max and may lie
        // outside them; the limits of Int still hold for it.
        const bool sentinel = row->hasSentinel() && row->sentinel.get() == *value;
        // Fractional bounds are rounded inward: a min of 0.5 becomes 1 and, below, a max of 10.5
        // becomes 10.
        if (!sentinel && row->min)
            lo = std::max(lo, static_cast<std::int64_t>(std::ceil(*row->min)));
        if (!sentinel && row->max)
            hi = std::min(hi, static_cast<std::int64_t>(std::floor(*row->max)));
    }
    // clamp() is defined only for lo <= hi, so a row's bounds must overlap the range of Int.
    return static_cast<Int>(std::clamp(n, lo, hi));
}

// Nothing is converted: a stored number 1 or string "true" gives the fallback.
bool Preferences::readBool(const char* key, bool fallback) const {
    std::lock_guard lock(mutex_);
    const json* value = resolve(key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::uint8_t Preferences::masterVolume() const {
    return readInt<std::uint8_t>("audio.masterVolume", 20);
}
std::uint8_t Preferences::sampleRateMode() const {
    return readInt<std::uint8_t>("audio.sampleRateMode", 0);
}
std::uint32_t Preferences::fixedSampleRate() const {
    return readInt<std::uint32_t>("audio.fixedSampleRate", 44100);
}
std::uint8_t Preferences::resamplerQuality() const {
    return readInt<std::uint8_t>("audio.resamplerQuality", 1);
}
std::uint8_t Preferences::dsdFilterCutoff() const {
    return readInt<std::uint8_t>("audio.dsdFilterCutoff", 2);
}
std::uint32_t Preferences::dacSettlingDelayMs() const {
    return readInt<std::uint32_t>("audio.dacSettlingDelayMs", 0);
}
// streamQualityPolicy() takes a result of 0 or less as no limit.
std::int32_t Preferences::maxStreamBitrateWiFi() const {
    return readInt<std::int32_t>("streaming.maxBitrateWiFi", 0);
}
std::int32_t Preferences::maxStreamBitrateCellular() const {
    return readInt<std::int32_t>("streaming.maxBitrateCellular", 160);
}
std::int32_t Preferences::conversionBitrate() const {
    return readInt<std::int32_t>("streaming.conversionBitrate", 128);
}
std::uint32_t Preferences::sweetFadeMaxDurationMs() const {
    return readInt<std::uint32_t>("player.sweetFadeMaxDuration", 15000);
}
std::uint32_t Preferences::pauseFadeDurationMs() const {
    return readInt<std::uint32_t>("player.pauseFadeDuration", 100);
}
std::uint32_t Preferences::resumeFadeDurationMs() const {
    return readInt<std::uint32_t>("player.resumeFadeDuration", 150);
}
std::uint32_t Preferences::seekFadeDurationMs() const {
    return readInt<std::uint32_t>("player.seekFadeDuration", 75);
}
std::uint8_t Preferences::repeatMode() const {
    return readInt<std::uint8_t>("player.repeatMode", 0);
}
std::uint32_t Preferences::precacheSpeedLimitKbps() const {
    return readInt<std::uint32_t>("cache.precacheSpeedLimitKbps", 0);
}

// Accepts integers as well as floating-point numbers and, unlike readInt(), applies no schema
// bounds.
double Preferences::eqGain() const {
    std::lock_guard lock(mutex_);
    const json* value = resolve("eq.gain");
    return value && value->is_number() ? value->get<double>() : 0.0;
}

bool Preferences::exclusiveMode() const { return readBool("audio.exclusiveMode", false); }
bool Preferences::downmixToStereo() const { return readBool("streaming.downmixToStereo", true); }
bool Preferences::loudnessLeveling() const { return readBool("player.loudnessLeveling", true); }
bool Preferences::sweetFades() const { return readBool("player.sweetFades", true); }
bool Preferences::skipDisablesRepeatOne() const {
    return readBool("player.skipDisablesRepeatOne", false);
}
bool Preferences::eqEnabled() const { return readBool("eq.enabled", false); }

std::string Preferences::clientName() const {
    std::lock_guard lock(mutex_);
    return getString("companion.clientName", "");
}

// Holds for a value of whatever type, so it can be true while eqBands() returns an empty array.
bool Preferences::hasEqSettings() const {
    std::lock_guard lock(mutex_);
    return resolve("eq.bands") != nullptr;
}

// Returns a copy made under the lock, so the caller may keep it after later changes.
json Preferences::eqBands() const {
    std::lock_guard lock(mutex_);
    const json* value = resolve("eq.bands");
    return value && value->is_array() ? *value : json::array();
}

// Conversion bitrate and downmix apply to local connections too; only the bitrate limit is left
// out for them. The settings getters lock one at a time, so the policy is not a single snapshot of
// the preferences.
QualityPolicy Preferences::streamQualityPolicy(NetworkType networkType,
                                               bool connectionIsLocal) const {
    QualityPolicy policy;
    policy.directPlayCodecs = clientDirectPlayCodecs();
    policy.conversionBitrateKbps = conversionBitrate();
    policy.downmixToStereo = downmixToStereo();
    if (connectionIsLocal) return policy;
    // Every network type other than Cellular gets the Wi-Fi limit.
    const std::int32_t limit =
        networkType == NetworkType::Cellular ? maxStreamBitrateCellular() : maxStreamBitrateWiFi();
    if (limit > 0) policy.maxBitrateKbps = limit;
    return policy;
}

}  // namespace player
