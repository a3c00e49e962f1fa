/*
 * Table-driven tests for the rules that pick the sample rate and channel count the mixer should
 * run at, from the user's settings, the track's own format and what the output device accepts.
 * Each row goes through a fake device that answers with fixed values and counts how often it was
 * asked, so both the result and the questions put to the device can be checked. A 0 stands for no
 * value: as a target it leaves the mixer's as it is, and from the device it means no restriction.
 */
#include <gtest/gtest.h>

#include "engine/playback/controller/reconfigure_rules.h"

namespace {

namespace format_rules = player::reconfigure_rules;
// Both modes are held as uint8_t, the type of a row's mode field, so a row can also use a plain
// number such as 7 or 3 to stand for a mode the rules don't know.
constexpr uint8_t kFixedMode = format_rules::kFixed;
constexpr uint8_t kMatchMode = format_rules::kMatchSource;

// A device that clocks `clock` whatever it is asked (0: it takes any rate) and plays at most
// `limit` channels (0: no limit); with neither, it has no callbacks at all.
struct FakeOutputDevice {
    uint32_t clock = 0;
    // Independent of the clock: with only one of the two set, both callbacks exist and the other
    // answers 0, which the rules must read as no restriction.
    uint8_t limit = 0;
    int rateAsks = 0;
    int limitAsks = 0;
    // The rate passed in the latest question, 0 while none was asked.
    uint32_t askedRate = 0;

    // The callbacks capture this, so the fake must outlive the Device it hands out and must not be
    // moved or copied in between, or the counts land in the wrong object.
    format_rules::Device device() {
        if (clock == 0 && limit == 0) return {};
        return {[this](uint32_t rate) {
                    ++rateAsks;
                    askedRate = rate;
                    return clock;
                },
                [this] {
                    ++limitAsks;
                    return limit;
                }};
    }
};

TEST(ReconfigureRules, TheTargetRateOfEachSetting) {
    struct Case {
        const char* what;
        uint8_t mode;
        uint32_t fixed, source, clock, expected;
    };
    const Case cases[] = {
        {"fixed at the user's rate", kFixedMode, 48000, 44100, 0, 48000},
        {"fixed ignores the source", kFixedMode, 44100, 96000, 0, 44100},
        {"fixed with no rate set keeps the mixer's", kFixedMode, 0, 44100, 0, 0},
        {"a track at the same rate", kMatchMode, 48000, 48000, 0, 48000},
        {"a higher-rate track", kMatchMode, 48000, 96000, 0, 96000},
        {"nothing open keeps the mixer's", kMatchMode, 48000, 0, 0, 0},
        {"a device with a fixed clock", kMatchMode, 0, 44100, 48000, 48000},
        {"a fixed rate moved to the device's clock", kFixedMode, 96000, 0, 48000, 48000},
        {"no clock asked for when nothing is wanted", kMatchMode, 0, 0, 48000, 0},
        {"an unknown mode asks for nothing", 7, 48000, 44100, 0, 0},
    };
    for (const auto& c : cases) {
        // A new fake for each row starts the counters at 0, so one row's questions can't show up
        // in the next.
        FakeOutputDevice dev{c.clock, 0};
        EXPECT_EQ(format_rules::targetRate(c.mode, c.fixed, c.source, dev.device()), c.expected)
            << c.what;
        // The row with a 48000 clock and nothing wanted is the one that gives this check its
        // force: the other rows expecting 0 have no clock, hence no callback to count.
        if (c.expected == 0) EXPECT_EQ(dev.rateAsks, 0) << c.what;
    }
}

// The layout step comes before the device's limit. Matching a source of 4 gives 6, which a limit
// of 4 brings back to 4 and no limit leaves at 6, while a fixed 4 is taken as it is. The limit
// only lowers: a source of 2 under a limit of 8 stays 2.
TEST(ReconfigureRules, TheTargetChannelsOfEachSetting) {
    struct Case {
        const char* what;
        uint8_t mode, fixed, source, limit, expected;
    };
    const Case cases[] = {
        {"fixed stereo", kFixedMode, 2, 6, 0, 2},
        {"fixed quad stays quad", kFixedMode, 4, 2, 0, 4},
        {"fixed with no count keeps the mixer's", kFixedMode, 0, 2, 0, 0},
        {"a stereo file", kMatchMode, 2, 2, 0, 2},
        {"a mono file", kMatchMode, 2, 1, 0, 1},
        {"a quad file is laid out as 5.1", kMatchMode, 2, 4, 0, 6},
        {"a 5.1 file on a stereo device", kMatchMode, 2, 6, 2, 2},
        {"a quad file on a device of four", kMatchMode, 2, 4, 4, 4},
        {"a limit above the source changes nothing", kMatchMode, 2, 2, 8, 2},
        {"fixed 5.1 on a stereo device", kFixedMode, 6, 0, 2, 2},
        {"nothing open keeps the mixer's", kMatchMode, 2, 0, 2, 0},
        {"an unknown mode asks for nothing", 3, 2, 2, 0, 0},
    };
    for (const auto& c : cases) {
        FakeOutputDevice dev{0, c.limit};
        EXPECT_EQ(format_rules::targetChannels(c.mode, c.fixed, c.source, dev.device()), c.expected)
            << c.what;
    }
}

// Rate and channels fall back separately, so {96000, 0} over a mixer at {48000, 2} gives {96000,
// 2}.
TEST(ReconfigureRules, AMissingTargetKeepsTheMixersValue) {
    struct Case {
        format_rules::Format target, current, expected;
    };
    const Case cases[] = {
        {{0, 0}, {48000, 2}, {48000, 2}},
        {{96000, 0}, {48000, 2}, {96000, 2}},
        {{0, 6}, {48000, 2}, {48000, 6}},
        {{44100, 1}, {48000, 2}, {44100, 1}},
    };
    for (const auto& c : cases) {
        const auto got = format_rules::resolved(c.target, c.current);
        // The channel count is a uint8_t, which a stream would print as a character, hence the
        // cast to int.
        EXPECT_EQ(got.rate, c.expected.rate) << c.target.rate << "/" << int(c.target.channels);
        EXPECT_EQ(got.channels, c.expected.channels)
            << c.target.rate << "/" << int(c.target.channels);
    }
}

TEST(ReconfigureRules, ATrackStartUnderMatchSource) {
    struct Case {
        const char* what;
        bool matchRate, matchChannels;
        format_rules::Format source, current;
        uint32_t clock;
        uint8_t limit;
        format_rules::Format expected;
        // Measured against the mixer's current format after the device had its say, not against
        // the source: a 44100 track on a 48000 clock changes nothing when the mixer is already at
        // 48000.
        bool changes;
        // The count the device's limit cut down, 6 for 5.1 on a stereo device, or 0 if nothing was
        // cut. Raising quad to 5.1 is no cut and leaves it 0.
        uint8_t cappedFrom;
        // The rate the device's clock replaced, 44100 under a 48000 clock, or 0 when the clock
        // agrees with the source or there is none.
        uint32_t clockedFrom;
    };
    const Case cases[] = {
        {"the same format", true, true, {48000, 2}, {48000, 2}, 0, 0, {48000, 2}, false, 0, 0},
        {"a higher rate", true, true, {96000, 2}, {48000, 2}, 0, 0, {96000, 2}, true, 0, 0},
        {"a mono file", true, true, {48000, 1}, {48000, 2}, 0, 0, {48000, 1}, true, 0, 0},
        {"a quad file becomes 5.1",
         true,
         true,
         {48000, 4},
         {48000, 2},
         0,
         0,
         {48000, 6},
         true,
         0,
         0},
        {"5.1 on a stereo device",
         true,
         true,
         {48000, 6},
         {48000, 2},
         0,
         2,
         {48000, 2},
         false,
         6,
         0},
        {"a device with a fixed clock",
         true,
         true,
         {44100, 2},
         {48000, 2},
         48000,
         0,
         {48000, 2},
         false,
         0,
         44100},
        {"a clock at the source's rate",
         true,
         true,
         {44100, 2},
         {48000, 2},
         44100,
         0,
         {44100, 2},
         true,
         0,
         0},
        {"only the rate follows",
         true,
         false,
         {96000, 1},
         {48000, 2},
         0,
         0,
         {96000, 2},
         true,
         0,
         0},
        {"only the channels follow",
         false,
         true,
         {96000, 1},
         {48000, 2},
         0,
         0,
         {48000, 1},
         true,
         0,
         0},
        {"an unknown rate keeps the mixer's",
         true,
         true,
         {0, 6},
         {48000, 2},
         0,
         0,
         {48000, 6},
         true,
         0,
         0},
        {"an unknown count keeps the mixer's",
         true,
         true,
         {96000, 0},
         {48000, 2},
         0,
         0,
         {96000, 2},
         true,
         0,
         0},
    };
    for (const auto& c : cases) {
        FakeOutputDevice dev{c.clock, c.limit};
        const auto got = format_rules::matchSource(c.matchRate, c.matchChannels, c.source,
                                                   c.current, dev.device());
        EXPECT_EQ(got.format.rate, c.expected.rate) << c.what;
        EXPECT_EQ(got.format.channels, c.expected.channels) << c.what;
        EXPECT_EQ(got.changes, c.changes) << c.what;
        EXPECT_EQ(got.cappedFrom, c.cappedFrom) << c.what;
        EXPECT_EQ(got.clockedFrom, c.clockedFrom) << c.what;
        // The device is asked only about what follows the source.
        if (!c.matchRate) EXPECT_EQ(dev.rateAsks, 0) << c.what;
        if (!c.matchChannels) EXPECT_EQ(dev.limitAsks, 0) << c.what;
        // Without a clock askedRate may never be set, so only rows with one are checked. The
        // question must carry the rate wanted before the clock overrides it, 44100 even where the
        // result is 48000.
        if (c.matchRate && c.clock != 0)
            EXPECT_EQ(dev.askedRate, c.source.rate != 0 ? c.source.rate : c.current.rate) << c.what;
    }
}

}  // namespace
