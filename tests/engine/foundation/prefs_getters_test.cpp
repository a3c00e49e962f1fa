/*
 * Checks the typed getters of the preference store against raw JSON written under their keys.
 * Tables pair each numeric and boolean key with its getter and default, and the tests walk them:
 * an empty store and values of the wrong type must give the default, while numbers out of range
 * are cut to what the setting allows. Getter results are widened to double for comparison, so
 * their exact types are pinned separately at compile time. Equalizer bands and the streaming
 * policy, which is combined from several settings, have tests of their own. Each test starts with
 * an empty store in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "engine/foundation/preferences.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using player::NetworkType;
using player::Preferences;
using player::QualityPolicy;

// The width of every getter's result.
static_assert(std::is_same_v<decltype(std::declval<Preferences>().masterVolume()), std::uint8_t>);
// Needed because the tables below turn every result into a double, where a changed width would go
// unnoticed. declval is never evaluated, so no store is opened here.
static_assert(std::is_same_v<decltype(std::declval<Preferences>().sampleRateMode()), std::uint8_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().fixedSampleRate()), std::uint32_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().resamplerQuality()), std::uint8_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().dsdFilterCutoff()), std::uint8_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().dacSettlingDelayMs()), std::uint32_t>);
// Signed, unlike the other numbers: -1 is a value that can be stored and must come back as -1.
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().maxStreamBitrateWiFi()), std::int32_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().maxStreamBitrateCellular()), std::int32_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().conversionBitrate()), std::int32_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().sweetFadeMaxDurationMs()), std::uint32_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().pauseFadeDurationMs()), std::uint32_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().resumeFadeDurationMs()), std::uint32_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().seekFadeDurationMs()), std::uint32_t>);
static_assert(std::is_same_v<decltype(std::declval<Preferences>().repeatMode()), std::uint8_t>);
static_assert(
    std::is_same_v<decltype(std::declval<Preferences>().precacheSpeedLimitKbps()), std::uint32_t>);
static_assert(std::is_same_v<decltype(std::declval<Preferences>().eqGain()), double>);

using Getter = std::function<double(const Preferences&)>;

// A double holds every 32-bit integer exactly, signed or unsigned, so comparing with == is exact
// for all these getters.
struct NumberGetter {
    const char* key;
    Getter get;
    // What the getter gives when the key is missing or holds a value of the wrong type.
    double fallback;
};

// The key is the stored name and can differ from the getter's: maxStreamBitrateWiFi reads
// "streaming.maxBitrateWiFi". A row added here takes part in the tests for defaults and wrong
// types without further code.
const NumberGetter kNumberGetters[] = {
    {"audio.masterVolume", [](const Preferences& p) { return p.masterVolume(); }, 20},
    {"audio.sampleRateMode", [](const Preferences& p) { return p.sampleRateMode(); }, 0},
    {"audio.fixedSampleRate", [](const Preferences& p) { return p.fixedSampleRate(); }, 44100},
    {"audio.resamplerQuality", [](const Preferences& p) { return p.resamplerQuality(); }, 1},
    {"audio.dsdFilterCutoff", [](const Preferences& p) { return p.dsdFilterCutoff(); }, 2},
    {"audio.dacSettlingDelayMs", [](const Preferences& p) { return p.dacSettlingDelayMs(); }, 0},
    {"streaming.maxBitrateWiFi", [](const Preferences& p) { return p.maxStreamBitrateWiFi(); }, 0},
    {"streaming.maxBitrateCellular",
     [](const Preferences& p) { return p.maxStreamBitrateCellular(); }, 160},
    {"streaming.conversionBitrate", [](const Preferences& p) { return p.conversionBitrate(); },
     128},
    {"player.sweetFadeMaxDuration", [](const Preferences& p) { return p.sweetFadeMaxDurationMs(); },
     15000},
    {"player.pauseFadeDuration", [](const Preferences& p) { return p.pauseFadeDurationMs(); }, 100},
    {"player.resumeFadeDuration", [](const Preferences& p) { return p.resumeFadeDurationMs(); },
     150},
    {"player.seekFadeDuration", [](const Preferences& p) { return p.seekFadeDurationMs(); }, 75},
    {"player.repeatMode", [](const Preferences& p) { return p.repeatMode(); }, 0},
    {"cache.precacheSpeedLimitKbps",
     [](const Preferences& p) { return p.precacheSpeedLimitKbps(); }, 0},
    {"eq.gain", [](const Preferences& p) { return p.eqGain(); }, 0.0},
};

struct BoolGetter {
    const char* key;
    std::function<bool(const Preferences&)> get;
    bool fallback;
};

// The defaults are mixed on purpose of coverage: a getter that gave false for everything missing
// would fail on the rows that expect true.
const BoolGetter kBoolGetters[] = {
    {"audio.exclusiveMode", [](const Preferences& p) { return p.exclusiveMode(); }, false},
    {"streaming.downmixToStereo", [](const Preferences& p) { return p.downmixToStereo(); }, true},
    {"player.loudnessLeveling", [](const Preferences& p) { return p.loudnessLeveling(); }, true},
    {"player.sweetFades", [](const Preferences& p) { return p.sweetFades(); }, true},
    {"player.skipDisablesRepeatOne", [](const Preferences& p) { return p.skipDisablesRepeatOne(); },
     false},
    {"eq.enabled", [](const Preferences& p) { return p.eqEnabled(); }, false},
};

class PrefsGetters : public ::testing::Test {
protected:
    // Declared before the store that is opened in it, so the directory is still there when the
    // store is destroyed.
    vtest::TempDir dir;
    Preferences prefs{dir.path().string()};
};

TEST_F(PrefsGetters, EmptyStoreGivesEveryDefault) {
    for (const auto& g : kNumberGetters) EXPECT_EQ(g.get(prefs), g.fallback) << g.key;
    for (const auto& g : kBoolGetters) EXPECT_EQ(g.get(prefs), g.fallback) << g.key;
    EXPECT_EQ(prefs.clientName(), "");
    EXPECT_FALSE(prefs.hasEqSettings());
    // Without stored bands the result is an empty array, not null, so callers can loop over it
    // without a check.
    EXPECT_EQ(prefs.eqBands(), json::array());
}

TEST_F(PrefsGetters, WrongTypesGiveTheDefault) {
    for (const auto& g : kNumberGetters) {
        // Text that looks like a number is not parsed, and true does not become 1: for the master
        // volume both must give 20, not 35 or 1.
        prefs.set<json>(g.key, json("35"));
        EXPECT_EQ(g.get(prefs), g.fallback) << g.key;
        prefs.set<json>(g.key, json(true));
        EXPECT_EQ(g.get(prefs), g.fallback) << g.key;
    }
    // The number written is the opposite of the default, 0 where that is true and 1 where it is
    // false, so a getter that accepted numbers would give a visibly different result.
    for (const auto& g : kBoolGetters) {
        // A number is not a boolean.
        prefs.set<json>(g.key, json(g.fallback ? 0 : 1));
        EXPECT_EQ(g.get(prefs), g.fallback) << g.key;
        // A real boolean under the same key is then taken. This also shows that the key is right
        // and that the default above did not come from reading some other key.
        prefs.set<bool>(g.key, !g.fallback);
        EXPECT_EQ(g.get(prefs), !g.fallback) << g.key;
    }
    // The same rule for text: a number is not turned into "5" but gives the empty default.
    prefs.set<json>("companion.clientName", json(5));
    EXPECT_EQ(prefs.clientName(), "");
    prefs.set<std::string>("companion.clientName", "Sauna");
    EXPECT_EQ(prefs.clientName(), "Sauna");
}

struct Stored {
    const char* key;
    // Kept as text and parsed in the test, so that each number gets the JSON kind a stored file
    // would give it: signed, unsigned or floating point.
    const char* stored;  // JSON text
    double expected;
};

TEST_F(PrefsGetters, NumbersAreTruncatedAndClampedIntoRange) {
    // Fractions are cut, not rounded: 35.9 gives 35. Bounds come next: a conversion bitrate of 10
    // rises to 32 and 1000.5 falls to 320. 18446744073709551615 is the largest unsigned 64-bit
    // value; read as signed it would be -1 and give 0 instead of 100. Settings without bounds stop
    // at the limits of their type, so 5000000000 becomes 4294967295 and 3000000000 becomes
    // 2147483647 in the signed one. The gain keeps its fraction.
    const Stored cases[] = {
        {"audio.masterVolume", "35.9", 35},
        {"audio.masterVolume", "55", 55},
        // Outside the setting's bounds: the nearest bound, not the wrapped low bits (44).
        {"audio.masterVolume", "300", 100},
        {"audio.masterVolume", "-5", 0},
        {"audio.masterVolume", "18446744073709551615", 100},
        {"audio.masterVolume", "-1e300", 0},
        {"audio.resamplerQuality", "255", 255},
        {"audio.resamplerQuality", "256", 255},  // no bounds in its row: what 8 bits hold
        {"audio.resamplerQuality", "-1", 0},
        {"audio.sampleRateMode", "2.99", 2},
        {"audio.fixedSampleRate", "96000", 96000},
        {"audio.fixedSampleRate", "5000000000", 4294967295.0},
        {"audio.fixedSampleRate", "-44100", 0},
        {"audio.dacSettlingDelayMs", "250", 250},
        {"streaming.maxBitrateWiFi", "-1", -1},
        {"streaming.maxBitrateWiFi", "3000000000", 2147483647},
        {"streaming.maxBitrateCellular", "64", 64},
        {"streaming.conversionBitrate", "10", 32},
        {"streaming.conversionBitrate", "1000.5", 320},
        {"streaming.conversionBitrate", "100.7", 100},
        {"player.sweetFadeMaxDuration", "50000", 30000},
        {"player.pauseFadeDuration", "0", 0},
        {"player.pauseFadeDuration", "301", 300},
        {"player.repeatMode", "2", 2},
        {"cache.precacheSpeedLimitKbps", "250000", 100000},
        {"eq.gain", "-3.5", -3.5},
        {"eq.gain", "6", 6.0},
    };
    for (const Stored& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
        // Later rows overwrite earlier ones under the same key, so each case sees only its own
        // value.
        prefs.set<json>(c.key, json::parse(c.stored));
        for (const auto& g : kNumberGetters) {
            // Converting one side to std::string compares the text, not the pointers. A key that
            // is not in kNumberGetters matches nothing and is not checked, so a new case must
            // spell its key as the table does.
            if (c.key == std::string(g.key)) {
                EXPECT_EQ(g.get(prefs), c.expected);
            }
        }
    }
}

TEST_F(PrefsGetters, EqBands) {
    // A lone object is not a list of bands: the settings count as present, but the bands come back
    // as an empty array.
    prefs.set<json>("eq.bands", json::object({{"frequency", 60}}));
    EXPECT_TRUE(prefs.hasEqSettings());
    EXPECT_EQ(prefs.eqBands(), json::array());

    const json bands =
        json::parse(R"([{"frequency": 60, "gain": 3, "q": 1.4, "filter": "lowshelf"}])");
    // A proper array is returned as stored, with fields and values unchanged.
    prefs.set<json>("eq.bands", bands);
    EXPECT_EQ(prefs.eqBands(), bands);

    // A stored null is still a stored value, which differs from the empty store where the answer
    // is false.
    prefs.set<json>("eq.bands", json());
    EXPECT_TRUE(prefs.hasEqSettings());  // present, whatever it holds
}

TEST_F(PrefsGetters, StreamQualityPolicy) {
    // With nothing stored, the cellular policy is built from the getters' defaults: a cap of 160,
    // conversion at 128 and downmix on.
    const QualityPolicy cellular = prefs.streamQualityPolicy(NetworkType::Cellular, false);
    EXPECT_EQ(cellular.maxBitrateKbps, 160);
    EXPECT_EQ(cellular.conversionBitrateKbps, 128);
    EXPECT_TRUE(cellular.downmixToStereo);
    EXPECT_EQ(cellular.directPlayCodecs, player::clientDirectPlayCodecs());
    EXPECT_TRUE(cellular.directPlayCodecs.count("flac"));
    EXPECT_TRUE(cellular.directPlayCodecs.count("dsd"));

    // The Wi-Fi default is 0, which the policy turns into no cap at all instead of a cap of zero.
    EXPECT_EQ(prefs.streamQualityPolicy(NetworkType::WiFi, false).maxBitrateKbps, std::nullopt);
    // A value outside the enum's known types must not fail; here it comes out without a cap.
    EXPECT_EQ(prefs.streamQualityPolicy(static_cast<NetworkType>(7), false).maxBitrateKbps,
              std::nullopt);
    // Passing true as the second argument lifts the cap that the first policy had on the same
    // network.
    EXPECT_EQ(prefs.streamQualityPolicy(NetworkType::Cellular, true).maxBitrateKbps, std::nullopt);

    prefs.set<int>("streaming.maxBitrateWiFi", 320);
    prefs.set<int>("streaming.conversionBitrate", 192);
    prefs.set<bool>("streaming.downmixToStereo", false);
    // Ethernet has no setting of its own here and follows the Wi-Fi one, so it gets the 320 just
    // stored.
    const QualityPolicy wifi = prefs.streamQualityPolicy(NetworkType::Ethernet, false);
    EXPECT_EQ(wifi.maxBitrateKbps, 320);
    EXPECT_EQ(wifi.conversionBitrateKbps, 192);
    EXPECT_FALSE(wifi.downmixToStereo);
    EXPECT_EQ(prefs.streamQualityPolicy(NetworkType::WiFi, true).maxBitrateKbps, std::nullopt);
    // Policies compare by content: the one without a cap differs, while Ethernet and Wi-Fi with
    // the same settings are equal.
    EXPECT_NE(wifi, prefs.streamQualityPolicy(NetworkType::WiFi, true));
    EXPECT_EQ(wifi, prefs.streamQualityPolicy(NetworkType::WiFi, false));

    // A negative bitrate means no cap, just like 0, although the getter itself returns -1
    // unchanged.
    prefs.set<int>("streaming.maxBitrateWiFi", -1);
    EXPECT_EQ(prefs.streamQualityPolicy(NetworkType::WiFi, false).maxBitrateKbps, std::nullopt);
    // An explicit 0 differs from a missing value here: it removes the cap, where an absent key
    // would give 160.
    prefs.set<int>("streaming.maxBitrateCellular", 0);
    EXPECT_EQ(prefs.streamQualityPolicy(NetworkType::Cellular, false).maxBitrateKbps, std::nullopt);
}

}  // namespace
