/*
 * Pins the session's pure rules and how a session's equaliser starts up. The first tests call the
 * rule functions directly, mostly with tables of values on each side of a limit. The equaliser
 * tests then build real sessions over a temporary HOME holding a state file and a separate
 * preferences directory, and read the outcome back from both the session and the preference store.
 * Setup order matters there: HOME must be redirected and the state file written before the session
 * is constructed, because the import has already happened when the constructor returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_rules.h"
#include "tests/support/temp_dir.h"

namespace sessionRules = player::session_rules;
using nlohmann::json;

// The five callbacks are rounded up to whole milliseconds one at a time, not as a sum: 2048 frames
// at 44100 Hz last 46.4 ms, so 47 × 5 = 235, where rounding the total would give 233. The larger
// of this and the configured size wins, so 512 frames at 48000 Hz leave 100 standing. A rate of 0
// must return the configured size rather than divide by it.
TEST(SessionRules, MixerBufferScalesAboveNinetySixKilohertzAndCoversFiveCallbacks) {
    struct Row {
        uint64_t configured;
        uint32_t rate;
        uint32_t callbackFrames;
        uint64_t expected;
    } rows[] = {
        {100, 44100, 0, 100},   {100, 96000, 0, 100},  {100, 96001, 0, 100},
        {100, 192000, 0, 200},  {100, 384000, 0, 400}, {100, 44100, 4096, 465},
        {100, 48000, 512, 100}, {100, 0, 4096, 100},   {50, 44100, 2048, 235},
    };
    for (const auto& r : rows)
        EXPECT_EQ(sessionRules::mixerBufferMs(r.configured, r.rate, r.callbackFrames), r.expected)
            << r.rate << " Hz, " << r.callbackFrames << " frames";
}

TEST(SessionRules, VolumeCurveSilenceAtZeroAndFullAboveHundred) {
    EXPECT_EQ(sessionRules::volumeGain(0), 0.0f);
    // The gain here is only about 0.00095, so the tolerance is tighter than at 50; a looser one
    // could hide a wrong curve.
    EXPECT_NEAR(sessionRules::volumeGain(1), std::pow(10.0f, -60.417f / 20.0f), 1e-7);
    EXPECT_NEAR(sessionRules::volumeGain(50), std::pow(10.0f, -16.025f / 20.0f), 1e-6);
    EXPECT_FLOAT_EQ(sessionRules::volumeGain(100), 1.0f);
    EXPECT_FLOAT_EQ(sessionRules::volumeGain(255), 1.0f);
}

// Frequency is held between 1 Hz and one below half the rate (44100 / 2 - 1 = 22049), gain within
// ±24 dB and q within 0.1 to 10. An unknown filter type, such as 7 or -1, becomes 0 instead of the
// nearest valid number.
TEST(SessionRules, EqualiserBandsAreNormalised) {
    struct Row {
        sessionRules::EqBandValue in;
        uint32_t rate;
        sessionRules::EqBandValue out;
    } rows[] = {
        {{30000, 3, 1, 0}, 44100, {22049, 3, 1, 0}},
        {{1000, -40, 0, 7}, 44100, {1000, -24, 0.1f, 0}},
        {{0, 30, 20, 1}, 48000, {1, 24, 10, 1}},
        {{16000, 0, 1, 2}, 48000, {16000, 0, 1, 2}},
        {{-5, 0, 1, -1}, 44100, {1, 0, 1, 0}},
    };
    for (const auto& r : rows) {
        const auto n = sessionRules::normaliseEqBand(r.in, r.rate);
        EXPECT_FLOAT_EQ(n.frequency, r.out.frequency);
        EXPECT_FLOAT_EQ(n.gain, r.out.gain);
        EXPECT_FLOAT_EQ(n.q, r.out.q);
        EXPECT_EQ(n.filterType, r.out.filterType);
    }
    EXPECT_FLOAT_EQ(sessionRules::clampEqPreGainDb(30), 24);
    EXPECT_FLOAT_EQ(sessionRules::eqPreGainLinear(30), std::pow(10.0f, 24.0f / 20.0f));
    EXPECT_EQ(sessionRules::eqPreGainLinear(0), 1.0f);
    EXPECT_EQ(sessionRules::eqBandCountFor(0), 1);
    EXPECT_EQ(sessionRules::eqBandCountFor(12), 10);
    EXPECT_EQ(sessionRules::eqFilterType("lowshelf"), 1);
    EXPECT_EQ(sessionRules::eqFilterType("bogus"), 0);
}

TEST(SessionRules, PositionSaveThrottleAndRestoreAge) {
    // -1 stands for no save yet: the gap from -1 to 0 is far below 15000 ms, yet a save is due.
    EXPECT_TRUE(sessionRules::positionSaveDue(0, -1));
    EXPECT_FALSE(sessionRules::positionSaveDue(14999, 0));
    EXPECT_TRUE(sessionRules::positionSaveDue(15000, 0));
    // The age limit is inclusive: 604800 seconds, exactly seven days, still restores, and one
    // second more does not.
    EXPECT_TRUE(sessionRules::restoreFresh(1'000'000, 1'000'000 - 604800));
    EXPECT_FALSE(sessionRules::restoreFresh(1'000'000, 1'000'000 - 604801));
}

// An empty start key drops out entirely, so shuffle then follows the question mark itself.
// albumRadioUri writes its second argument first: ("9", "3") gives 3/9.
TEST(SessionRules, QueueUris) {
    struct Row {
        std::string uri;
        const char* expected;
    } rows[] = {
        {sessionRules::albumUri("123", true), "123?shuffle=1"},
        {sessionRules::albumUri("123", false), "123"},
        {sessionRules::keyUri("/library/sections/1/all", true),
         "key:/library/sections/1/all&shuffle=1"},
        {sessionRules::keyAtUri("/k", "7", true), "key:/k?startKey=7&shuffle=1"},
        {sessionRules::keyAtUri("/k", "", true), "key:/k?shuffle=1"},
        {sessionRules::playlistUri("42", true), "playlist:42?shuffle=1"},
        {sessionRules::playlistAtUri("42", "7", true), "playlist:42?startKey=7&shuffle=1"},
        {sessionRules::playlistAtUri("42", "", true), "playlist:42?shuffle=1"},
        {sessionRules::playlistAtUri("42", "7", false), "playlist:42?startKey=7"},
        {sessionRules::radioUri("5"), "radio:5"},
        {sessionRules::albumRadioUri("9", "3"), "albumradio:3/9"},
        {sessionRules::trackRadioUri("8"), "trackradio:8"},
        {sessionRules::existingQueueUri("55"), "queue:55"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.uri, r.expected);
}

namespace {

// An engine with only a preference store.
struct PrefsEngine : player::SessionEngine {
    explicit PrefsEngine(const std::string& dir) : prefs(dir) {}
    // Points into this object, so the engine must outlive each session built on it; the tests
    // declare it first for that reason.
    player::Preferences* preferences() override { return &prefs; }
    player::Preferences prefs;
};

struct HomeGuard {
    explicit HomeGuard(const std::string& home) {
        // Copied into a string before setenv runs, since changing the variable may invalidate the
        // pointer getenv returned.
        if (const char* h = std::getenv("HOME")) old = h;
        setenv("HOME", home.c_str(), 1);
    }
    ~HomeGuard() { setenv("HOME", old.c_str(), 1); }
    std::string old;
};

// Replaces any earlier state file. The uuid names which entry under state holds the equaliser, so
// both must carry the same key. The temporary stream closes at the end of its statement, so the
// file is complete before a session reads it.
void writeMeshState(const std::string& home, const json& eq) {
    std::filesystem::create_directories(home + "/.config/quorvane");
    std::ofstream(home + "/.config/quorvane/State.json")
        << json{{"uuid", "node-a"}, {"state", {{"node-a", {{"equalizer", eq}}}}}}.dump();
}

}  // namespace

TEST(SessionEqualiser, ImportsTheMeshProgramsEqualiserOnceIntoThePreferences) {
    vtest::TempDir home, config;
    HomeGuard guard(home.path().string());
    // Mixes shapes on purpose: a numeric enabled flag, a band without q, one outside the limits
    // and an entry that is no object. The last is skipped without spoiling the other two.
    writeMeshState(home.path().string(),
                   {{"enabled", 1},
                    {"gain", -3.5},
                    {"bands", json::array({{{"frequency", 100}, {"gain", 4}, {"q", 0.7}},
                                           {{"frequency", 30000}, {"gain", -40}},
                                           "not a band"})}});
    PrefsEngine engine(config.path().string());
    {
        player::BriskenSession session(&engine, {});
        EXPECT_EQ(session.eqBandCount(), 2);
        EXPECT_TRUE(engine.prefs.eqEnabled());
        EXPECT_DOUBLE_EQ(engine.prefs.eqGain(), -3.5);
        const json bands = engine.prefs.eqBands();
        // Asserted, not expected, because indexing a const json array past its end is undefined.
        ASSERT_EQ(bands.size(), 2u);
        EXPECT_FLOAT_EQ(bands[0]["q"].get<float>(), 0.7f);
        EXPECT_EQ(bands[0]["filter"], "peaking");
        EXPECT_FLOAT_EQ(bands[1]["frequency"].get<float>(), 22049.0f);  // 44.1 kHz limit
        EXPECT_FLOAT_EQ(bands[1]["gain"].get<float>(), -24.0f);
        // The second band gave no q, so this is the default.
        EXPECT_FLOAT_EQ(bands[1]["q"].get<float>(), 1.41f);
    }
    // The next start restores from the preferences, not from the mesh program's file.
    writeMeshState(home.path().string(),
                   {{"enabled", false}, {"bands", json::array({{{"frequency", 50}}})}});
    // The file now says disabled with one band, so two bands and an enabled equaliser can come
    // from nowhere but the preferences.
    player::BriskenSession again(&engine, {});
    EXPECT_EQ(again.eqBandCount(), 2);
    EXPECT_TRUE(engine.prefs.eqEnabled());
}

TEST(SessionEqualiser, EmptyMeshBandsImportNothingAndSettersStoreWhatTheyWereGiven) {
    vtest::TempDir home, config;
    HomeGuard guard(home.path().string());
    writeMeshState(home.path().string(), {{"enabled", true}, {"bands", json::array()}});
    PrefsEngine engine(config.path().string());
    player::BriskenSession session(&engine, {});
    // An empty band list counts as no equaliser at all, so even the enabled flag is not taken
    // over, and the session keeps its five default bands.
    EXPECT_FALSE(engine.prefs.hasEqSettings());
    EXPECT_EQ(session.eqBandCount(), 5);

    session.setEqGain(30);
    EXPECT_DOUBLE_EQ(engine.prefs.eqGain(), 30.0);  // stored unclamped
    std::vector<player::BriskenSession::EqBand> twelve(12, {500, 2, 1, 0});
    session.setEqBands(twelve);
    EXPECT_EQ(session.eqBandCount(), 10);
    EXPECT_EQ(engine.prefs.eqBands().size(), 10u);
    // An empty list still leaves one band, filled from the defaults, and that band is stored too.
    session.setEqBands({});
    EXPECT_EQ(session.eqBandCount(), 1);
    const json one = engine.prefs.eqBands();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FLOAT_EQ(one[0]["frequency"].get<float>(), 31.0f);
}

// A state file may hold any number: one beyond every range still imports, held at the
// float's ends rather than converted out of range; read as an integer, 1e300's low 8 bits
// are 0, so it does not switch the equaliser on.
TEST(SessionEqualiser, StateFileNumbersBeyondEveryRangeAreHeldAtTheirEnds) {
    vtest::TempDir home, config;
    HomeGuard guard(home.path().string());
    writeMeshState(
        home.path().string(),
        {{"enabled", 1e300},
         {"gain", -1e300},
         {"bands", json::array({{{"frequency", 1e300}, {"gain", 1e300}, {"q", -1e300}}})}});
    PrefsEngine engine(config.path().string());
    player::BriskenSession session(&engine, {});
    EXPECT_FALSE(engine.prefs.eqEnabled());
    // The overall gain is stored without the 24 dB limit, so it shows the float's own end, while
    // the band values below are held to their narrower ranges as well.
    EXPECT_DOUBLE_EQ(engine.prefs.eqGain(), -std::numeric_limits<float>::max());
    const json bands = engine.prefs.eqBands();
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_FLOAT_EQ(bands[0]["frequency"].get<float>(), 22049.0f);
    EXPECT_FLOAT_EQ(bands[0]["gain"].get<float>(), 24.0f);
    EXPECT_FLOAT_EQ(bands[0]["q"].get<float>(), 0.1f);
}
