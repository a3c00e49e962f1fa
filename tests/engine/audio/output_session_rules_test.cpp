/*
 * Pins the rules around an output session: turning a rate and milliseconds into a back-end config,
 * naming channel layouts, sizing the mixer's ring and its refill mark, and wording the stages of a
 * signal path. The first three tests are arithmetic and lookup. The last builds AudioStage values
 * by hand, converts each with toSignalStageInfo() and compares label and detail against a table.
 */
#include <gtest/gtest.h>

#include "engine/audio/output/output_session_rules.h"

using namespace player;

TEST(OutputSessionRules, BackendConfigFromRateAndMilliseconds) {
    auto c = backendConfigFor(96000, 6, 20, 44100);
    EXPECT_EQ(c.sampleRate, 96000u);
    // 20 ms at 96 kHz is 1920 frames. Below, a rate of 0 takes the 44100 fallback, and 46 ms of
    // it, 2028.6 frames, is cut to 2028.
    EXPECT_EQ(c.bufferFrames, 1920u);
    EXPECT_EQ(c.bitsPerSample, 32);
    EXPECT_TRUE(c.isFloat);
    EXPECT_EQ(c.channelLayout, ChannelLayout::Surround51);
    auto d = backendConfigFor(0, 2, 46, 44100);
    EXPECT_EQ(d.sampleRate, 44100u);
    EXPECT_EQ(d.bufferFrames, 2028u);
}

TEST(OutputSessionRules, ChannelLayoutTable) {
    // Indexed by channel count: 3, 5 and 7 have no named layout and 0 is unknown. A count past the
    // table, such as 12, is discrete too.
    const ChannelLayout expected[] = {
        ChannelLayout::Unknown,    ChannelLayout::Mono,     ChannelLayout::Stereo,
        ChannelLayout::Discrete,   ChannelLayout::Quad,     ChannelLayout::Discrete,
        ChannelLayout::Surround51, ChannelLayout::Discrete, ChannelLayout::Surround71};
    for (uint32_t ch = 0; ch <= 8; ++ch)
        EXPECT_EQ(channelLayoutForChannels(ch), expected[ch]) << ch;
    EXPECT_EQ(channelLayoutForChannels(12), ChannelLayout::Discrete);
    EXPECT_STREQ(channelLayoutName(ChannelLayout::Surround71), "7.1");
    EXPECT_STREQ(channelLayoutName(ChannelLayout::Discrete), "");
}

TEST(OutputSessionRules, MixerBufferAndSettling) {
    EXPECT_EQ(mixerBufferMs(100, 48000, false, 0), 100u);
    // The length doubles here because 192 kHz is twice 96 kHz. In the two lines after it, the
    // floor of five device periods only raises a length: 110 replaces 20, while 200 stays.
    EXPECT_EQ(mixerBufferMs(100, 192000, false, 0), 200u) << "scaled above 96 kHz";
    EXPECT_EQ(mixerBufferMs(20, 48000, true, 1024), 110u) << "five periods of 22 ms (rounded up)";
    EXPECT_EQ(mixerBufferMs(200, 48000, true, 1024), 200u);
    // The refill mark: half the ring, unless that would leave less than one device period
    // in it when the fill thread is woken; the minimum (0) without a period or below three.
    struct Mark {
        uint32_t bufferMs, rate, callbackFrames, markMs;
    };
    // 2048 frames at 48 kHz last 42.7 ms, so three periods need 128 ms: the 150 ms ring is marked
    // at 75 and the 100 ms ring gets 0. Halves are cut, 215 / 2 giving 107.
    for (const Mark& m : {Mark{230, 48000, 2208, 115}, Mark{215, 48000, 2048, 107},
                          Mark{100, 48000, 2048, 0}, Mark{100, 48000, 0, 0}, Mark{100, 0, 512, 0},
                          Mark{150, 48000, 2048, 75}, Mark{1000, 44100, 512, 500}}) {
        EXPECT_EQ(mixerRefillMarkMs(m.bufferMs, m.rate, m.callbackFrames), m.markMs)
            << m.bufferMs << " ms ring, " << m.callbackFrames << "-frame periods";
    }
    EXPECT_EQ(dacSettlingFrames(250, 48000), 12000u);
    EXPECT_EQ(dacSettlingFrames(0, 48000), 0u);
    EXPECT_EQ(dacSettlingFrames(250, 0), 0u);
    EXPECT_STREQ(kErrorBackendInit, "Failed to initialize audio backend");
}

TEST(OutputSessionRules, SignalPathLabels) {
    auto source = [](uint8_t codec, int32_t bitrate, bool transcoded) {
        AudioStage s;
        s.type = kStageSource;
        s.source.codec = codec;
        s.source.bitrate = bitrate;
        s.source.transcoded = transcoded;
        return toSignalStageInfo(s);
    };
    struct Case {
        SignalStageInfo info;
        const char* label;
        const char* detail;
    };
    AudioStage net;
    net.source.networkStream = true;
    net.source.url = "udp://10.0.0.2:5000";
    AudioStage resampler;
    resampler.type = kStageResampler;
    resampler.resamplerKind = kResamplerSoxr;
    AudioStage liveResampler = resampler;
    liveResampler.resamplerKind = kResamplerLibsamplerate;
    AudioStage noResampler = resampler;
    // A kind that matches neither library is expected to read "None".
    noResampler.resamplerKind = 9;
    AudioStage leveling;
    leveling.type = kStageProcessing;
    leveling.processing.name = "Volume Leveling";
    leveling.processing.gainDb = -3.24f;
    AudioStage flat = leveling;
    // With one decimal 0.04 dB would print as 0.0, so its row expects no detail at all.
    flat.processing.gainDb = 0.04f;
    AudioStage output;
    output.type = kStageOutput;
    output.outputApi = "ALSA";
    output.outputDevice = "USB DAC";
    output.outputLatencyMs = 21.333f;
    AudioStage longName = output;
    longName.outputDevice = std::string(300, 'n');
    // Declared before the table, which keeps a pointer into this string until the loop is done.
    const std::string cut(255, 'n');
    AudioStage odd;
    odd.type = 42;
    // A bitrate of 0 yields no rate text, and the DSD row shows only the transcode mark although
    // its bitrate is set. From 1000 kbps on, the unit is Mbps with one decimal.
    const std::vector<Case> cases = {
        {source(1, 900000, false), "FLAC", "900 kbps"},
        {source(1, 1411200, false), "FLAC", "1.4 Mbps"},
        // Whole kilobits, then megabits: 1,250 kbps is 1.25, which rounds to even.
        {source(1, 1250500, false), "FLAC", "1.2 Mbps"},
        {source(1, 1000000, false), "FLAC", "1.0 Mbps"},
        {source(5, 128000, true), "Opus", "128 kbps · Transcode"},
        {source(10, 5644800, true), "DSD128", "Transcode"},
        {source(2, 0, false), "MP3", ""},
        {source(16, 1000, false), "Unknown", "1 kbps"},
        {toSignalStageInfo(net), "Network Stream", "udp://10.0.0.2:5000"},
        {toSignalStageInfo(resampler), "soxr", ""},
        {toSignalStageInfo(liveResampler), "libsamplerate", ""},
        {toSignalStageInfo(noResampler), "None", ""},
        {toSignalStageInfo(leveling), "Volume Leveling", "-3.2 dB"},
        {toSignalStageInfo(flat), "Volume Leveling", ""},
        {toSignalStageInfo(output), "ALSA", "USB DAC (21.3 ms)"},
        {toSignalStageInfo(odd), "Unknown", ""},
        // The device's name and latency are cut at 255 characters.
        {toSignalStageInfo(longName), "ALSA", cut.c_str()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.info.label, c.label);
        EXPECT_EQ(c.info.detail, c.detail) << c.label;
    }
    // The text is rounded to -3.2 dB, but the number beside it keeps its full value.
    EXPECT_FLOAT_EQ(toSignalStageInfo(leveling).gainDb, -3.24f);
}
