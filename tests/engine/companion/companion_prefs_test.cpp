/*
 * Tests the companion's preferences in two layers. The first calls the byte size parser, the
 * schema builders and the equaliser control directly, feeding them stored values through a reader
 * over an in-memory map. The second sends HTTP requests to a companion whose store is a
 * Preferences object in a temporary directory, then checks the reply, the store, the reported
 * changes and the log. Changes are recorded on the server loop, so the tests collect them there,
 * and log lines are polled for because they may trail the reply.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/companion/byte_size.h"
#include "engine/companion/prefs_schema.h"
#include "engine/foundation/known_prefs.h"
#include "engine/foundation/preferences.h"
#include "tests/engine/companion/companion_fixture.h"
#include "tests/support/poll.h"

using nlohmann::json;
using player::PlexCompanion;

namespace {

// The lambda captures its own copy of the map, so the reader stays usable after a temporary
// argument is gone. The bool tells a missing key from a stored null: the first gives {null,
// false}, the second {null, true}.
player::PrefReader readerOf(const std::map<std::string, json>& stored) {
    return [stored](const std::string& key) -> std::pair<json, bool> {
        const auto it = stored.find(key);
        if (it == stored.end()) return {json(), false};
        return {it->second, true};
    };
}

// Units are powers of 1024, so "1.5G" is 1.5 * 1073741824 = 1610612736. Fractions of a byte round
// to the nearest whole one, which makes "0.4" a valid 0, distinct from the nullopt of refused
// text. INT64_MAX has to come back exactly; a detour through a double would turn it into 2^63.
TEST(CompanionByteSize, ParsesTheTable) {
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"2GB", 2147483648},
        {"2 GiB", 2147483648},
        {"  2g  ", 2147483648},
        {"2gib", 2147483648},
        {"2KiB", 2048},
        {"1.5G", 1610612736},
        {"1.5K", 1536},
        {"100", 100},
        {"100b", 100},
        {"100B", 100},
        {"0.5", 1},
        {"0.4", 0},
        {".5k", 512},
        {"5.", 5},
        {"3t", 3298534883328},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"8388608T", std::nullopt},    // 2^63: does not fit
        {"8388608.0T", std::nullopt},  // a fraction of 2^63 fails too
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"2 G B", std::nullopt},
        {"2p", std::nullopt},
        {"2 bytes", std::nullopt},
        {"2kbb", std::nullopt},
        {"2bi", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(player::parseByteSize(text), expected) << '"' << text << '"';
}

// The schema's text kept between fetches is the one a build from the stored values gives,
// whatever changed since the fetch before: a row's value, the equaliser's, one stored or
// taken away.
TEST(CompanionPrefsSchema, TheKeptTextFollowsEveryStoredChange) {
    using Stored = std::map<std::string, json>;
    const json bands = json::array({{{"frequency", 100}, {"gain", 3}, {"q", 1}}});
    // The order matters: each step is a transition from the one before it. The repeats cover
    // unchanged input, and 8000 becoming "8000" changes only the JSON type. The last step returns
    // to the empty state of the first.
    const std::vector<std::pair<const char*, Stored>> steps = {
        {"nothing stored", {}},
        {"the same again", {}},
        {"a row's value stored", {{"player.sweetFadeMaxDuration", 9000}}},
        {"the same again", {{"player.sweetFadeMaxDuration", 9000}}},
        {"that value changed", {{"player.sweetFadeMaxDuration", 8000}}},
        {"its type changed", {{"player.sweetFadeMaxDuration", "8000"}}},
        {"the equaliser's bands stored",
         {{"player.sweetFadeMaxDuration", "8000"}, {"eq.bands", bands}}},
        {"the equaliser enabled",
         {{"player.sweetFadeMaxDuration", "8000"}, {"eq.bands", bands}, {"eq.enabled", true}}},
        {"every value taken away", {}},
    };
    // One object lives through all the steps. Made anew inside the loop it would hold no earlier
    // text, and a stale one could not be noticed.
    player::PrefsSchemaText kept;
    for (const auto& [name, stored] : steps) {
        SCOPED_TRACE(name);
        const player::PrefReader reader = readerOf(stored);
        // The comparison is byte for byte, so the expected side has to be dumped with matching
        // settings: no indentation, no ASCII escaping, and invalid UTF-8 replaced instead of
        // throwing.
        EXPECT_EQ(kept.text(reader), player::buildPrefsSchema(reader).dump(
                                         -1, ' ', false, json::error_handler_t::replace));
    }
}

TEST(CompanionPrefsSchema, GroupsRowsAndTheirMembers) {
    // The token is stored on purpose, so that the search for its text further down has something
    // to find if it leaks.
    const json schema = player::buildPrefsSchema(
        readerOf({{"player.sweetFadeMaxDuration", 9000}, {"plex.token", "secret-token"}}));
    EXPECT_EQ(schema["version"], 1);
    // The library compares 1 and 1.0 as equal, so the integer type needs a check of its own.
    EXPECT_TRUE(schema["version"].is_number_integer());
    std::vector<std::string> ids, labels;
    std::size_t rows = 0;
    for (const auto& g : schema["groups"]) {
        ids.push_back(g["id"]);
        labels.push_back(g["label"]);
        for (const auto& row : g["prefs"]) {
            ++rows;
            EXPECT_EQ(row["group"], g["id"]);
            EXPECT_NE(row["key"], "plex.token");
            EXPECT_FALSE(row.contains("secret"));
        }
    }
    // Comparing vectors fixes the order of the groups too, and the numeric indexes used below
    // depend on it. An id and its label can differ: "Player" is shown as "Playback".
    EXPECT_EQ(ids, (std::vector<std::string>{"Audio", "Player", "Streaming", "Cache", "Network",
                                             "Companion", "Updates", "Plex"}));
    EXPECT_EQ(labels[1], "Playback");
    EXPECT_EQ(labels[4], "Multiroom Audio");
    // Catches a listed preference that gets lost on its way into a group.
    EXPECT_EQ(rows, player::listedPrefs().size());
    // Searching the whole text covers a leak through any member, not just a row's value.
    EXPECT_EQ(schema.dump().find("secret-token"), std::string::npos);

    const json& player = schema["groups"][1]["prefs"];
    // Stays null when no row matches, so the text comparison below then fails instead of passing
    // unnoticed.
    json fade;
    for (const auto& row : player)
        if (row["key"] == "player.sweetFadeMaxDuration") fade = row;
    // Object keys are dumped in alphabetical order, which makes the text predictable. Comparing
    // text also pins the number types: the limits are floats such as 30000.0, while the default
    // 15000 and the value are integers. The stored 9000 wins over that default.
    EXPECT_EQ(fade.dump(),
              "{\"default\":15000,\"dependsOn\":{\"key\":\"player.sweetFades\",\"op\":\"eq\","
              "\"value\":true},\"description\":\"Maximum SweetFades overlap duration (clamped by "
              "ramp data)\",\"group\":\"Player\",\"key\":\"player.sweetFadeMaxDuration\","
              "\"label\":\"Max Overlap Duration\",\"max\":30000.0,\"min\":0.0,\"step\":500.0,"
              "\"type\":\"int\",\"unit\":\"ms\",\"value\":9000}");

    const auto* idle = player::findPref("audio.idleReleaseMs");
    ASSERT_NE(idle, nullptr);
    // With no reader there is nothing stored to look up, so the row's value is its default, 5000.
    const json idleRow = player::prefSpecToJson(*idle, nullptr);
    EXPECT_EQ(idleRow["sentinel"], json({{"label", "Never"}, {"value", 0}}));
    EXPECT_EQ(idleRow["value"], 5000);
    const auto* device = player::findPref("audio.outputDeviceUid");
    ASSERT_NE(device, nullptr);
    const json deviceRow = player::prefSpecToJson(*device, nullptr);
    EXPECT_EQ(deviceRow["dynamicOptions"], true);
    // The choices for this row are not part of the schema; the row names the endpoint a client
    // asks for them.
    EXPECT_EQ(deviceRow["optionsEndpoint"], "/api/prefs/options?name=audio.outputDeviceUid");
    EXPECT_FALSE(deviceRow.contains("options"));

    // A secret row says only whether it holds something.
    const auto* token = player::findPref("plex.token");
    ASSERT_NE(token, nullptr);
    // A missing key, an empty string and null all count as holding nothing. The number 5 counts as
    // a value although it is not a string.
    const std::vector<std::pair<std::map<std::string, json>, bool>> secretCases = {
        {{}, false},
        {{{"plex.token", ""}}, false},
        {{{"plex.token", nullptr}}, false},
        {{{"plex.token", "t"}}, true},
        {{{"plex.token", 5}}, true},
    };
    for (const auto& [stored, has] : secretCases) {
        const json row = player::prefSpecToJson(*token, readerOf(stored));
        EXPECT_EQ(row["hasValue"], has);
        EXPECT_FALSE(row.contains("value"));
        EXPECT_EQ(row["secret"], true);
    }
}

TEST(CompanionPrefsSchema, EqualizerControlBands) {
    // Reads the frequencies in band order, so one comparison checks both the number of bands and
    // their positions.
    const auto frequencies = [](const json& control) {
        std::vector<double> out;
        for (const auto& b : control["bands"]) out.push_back(b["frequency"]);
        return out;
    };
    const std::vector<double> fiveDefaults = {60, 250, 1000, 4000, 12000};
    const json none = player::buildEqualizerControl(nullptr);
    EXPECT_EQ(frequencies(none), fiveDefaults);
    EXPECT_EQ(none["bandCount"], 5);
    EXPECT_EQ(none["enabled"], json({{"key", "eq.enabled"}, {"value", false}}));
    // As text, this pins the integer 0 of the preamp's value, where a band's gain below is the
    // float 0.0.
    EXPECT_EQ(none["preampDb"].dump(),
              "{\"key\":\"eq.gain\",\"max\":24,\"min\":-24,\"step\":0.5,\"unit\":\"dB\","
              "\"value\":0}");
    EXPECT_EQ(none["bands"][0].dump(),
              "{\"filter\":\"peaking\",\"freqMax\":20000,\"freqMin\":20,\"frequency\":60.0,"
              "\"gain\":0.0,\"gainMax\":12,\"gainMin\":-12,\"gainStep\":0.5,\"index\":0,"
              "\"q\":1.41,\"qMax\":6,\"qMin\":0.1}");
    // An empty array and values that are not arrays at all are treated like nothing stored: the
    // five default bands come back, not an empty control.
    for (const json& stored : {json::array(), json("60,1,1"), json::object()})
        EXPECT_EQ(frequencies(player::buildEqualizerControl(readerOf({{"eq.bands", stored}}))),
                  fiveDefaults);

    json twelve = json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back({{"frequency", 100 * (i + 1)}});
    // Twelve stored bands give a control of ten.
    EXPECT_EQ(player::buildEqualizerControl(readerOf({{"eq.bands", twelve}}))["bandCount"], 10);

    // Band by band: numbers replace defaults, anything else keeps the position's default.
    const json mixed = json::array({{{"frequency", "loud"}, {"gain", 2}, {"filter", "lowshelf"}},
                                    7,
                                    {{"q", 0.7}, {"filter", 3}},
                                    nullptr,
                                    nullptr,
                                    "x"});
    const json control =
        player::buildEqualizerControl(readerOf({{"eq.bands", mixed}, {"eq.enabled", true}}));
    // Positions 0 to 4 fall back to the five default frequencies. The sixth entry has no default
    // position of its own and gets 1000.
    EXPECT_EQ(frequencies(control), (std::vector<double>{60, 250, 1000, 4000, 12000, 1000}));
    // The fallback works per member, not per band: the first entry loses its unusable frequency
    // "loud" but keeps its gain of 2.
    EXPECT_EQ(control["bands"][0]["gain"], 2.0);
    EXPECT_EQ(control["bands"][0]["filter"], "lowshelf");
    EXPECT_EQ(control["bands"][2]["q"], 0.7);
    // The number 3 is no filter name, so the default stays, while the same band's q of 0.7 is
    // taken.
    EXPECT_EQ(control["bands"][2]["filter"], "peaking");
    EXPECT_EQ(control["enabled"]["value"], true);
    EXPECT_EQ(control["dependsOn"], json({{"key", "eq.enabled"}, {"op", "eq"}, {"value", true}}));
}

// Runs the companion against a real store in a directory of its own. The companion gets a plain
// pointer to the store and callbacks that use this object, while the fixture keeps ownership.
class CompanionPrefs : public ctest::CompanionFixture {
protected:
    void configure(PlexCompanion& c) override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vorlind-prefs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        prefs_ = std::make_unique<player::Preferences>(dir_);
        // A recognisable secret, which the tests look for in answers where it must not appear.
        prefs_->set("plex.token", std::string("tok-SECRET"));
        c.preferences = prefs_.get();
        c.prefDefault = player::createPrefDefaultLookup();
        // Three kinds of answer for the options route: a real list, a value that is not a list,
        // and an empty list for other names.
        c.prefOptions = [](const std::string& name) {
            if (name == "audio.outputDeviceUid")
                return json::array({{{"label", "Speakers"}, {"value", "hw:0"}}});
            if (name == "odd") return json("not a list");
            return json::array();
        };
        // Runs on the server loop and appends without a lock, so other threads must reach the
        // record through takeChanges.
        c.onPrefChanged = [this](const std::string& key, const json& value) {
            changes_.push_back(key + "=" + value.dump());
        };
    }
    void TearDown() override {
        // The base is torn down before the directory goes. The members of this class are also
        // destroyed before the base part, so whatever the base runs must be finished with them by
        // then.
        CompanionFixture::TearDown();
        std::filesystem::remove_all(dir_);
    }
    // Swapping on the loop avoids a race with the callback and empties the record, so a call
    // returns only the changes since the call before.
    std::vector<std::string> takeChanges() {
        std::vector<std::string> out;
        EXPECT_TRUE(onLoop([&] { out.swap(changes_); }));
        return out;
    }
    std::filesystem::file_time_type fileTime() {
        return std::filesystem::last_write_time(prefs_->path());
    }

    std::string dir_;
    std::unique_ptr<player::Preferences> prefs_;
    std::vector<std::string> changes_;  // server loop
};

TEST_F(CompanionPrefs, PutClampsStoresAndAppliesTheTable) {
    struct Case {
        std::string name;
        std::string value;  // as sent, percent-encoded where needed
        json stored;
        bool clamped;
    };
    // A replaced value is not always the nearest allowed one: quality 7 becomes 1 although 2 is
    // accepted, and "1.5G" becomes 536870912, less than was asked for. "-1" is no valid size, yet
    // it ends in that same value with a 204. Cutting 55.5 to 55 does not count as clamping.
    const std::vector<Case> cases = {
        {"audio.masterVolume", "150", 100, true},
        {"audio.masterVolume", "-3", 0, true},
        {"audio.masterVolume", "55", 55, false},
        {"audio.masterVolume", "55.5", 55, false},  // an int row stores integers
        {"audio.resamplerQuality", "7", 1, true},
        {"audio.resamplerQuality", "2", 2, false},
        {"audio.outputDeviceUid", "oboe:default", "default", true},
        {"audio.outputDeviceUid", "", "default", true},
        {"audio.outputDeviceUid", "hw:1", "hw:1", false},
        {"cache.maxSizeBytes", "2GB", 2147483648, false},
        {"cache.maxSizeBytes", "1.5G", 536870912, true},
        {"cache.maxSizeBytes", "-1", 536870912, true},
        {"player.sweetFades", "false", false, false},
        {"companion.clientName", "Den%20Speaker", "Den Speaker", false},
        {"companion.clientName", "%22quoted%22", "quoted", false},
        {"eq.gain", "30", 24.0, true},
        {"eq.bands", "%5B%7B%22frequency%22%3A60%7D%5D", json::array({{{"frequency", 60}}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        const json r = fetch("PUT", "/api/prefs?name=" + c.name + "&value=" + c.value);
        EXPECT_EQ(r["status"], 204);
        EXPECT_EQ(r["body"], "");
        const auto stored = prefs_->getRaw(c.name);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, c.stored);
        // JSON equality takes 24 and 24.0 as the same, so whether the stored number is a float is
        // compared separately.
        EXPECT_EQ(stored->is_number_float(), c.stored.is_number_float());
        // Exactly one change per request, carrying the stored value and not the sent one: a volume
        // of 150 is reported as 100.
        EXPECT_EQ(takeChanges(), std::vector<std::string>{c.name + "=" + c.stored.dump()});
        const std::string line = "PUT /api/prefs name=" + c.name + " value=" + c.stored.dump() +
                                 (c.clamped ? " (clamped)" : "");
        EXPECT_TRUE(vtest::eventually([&] { return log_.contains(line); })) << line;
    }
    // The search for an unclamped line would also match the same line with " (clamped)" after it,
    // so the absence of that ending is checked here for the two requests that store 55.
    EXPECT_TRUE(log_.contains("value=55 (clamped)") == false);
}

TEST_F(CompanionPrefs, PutRefusesWhatTheSchemaDoesNotOffer) {
    const std::string kWrongType = "value does not fit the preference's type";
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    // Existing settings that clients may not write give 403 and unknown names 404. A bare group
    // name such as "plex" is unknown here, although a GET accepts it.
    const std::vector<Case> cases = {
        {"name=plex.token&value=stolen", 403, "preference is not writable"},
        {"name=companion.clientIdentifier&value=x", 403, "preference is not writable"},
        {"name=no.such&value=1", 404, "unknown preference"},
        {"name=plex&value=%7B%7D", 404, "unknown preference"},
        {"name=audio.masterVolume", 400, "missing 'name' or 'value' query parameter"},
        {"value=1", 400, "missing 'name' or 'value' query parameter"},
        {"name=companion.clientName&value=%FF%FE", 400, "value is not UTF-8"},
        // What is stored is of the setting's type.
        {"name=player.sweetFadeMaxDuration&value=%00%00", 400, kWrongType},
        {"name=audio.masterVolume&value=loud", 400, kWrongType},
        {"name=player.sweetFades&value=%22yes%22", 400, kWrongType},
        {"name=audio.sampleRate&value=fast", 400, kWrongType},
        {"name=eq.enabled&value=7", 400, kWrongType},
        {"name=eq.gain&value=%22up%22", 400, kWrongType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json r = fetch("PUT", "/api/prefs?" + c.query);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["body"], c.body);
    }
    // After the whole table the token is still the one set up, and the other settings have no
    // stored value at all: a refused PUT does not write a default either.
    EXPECT_EQ(prefs_->getRaw("plex.token"), json("tok-SECRET"));
    EXPECT_FALSE(prefs_->getRaw("no.such").has_value());
    EXPECT_FALSE(prefs_->getRaw("player.sweetFadeMaxDuration").has_value());
    EXPECT_FALSE(prefs_->getRaw("audio.masterVolume").has_value());
    EXPECT_TRUE(takeChanges().empty());
    std::string bands = "%5B";
    // Builds an array of eleven ones, with a comma before each entry except the first.
    for (int i = 0; i < 11; ++i) bands += std::string(i ? "," : "") + "1";
    EXPECT_EQ(fetch("PUT", "/api/prefs?name=eq.bands&value=" + bands + "%5D")["status"], 400);
}

// A value a client puts into a logged request cannot forge log lines: its line ends come
// out escaped, within the one line.
TEST_F(CompanionPrefs, LoggedQueryValuesCannotForgeLines) {
    // The encoded CR and LF are followed by text shaped like a log line's start, which would pass
    // for an entry of its own if written raw.
    const json r = fetch("GET",
                         "/api/prefs/options?name=x%0D%0A2099-01-01%2000:00:00.000%20"
                         "%5B00000000%5D%20E%20(Forged):%20owned");
    EXPECT_EQ(r["status"], 200);
    EXPECT_TRUE(vtest::eventually([&] {
        return log_.contains(
            "HTTP GET /api/prefs/options name=x\\r\\n2099-01-01 00:00:00.000 [00000000] E "
            "(Forged): owned");
    }));
    // Meaningful only after the wait above, once the request's line is known to be in the log.
    EXPECT_FALSE(log_.contains("\r\n2099"));
}

TEST_F(CompanionPrefs, PutOfTheSameValueLeavesTheFileAlone) {
    ASSERT_EQ(fetch("PUT", "/api/prefs?name=audio.masterVolume&value=40")["status"], 204);
    const auto first = fileTime();
    // Make a rewrite visible in the file's time whatever the file system's granularity.
    std::filesystem::last_write_time(prefs_->path(), first - std::chrono::hours(1));
    // Read back from the file, because the file system may store the time more coarsely than it
    // was set.
    const auto backdated = fileTime();
    ASSERT_EQ(fetch("PUT", "/api/prefs?name=audio.masterVolume&value=40")["status"], 204);
    EXPECT_EQ(fileTime(), backdated);
    ASSERT_EQ(fetch("PUT", "/api/prefs?name=audio.masterVolume&value=41")["status"], 204);
    EXPECT_NE(fileTime(), backdated);
    // Three changes for two writes of the file: the callback also runs for the PUT that repeated
    // the stored value.
    EXPECT_EQ(takeChanges().size(), 3u);
}

TEST_F(CompanionPrefs, GetHidesSecretsAndFallsBackToDefaults) {
    ASSERT_EQ(fetch("PUT", "/api/prefs?name=audio.masterVolume&value=30")["status"], 204);
    // Without a name the route returns the stored values as nested objects, so
    // "audio.masterVolume" is found under "audio".
    const json all = fetch("GET", "/api/prefs");
    EXPECT_EQ(all["status"], 200);
    const json doc = json::parse(std::string(all["body"]));
    EXPECT_EQ(doc["audio"]["masterVolume"], 30);
    EXPECT_EQ(std::string(all["body"]).find("tok-SECRET"), std::string::npos);

    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    // The secret gets the same empty 404 as a name that does not exist, so the answer does not
    // reveal that a token is stored.
    const std::vector<Case> cases = {
        {"name=audio.masterVolume", 200, "30"},
        {"name=player.sweetFadeMaxDuration", 200, "15000"},  // default
        {"name=plex.token", 404, ""},
        {"name=plex", 200, "{}"},  // the group without its secret member
        {"name=no.such", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json r = fetch("GET", "/api/prefs?" + c.query);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["body"], c.body);
    }
    const json schema = fetch("GET", "/api/prefs/schema");
    EXPECT_EQ(schema["status"], 200);
    EXPECT_EQ(std::string(schema["body"]).find("tok-SECRET"), std::string::npos);
    EXPECT_EQ(json::parse(std::string(schema["body"]))["version"], 1);

    EXPECT_EQ(fetch("GET", "/api/prefs/options?name=audio.outputDeviceUid")["body"],
              "{\"options\":[{\"label\":\"Speakers\",\"value\":\"hw:0\"}]}");
    // The callback returns a plain string for this name, and the client still receives a
    // well-formed, empty list.
    EXPECT_EQ(fetch("GET", "/api/prefs/options?name=odd")["body"], "{\"options\":[]}");
    EXPECT_EQ(fetch("GET", "/api/prefs/options?name=other")["body"], "{\"options\":[]}");
    const json missing = fetch("GET", "/api/prefs/options");
    EXPECT_EQ(missing["status"], 400);
    EXPECT_EQ(missing["body"], "missing 'name' query parameter");
}

// Adds no setup of its own, so the companion runs without the store that the other fixture hands
// it.
class CompanionNoPrefs : public ctest::CompanionFixture {};

TEST_F(CompanionNoPrefs, RoutesAnswer503WithoutAStore) {
    for (const char* path :
         {"/api/prefs", "/api/prefs?name=audio.masterVolume", "/api/prefs/schema"}) {
        const json r = fetch("GET", path);
        EXPECT_EQ(r["status"], 503) << path;
        EXPECT_EQ(r["body"], "{\"error\":\"prefs not available\"}") << path;
    }
    // This request lacks its parameters as well, yet the answer is 503 and not 400: the store is
    // checked first. Unlike the GET routes it sends no error body.
    const json put = fetch("PUT", "/api/prefs");
    EXPECT_EQ(put["status"], 503);
    EXPECT_EQ(put["body"], "");
    // The options route does not need the store and answers with an empty list.
    EXPECT_EQ(fetch("GET", "/api/prefs/options?name=x")["body"], "{\"options\":[]}");
}

}  // namespace
