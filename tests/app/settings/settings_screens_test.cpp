// The option screens over the engine model and the scripted engine: what each marks on a
// first open, what choosing an option stores and sends, and the screens' own rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/settings/settings_rig.h"

namespace {

using vorlind::OptionEntry;
using vorlind::SettingsDestination;
using D = SettingsDestination;

// The name of each marked option of the screen on top of the stack.
std::vector<std::string> marked(vorlind::SettingsView& view) {
    std::vector<std::string> out;
    // A screen must be on the stack: currentScreen() is null once the stack is empty, and it is
    // dereferenced here without a check.
    for (const OptionEntry& e : view.currentScreen()->entries())
        if (e.selected) out.push_back(e.name);
    return out;
}

// Index of the option named `name` on the screen on top of the stack.
size_t indexOf(vorlind::SettingsView& view, const std::string& name) {
    const auto entries = view.currentScreen()->entries();
    // The index counts separators too, because select() takes a position in the whole entry list.
    // Skipping them in the count would choose the wrong row on a screen such as Sample Rate, where
    // entry 1 is a separator.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].kind == OptionEntry::Kind::option && entries[i].name == name) return i;
    ADD_FAILURE() << "no option " << name;
    // ADD_FAILURE marks the test as failed but lets it run on, so a value is still needed; one
    // past the end names no entry.
    return entries.size();
}

// Gives the stored value as JSON text, so the number 96000 reads as 96000 without quotes while a
// stored string would keep its quotes. A key that was not written reads as absent, which no stored
// number can match.
std::string storedJson(const vorlind::UserDefaults& d, const std::string& key) {
    nlohmann::json value;
    return d.getJson(key, value) ? value.dump() : "absent";
}

// One rig and one view serve all the cases, so a screen that wrote a default on opening would show
// up in the key check after the loop. The engine is not connected here: the marks have to come
// from the defaults alone.
TEST(SettingsScreens, FirstOpenMarksTheDefaults) {
    struct Case {
        SettingsDestination destination;
        std::string title;
        std::vector<std::string> marked;
        bool help;
        vorlind::OptionColumnAlignment alignment;
    };
    using A = vorlind::OptionColumnAlignment;
    const std::vector<Case> cases = {
        {D::sampleRate, "Sample Rate", {"44.1 kHz"}, false, A::centered},
        {D::resamplerQuality, "Resampler", {"Balanced"}, false, A::centered},
        {D::dsdFilter, "DSD Filter", {"30 kHz"}, true, A::leading},
        {D::channelMode, "Channel Mode", {"Match Source"}, true, A::leading},
        {D::dacSettlingDelay, "DAC Sample-Rate Switching Delay", {"Off"}, true, A::leading},
        {D::precacheCount, "Background Precache", {"2 tracks ahead"}, true, A::leading},
        {D::precacheSpeedLimit, "Precache Speed Limit", {"Unlimited"}, true, A::leading},
        {D::streamingQuality, "Streaming Quality", {"Original"}, true, A::leading},
        {D::conversionBitrate, "Conversion Bitrate", {"128 kbps"}, true, A::leading},
        {D::raymarchDetail, "Raymarching Detail", {"Minimal"}, true, A::leading},
        {D::vizAdvanceMode, "Preset Advance", {"Timed"}, true, A::leading},
    };
    settingstest::SettingsRig rig;
    auto view = rig.open();
    for (const Case& c : cases) {
        view->push(c.destination);
        ASSERT_NE(view->currentScreen(), nullptr);
        EXPECT_EQ(view->currentScreen()->title(), c.title);
        EXPECT_EQ(marked(*view), c.marked) << c.title;
        EXPECT_EQ(view->currentScreen()->helpText().has_value(), c.help) << c.title;
        EXPECT_EQ(view->currentScreen()->alignment(), c.alignment) << c.title;
        // The stack must be empty again before the next case, or its screen would open on top of
        // this one.
        view->pop();
        EXPECT_EQ(view->currentScreen(), nullptr);
    }
    EXPECT_TRUE(rig.defaults->keys("Brisken").empty()) << "opening a screen stores nothing";
}

// Checks three effects of one choice: what is stored, what the engine is told, and that the screen
// closes. It also checks their order, through a hook that reads the settings at the moment the
// engine call arrives.
TEST(SettingsScreens, ChoosingStoresSendsAndPops) {
    struct Case {
        SettingsDestination destination;
        std::string option;
        // Key and value text, in the order in which the hook reads them back; the comparison with
        // storedAtCall depends on that order.
        std::vector<std::pair<std::string, std::string>> stored;
        std::optional<std::string> call;  // none: the screen only stores
    };
    // The stored number is often not the one in the label. 10 Mbps is kept as 1280, that is 10
    // times 128, and 24 kHz is kept as the option number 1. Sample rate and channel mode write two
    // keys for one choice, and mode 0 stands for a fixed value.
    const std::vector<Case> cases = {
        {D::sampleRate,
         "96 kHz",
         {{"BriskenSampleRateMode", "0"}, {"BriskenFixedSampleRate", "96000"}},
         "setSampleRateMode 0 96000"},
        {D::resamplerQuality,
         "FFmpeg",
         {{"BriskenResamplerQuality", "255"}},
         "setResamplerQuality 255"},
        {D::dsdFilter, "24 kHz", {{"BriskenDsdFilterCutoff", "1"}}, "setDsdFilterCutoff 1"},
        {D::channelMode,
         "5.1 Surround",
         {{"BriskenChannelMode", "0"}, {"BriskenFixedChannels", "6"}},
         "setChannelMode 0 6"},
        {D::dacSettlingDelay,
         "2.5 s",
         {{"BriskenDacSettlingDelayMs", "2500"}},
         "setDacSettlingDelayMs 2500"},
        {D::precacheCount,
         "Off (no precaching)",
         {{"BriskenPrecacheCount", "0"}},
         "setPrecacheCount 0"},
        {D::precacheSpeedLimit,
         "10 Mbps",
         {{"BriskenPrecacheSpeedLimitKbps", "1280"}},
         "setPrecacheSpeedLimitKbps 1280"},
        {D::streamingQuality,
         "192 kbps",
         {{"BriskenStreamMaxBitrateWiFi", "192"}},
         "setMaxStreamBitrateWifi 192"},
        {D::conversionBitrate,
         "320 kbps",
         {{"BriskenConversionBitrate", "320"}},
         "setConversionBitrate 320"},
        {D::raymarchDetail, "Full", {{"BriskenVizRaymarchDetail", "0"}}, std::nullopt},
        {D::vizAdvanceMode, "Manual", {{"BriskenVizAdvanceMode", "2"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh rig for each case keeps the stored keys and recorded calls of one choice out of
        // the next one's checks.
        settingstest::SettingsRig rig;
        auto view = rig.openConnected();
        // At the engine call, the setting is already stored.
        std::vector<std::string> storedAtCall;
        // For 96 kHz the hook waits for the line setSampleRateMode 0 96000 and then collects 0 and
        // 96000. Cases without an expected call collect nothing.
        rig.api->setOnCall([&](const std::string& line) {
            if (c.call && line == *c.call)
                for (const auto& [key, value] : c.stored)
                    storedAtCall.push_back(storedJson(*rig.defaults, key));
        });
        view->push(c.destination);
        view->currentScreen()->select(indexOf(*view, c.option));
        // The hook holds references to locals of this loop pass, and storedAtCall is destroyed
        // before the rig. Without this reset, a later engine call could run the hook on a vector
        // that is gone.
        rig.api->setOnCall({});
        EXPECT_TRUE(view->navStack().empty()) << c.option << ": back on the root list";
        EXPECT_EQ(view->currentScreen(), nullptr);
        for (const auto& [key, value] : c.stored)
            EXPECT_EQ(storedJson(*rig.defaults, key), value) << c.option << " " << key;
        if (c.call) {
            // The whole list is compared, so a second setter or a repeated call fails as well as a
            // missing one.
            EXPECT_EQ(rig.calls(), std::vector<std::string>{*c.call}) << c.option;
            std::vector<std::string> want;
            for (const auto& kv : c.stored) want.push_back(kv.second);
            // If the engine were told before the write, the list would hold absent in place of the
            // value; if only one of two keys had been written, just that entry would differ.
            EXPECT_EQ(storedAtCall, want) << c.option;
        } else {
            EXPECT_TRUE(rig.calls().empty()) << c.option;
        }
    }
}

TEST(SettingsScreens, SampleRateMatchSourceKeepsAndSendsTheFixedRate) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    // Only the rate is stored, not the mode. That 88.2 kHz is then marked shows that a missing
    // mode counts as fixed.
    ASSERT_TRUE(rig.defaults->setInt("BriskenFixedSampleRate", 88200));
    view->push(D::sampleRate);
    EXPECT_EQ(marked(*view), std::vector<std::string>{"88.2 kHz"});
    const auto entries = view->currentScreen()->entries();
    // Stops the test here if the list is too short, since the next lines index entries 0 and 1
    // directly.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Match Source");
    EXPECT_EQ(entries[0].detail,
              std::optional<std::string>("Adapts output to each track's native rate"));
    EXPECT_EQ(entries[1].kind, OptionEntry::Kind::separator);
    EXPECT_EQ(entries[1].name, "Fixed output rate");
    view->currentScreen()->select(1);  // the separator is no option
    EXPECT_FALSE(view->navStack().empty());

    view->currentScreen()->select(0);
    // The calls were not cleared after the separator was selected, so this single line also proves
    // that selecting it sent nothing. The fixed rate goes along with mode 1 and stays stored,
    // ready for a return to a fixed rate.
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setSampleRateMode 1 88200"});
    EXPECT_EQ(storedJson(*rig.defaults, "BriskenSampleRateMode"), "1");
    EXPECT_EQ(storedJson(*rig.defaults, "BriskenFixedSampleRate"), "88200");
    view->push(D::sampleRate);
    EXPECT_EQ(marked(*view), std::vector<std::string>{"Match Source"});

    // Any other mode marks no row at all; a stored rate that is no 32-bit number goes out
    // as the default rate.
    ASSERT_TRUE(rig.defaults->setInt("BriskenSampleRateMode", 5));
    // The screen was not reopened after the write: its entries follow the stored value each time
    // they are asked for.
    EXPECT_TRUE(marked(*view).empty());
    ASSERT_TRUE(rig.defaults->setInt("BriskenFixedSampleRate", -7));
    rig.api->clearCalls();
    view->currentScreen()->select(0);
    // -7 does not fit an unsigned 32-bit rate, so 44100 is sent in its place instead of a wrapped
    // number.
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setSampleRateMode 1 44100"});
}

TEST(SettingsScreens, ChannelMatchSourceKeepsTheLastFixedCount) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    view->push(D::channelMode);
    view->currentScreen()->select(indexOf(*view, "5.1 Surround"));
    // The choice closed the screen, so it has to be pushed again before its marks can be read.
    view->push(D::channelMode);
    EXPECT_EQ(marked(*view), std::vector<std::string>{"5.1 Surround"});
    rig.api->clearCalls();
    view->currentScreen()->select(indexOf(*view, "Match Source"));
    // Unlike the sample rate, the fixed value is not sent with Match Source: the engine gets a
    // count of 0, while the stored count stays at 6.
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setChannelMode 1 0"});
    EXPECT_EQ(storedJson(*rig.defaults, "BriskenChannelMode"), "1");
    EXPECT_EQ(storedJson(*rig.defaults, "BriskenFixedChannels"), "6");
    EXPECT_EQ(rig.detail("Channel Mode"), "Match Source");

    // Match Source is marked whatever count is stored, even one that is no 8-bit number.
    ASSERT_TRUE(rig.defaults->setInt("BriskenFixedChannels", 300));
    view->push(D::channelMode);
    EXPECT_EQ(marked(*view), std::vector<std::string>{"Match Source"});
    // With the mode back at fixed, the stored count matters again, and 300 is no row of the table.
    ASSERT_TRUE(rig.defaults->setInt("BriskenChannelMode", 0));
    EXPECT_TRUE(marked(*view).empty());
    // 262 is 256 + 6, so cutting it down to 8 bits before the comparison would mark 5.1 Surround.
    ASSERT_TRUE(rig.defaults->setInt("BriskenFixedChannels", 262));  // 262 is not 6
    EXPECT_TRUE(marked(*view).empty());
}

// The marks are stricter than the display names: a resampler quality of 3 is named Balanced by its
// table, yet no row of the screen is marked for it.
TEST(SettingsScreens, AValueInNoTableMarksNothingUntilChosen) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    struct Case {
        SettingsDestination destination;
        const char* key;
        int64_t value;
    };
    // The second value has 500 in its low 32 bits, so narrowing it without a range check would
    // mark the half-second row.
    for (const Case& c : std::vector<Case>{{D::dacSettlingDelay, "BriskenDacSettlingDelayMs", 700},
                                           {D::dacSettlingDelay, "BriskenDacSettlingDelayMs",
                                            4294967296LL + 500},  // 500 beyond 32 bits
                                           {D::precacheCount, "BriskenPrecacheCount", -2},
                                           {D::streamingQuality, "BriskenStreamMaxBitrateWiFi", 64},
                                           {D::resamplerQuality, "BriskenResamplerQuality", 3}}) {
        ASSERT_TRUE(rig.defaults->setInt(c.key, c.value));
        view->push(c.destination);
        EXPECT_TRUE(marked(*view).empty()) << c.key << " " << c.value;
        view->pop();
    }
    // The out-of-range delay from the loop is still stored at this point; the choice has to
    // replace it.
    view->push(D::dacSettlingDelay);
    view->currentScreen()->select(indexOf(*view, "1.0 s"));
    EXPECT_EQ(storedJson(*rig.defaults, "BriskenDacSettlingDelayMs"), "1000");
    EXPECT_EQ(rig.detail("DAC Settling Delay"), "1.0 s");
}

TEST(SettingsScreens, ChoosingTheMarkedOptionStillStoresSendsAndPops) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    view->push(D::dsdFilter);
    // Nothing is stored yet, so this mark is only the default. Choosing it must still write 2,
    // with no shortcut for a row that is already marked.
    ASSERT_EQ(marked(*view), std::vector<std::string>{"30 kHz"});
    view->currentScreen()->select(indexOf(*view, "30 kHz"));
    EXPECT_EQ(storedJson(*rig.defaults, "BriskenDsdFilterCutoff"), "2");
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setDsdFilterCutoff 2"});
    EXPECT_TRUE(view->navStack().empty());
}

TEST(SettingsScreens, BackPopsWithoutChangingAnything) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    view->push(D::precacheSpeedLimit);
    // back() takes the same way out as a choice, but without the write and the engine call.
    view->currentScreen()->back();
    EXPECT_TRUE(view->navStack().empty());
    EXPECT_TRUE(rig.calls().empty());
    EXPECT_TRUE(rig.defaults->keys("BriskenPrecache").empty());
}

TEST(SettingsScreens, WithoutAnEngineTheChoiceIsStoredAndTheModelTakesTheNeutralPath) {
    settingstest::SettingsRig rig;
    auto view = rig.open();  // a model with no engine handle
    view->push(D::conversionBitrate);
    view->currentScreen()->select(indexOf(*view, "96 kbps"));
    EXPECT_EQ(storedJson(*rig.defaults, "BriskenConversionBitrate"), "96");
    EXPECT_TRUE(rig.calls().empty());
    // The model still received the value, as its log line shows, although there was no engine to
    // pass it on to.
    EXPECT_TRUE(rig.logged("1 setConversionBitrate: 96"));

    // A screen still on show when the engine model goes away only stores.
    view->push(D::precacheCount);
    // Dropped while the screen is open, so the choice below finds no model to send to; it must
    // still be stored and close the screen.
    rig.model.reset();
    view->currentScreen()->select(indexOf(*view, "4 tracks ahead"));
    EXPECT_EQ(storedJson(*rig.defaults, "BriskenPrecacheCount"), "4");
    EXPECT_TRUE(view->navStack().empty());
}

TEST(SettingsScreens, ASettingTheFileCannotKeepIsNotSent) {
    settingstest::SettingsRig rig;
    // The engine is connected by hand because openConnected() takes no change to the view's
    // config. This comes before open(), which makes a model of its own only when there is none.
    rig.connect();
    rig.api->clearCalls();
    // A settings file with nowhere to live: every write fails.
    auto view = rig.open([](vorlind::SettingsView::Config& c) {
        // Only the view gets this store; the rig's own defaults stay as they were.
        c.defaults = std::make_shared<vorlind::UserDefaults>(vorlind::UserDefaults::Config{});
    });
    view->push(D::resamplerQuality);
    view->currentScreen()->select(indexOf(*view, "High"));
    // Sending depends on the write having succeeded, so engine and settings file cannot disagree.
    // The screen closes all the same.
    EXPECT_TRUE(rig.calls().empty());
    EXPECT_TRUE(view->navStack().empty());
}

}  // namespace
