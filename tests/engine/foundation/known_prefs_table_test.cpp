/*
 * Pins the published table of preferences, its order and the lookups built on it. The rows from
 * knownPrefs are compared by position with the local list kRows, after flagsOf and boundsOf have
 * turned several fields of a row into short strings. Option lists and the details of a dependency
 * do not fit that list and are checked on selected rows found through findPref. A change to the
 * published rows therefore needs the same change in kRows, at the same position.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/known_prefs.h"

namespace {

using nlohmann::json;
using player::PrefSpec;
using player::PrefType;

// Joins the names of the set flags in the fixed order of the calls below, so kRows has to write
// them in that order too, as in secret,readOnly for plex.token.
std::string flagsOf(const PrefSpec& row) {
    std::string f;
    // The comma goes in only before a second or later name, so a row without flags gives an empty
    // string.
    auto add = [&](bool on, const char* name) {
        if (!on) return;
        if (!f.empty()) f += ",";
        f += name;
    };
    add(row.openEnum, "open");
    add(row.secret, "secret");
    add(row.readOnly, "readOnly");
    add(row.advanced, "advanced");
    add(row.internal, "internal");
    add(row.restartRequired, "restartRequired");
    add(row.dynamicOptions, "dynamicOptions");
    return f;
}

// Writes min, max and step, with a dash for an absent one, then the sentinel as value=label.
// Bounds are doubles and print as 0.0, while the sentinel prints as its own JSON value:
// player.pauseFadeDuration gives 0.0 300.0 25.0 0=Hard cut.
std::string boundsOf(const PrefSpec& row) {
    auto one = [](const std::optional<double>& v) {
        return v ? json(*v).dump() : std::string("-");
    };
    std::string s = one(row.min) + " " + one(row.max) + " " + one(row.step);
    if (row.hasSentinel()) s += " " + row.sentinel->dump() + "=" + row.sentinelLabel;
    return s;
}

// An expected row in literal form. defaultJson is JSON text, so a string default carries its own
// quotes; bounds and flags use the formats of boundsOf and flagsOf.
struct Row {
    const char* key;
    PrefType type;
    const char* defaultJson;
    const char* group;
    const char* unit;  // "" for none
    const char* bounds;
    const char* flags;
};

// Every row, in publishing order, with what consumers read from it.
const Row kRows[] = {
    {"audio.outputDeviceUid", PrefType::Enum, R"("default")", "Audio", "", "- - -",
     "dynamicOptions"},
    {"audio.masterVolume", PrefType::Int, "20", "Audio", "%", "0.0 100.0 1.0", ""},
    {"audio.sampleRate", PrefType::Enum, "44100", "Audio", "Hz", "0.0 - -", "open"},
    {"audio.channels", PrefType::Enum, "0", "Audio", "", "0.0 8.0 -", "open,advanced"},
    {"audio.resamplerQuality", PrefType::Enum, "1", "Audio", "", "- - -", "advanced"},
    {"audio.dsdFilterCutoff", PrefType::Enum, "2", "Audio", "", "- - -", "advanced"},
    {"audio.audioBufferMs", PrefType::Int, "50", "Audio", "ms", "10.0 200.0 5.0", ""},
    {"audio.idleReleaseMs", PrefType::Int, "5000", "Audio", "ms", "0.0 - - 0=Never", ""},
    {"player.loudnessLeveling", PrefType::Bool, "true", "Player", "", "- - -", ""},
    {"player.sweetFades", PrefType::Bool, "true", "Player", "", "- - -", ""},
    {"player.sweetFadeMaxDuration", PrefType::Int, "15000", "Player", "ms", "0.0 30000.0 500.0",
     ""},
    {"player.pauseFadeDuration", PrefType::Int, "100", "Player", "ms", "0.0 300.0 25.0 0=Hard cut",
     ""},
    {"player.resumeFadeDuration", PrefType::Int, "150", "Player", "ms", "0.0 300.0 25.0 0=Hard cut",
     ""},
    {"player.seekFadeDuration", PrefType::Int, "75", "Player", "ms", "0.0 300.0 25.0 0=Hard cut",
     ""},
    {"streaming.maxBitrateWiFi", PrefType::Enum, "0", "Streaming", "", "- - -", ""},
    {"streaming.maxBitrateCellular", PrefType::Enum, "160", "Streaming", "", "- - -", ""},
    {"streaming.conversionBitrate", PrefType::Int, "128", "Streaming", "kbps", "32.0 320.0 16.0",
     ""},
    {"streaming.downmixToStereo", PrefType::Bool, "true", "Streaming", "", "- - -", ""},
    {"cache.maxSizeBytes", PrefType::Enum, "536870912", "Cache", "", "- - -", ""},
    {"cache.precacheCount", PrefType::Int, "2", "Cache", "", "0.0 10.0 1.0 0=Disabled",
     "restartRequired"},
    {"cache.precacheSpeedLimitKbps", PrefType::Int, "0", "Cache", "KB/s",
     "0.0 100000.0 100.0 0=Unlimited", ""},
    {"network.ovraBufferMs", PrefType::Int, "150", "Network", "ms", "50.0 2000.0 10.0", ""},
    {"quorvane.useDiscoveryHints", PrefType::Bool, "true", "Network", "", "- - -", ""},
    {"companion.clientName", PrefType::String, R"("")", "Companion", "", "- - -", ""},
    {"companion.port", PrefType::Int, "32500", "Companion", "", "1.0 65535.0 1.0",
     "restartRequired"},
    {"companion.clientIdentifier", PrefType::String, R"("")", "Companion", "", "- - -", "readOnly"},
    {"update.channel", PrefType::Enum, R"("stable")", "Updates", "", "- - -", ""},
    {"plex.token", PrefType::String, R"("")", "Plex", "", "- - -", "secret,readOnly"},
    {"plex.serverMachineId", PrefType::String, R"("")", "Plex", "", "- - -", "readOnly,internal"},
    {"plex.sectionKey", PrefType::String, R"("")", "Plex", "", "- - -", "readOnly,internal"},
};

TEST(KnownPrefsTable, EveryRowInPublishingOrder) {
    const auto& rows = player::knownPrefs();
    // Fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(rows.size(), std::size(kRows));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PrefSpec& row = rows[i];
        const Row& want = kRows[i];
        SCOPED_TRACE(want.key);
        EXPECT_STREQ(row.key, want.key);
        EXPECT_EQ(row.type, want.type);
        // Compared as JSON values: a string cannot pass for a number, though 20 and 20.0 would
        // count as equal.
        EXPECT_EQ(row.defaultValue.get(), json::parse(want.defaultJson));
        // Fatal, because the grouping further down builds strings from this pointer.
        ASSERT_NE(row.group, nullptr);
        EXPECT_STREQ(row.group, want.group);
        // A row without a unit may hold a null pointer, which kRows writes as an empty string.
        EXPECT_EQ(row.unit ? row.unit : "", std::string(want.unit));
        EXPECT_EQ(boundsOf(row), want.bounds);
        EXPECT_EQ(flagsOf(row), want.flags);
        EXPECT_STRNE(row.label, "");
        EXPECT_STRNE(row.description, "");
        // A single row depends on another preference; a dependency added to or missing from a row
        // fails here.
        EXPECT_EQ(row.dependsOn.has_value(),
                  want.key == std::string("player.sweetFadeMaxDuration"));
        // Only closed or open enums carry static options, and a dynamic row never does.
        EXPECT_EQ(!row.options.empty(), row.type == PrefType::Enum && !row.dynamicOptions);
    }
    // Groups come as contiguous runs, in this order.
    std::vector<std::string> groups;
    // A name is added only when it differs from the one before, so a group split in two would
    // appear twice and break the comparison.
    for (const PrefSpec& row : rows) {
        if (groups.empty() || groups.back() != row.group) groups.push_back(row.group);
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"Audio", "Player", "Streaming", "Cache", "Network",
                                                "Companion", "Updates", "Plex"}));
    // The same object on every call.
    EXPECT_EQ(&player::knownPrefs(), &rows);
}

TEST(KnownPrefsTable, TextsAndChoicesOfSelectedRows) {
    const PrefSpec* sweet = player::findPref("player.sweetFadeMaxDuration");
    // Fatal, because the lines below dereference both the row and its dependency.
    ASSERT_TRUE(sweet && sweet->dependsOn);
    EXPECT_STREQ(sweet->dependsOn->key, "player.sweetFades");
    EXPECT_STREQ(sweet->dependsOn->op, "eq");
    EXPECT_EQ(sweet->dependsOn->value.get(), json(true));
    EXPECT_STREQ(sweet->label, "Max Overlap Duration");

    const PrefSpec* resampler = player::findPref("audio.resamplerQuality");
    ASSERT_TRUE(resampler);
    // Fatal, so that the indexes up to 3 stay within the list.
    ASSERT_EQ(resampler->options.size(), 4u);
    EXPECT_EQ(resampler->options[3].value.get(), json(255));
    EXPECT_STREQ(resampler->options[0].detail, "soxr, 109 dB / 4% transition, low CPU");
    EXPECT_STREQ(resampler->options[1].detail, "soxr, 136 dB / 2% transition, moderate CPU");
    EXPECT_STREQ(resampler->options[2].detail, "soxr, 180 dB / 2% transition, high CPU");
    EXPECT_STREQ(resampler->options[3].label, "FFmpeg");
    // Goes through the options of every row, not just the resampler's; a null detail is searched
    // as an empty string.
    for (const PrefSpec& row : player::knownPrefs()) {
        for (const auto& option : row.options) {
            EXPECT_EQ(std::string(option.detail ? option.detail : "").find("r8brain"),
                      std::string::npos);
        }
    }

    const PrefSpec* wifi = player::findPref("streaming.maxBitrateWiFi");
    const PrefSpec* cell = player::findPref("streaming.maxBitrateCellular");
    ASSERT_TRUE(wifi && cell);
    ASSERT_EQ(wifi->options.size(), 8u);
    // The cellular list repeats the 8 Wi-Fi choices in the same order and adds two more, the last
    // being 64 Kbps.
    ASSERT_EQ(cell->options.size(), 10u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(cell->options[i].value.get(), wifi->options[i].value.get());
        EXPECT_STREQ(cell->options[i].label, wifi->options[i].label);
    }
    EXPECT_EQ(cell->options[9].value.get(), json(64));
    EXPECT_STREQ(cell->options[9].label, "64 Kbps");

    const PrefSpec* cache = player::findPref("cache.maxSizeBytes");
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->options.size(), 11u);
    EXPECT_EQ(cache->options[0].value.get(), json(0));
    // Sizes double from 2^28 (256 MB) at i = 1 to 2^37 (128 GB) at i = 10; i = 2 gives 536870912,
    // the default in kRows. The shift is done in 64 bits because the larger sizes do not fit a
    // 32-bit int.
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(cache->options[i].value.get(), json(std::int64_t{1} << (27 + i))) << i;
    }
    EXPECT_STREQ(cache->options[10].label, "128 GB");

    const PrefSpec* device = player::findPref("audio.outputDeviceUid");
    ASSERT_TRUE(device);
    // A row with dynamic choices carries no static list, only the flag that says so.
    EXPECT_TRUE(device->options.empty());
    EXPECT_TRUE(device->dynamicOptions);
}

TEST(KnownPrefsTable, TypeNames) {
    EXPECT_STREQ(player::prefTypeName(PrefType::Bool), "bool");
    EXPECT_STREQ(player::prefTypeName(PrefType::Int), "int");
    EXPECT_STREQ(player::prefTypeName(PrefType::Double), "double");
    EXPECT_STREQ(player::prefTypeName(PrefType::String), "string");
    EXPECT_STREQ(player::prefTypeName(PrefType::Enum), "enum");
    EXPECT_STREQ(player::prefTypeName(PrefType::Bytes), "bytes");
    // A value outside the enumerators gets the name string and not a null pointer.
    EXPECT_STREQ(player::prefTypeName(static_cast<PrefType>(9)), "string");
}

TEST(KnownPrefsTable, DefaultLookupFindsExactKeysOnly) {
    // The lookup returns the default together with a found flag; a miss is a null JSON value and
    // false.
    const auto lookup = player::createPrefDefaultLookup();
    EXPECT_EQ(lookup("audio.masterVolume"), std::make_pair(json(20), true));
    EXPECT_EQ(lookup("update.channel"), std::make_pair(json("stable"), true));
    // Used by the store but not published; a key differing only in case is another key.
    EXPECT_EQ(lookup("audio.sampleRateMode"), std::make_pair(json(), false));
    EXPECT_EQ(lookup("Audio.MasterVolume"), std::make_pair(json(), false));
    EXPECT_EQ(lookup(""), std::make_pair(json(), false));
}

TEST(KnownPrefsTable, ListingsLeaveOutSecretRows) {
    const auto listed = player::listedPrefs();
    // Exactly one row is left out, the one that kRows marks as secret. Rows marked internal or
    // readOnly stay in the listing.
    EXPECT_EQ(listed.size(), player::knownPrefs().size() - 1);
    for (const PrefSpec* row : listed) EXPECT_STRNE(row->key, "plex.token");
    EXPECT_TRUE(player::isSecretPref("plex.token"));
    EXPECT_FALSE(player::isSecretPref("plex.serverMachineId"));
    // A key that is not in the table counts as not secret.
    EXPECT_FALSE(player::isSecretPref("unknown.key"));
}

}  // namespace
