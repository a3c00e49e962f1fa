/*
 * Pins the arithmetic that fits a requested format to what a device offers: rate, channel count,
 * buffer size, latency and queue depth. Each expectation is a call with literal arguments and
 * stands by itself, except where a rate list is carried from one call into the next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/audio/output/audio_output_negotiation.h"

using namespace platform;

TEST(OutputNegotiation, RateChoiceTable) {
    struct Case {
        uint32_t asked;
        std::vector<uint32_t> offered;
        uint32_t expected;
    };
    // A member of the asked rate's family (multiples of 44100 or of 48000) wins over a closer
    // outsider. In the last row 46050 lies 1950 from both offers.
    const std::vector<Case> cases = {
        {44100, {48000, 96000}, 48000},          // no family member: nearest
        {88200, {44100, 48000, 96000}, 44100},   // same family, below
        {44100, {88200, 48000}, 88200},          // same family, above beats nearer 48000
        {192000, {44100, 48000, 96000}, 96000},  // highest of the family below
        {96000, {96000, 44100}, 96000},          // listed
        {0, {48000}, 0},                         // nothing asked
        {50000, {}, 50000},                      // nothing known
        {46050, {44100, 48000}, 44100},          // tie on distance: the first listed wins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseSupportedRate(c.asked, c.offered), c.expected) << c.asked;
    }
}

TEST(OutputNegotiation, SpanListsEndsThenStandardRatesInside) {
    std::vector<uint32_t> list;
    appendSupportedRatesInSpan(44100, 192000, list);
    EXPECT_EQ(list, (std::vector<uint32_t>{44100, 192000, 48000, 88200, 96000, 176400}));
    // The list is appended to, not cleared, and 48000 goes in although already present; a span of
    // one rate adds it once, so six entries become seven.
    appendSupportedRatesInSpan(48000, 48000, list);
    EXPECT_EQ(list.back(), 48000u);
    EXPECT_EQ(list.size(), 7u);
}

TEST(OutputNegotiation, ChannelDemotion) {
    auto five = chooseChannels(5, player::ChannelLayout::Discrete, 2);
    EXPECT_TRUE(five.demoted);
    EXPECT_EQ(five.channels, 2);
    EXPECT_EQ(five.layout, player::ChannelLayout::Stereo);
    auto six = chooseChannels(6, player::ChannelLayout::Surround51, 8);
    EXPECT_FALSE(six.demoted);
    EXPECT_EQ(six.layout, player::ChannelLayout::Surround51);
    EXPECT_FALSE(chooseChannels(2, player::ChannelLayout::Stereo, 1).demoted)
        << "only 3 or more are demoted";
    EXPECT_FALSE(chooseChannels(8, player::ChannelLayout::Surround71, 0).demoted)
        << "unknown capacity";
}

TEST(OutputNegotiation, BufferRules) {
    // 22 frames at 44.1 kHz last about 0.5 ms, so 46 ms is used instead: 46 * 48 = 2208. The next
    // line carries 100 ms over, 4410 frames becoming 9600.
    EXPECT_EQ(carryBufferOverRate(22, 44100, 48000), 2208u) << "under 1 ms counts as 46 ms";
    EXPECT_EQ(carryBufferOverRate(4410, 44100, 96000), 9600u);
    EXPECT_EQ(scaleBufferToRate(2048, 44100, 48000), 2229u);
    EXPECT_EQ(clampBufferToDevice(16, 64, 8192), 64u);
    EXPECT_EQ(clampBufferToDevice(100000, 64, 8192), 8192u);
    EXPECT_EQ(clampBufferToDevice(1000, 64, 0), 1000u) << "unknown range";
    // 512 frames at 96 kHz last as long as 256 at 48 kHz; a count of 0 falls back to the 2048.
    EXPECT_EQ(callbackFramesFor(512, 96000, 48000, 2048), 256u);
    EXPECT_EQ(callbackFramesFor(512, 48000, 48000, 2048), 512u);
    EXPECT_EQ(callbackFramesFor(0, 48000, 48000, 2048), 2048u);
    // The two 480s add up to 960 frames, 20 ms at 48 kHz; with zeros the 2048-frame buffer stands
    // in, about 42.7 ms.
    EXPECT_FLOAT_EQ(outputLatencyMs(480, 480, 48000, 48000, 2048), 20.0f);
    EXPECT_FLOAT_EQ(outputLatencyMs(0, 0, 0, 48000, 2048), 2048 * 1000.0f / 48000);
    auto depth = queueDepthForLatency(20.0f, 48000, 2048);
    EXPECT_EQ(depth.frames, 960u);
    EXPECT_EQ(depth.source, AudioOutputBackend::QueueDepth::kEstimated);
    EXPECT_EQ(queueDepthForLatency(0.0f, 48000, 2048).source,
              AudioOutputBackend::QueueDepth::kFallback);
    EXPECT_EQ(queueDepthForLatency(5.0f, 0, 2048).source, AudioOutputBackend::QueueDepth::kNone);
}
