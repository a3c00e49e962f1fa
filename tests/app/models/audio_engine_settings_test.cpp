/*
 * Checks what the model's setters log, send to the engine and store, then the disk cache snapshot
 * and the transport commands. One table of setter cases drives two tests: with an engine each case
 * must show its log line, engine call and keys, and without one only the log line and, for
 * exclusive mode, the stored choice. The remaining tests reach the model through its
 * SettingsEngine and NowPlayingTransport interfaces, comparing its behaviour before and after an
 * engine is connected.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/app/models/model_rig.h"

namespace {

using modeltest::ModelRig;

// What one setter does: its log line, its engine call, and the keys it leaves stored.
struct SetterCase {
    // Printed when a check fails, as every case runs through the same assertions.
    const char* name;
    std::function<void(vorlind::AudioEngine&)> call;
    // The line without its leading "1 ", which the tests add before comparing. Empty means that
    // the setter must log nothing at all.
    std::string log;
    std::string engineCall;                   // empty: none
    // The value "absent" requires that the key is not stored. A key left out of the map is not
    // checked while an engine is connected.
    std::map<std::string, std::string> keys;  // key -> stored value as JSON text
};

// Returns the value as JSON text, so a string keeps its quotes: Den reads back as "Den" in quotes.
// A stored string can therefore not be mistaken for the bare word absent, which marks a missing
// key.
std::string stored(const vorlind::UserDefaults& d, const std::string& key) {
    nlohmann::json value;
    return d.getJson(key, value) ? value.dump() : "absent";
}

// Builds the table afresh for each test. Where a setter takes a mode and a value, both modes are
// listed, because the mode or value decides whether the second key is written: a sample rate of
// 48000 is stored but 0 is not, and a channel count of 6 is stored in mode 0 while 2 in mode 1 is
// not.
std::vector<SetterCase> setterCases() {
    using E = vorlind::AudioEngine;
    // Two entries probe number ranges. The cache size 18446744073709551000 is beyond a signed
    // 64-bit integer and must survive the log, the engine call and the stored JSON unchanged. The
    // buffer of 4000000000 is logged as given but reaches the engine as 2147483647, the largest
    // signed 32-bit value, rather than wrapping to a negative one.
    return {
        {"sample rate, match",
         [](E& e) { e.setSampleRateMode(1, 48000); },
         "setSampleRateMode: matchSource rate=48000",
         "setSampleRateMode 1 48000",
         {{"BriskenSampleRateMode", "1"}, {"BriskenFixedSampleRate", "48000"}}},
        {"sample rate, fixed 0",
         [](E& e) { e.setSampleRateMode(0, 0); },
         "setSampleRateMode: fixed rate=0",
         "setSampleRateMode 0 0",
         {{"BriskenSampleRateMode", "0"}, {"BriskenFixedSampleRate", "absent"}}},
        {"resampler",
         [](E& e) { e.setResamplerQuality(255); },
         "setResamplerQuality: 255",
         "setResamplerQuality 255",
         {{"BriskenResamplerQuality", "255"}}},
        {"cache size",
         [](E& e) { e.setCacheMaxSizeBytes(18446744073709551000ULL); },
         "setCacheMaxSizeBytes: 18446744073709551000",
         "setCacheMaxSizeBytes 18446744073709551000",
         {{"BriskenCacheMaxSizeBytes", "18446744073709551000"}}},
        {"dsd",
         [](E& e) { e.setDsdFilterCutoff(3); },
         "setDsdFilterCutoff: 3",
         "setDsdFilterCutoff 3",
         {{"BriskenDsdFilterCutoff", "3"}}},
        {"channels, match",
         [](E& e) { e.setChannelMode(1, 2); },
         "setChannelMode: mode=1 fixed=2",
         "setChannelMode 1 2",
         {{"BriskenChannelMode", "1"}, {"BriskenFixedChannels", "absent"}}},
        {"channels, fixed",
         [](E& e) { e.setChannelMode(0, 6); },
         "setChannelMode: mode=0 fixed=6",
         "setChannelMode 0 6",
         {{"BriskenChannelMode", "0"}, {"BriskenFixedChannels", "6"}}},
        {"name",
         [](E& e) { e.setPlayerName("Den"); },
         "setPlayerName: Den",
         "setPlayerName Den",
         {{"BriskenPlayerName", "\"Den\""}}},
        {"leveling",
         [](E& e) { e.setLoudnessLeveling(true); },
         "setLoudnessLeveling: true",
         "setLoudnessLeveling true",
         {{"BriskenLoudnessLeveling", "absent"}}},
        {"exclusive",
         [](E& e) { e.setExclusiveMode(true); },
         "setExclusiveMode: true",
         "setExclusiveMode true",
         {{"BriskenExclusiveMode", "true"}}},
        {"sweet fades",
         [](E& e) { e.setSweetFades(false); },
         "setSweetFades: false",
         "setSweetFades false",
         {}},
        {"precache",
         [](E& e) { e.setPrecacheCount(3); },
         "setPrecacheCount: 3",
         "setPrecacheCount 3",
         {}},
        {"precache speed",
         [](E& e) { e.setPrecacheSpeedLimitKbps(0); },
         "setPrecacheSpeedLimitKbps: 0",
         "setPrecacheSpeedLimitKbps 0",
         {}},
        {"wifi",
         [](E& e) { e.setMaxStreamBitrateWiFi(-1); },
         "setMaxStreamBitrateWiFi: -1",
         "setMaxStreamBitrateWifi -1",
         {}},
        {"conversion",
         [](E& e) { e.setConversionBitrate(320); },
         "setConversionBitrate: 320",
         "setConversionBitrate 320",
         {}},
        {"downmix",
         [](E& e) { e.setDownmixToStereo(true); },
         "setDownmixToStereo: true",
         "setDownmixToStereo true",
         {}},
        {"ovra buffer",
         [](E& e) { e.setOvraBufferMs(150); },
         "setOvraBufferMs: 150",
         "setOvraBufferMs 150",
         {{"BriskenOvraBufferMs", "absent"}}},
        {"ovra buffer, too large",
         [](E& e) { e.setOvraBufferMs(4000000000u); },
         "setOvraBufferMs: 4000000000",
         "setOvraBufferMs 2147483647",
         {}},
        {"dac settling",
         [](E& e) { e.setDacSettlingDelayMs(250); },
         "",
         "setDacSettlingDelayMs 250",
         {{"BriskenDacSettlingDelayMs", "absent"}}},
        {"crossfade", [](E& e) { e.setSweetFadeMaxMs(8000); }, "", "setSweetFadeMaxMs 8000", {}},
        {"pause fade", [](E& e) { e.setPauseFadeMs(300); }, "", "setPauseFadeMs 300", {}},
        {"resume fade", [](E& e) { e.setResumeFadeMs(200); }, "", "setResumeFadeMs 200", {}},
        {"seek fade", [](E& e) { e.setSeekFadeMs(40); }, "", "setSeekFadeMs 40", {}},
    };
}

TEST(SettingsPushes, EachSetterLogsAppliesAndStores) {
    for (const SetterCase& c : setterCases()) {
        // A new rig for each case keeps keys and calls of one setter out of the next one's checks.
        ModelRig rig;
        rig.connect();
        // Connecting makes engine calls of its own; dropping them leaves only what the setter
        // causes.
        rig.api->clearCalls();
        c.call(*rig.model);
        if (!c.log.empty()) {
            EXPECT_TRUE(rig.logged("1 " + c.log)) << c.name;
        } else {
            // Strict on purpose: a setter listed without a log line may not log anything, not even
            // a different text.
            EXPECT_TRUE(rig.logs().empty()) << c.name;
        }
        // The recorded text includes the arguments, so this checks the values passed as well as
        // that the call is made exactly once.
        EXPECT_EQ(rig.count(c.engineCall), 1) << c.name;
        for (const auto& [key, value] : c.keys)
            EXPECT_EQ(stored(*rig.defaults, key), value) << c.name;
    }
}

// Without an engine a setter only logs; the exclusive-mode choice is stored all the same.
TEST(SettingsPushes, WithoutAnEngineSettersOnlyLog) {
    for (const SetterCase& c : setterCases()) {
        ModelRig rig;
        // make() gives a model with no engine connected, unlike connect() in the test above.
        c.call(*rig.make());
        if (!c.log.empty()) EXPECT_TRUE(rig.logged("1 " + c.log)) << c.name;
        // Log lines are recorded among the API calls, so those are allowed here; rfind at position
        // 0 is a starts-with test, and a call with another beginning fails.
        for (const auto& call : rig.api->calls()) EXPECT_EQ(call.rfind("log", 0), 0u) << c.name;
        // Exactly the exclusive-mode key, for its own setter; nothing for the others.
        std::map<std::string, std::string> kept;
        // Reads back whatever keys were stored, not just those the case names, so an unexpected
        // one shows up too.
        for (const auto& key : rig.defaults->keys("Brisken"))
            kept[key] = stored(*rig.defaults, key);
        const auto exclusive = c.keys.find("BriskenExclusiveMode");
        std::map<std::string, std::string> expected;
        // For the exclusive-mode case this expects one entry with the value true; in all other
        // cases the expected map stays empty.
        if (exclusive != c.keys.end()) expected.insert(*exclusive);
        // Comparing whole maps catches a missing key, a wrong value and an extra key in one check.
        EXPECT_EQ(kept, expected) << c.name;
    }
}

TEST(SettingsPushes, TheDiskCacheSnapshotReadsTheEngine) {
    ModelRig rig;
    // With no engine the answer is a default-constructed snapshot rather than a failure.
    EXPECT_EQ(rig.make()->diskCacheStatsSnapshot(), vorlind::DiskCacheStatsSnapshot{});
    rig.connect([](vtest::FakeEngineApi::Script& s) {
        // Three different numbers, so that a mix-up of total, limit and file count would show in
        // the comparison below.
        s.cacheTotalBytes = 5000;
        s.cacheLimitBytes = 9000;
        s.cacheFileCount = 3;
    });
    vorlind::SettingsEngine& settings = *rig.model;
    EXPECT_EQ(settings.diskCacheStatsSnapshot(), (vorlind::DiskCacheStatsSnapshot{5000, 9000, 3}));
}

// The system now-playing service's commands go to the engine only while there is one.
TEST(SettingsPushes, TransportCommandsNeedAnEngine) {
    ModelRig rig;
    // The commands go through the interface that the now-playing service uses, here on a model
    // without an engine.
    vorlind::NowPlayingTransport& idle = *rig.make();
    idle.playPause();
    idle.next();
    idle.previous();
    idle.seek(5);
    // The four commands are dropped; none of them creates an engine to serve it.
    EXPECT_EQ(rig.api->createdCount(), 0);
    rig.connect();
    vorlind::NowPlayingTransport& transport = *rig.model;
    transport.playPause();
    transport.next();
    transport.previous();
    // The position must arrive as given: 61000 in, "seek 61000" recorded, with no change of unit.
    transport.seek(61000);
    EXPECT_EQ(rig.count("playPause"), 1);
    EXPECT_EQ(rig.count("next"), 1);
    EXPECT_EQ(rig.count("previous"), 1);
    EXPECT_EQ(rig.count("seek 61000"), 1);
}

}  // namespace
