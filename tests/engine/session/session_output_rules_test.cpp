/*
 * Checks three pieces of output logic on plain values, with no audio device opened. Two of the
 * tests are tables: each row holds an input and the exact texts, uids or index expected, and a
 * loop feeds it to one function, so a new case is just a new row. The cache test is instead a
 * sequence on one object, where each lookup depends on the records and removals before it. Row
 * checks use EXPECT, so one failing row doesn't hide the rest.
 */
#include <gtest/gtest.h>

#include "engine/audio/output/output_session_rules.h"
#include "engine/session/device_picker_rules.h"
#include "engine/session/rate_negotiation_cache.h"

namespace {

// Sets just the three fields the picker cases vary; the others keep the defaults of AudioDevice.
platform::AudioDevice dev(std::string uid, std::string name, bool isDefault = false) {
    platform::AudioDevice d;
    d.uid = std::move(uid);
    d.name = std::move(name);
    d.isDefault = isDefault;
    return d;
}

}  // namespace

TEST(SessionOutputRules, DevicePickerModel) {
    const std::vector<platform::AudioDevice> two = {dev("alsa:a", "Speakers", true),
                                                    dev("alsa:b", "USB DAC")};
    // `labels` and `uids` run in parallel, and `selected` indexes both. Entry 0 is the system
    // default, so with two devices "alsa:b" sits at 2. `what` names the row in a failure message.
    struct Row {
        const char* what;
        std::vector<platform::AudioDevice> devices;
        std::string selection;
        std::vector<std::string> labels;
        std::vector<std::string> uids;
        int selected;
    };
    // A pinned uid not in the device list gets an extra last entry, so the selection stays
    // visible: index 3 after two devices, 1 after none. When two devices share a uid, the later
    // one is selected. A listed device with uid "default" gets no second entry.
    const std::vector<Row> rows = {
        {"following the default",
         two,
         "",
         {"System Default (Speakers)", "Speakers", "USB DAC"},
         {"default", "alsa:a", "alsa:b"},
         0},
        {"a default alias",
         two,
         "aaudio:default",
         {"System Default (Speakers)", "Speakers", "USB DAC"},
         {"default", "alsa:a", "alsa:b"},
         0},
        {"a pinned device",
         two,
         "alsa:b",
         {"System Default (Speakers)", "Speakers", "USB DAC"},
         {"default", "alsa:a", "alsa:b"},
         2},
        {"a pinned device that is gone",
         two,
         "alsa:gone",
         {"System Default (Speakers)", "Speakers", "USB DAC", "alsa:gone (not connected)"},
         {"default", "alsa:a", "alsa:b", "alsa:gone"},
         3},
        // The desktop server's default endpoint is listed, but never names the default.
        {"endpoint aliases",
         {dev("default", "Default"), dev("pw:default", "PipeWire", true),
          dev("alsa:a", "Speakers")},
         "default",
         {"System Default", "PipeWire", "Speakers"},
         {"default", "pw:default", "alsa:a"},
         0},
        {"the same uid twice",
         {dev("alsa:x", "X1"), dev("alsa:x", "X2")},
         "alsa:x",
         {"System Default", "X1", "X2"},
         {"default", "alsa:x", "alsa:x"},
         2},
        {"no devices",
         {},
         "alsa:b",
         {"System Default", "alsa:b (not connected)"},
         {"default", "alsa:b"},
         1},
    };
    for (const Row& r : rows) {
        const auto m = platform::buildDevicePickerModel(r.devices, r.selection);
        EXPECT_EQ(m.labels, r.labels) << r.what;
        EXPECT_EQ(m.uids, r.uids) << r.what;
        EXPECT_EQ(m.selectedIndex, r.selected) << r.what;
    }
    EXPECT_TRUE(player::isDefaultEndpointAlias("pw:default"));
    EXPECT_TRUE(player::isDefaultEndpointAlias("oboe:default"));
    EXPECT_FALSE(player::isDefaultEndpointAlias("alsa:a"));
}

TEST(SessionOutputRules, RateCacheKeepsOneEntryPerRequestAndForgetsPerDevice) {
    player::RateNegotiationCache cache;
    EXPECT_FALSE(cache.lookup("a", 96000, 2));
    // The first three arguments are the request (device, rate, channels), the last two what the
    // device delivered.
    cache.record("a", 96000, 2, 48000, 2);
    cache.record("a", 96000, 2, 44100, 2);  // the same request: updated, not added
    // Differs from the request above only in its channel count, which makes it an entry of its
    // own: four records leave three entries.
    cache.record("a", 96000, 6, 96000, 2);
    cache.record("b", 96000, 2, 96000, 2);
    EXPECT_EQ(cache.entries().size(), 3u);
    EXPECT_EQ(cache.lookup("a", 96000, 2), std::make_pair(44100u, uint8_t{2}));
    EXPECT_EQ(cache.lookup("a", 96000, 6), std::make_pair(96000u, uint8_t{2}));
    EXPECT_FALSE(cache.lookup("a", 48000, 2));  // every key must match
    // Drops what was learned about "a" while the entry for "b" stays.
    cache.invalidate("a");
    EXPECT_FALSE(cache.lookup("a", 96000, 2));
    EXPECT_TRUE(cache.lookup("b", 96000, 2));
    cache.clear();
    EXPECT_TRUE(cache.entries().empty());
}

TEST(SessionOutputRules, SignalPathTexts) {
    using player::AudioStage;
    auto source = [](uint8_t codec, int32_t bitrate, bool transcoded) {
        AudioStage s;
        s.type = player::kStageSource;
        s.source.codec = codec;
        s.source.bitrate = bitrate;
        s.source.transcoded = transcoded;
        return s;
    };
    auto of = [](uint32_t type) {
        AudioStage s;
        s.type = type;
        return s;
    };
    // Has a codec and a bitrate as well, to show that a network stream displays its own label and
    // the url in their place.
    AudioStage network = source(1, 900000, false);
    network.source.networkStream = true;
    network.source.url = "live from kitchen";
    AudioStage soxr = of(player::kStageResampler);
    soxr.resamplerKind = player::kResamplerSoxr;
    AudioStage otherResampler = of(player::kStageResampler);
    otherResampler.resamplerKind = 9;
    AudioStage tiny = of(player::kStageProcessing);
    tiny.processing.name = "Leveling";
    // At one decimal this would read as zero, so the expected detail is empty; the copy below with
    // 3.0 gives "+3.0 dB".
    tiny.processing.gainDb = -0.04f;
    AudioStage boost = tiny;
    boost.processing.gainDb = 3.0f;
    AudioStage output = of(player::kStageOutput);
    output.outputApi = "Virtual";
    output.outputDevice = "Virtual d";
    output.outputLatencyMs = 12.5f;

    struct Row {
        AudioStage stage;
        const char* label;
        const char* detail;
    };
    // Bitrates from a million up read in Mbps with one decimal (1411200 gives 1.4), smaller ones
    // in whole kbps rounded down (999 gives 0). A bitrate of 0 means none is shown, leaving
    // "Transcode" alone or nothing. Codecs, stage types and resampler kinds without a name still
    // get a label, "Unknown" or "None".
    const std::vector<Row> rows = {
        {network, "Network Stream", "live from kitchen"},
        {source(1, 1411200, false), "FLAC", "1.4 Mbps"},
        {source(5, 128000, true), "Opus", "128 kbps · Transcode"},
        {source(9, 2822400, false), "DSD64", ""},
        {source(2, 0, true), "MP3", "Transcode"},
        {source(2, 999, false), "MP3", "0 kbps"},
        {source(99, 0, false), "Unknown", ""},
        {of(player::kStageDecoder), "Decoder", ""},
        {of(player::kStageFormatConversion), "Format Conversion", ""},
        {soxr, "soxr", ""},
        {otherResampler, "None", ""},
        {tiny, "Leveling", ""},
        {boost, "Leveling", "+3.0 dB"},
        {of(player::kStageMixer), "Mixer", ""},
        {output, "Virtual", "Virtual d (12.5 ms)"},
        {of(9), "Unknown", ""},
    };
    for (const Row& r : rows) {
        const player::SignalStageInfo info = player::toSignalStageInfo(r.stage);
        EXPECT_EQ(info.label, r.label) << r.label << " " << r.detail;
        EXPECT_EQ(info.detail, r.detail) << r.label;
        EXPECT_EQ(info.type, r.stage.type);
    }
}
