// The settings window's model over the engine model and the scripted engine: the root list
// as shown, what every control stores and whom it tells (and in which order), navigation,
// the output devices, the debug-log upload, cache clearing and sign-out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/settings_rules.h"
#include "tests/app/settings/settings_rig.h"

namespace {

using vorlind::SettingsRow;
using vorlind::SettingsSlider;
using vorlind::SettingsToggle;
using Kind = SettingsRow::Kind;

// Gives a stored value as JSON text, so a comparison checks its type as well as its amount: a
// length in seconds reads "12.0", a whole number of milliseconds "475", and a name keeps its
// quotes, as in "\"Den\"". A key that holds nothing gives "absent", which no stored string can be
// mistaken for, since a string would be quoted.
std::string jsonOf(const vorlind::UserDefaults& d, const std::string& key) {
    nlohmann::json value;
    return d.getJson(key, value) ? value.dump() : "absent";
}

// Takes the ids in the order shown, so comparing two of these lists catches a misplaced row as
// well as a missing or extra one.
std::vector<std::string> rowIds(const vorlind::SettingsSection& section) {
    std::vector<std::string> out;
    for (const auto& r : section.rows) out.push_back(r.id);
    return out;
}

// Opened without an engine and with nothing stored, so what the rows show here are the fallbacks.
// A changed fallback or a moved row has to be changed in these tables too.
TEST(SettingsRootList, FirstOpenShowsElevenSectionsWithTheDefaults) {
    settingstest::SettingsRig rig;
    auto view = rig.open();
    const auto sections = view->rootSettingsView();
    struct Want {
        std::string title;
        int spacing;
        std::vector<std::string> rows;
    };
    // The Audio section starts with its divider because no output device is known here. Device
    // rows stand before the divider when the model has some, as the output-device test shows.
    const std::vector<Want> want = {
        {"General", 4, {"Player Name"}},
        {"Audio",
         4,
         {"divider", "Sample Rate", "Resampler Quality", "DSD Filter", "Channel Mode",
          "DAC Settling Delay", "Exclusive Mode"}},
        {"Player",
         8,
         {"Loudness Leveling", "Sweet Fades", "Max Crossfade", "Pause Fade", "Resume Fade",
          "Seek Fade"}},
        {"Streaming", 4, {"Streaming Quality", "Conversion Bitrate", "Downmix to Stereo"}},
        {"Network", 8, {"Quorvane Buffer"}},
        {"Visualizer",
         4,
         {"Raymarching Detail", "Preset Advance", "Shuffle Presets", "Preset Transitions",
          "Visualizer OSD"}},
        {"Debug", 4, {"Send Debug Logs", "Color Grade Split"}},
        {"Storage",
         4,
         {"Cache Size Limit", "Background Precache", "Precache Speed Limit", "Clear Caches"}},
        {"Updates", 4, {"Receive Beta Updates"}},
        {"Account", 4, {"Sign Out"}},
        {"About", 4, {"About"}},
    };
    // The loop below indexes the sections by the position in the table, so a difference in length
    // has to end the test before anything is read past the end.
    ASSERT_EQ(sections.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(sections[i].title, want[i].title);
        EXPECT_EQ(sections[i].rowSpacing, want[i].spacing) << want[i].title;
        EXPECT_EQ(rowIds(sections[i]), want[i].rows) << want[i].title;
    }

    struct Detail {
        std::string row, detail;
    };
    // Rows are found by id, so the order of this table is free. The last two are actions: their
    // detail is empty until they have been run and have something to report.
    for (const Detail& d : std::vector<Detail>{{"Sample Rate", "44.1 kHz"},
                                               {"Resampler Quality", "Balanced"},
                                               {"DSD Filter", "30 kHz"},
                                               {"Channel Mode", "Match Source"},
                                               {"DAC Settling Delay", "Off"},
                                               {"Exclusive Mode", "Off"},
                                               {"Loudness Leveling", "On"},
                                               {"Sweet Fades", "On"},
                                               {"Max Crossfade", "15 s"},
                                               {"Pause Fade", "100 ms"},
                                               {"Resume Fade", "150 ms"},
                                               {"Seek Fade", "75 ms"},
                                               {"Streaming Quality", "Original"},
                                               {"Conversion Bitrate", "128 kbps"},
                                               {"Downmix to Stereo", "On"},
                                               {"Quorvane Buffer", "150 ms"},
                                               {"Raymarching Detail", "Minimal"},
                                               {"Preset Advance", "Timed"},
                                               {"Shuffle Presets", "On"},
                                               {"Preset Transitions", "On"},
                                               {"Visualizer OSD", "On"},
                                               {"Color Grade Split", "Off"},
                                               {"Cache Size Limit", "2 GB"},
                                               {"Background Precache", "2 tracks ahead"},
                                               {"Precache Speed Limit", "Unlimited"},
                                               {"Receive Beta Updates", "Off"},
                                               {"Send Debug Logs", ""},
                                               {"Clear Caches", ""}})
        EXPECT_EQ(rig.detail(d.row), d.detail) << d.row;

    const SettingsRow* name = rig.row("Player Name");
    ASSERT_NE(name, nullptr);
    // Without a stored name the field is empty and the product name is only its placeholder, so
    // the fallback cannot be taken for a name the user typed.
    EXPECT_EQ(name->text, "");
    EXPECT_EQ(name->placeholder, "Vorlind Amp");
    const SettingsRow* slider = rig.row("Quorvane Buffer");
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->lower, 50);
    EXPECT_EQ(slider->upper, 2000);
    EXPECT_EQ(slider->step, 50);
    const SettingsRow* about = rig.row("About");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->version, "1.0");
    EXPECT_EQ(about->build, "1");
    // Checked last so that it covers both building the list and reading the details above. A
    // fallback written on the way would look like a choice of the user's from then on.
    EXPECT_TRUE(rig.defaults->keys().empty()) << "showing the list stores nothing";
}

// The view is opened before anything is stored, so a detail kept from the time of opening would
// fail here.
TEST(SettingsRootList, DetailsFollowTheStoredSettings) {
    settingstest::SettingsRig rig;
    auto view = rig.open();
    struct Case {
        std::vector<std::pair<std::string, nlohmann::json>> stored;
        std::string row, detail;
    };
    // One rig serves all cases, so values pile up: 32000 is read with the mode 0 left by the case
    // before it. Mode 1 hides a stored rate. For the speed limit 384 gives 3 Mbps, so 128 stands
    // for one; 2^32 + 128 cut to 32 bits would pass for 1 Mbps, but must show as Unlimited. Cache
    // sizes count in units of 2^30 bytes and show at least 1, so 500000000 and -5 both give "1
    // GB", while text in place of a number falls back to 2 GB.
    const std::vector<Case> cases = {
        {{{"BriskenSampleRateMode", 1}, {"BriskenFixedSampleRate", 96000}},
         "Sample Rate",
         "Match Source"},
        {{{"BriskenSampleRateMode", 0}, {"BriskenFixedSampleRate", 96000}},
         "Sample Rate",
         "96 kHz"},
        {{{"BriskenFixedSampleRate", 32000}}, "Sample Rate", "32000 Hz"},
        {{{"BriskenChannelMode", 0}, {"BriskenFixedChannels", 8}}, "Channel Mode", "7.1 Surround"},
        {{{"BriskenDacSettlingDelayMs", 3500}}, "DAC Settling Delay", "3.5 s"},
        {{{"BriskenDacSettlingDelayMs", -500}}, "DAC Settling Delay", "Off"},
        {{{"BriskenPrecacheSpeedLimitKbps", 384}}, "Precache Speed Limit", "3 Mbps"},
        {{{"BriskenPrecacheSpeedLimitKbps", 4294967296LL + 128}},
         "Precache Speed Limit",
         "Unlimited"},
        {{{"BriskenPrecacheCount", 4}}, "Background Precache", "4 tracks ahead"},
        {{{"BriskenVizAdvanceMode", 1}}, "Preset Advance", "Per Track"},
        {{{"BriskenSweetFadeMaxSec", 22.0}}, "Max Crossfade", "22 s"},
        {{{"BriskenCacheMaxSizeBytes", 500000000}}, "Cache Size Limit", "1 GB"},
        {{{"BriskenCacheMaxSizeBytes", 3 * (1LL << 30) + 1}}, "Cache Size Limit", "3 GB"},
        {{{"BriskenCacheMaxSizeBytes", -5}}, "Cache Size Limit", "1 GB"},
        {{{"BriskenCacheMaxSizeBytes", "lots"}}, "Cache Size Limit", "2 GB"},
        {{{"BriskenExclusiveMode", 1}}, "Exclusive Mode", "On"},  // a flag written as a number
    };
    for (const Case& c : cases) {
        // All values of a case are stored before the row is read, because some rows combine two
        // keys, such as the mode and the fixed rate.
        for (const auto& [key, value] : c.stored) ASSERT_TRUE(rig.defaults->setJson(key, value));
        EXPECT_EQ(rig.detail(c.row), c.detail) << c.row;
    }
    // The name is shown in the row's editable text and not in its detail, so it stands outside the
    // table.
    ASSERT_TRUE(rig.defaults->setString("BriskenPlayerName", "Kitchen"));
    EXPECT_EQ(rig.row("Player Name")->text, "Kitchen");
}

// Flips each toggle twice, away from its fallback and back, and compares the stored value, the
// row's detail and the engine's calls after the flips.
TEST(SettingsRootList, EveryToggleStoresFirstThenTellsTheEngineOncePerFlip) {
    struct Case {
        SettingsToggle toggle;
        std::string row, key;
        bool initial;
        std::string call;  // the engine call for the value after the first flip; empty: none
    };
    const std::vector<Case> cases = {
        {SettingsToggle::exclusiveMode, "Exclusive Mode", "BriskenExclusiveMode", false,
         "setExclusiveMode"},
        {SettingsToggle::loudnessLeveling, "Loudness Leveling", "BriskenLoudnessLeveling", true,
         "setLoudnessLeveling"},
        {SettingsToggle::sweetFades, "Sweet Fades", "BriskenSweetFades", true, "setSweetFades"},
        {SettingsToggle::downmixToStereo, "Downmix to Stereo", "BriskenDownmixToStereo", true,
         "setDownmixToStereo"},
        {SettingsToggle::vizShuffle, "Shuffle Presets", "BriskenVizShuffle", true, ""},
        {SettingsToggle::vizTransitions, "Preset Transitions", "BriskenVizTransitions", true, ""},
        {SettingsToggle::showVizOSD, "Visualizer OSD", "BriskenShowVizOSD", true, ""},
        {SettingsToggle::vizTintSplit, "Color Grade Split", "BriskenVizTintSplit", false, ""},
        {SettingsToggle::receiveBetaUpdates, "Receive Beta Updates", "BriskenReceiveBetaUpdates",
         false, ""},
    };
    // A new rig for each case keeps the stored values and the list of calls empty at the start, so
    // the first flip has to begin from the fallback.
    for (const Case& c : cases) {
        settingstest::SettingsRig rig;
        auto view = rig.openConnected();
        ASSERT_EQ(rig.row(c.row)->toggle, c.toggle);
        std::vector<std::string> storedAtCall;
        // Runs while the engine call is being made and notes what is stored at that moment. If the
        // view told the engine before storing, the first entry would be "absent" and the second
        // would lag one flip behind.
        rig.api->setOnCall([&](const std::string& line) {
            if (line.rfind("set", 0) == 0) storedAtCall.push_back(jsonOf(*rig.defaults, c.key));
        });
        view->flip(c.toggle);
        // The key was absent before this flip. A toggle that is on by default therefore has to
        // store false at once; treating the missing value as off would store true and seem to do
        // nothing.
        EXPECT_EQ(jsonOf(*rig.defaults, c.key), c.initial ? "false" : "true") << c.row;
        EXPECT_EQ(rig.detail(c.row), c.initial ? "Off" : "On");
        view->flip(c.toggle);
        // The rig is declared before storedAtCall and so outlives it. The hook is taken off here
        // so that a later call cannot write to a vector that is gone.
        rig.api->setOnCall({});
        EXPECT_EQ(jsonOf(*rig.defaults, c.key), c.initial ? "true" : "false") << c.row;
        // These toggles are stored for the app's own use, and the engine must not hear of them.
        if (c.call.empty()) {
            EXPECT_TRUE(rig.calls().empty()) << c.row;
            continue;
        }
        const std::string first = c.initial ? "false" : "true";
        const std::string second = c.initial ? "true" : "false";
        // The whole list is compared, so a repeated call or an additional one fails as well as a
        // missing one.
        EXPECT_EQ(rig.calls(),
                  (std::vector<std::string>{c.call + " " + first, c.call + " " + second}))
            << c.row;
        // At each call the stored value already equals the one being sent.
        EXPECT_EQ(storedAtCall, (std::vector<std::string>{first, second})) << c.row;
    }
}

TEST(SettingsRootList, MaxCrossfadeShowsOnlyWhileSweetFadesIsOn) {
    settingstest::SettingsRig rig;
    auto view = rig.open();
    // Stored before the row is hidden, with a value other than the fallback of 15 s, so that the
    // end of the test can tell a kept length from a reset one.
    ASSERT_TRUE(rig.defaults->setDouble("BriskenSweetFadeMaxSec", 9.0));
    view->flip(SettingsToggle::sweetFades);
    EXPECT_EQ(rig.row("Max Crossfade"), nullptr);
    // Section 2 is Player. The other rows keep their order when Max Crossfade drops out.
    EXPECT_EQ(rowIds(view->rootSettingsView()[2]),
              (std::vector<std::string>{"Loudness Leveling", "Sweet Fades", "Pause Fade",
                                        "Resume Fade", "Seek Fade"}));
    // Hiding the row leaves its key alone, so the 9 s are back once the fades are on again.
    view->flip(SettingsToggle::sweetFades);
    ASSERT_NE(rig.row("Max Crossfade"), nullptr);
    EXPECT_EQ(rig.detail("Max Crossfade"), "9 s");
}

TEST(SettingsRootList, ADragStoresEveryStepAndTellsTheEngineOnceOnRelease) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    std::vector<std::string> written;
    // Notes the value at each announced change of this key, so the list below shows both what was
    // stored and how often.
    vorlind::ScopedConnection watch = rig.defaults->changed.connect([&](const std::string& key) {
        if (key == "BriskenPauseFadeMs") written.push_back(jsonOf(*rig.defaults, key));
    });
    // Positions go to the nearest multiple of 25, and one that lands on the current value
    // announces nothing. 104 goes to 100, the fallback already shown; 112.6 / 25 = 4.504 gives
    // 125, and 131 gives 125 again; 240 gives 250, and 262 (10.48 steps) stays there. Eleven
    // positions thus make seven changes.
    for (double v : {100.0, 104.0, 112.6, 131.0, 160.0, 170.0, 199.0, 240.0, 262.0, 276.0, 300.0})
        view->slide(SettingsSlider::pauseFade, v);
    EXPECT_EQ(written, (std::vector<std::string>{"125", "150", "175", "200", "250", "275", "300"}));
    EXPECT_EQ(rig.detail("Pause Fade"), "300 ms");
    EXPECT_TRUE(rig.calls().empty()) << "nothing reaches the engine during the drag";
    // The release carries no value of its own: what goes to the engine is the length stored by the
    // last step.
    view->endSlide(SettingsSlider::pauseFade);
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setPauseFadeMs 300"});
}

// Covers rounding to the step, both ends of the range and the change of units between what is
// stored and what is sent.
TEST(SettingsRootList, EachSliderCommitsItsReleasedValue) {
    struct Case {
        SettingsSlider slider;
        double released;
        std::string key, stored, call;
    };
    // The crossfade is stored in seconds as a floating-point number and sent in milliseconds: 12.2
    // becomes 12.0, then 12000. The others are whole milliseconds in both places. 487 / 25 = 19.48
    // gives 19 steps, or 475; 1234 / 50 = 24.68 gives 25 steps, or 1250. Beyond the range the
    // nearer end is taken: 45 gives 30, 400 gives 250 and 0 gives 50.
    const std::vector<Case> cases = {
        {SettingsSlider::maxCrossfade, 12.2, "BriskenSweetFadeMaxSec", "12.0",
         "setSweetFadeMaxMs 12000"},
        {SettingsSlider::maxCrossfade, 45, "BriskenSweetFadeMaxSec", "30.0",
         "setSweetFadeMaxMs 30000"},
        {SettingsSlider::resumeFade, 487, "BriskenResumeFadeMs", "475", "setResumeFadeMs 475"},
        {SettingsSlider::seekFade, 400, "BriskenSeekFadeMs", "250", "setSeekFadeMs 250"},
        {SettingsSlider::ovraBuffer, 0, "BriskenOvraBufferMs", "50", "setOvraBufferMs 50"},
        {SettingsSlider::ovraBuffer, 1234, "BriskenOvraBufferMs", "1250", "setOvraBufferMs 1250"},
    };
    for (const Case& c : cases) {
        settingstest::SettingsRig rig;
        auto view = rig.openConnected();
        view->slide(c.slider, c.released);
        view->endSlide(c.slider);
        EXPECT_EQ(jsonOf(*rig.defaults, c.key), c.stored) << c.key;
        EXPECT_EQ(rig.calls(), std::vector<std::string>{c.call}) << c.key;
    }
}

TEST(SettingsRootList, AStoredLengthBeyondTheSliderIsSentWithinItsRange) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    ASSERT_TRUE(rig.defaults->setInt("BriskenSeekFadeMs", 9000));
    // The row shows the stored number as it is, even beyond the slider's end; the limit is applied
    // only to what is sent.
    EXPECT_EQ(rig.detail("Seek Fade"), "9000 ms");
    // Released without a move before it, so the value sent has to come from the stored 9000,
    // limited to 250.
    view->endSlide(SettingsSlider::seekFade);
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setSeekFadeMs 250"});
}

TEST(SettingsRootList, WithoutAnEngineHandleSlidersOnlyStoreAndTheBufferGoesToTheModel) {
    settingstest::SettingsRig rig;
    auto view = rig.open();
    for (SettingsSlider s :
         {SettingsSlider::maxCrossfade, SettingsSlider::pauseFade, SettingsSlider::resumeFade,
          SettingsSlider::seekFade, SettingsSlider::ovraBuffer}) {
        // The same 25 suits each kind of slider differently: it is 25 s of crossfade, one step of
        // a fade, and below the lower end of the buffer, which therefore stores 50.
        view->slide(s, 25);
        view->endSlide(s);
    }
    EXPECT_EQ(jsonOf(*rig.defaults, "BriskenSweetFadeMaxSec"), "25.0");
    EXPECT_EQ(jsonOf(*rig.defaults, "BriskenPauseFadeMs"), "25");
    EXPECT_EQ(jsonOf(*rig.defaults, "BriskenOvraBufferMs"), "50");
    EXPECT_TRUE(rig.calls().empty());
    // The model was asked for the buffer, and took its path without an engine.
    EXPECT_TRUE(rig.logged("1 setOvraBufferMs: 50"));
}

TEST(SettingsRootList, ThePlayerNameReachesTheEngineOnlyWhenTheFieldCommits) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    // Each edit passes the whole text so far and replaces the stored name, so "Den" is what
    // remains, not the pieces joined.
    for (const char* typed : {"D", "De", "Den"}) view->editPlayerName(typed);
    EXPECT_EQ(jsonOf(*rig.defaults, "BriskenPlayerName"), "\"Den\"");
    EXPECT_TRUE(rig.calls().empty()) << "typing, and leaving the field, tells nobody";
    // Takes no text: the name sent is the one the last edit stored. A commit without the edits
    // before it would have nothing new to send.
    view->commitPlayerName();
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setPlayerName Den"});
    EXPECT_EQ(rig.row("Player Name")->text, "Den");
}

TEST(SettingsRootList, TheCacheStepperWritesWholeGigabytesAndTellsTheEngine) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    constexpr uint64_t G = vorlind::settings_rules::kGigabyte;
    // One byte over 3 GB still counts as 3. The step up then stores exactly 4 GB (4294967296
    // bytes) and drops the odd byte, since it works from the whole number shown and not from the
    // stored bytes.
    ASSERT_TRUE(rig.defaults->setUnsigned("BriskenCacheMaxSizeBytes", 3 * G + 1));
    EXPECT_EQ(view->cacheMaxGB(), 3u);
    view->stepCacheSize(+1);
    EXPECT_EQ(rig.defaults->getUnsigned("BriskenCacheMaxSizeBytes"),
              std::optional<uint64_t>(4 * G));
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setCacheMaxSizeBytes 4294967296"});
    EXPECT_EQ(rig.detail("Cache Size Limit"), "4 GB");

    // Half a gigabyte shows as 1: the stepper cannot go down, and going up stores 2.
    ASSERT_TRUE(rig.defaults->setUnsigned("BriskenCacheMaxSizeBytes", G / 2));
    EXPECT_FALSE(rig.row("Cache Size Limit")->canStepDown);
    EXPECT_TRUE(rig.row("Cache Size Limit")->canStepUp);
    // Forgets the call made by the first step, so that the checks below see only what follows.
    rig.api->clearCalls();
    // A step that is not possible must leave the stored bytes untouched too, and not round the
    // half gigabyte up to the 1 GB shown.
    view->stepCacheSize(-1);
    EXPECT_EQ(rig.defaults->getUnsigned("BriskenCacheMaxSizeBytes"),
              std::optional<uint64_t>(G / 2));
    EXPECT_TRUE(rig.calls().empty());
    view->stepCacheSize(+1);
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setCacheMaxSizeBytes 2147483648"});

    // At 100 GB there is no step up, and trying one tells the engine nothing. One step down gives
    // 99 * 1073741824 = 106300440576 bytes.
    ASSERT_TRUE(rig.defaults->setUnsigned("BriskenCacheMaxSizeBytes", 100 * G));
    EXPECT_FALSE(rig.row("Cache Size Limit")->canStepUp);
    rig.api->clearCalls();
    view->stepCacheSize(+1);
    EXPECT_TRUE(rig.calls().empty());
    view->stepCacheSize(-1);
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setCacheMaxSizeBytes 106300440576"});
}

// The mark follows what the engine accepted and not what was clicked, so the list cannot show a
// device as chosen after the engine has refused it.
TEST(SettingsRootList, OutputDevicesFollowTheModelAndTheMarkMovesOnlyWhenTheEngineAccepts) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected([](vtest::FakeEngineApi::Script& s) {
        s.devices = {{"hw:0", "Speakers", 0, true, {}}, {"hw:1", "USB DAC", 0, false, {}}};
        s.outputDeviceUid = "hw:0";
    });
    // Asks the view for its sections anew at each call, so the same helper shows the rows before
    // and after the model's list changes. Section 1 is Audio.
    const auto audio = [&] { return rowIds(view->rootSettingsView()[1]); };
    EXPECT_EQ(audio(),
              (std::vector<std::string>{"device:hw:0", "device:hw:1", "divider", "Sample Rate",
                                        "Resampler Quality", "DSD Filter", "Channel Mode",
                                        "DAC Settling Delay", "Exclusive Mode"}));
    EXPECT_TRUE(rig.row("device:hw:0")->on);
    EXPECT_EQ(rig.row("device:hw:0")->icon, "checkmark.circle.fill");
    EXPECT_EQ(rig.row("device:hw:1")->title, "USB DAC");
    EXPECT_EQ(rig.row("device:hw:1")->icon, "circle");

    rig.api->with(rig.h, [](vtest::FakeEngineApi::Script& s) { s.setOutputDeviceAccepts = false; });
    view->selectOutputDevice("hw:1");
    // The refused choice did reach the engine. That matters for the next two checks: the mark
    // stays because of the answer, not because nothing was asked.
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setOutputDevice hw:1 0 0 false"});
    EXPECT_TRUE(rig.row("device:hw:0")->on) << "a refused device leaves the mark";
    EXPECT_FALSE(rig.row("device:hw:1")->on);

    rig.api->with(rig.h, [](vtest::FakeEngineApi::Script& s) { s.setOutputDeviceAccepts = true; });
    view->selectOutputDevice("hw:1");
    EXPECT_FALSE(rig.row("device:hw:0")->on);
    EXPECT_TRUE(rig.row("device:hw:1")->on);

    // A list the model publishes while the window is open replaces the rows at once.
    int changes = 0;
    vorlind::ScopedConnection counting = view->changed.connect([&] { ++changes; });
    rig.model->outputDevices = std::vector<vorlind::OutputDevice>{};
    // At least one announcement is enough; how many the view makes for one new list is left open.
    EXPECT_GE(changes, 1);
    EXPECT_EQ(audio().front(), "divider");
    rig.settle();
}

TEST(SettingsRootList, WithoutAnEngineChoosingADeviceLeavesTheMark) {
    settingstest::SettingsRig rig;
    // Makes the model before the view, because the devices and the selection have to be in it when
    // the window opens.
    rig.make();
    rig.model->outputDevices =
        std::vector<vorlind::OutputDevice>{{"a", "A", 0, false, {}}, {"b", "B", 0, false, {}}};
    rig.model->selectedDeviceUID = std::string("a");
    auto view = rig.open();
    ASSERT_NE(rig.row("device:a"), nullptr);
    EXPECT_TRUE(rig.row("device:a")->on);
    // With no engine to accept the choice, the model's selection stays as it was, and so does the
    // mark.
    view->selectOutputDevice("b");
    EXPECT_TRUE(rig.row("device:a")->on);
    EXPECT_FALSE(rig.row("device:b")->on);
}

TEST(SettingsNavigation, PushShowsTheScreenAndPopReturnsToTheUpdatedRootList) {
    settingstest::SettingsRig rig;
    auto view = rig.openConnected();
    int changes = 0;
    vorlind::ScopedConnection counting = view->changed.connect([&] { ++changes; });
    view->pop();  // with an empty stack nothing changes
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(view->navStack().empty());

    view->push(vorlind::SettingsDestination::streamingQuality);
    // The stack holds only the pushed screens. The root list is not an entry in it, so an empty
    // stack means that the root list shows.
    EXPECT_EQ(view->navStack(), std::vector<vorlind::SettingsDestination>{
                                    vorlind::SettingsDestination::streamingQuality});
    ASSERT_NE(view->currentScreen(), nullptr);
    EXPECT_EQ(changes, 1);
    auto* screen = view->currentScreen();
    const auto entries = screen->entries();
    // If no entry had the name, the first one would be chosen, and the check of the detail further
    // down would fail.
    size_t pick = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == "256 kbps") pick = i;
    // Choosing an entry both stores it and goes back without a separate pop. No screen is current
    // after that, so the pointer taken above is not used again.
    screen->select(pick);
    EXPECT_TRUE(view->navStack().empty());
    EXPECT_EQ(view->currentScreen(), nullptr);
    EXPECT_EQ(rig.detail("Streaming Quality"), "256 kbps");

    // The pop action handed out does nothing once its view is gone.
    auto pop = view->settingsPop();
    // Pushed so that the action would have a screen to remove if its view were still there; on an
    // empty stack a pop does nothing anyway.
    view->push(vorlind::SettingsDestination::dsdFilter);
    // The rig keeps a reference of its own, so both have to be dropped before the view is really
    // gone.
    rig.view.reset();
    view.reset();
    pop();
}

// The first view is still held and still on its option screen when the second opens, so this shows
// that the position and the messages belong to a view and are not shared through the model or the
// stored settings.
TEST(SettingsNavigation, ANewViewStartsOnTheRootList) {
    settingstest::SettingsRig rig;
    auto first = rig.open();
    first->push(vorlind::SettingsDestination::channelMode);
    auto second = rig.open();
    EXPECT_TRUE(second->navStack().empty());
    EXPECT_EQ(second->currentScreen(), nullptr);
    EXPECT_FALSE(second->cacheMessage().has_value());
    EXPECT_FALSE(second->isSendingLogs());
}

TEST(SettingsView, SettingsWrittenElsewhereAnnounceAChangeOnTheMainThread) {
    settingstest::SettingsRig rig;
    auto view = rig.open();
    int changes = 0;
    vorlind::ScopedConnection counting = view->changed.connect([&] {
        // Checked inside the callback, because that is where the thread of the announcement can be
        // seen.
        EXPECT_TRUE(rig.main->isCurrent());
        ++changes;
    });
    // A write on the main thread is announced before the call returns, with no turn of the loop
    // needed.
    ASSERT_TRUE(rig.defaults->setInt("BriskenVizRaymarchDetail", 0));
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(rig.defaults->setString("BriskenSomethingElse", "x"));
    EXPECT_EQ(changes, 1) << "a key the window does not show";
    std::thread other([&] { ASSERT_TRUE(rig.defaults->setBool("BriskenVizShuffle", false)); });
    // After the join the write has certainly happened, so an unchanged count means that the
    // announcement is still waiting and not that the writer was slow.
    other.join();
    EXPECT_EQ(changes, 1) << "announced on the main thread, not the writer's";
    // Waits for the announcement to be queued, then runs it. Without this turn of the main thread
    // the view would not announce the other thread's write.
    ASSERT_TRUE(rig.main->waitForTasks(vtest::kWaitLimit));
    rig.main->runUntilIdle();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(rig.detail("Shuffle Presets"), "Off");
}

// ---- Actions ----

struct UploadRecorder {
    // Both callbacks of an upload are kept at the same index, so progress[1] and done[1] belong to
    // the second one started.
    std::vector<vorlind::SettingsView::LogProgress> progress;
    std::vector<vorlind::SettingsView::LogCompletion> done;
    vorlind::SettingsView::LogUpload upload() {
        return
            [this](vorlind::SettingsView::LogProgress p, vorlind::SettingsView::LogCompletion d) {
                progress.push_back(std::move(p));
                done.push_back(std::move(d));
            };
    }
};

TEST(SettingsActions, SendDebugLogsShowsProgressThenTheOutcome) {
    settingstest::SettingsRig rig;
    UploadRecorder uploads;
    auto view = rig.open([&](vorlind::SettingsView::Config& c) { c.sendLogs = uploads.upload(); });
    view->sendDebugLogs();
    // The callbacks are used by index further down, so the test must stop here if no upload was
    // started.
    ASSERT_EQ(uploads.done.size(), 1u);
    const SettingsRow* row = rig.row("Send Debug Logs");
    EXPECT_FALSE(row->enabled);
    // The row shows 0% as soon as the upload starts, before the first report, so it cannot look
    // idle while the button is disabled.
    EXPECT_EQ(row->progress, std::optional<double>(0.0));
    EXPECT_EQ(row->detail, "0%");
    view->sendDebugLogs();
    EXPECT_EQ(uploads.done.size(), 1u) << "no second upload while one runs";

    // The percentage is cut and not rounded: 0.456 shows as 45%, though 45.6 is nearer to 46. The
    // view keeps the exact fraction for the progress bar.
    uploads.progress[0](0.456);
    EXPECT_EQ(rig.detail("Send Debug Logs"), "45%");
    EXPECT_DOUBLE_EQ(view->logSendProgress(), 0.456);

    uploads.done[0](true, "Sent!");
    // Looks the row up again, so that the checks do not depend on the earlier pointer following
    // the view.
    row = rig.row("Send Debug Logs");
    EXPECT_TRUE(row->enabled);
    EXPECT_FALSE(row->progress.has_value());
    EXPECT_EQ(row->detail, "Sent!");
    ASSERT_EQ(rig.timers.size(), 1u);
    EXPECT_EQ(rig.timers[0].delay, std::chrono::milliseconds(3000));
    // The rig only records a timer with its delay, so the test runs the task itself instead of
    // waiting 3 s.
    rig.timers[0].task();
    EXPECT_EQ(rig.detail("Send Debug Logs"), "");

    // A failure's message stays until the next upload starts.
    view->sendDebugLogs();
    ASSERT_EQ(uploads.done.size(), 2u);
    uploads.done[1](false, "HTTP 500");
    EXPECT_EQ(rig.detail("Send Debug Logs"), "HTTP 500");
    // Still the one timer of the first upload: a failure does not start another, and nothing will
    // clear its message by itself.
    EXPECT_EQ(rig.timers.size(), 1u);
    view->sendDebugLogs();
    // Starting again replaces the old message with the progress, so a past failure is not shown
    // beside a new attempt.
    EXPECT_EQ(rig.detail("Send Debug Logs"), "0%");
    EXPECT_FALSE(view->debugLogMessage().has_value());
}

// The timer that clears a success may run out after another upload has already ended. It must then
// recognise that the message is no longer its own.
TEST(SettingsActions, AnEarlierSuccessDoesNotClearALaterOutcome) {
    settingstest::SettingsRig rig;
    UploadRecorder uploads;
    auto view = rig.open([&](vorlind::SettingsView::Config& c) { c.sendLogs = uploads.upload(); });
    view->sendDebugLogs();
    uploads.done[0](true, "Sent!");
    view->sendDebugLogs();
    uploads.done[1](false, "Failed: timed out");
    // Only the success started a timer, so timers[0] belongs to the first upload although the
    // second has ended since.
    ASSERT_EQ(rig.timers.size(), 1u);
    rig.timers[0].task();  // the first upload's 3 s end now
    EXPECT_EQ(rig.detail("Send Debug Logs"), "Failed: timed out");

    // Callbacks of a view that is gone change nothing (and do not crash).
    view->sendDebugLogs();
    // Copies of the callbacks stand for an upload that is still running and reports after the
    // window has been closed.
    auto progress = uploads.progress.back();
    auto done = uploads.done.back();
    rig.view.reset();
    view.reset();
    progress(0.5);
    done(true, "Sent!");
}

TEST(SettingsActions, SendDebugLogsThroughTheEngineModel) {
    settingstest::SettingsRig rig;
    // The path lies in the rig's own folder and nothing creates the file, so the upload ends with
    // the model's message about missing logs and does not depend on the machine.
    rig.api->setLogFilePath((rig.dir.path() / "no-such.log").string());
    // No upload function is put in the configuration here, so the request takes the way through
    // the engine model.
    auto view = rig.openConnected();
    view->sendDebugLogs();
    EXPECT_TRUE(view->isSendingLogs());
    // The outcome arrives only once the pending work has run; until then the view still counts as
    // sending.
    rig.settle();
    EXPECT_FALSE(view->isSendingLogs());
    EXPECT_EQ(view->debugLogMessage(), std::optional<std::string>("No log files found"));
    EXPECT_TRUE(rig.timers.empty());
}

TEST(SettingsActions, ClearCachesReportsWhatTheEngineFreedAndEmptiesTheAppCaches) {
    struct Case {
        BriskenClearStats stats;
        std::string message;
    };
    // The first number is the bytes freed, shown in decimal megabytes: 1500000 gives 1.5 MB,
    // unlike the size limit, which counts in 2^30. When the last number is not zero, the message
    // says that active tracks were kept. With nothing freed, that same number decides between
    // "Only active tracks remain" and "Nothing to clear".
    const std::vector<Case> cases = {
        {{1500000, 3, 0}, "Cleared 1.5 MB"},
        {{1500000, 3, 2}, "Cleared 1.5 MB (kept active tracks)"},
        {{0, 0, 2}, "Only active tracks remain"},
        {{0, 0, 0}, "Nothing to clear"},
    };
    for (const Case& c : cases) {
        settingstest::SettingsRig rig;
        auto view =
            rig.openConnected([&](vtest::FakeEngineApi::Script& s) { s.clearStats = c.stats; });
        const auto hubFile = std::filesystem::path(*rig.hub->cacheDir()) / "home.json";
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete on disk before the caches are cleared.
        std::ofstream(hubFile) << "{}";
        view->clearCaches();
        EXPECT_EQ(rig.calls(), std::vector<std::string>{"clearCaches"});
        // The engine clears only its own caches; the view has to empty the hub's folder and the
        // palette itself, as this and the next check show.
        EXPECT_FALSE(std::filesystem::exists(hubFile));
        EXPECT_EQ(rig.palette->cleared, 1);
        EXPECT_EQ(view->cacheMessage(), std::optional<std::string>(c.message));
        EXPECT_EQ(rig.detail("Clear Caches"), c.message);
    }
}

// The message is the same as for an engine that freed nothing, but here the app's own caches must
// stay as well, which the file and the palette's count prove.
TEST(SettingsActions, ClearCachesWithoutAnEngineTouchesNothing) {
    settingstest::SettingsRig rig;
    auto view = rig.open();
    const auto hubFile = std::filesystem::path(*rig.hub->cacheDir()) / "home.json";
    std::ofstream(hubFile) << "{}";
    view->clearCaches();
    EXPECT_EQ(rig.detail("Clear Caches"), "Nothing to clear");
    EXPECT_TRUE(std::filesystem::exists(hubFile));
    EXPECT_EQ(rig.palette->cleared, 0);
    EXPECT_TRUE(rig.calls().empty());
}

TEST(SettingsActions, SignOutAndTheAboutCard) {
    settingstest::SettingsRig rig;
    auto view = rig.open([](vorlind::SettingsView::Config& c) {
        c.version = "0.9.4";
        c.build = "1207";
    });
    view->signOut();
    EXPECT_EQ(rig.signOuts, 1);
    EXPECT_EQ(rig.row("About")->version, "0.9.4");
    EXPECT_EQ(rig.row("About")->build, "1207");

    // The shell may let go of the view before the sign-out returns.
    std::shared_ptr<vorlind::SettingsView> held;
    // The callback reads held when it is called, after the assignment has finished, and drops the
    // view while its signOut is still running.
    held = rig.open([&](vorlind::SettingsView::Config& c) { c.onSignOut = [&] { held.reset(); }; });
    // Leaves held as the last owner, so the callback really gives up the view. Code in signOut
    // that runs after the callback can therefore not count on an outside owner to keep the view
    // alive.
    rig.view.reset();
    held->signOut();
    EXPECT_EQ(held, nullptr);
}

}  // namespace
