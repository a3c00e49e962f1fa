#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/foundation/pref_value_check.h"

namespace {

using nlohmann::json;

// Signed and unsigned integers are one kind here; floating-point numbers another.
std::string kindOf(const json& v) {
    if (v.is_number_float()) return "float";
    if (v.is_number_integer()) return "integer";
    return v.type_name();
}

struct Case {
    const char* key;
    const char* posted;    // JSON text
    const char* expected;  // JSON text; its number kind (integer or floating) must match too
    bool clamped;
};

const Case kCases[] = {
    // Closed enums accept only their options and replace anything else by the default.
    {"audio.resamplerQuality", "3", "1", true},
    {"audio.resamplerQuality", "255", "255", false},
    {"audio.resamplerQuality", "2.0", "2.0", false},  // equal to option 2
    {"audio.resamplerQuality", R"("2")", "1", true},
    {"update.channel", R"("nightly")", R"("stable")", true},
    {"update.channel", R"("beta")", R"("beta")", false},
    {"cache.maxSizeBytes", "2147483648", "2147483648", false},
    {"cache.maxSizeBytes", "1610612736", "536870912", true},
    {"cache.maxSizeBytes", "-1", "536870912", true},
    // Open enums take any value within their bounds.
    {"audio.sampleRate", "22050", "22050", false},
    {"audio.sampleRate", "-1", "0", true},
    {"audio.channels", "12", "8", true},
    // Numeric bounds; the sentinel is exempt.
    {"audio.masterVolume", "150", "100", true},
    {"audio.masterVolume", "-3", "0", true},
    {"audio.masterVolume", "55", "55", false},
    {"player.pauseFadeDuration", "0", "0", false},
    {"player.pauseFadeDuration", "500", "300", true},
    {"player.pauseFadeDuration", "-5", "0", true},
    {"audio.idleReleaseMs", "0.0", "0.0", false},
    {"audio.idleReleaseMs", "-100", "0", true},
    {"audio.idleReleaseMs", "999999999", "999999999", false},  // no upper bound
    // A number within bounds keeps its JSON type; a clamped one is an integer for int rows.
    {"streaming.conversionBitrate", "100.7", "100.7", false},
    {"streaming.conversionBitrate", "400.5", "320", true},
    {"audio.masterVolume", "55.5", "55.5", false},
    // Values that are not numbers pass a numeric row unchanged.
    {"audio.masterVolume", R"("loud")", R"("loud")", false},
    {"player.sweetFades", "0", "0", false},
    // The output device id is normalised.
    {"audio.outputDeviceUid", R"("oboe:default")", R"("default")", true},
    {"audio.outputDeviceUid", R"("")", R"("default")", true},
    {"audio.outputDeviceUid", R"("default")", R"("default")", false},
    {"audio.outputDeviceUid", R"("hw:CARD=DAC,DEV=0")", R"("hw:CARD=DAC,DEV=0")", false},
    {"audio.outputDeviceUid", "7", "7", false},  // dynamic choices: nothing to compare with
    // Unknown keys pass unchanged, whatever they hold.
    {"eq.gain", "99", "99", false},
    {"Audio.masterVolume", "500", "500", false},
    {"custom.thing", "[1,2]", "[1,2]", false},
};

TEST(PostedPrefValue, IsBroughtWithinItsRow) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.posted);
        bool clamped = !c.clamped;
        const json result = player::clampPrefValue(c.key, json::parse(c.posted), &clamped);
        const json expected = json::parse(c.expected);
        EXPECT_EQ(result, expected);
        EXPECT_EQ(kindOf(result), kindOf(expected)) << result.dump();
        EXPECT_EQ(clamped, c.clamped);
    }
}

TEST(PostedPrefValue, ClampedFlagIsOptional) {
    EXPECT_EQ(player::clampPrefValue("audio.masterVolume", json(101)), json(100));
}

}  // namespace
