// The option tables' display names and the settings window's pure rules, as tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/option_tables.h"
#include "app/settings/settings_navigation.h"
#include "app/settings/settings_rules.h"

namespace {

namespace rules = vorlind::settings_rules;

TEST(SettingsOptionTables, DisplayNamesOfEveryRowAndTheirFallbacks) {
    struct Case {
        std::string got, want;
    };
    using namespace vorlind;  // NOLINT: the table's namespaces read as the names they are
    // A value outside its table falls back in a way of its own. Quality 3 reads Balanced and
    // cutoff 9 reads 30 kHz, but an unlisted sample rate is printed in plain Hz. Raymarch detail 7
    // gives Full and advance mode 7 gives Manual, which are not the options marked on a first
    // open. Speed limits are computed by whole division: 384 / 128 is 3, and 100 / 128 is 0.
    const std::vector<Case> cases = {
        {SampleRateOptions::formatRate(44100), "44.1 kHz"},
        {SampleRateOptions::formatRate(176400), "176.4 kHz"},
        {SampleRateOptions::formatRate(192000), "192 kHz"},
        {SampleRateOptions::formatRate(32000), "32000 Hz"},
        {SampleRateOptions::formatRate(22050), "22050 Hz"},
        {SampleRateOptions::formatRate(0), "0 Hz"},
        {ResamplerQualityOptions::qualityName(0), "Balanced"},
        {ResamplerQualityOptions::qualityName(2), "Maximum"},
        {ResamplerQualityOptions::qualityName(255), "FFmpeg"},
        {ResamplerQualityOptions::qualityName(3), "Balanced"},
        {ResamplerQualityOptions::qualityName(-1), "Balanced"},
        {DsdFilterOptions::cutoffName(0), "Off"},
        {DsdFilterOptions::cutoffName(3), "50 kHz"},
        {DsdFilterOptions::cutoffName(9), "30 kHz"},
        {ChannelModeOptions::displayName(1, 6), "Match Source"},  // the count is ignored
        {ChannelModeOptions::displayName(0, 6), "5.1 Surround"},
        {ChannelModeOptions::displayName(0, 2), "Stereo"},
        {ChannelModeOptions::displayName(0, 8), "7.1 Surround"},
        {ChannelModeOptions::displayName(0, 4), "Match Source"},
        {ChannelModeOptions::displayName(2, 2), "Match Source"},
        {ChannelModeOptions::displayName(256, 2), "Match Source"},  // no 8-bit mode
        {ChannelModeOptions::displayName(0, 262), "Match Source"},  // 262 is not 6
        {ChannelModeOptions::displayName(-1, 2), "Match Source"},
        {DacSettlingDelayOptions::displayName(0), "Off"},
        {DacSettlingDelayOptions::displayName(1500), "1.5 s"},
        {DacSettlingDelayOptions::displayName(5000), "5.0 s"},
        {DacSettlingDelayOptions::displayName(700), "Off"},
        {PrecacheCountOptions::displayName(0), "Off (no precaching)"},
        {PrecacheCountOptions::displayName(1), "1 track ahead"},
        {PrecacheCountOptions::displayName(5), "5 tracks ahead"},
        {PrecacheCountOptions::displayName(9), "2 tracks ahead"},
        {PrecacheSpeedLimitOptions::displayName(0), "Unlimited"},
        {PrecacheSpeedLimitOptions::displayName(640), "5 Mbps"},
        {PrecacheSpeedLimitOptions::displayName(5120), "40 Mbps"},
        {PrecacheSpeedLimitOptions::displayName(256), "2 Mbps"},
        {PrecacheSpeedLimitOptions::displayName(384), "3 Mbps"},
        {PrecacheSpeedLimitOptions::displayName(100), "0 Mbps"},
        {StreamQualityOptions::displayName(0), "Original"},
        {StreamQualityOptions::displayName(160), "160 kbps"},
        {StreamQualityOptions::displayName(64), "Original"},
        {ConversionBitrateOptions::displayName(96), "96 kbps"},
        {ConversionBitrateOptions::displayName(160), "128 kbps"},
        {RaymarchDetailSettingsView::detailName(2), "Minimal"},
        {RaymarchDetailSettingsView::detailName(7), "Full"},
        {VizAdvanceModeSettingsView::modeName(0), "Timed"},
        {VizAdvanceModeSettingsView::modeName(1), "Per Track"},
        {VizAdvanceModeSettingsView::modeName(7), "Manual"},
    };
    // The index goes into the message because the two texts alone don't tell which function and
    // argument they came from.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(SettingsOptionTables, RowsKeepTheirOnScreenOrder) {
    std::vector<int64_t> advance;
    for (const auto& row : vorlind::VizAdvanceModeSettingsView::options)
        advance.push_back(row.value);
    // The rows are not sorted by value, so code must not take a row's position for its stored
    // number: row 0 holds 2.
    EXPECT_EQ(advance, (std::vector<int64_t>{2, 0, 1}));  // Manual first
    std::vector<uint32_t> delays;
    for (const auto& row : vorlind::DacSettlingDelayOptions::options) delays.push_back(row.value);
    // The count is fixed first, so that a missing last row can't slip through the loop below.
    // Eleven rows in steps of 500 run from 0 to 5000 ms.
    ASSERT_EQ(delays.size(), 11u);
    for (size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(delays[i], 500u * i);
    // Each speed limit is 128 per megabit of its label.
    for (const auto& row : vorlind::PrecacheSpeedLimitOptions::options) {
        const std::string label = row.label;
        // The 0 row means no limit and its label holds no number, so the rule of 128 can't apply
        // to it.
        if (row.value == 0) continue;
        EXPECT_EQ(std::to_string(row.value / 128) + " Mbps", label);
        // Whole division hides a remainder: 700 / 128 is also 5, so the check above alone would
        // accept 700 for 5 Mbps.
        EXPECT_EQ(row.value % 128, 0u);
    }
    // The resampler texts name the resampler that is built in.
    for (const auto& row : vorlind::ResamplerQualityOptions::options) {
        const std::string detail = row.detail;
        EXPECT_EQ(detail.find("r8brain"), std::string::npos) << detail;
    }
}

TEST(SettingsRules, CacheGigabytesAndTheStepper) {
    constexpr uint64_t G = rules::kGigabyte;
    struct Shown {
        uint64_t bytes, gb;
    };
    // Part gigabytes are cut off, not rounded: three and a half shows as 3. Anything below one
    // gigabyte, zero included, shows as 1. There is no upper cap, so 200 stays 200 although the
    // stepper ends at 100.
    for (const Shown& c : std::vector<Shown>{{0, 1},
                                             {500000000, 1},
                                             {G / 2, 1},
                                             {G - 1, 1},
                                             {G, 1},
                                             {2 * G, 2},
                                             {3 * G + 1, 3},
                                             {3 * G + G / 2, 3},
                                             {200 * G, 200}})
        EXPECT_EQ(rules::cacheGigabytes(c.bytes), c.gb) << c.bytes;

    struct Step {
        uint64_t shown;
        int direction;
        std::optional<uint64_t> next;
    };
    // The stepper runs from 1 to 100, and an empty result means that there is no step to take. A
    // value above the range can't go up, and one step down brings it to 100, not to 199. Direction
    // 0 is no step at all.
    for (const Step& c : std::vector<Step>{{1, -1, std::nullopt},
                                           {1, +1, 2},
                                           {3, +1, 4},
                                           {3, -1, 2},
                                           {99, +1, 100},
                                           {100, +1, std::nullopt},
                                           {100, -1, 99},
                                           {200, +1, std::nullopt},
                                           {200, -1, 100},  // back into the stepper's range
                                           {5, 0, std::nullopt}})
        EXPECT_EQ(rules::cacheStep(c.shown, c.direction), c.next) << c.shown << " " << c.direction;

    // Four gigabytes are 4 times 2^30 bytes, so these are binary units, while fileSizeText counts
    // in thousands.
    EXPECT_EQ(rules::cacheBytes(4), 4294967296ULL);
    // 2^40 gigabytes would be 2^70 bytes, too many for 64 bits. The result stops at the largest
    // value, where plain multiplication would wrap round to 0.
    EXPECT_EQ(rules::cacheBytes(1ULL << 40), std::numeric_limits<uint64_t>::max());
}

TEST(SettingsRules, SliderGridAndConversions) {
    struct Snap {
        double value, lower, upper, step, want;
    };
    // Values go to the nearest step: 112 / 25 is 4.48 and gives 100, while 113 / 25 is 4.52 and
    // gives 125. Values outside the range end at the nearer bound. NaN compares false with
    // everything, so it needs a rule of its own and becomes the lower bound.
    for (const Snap& c :
         std::vector<Snap>{{112.0, 0, 500, 25, 100},
                           {113.0, 0, 500, 25, 125},
                           {-40, 0, 500, 25, 0},
                           {900, 0, 500, 25, 500},
                           {74, 50, 2000, 50, 50},
                           {76, 50, 2000, 50, 100},
                           {12.4, 0, 30, 1, 12},
                           {std::numeric_limits<double>::quiet_NaN(), 50, 2000, 50, 50}})
        EXPECT_DOUBLE_EQ(rules::snapToStep(c.value, c.lower, c.upper, c.step), c.want) << c.value;

    EXPECT_EQ(rules::sliderInteger(299.9), 299);
    // The fraction is cut towards zero; rounding down would give -1 here.
    EXPECT_EQ(rules::sliderInteger(-0.5), 0);
    // Converting a double this large straight to an integer is undefined in C++, so the limit has
    // to be applied before the cast.
    EXPECT_EQ(rules::sliderInteger(1e300), std::numeric_limits<int64_t>::max());

    EXPECT_EQ(rules::secondsToMilliseconds(12.0), 12000u);
    EXPECT_EQ(rules::secondsToMilliseconds(0.0), 0u);
    EXPECT_EQ(rules::secondsToMilliseconds(-3.0), 0u);
    // 1e12 seconds are 1e15 milliseconds, far beyond 32 bits, so the result stays at the maximum;
    // negative times become 0.
    EXPECT_EQ(rules::secondsToMilliseconds(1e12), std::numeric_limits<uint32_t>::max());

    EXPECT_EQ(rules::asUnsigned32(4294967295LL), std::optional<uint32_t>(4294967295u));
    // This is 2^32, whose low 32 bits are 0. These two conversions refuse a value that doesn't fit
    // instead of limiting it, so a caller can tell it from a real 0 and choose its own default.
    EXPECT_EQ(rules::asUnsigned32(4294967296LL), std::nullopt);
    EXPECT_EQ(rules::asUnsigned32(-1), std::nullopt);
    EXPECT_EQ(rules::asUnsigned8(255), std::optional<uint8_t>(255));
    EXPECT_EQ(rules::asUnsigned8(256), std::nullopt);
}

TEST(SettingsRules, ValueAndOutcomeTexts) {
    EXPECT_EQ(rules::secondsText(15.0), "15 s");
    EXPECT_EQ(rules::secondsText(0.0), "0 s");
    EXPECT_EQ(rules::millisecondsText(75), "75 ms");

    struct Percent {
        double fraction;
        const char* text;
    };
    // Percentages are cut, not rounded, so 0.999 stays at 99% and 100% appears only for a full
    // value. 0.29 is the delicate case: in doubles, 0.29 * 100 comes out just below 29, and a bare
    // cast would show 28%. A negative fraction shows as 0%.
    for (const Percent& c : std::vector<Percent>{
             {0, "0%"}, {0.456, "45%"}, {0.29, "29%"}, {0.999, "99%"}, {1, "100%"}, {-1, "0%"}})
        EXPECT_EQ(rules::percentText(c.fraction), c.text) << c.fraction;

    struct Size {
        uint64_t bytes;
        const char* text;
    };
    // Units are powers of 1000. KB are whole numbers, 1.5 MB shows one decimal and 1.23 GB two,
    // and zeros at the end are dropped, as in 2 MB. The unit has to be settled after rounding:
    // 999499 stays at 999 KB, but 999999 would round to 1000 KB and so becomes 1 MB.
    for (const Size& c : std::vector<Size>{{1, "1 byte"},
                                           {532, "532 bytes"},
                                           {999, "999 bytes"},
                                           {1000, "1 KB"},
                                           {1500, "2 KB"},
                                           {999499, "999 KB"},
                                           {999999, "1 MB"},  // rounds into the next unit
                                           {1500000, "1.5 MB"},
                                           {2000000, "2 MB"},
                                           {1234567890, "1.23 GB"},
                                           {3250000000ULL, "3.25 GB"},
                                           {1000000000000ULL, "1 TB"}})
        EXPECT_EQ(rules::fileSizeText(c.bytes), c.text) << c.bytes;

    // The first argument is the bytes freed, the second tells whether active tracks were kept. The
    // four calls cover each pairing of zero and non-zero, and each has its own text.
    EXPECT_EQ(rules::clearCachesMessage(1500000, 0), "Cleared 1.5 MB");
    EXPECT_EQ(rules::clearCachesMessage(1500000, 2), "Cleared 1.5 MB (kept active tracks)");
    EXPECT_EQ(rules::clearCachesMessage(0, 2), "Only active tracks remain");
    EXPECT_EQ(rules::clearCachesMessage(0, 0), "Nothing to clear");

    // With no version or build given, fixed texts stand in, so the window has something to show.
    EXPECT_EQ(rules::versionText(std::nullopt), "1.0");
    EXPECT_EQ(rules::buildText(std::nullopt), "1");
    EXPECT_EQ(rules::versionText(std::string("2.3.1")), "2.3.1");
    EXPECT_EQ(rules::buildText(std::string("417")), "417");
}

TEST(SettingsNavigation, PushAndPop) {
    vorlind::SettingsNavStack nav;
    EXPECT_FALSE(nav.pop());  // an empty stack stays empty
    EXPECT_TRUE(nav.empty());
    nav.push(vorlind::SettingsDestination::dsdFilter);
    // An empty stack gives a null top, so this must hold before the next line dereferences it.
    ASSERT_NE(nav.top(), nullptr);
    EXPECT_EQ(*nav.top(), vorlind::SettingsDestination::dsdFilter);
    // The result tells whether anything was removed: true here, false for the empty stack above.
    EXPECT_TRUE(nav.pop());
    EXPECT_EQ(nav.top(), nullptr);

    int popped = 0;
    vorlind::SettingsPopAction none;  // the default with no window above: nothing happens
    none();
    // The action refers to the local counter, which is declared earlier and so outlives it. A
    // count of 1 shows that the call runs the function at once and just one time.
    vorlind::SettingsPopAction counting{[&popped] { ++popped; }};
    counting();
    EXPECT_EQ(popped, 1);
}

}  // namespace
