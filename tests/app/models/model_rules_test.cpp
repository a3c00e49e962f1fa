/*
 * Checks the pure rules behind art addresses, library lists, settings restore and the engine poll,
 * mostly as tables of input and expected result. Nothing is shared between the tests and no engine
 * or model is built, so they can run in any order. The checks in the loops are EXPECTs that print
 * the row's input, name or index, so one bad row is identified and the rows after it still run.
 * Rows often come in pairs on both sides of a limit; when a rule changes, both belong together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/models/art_url_rules.h"
#include "app/models/engine_poll_rules.h"
#include "app/models/library_rules.h"
#include "app/models/settings_restore_rules.h"

namespace {

namespace art = vorlind::art_url_rules;
namespace poll = vorlind::engine_poll_rules;
namespace restore = vorlind::settings_restore_rules;

// Separators such as ? & and = pass through unescaped, so this encodes text as a query and does
// not shield a value that holds an & of its own. A percent sign is escaped even when it stands
// alone, and # is escaped because it would start the fragment. Other text is escaped byte by byte
// in upper-case hex: the two UTF-8 bytes of the accented letter become %C3%A9.
TEST(ArtUrlRules, PercentEncodingKeepsWhatAQueryMayHold) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c :
         std::vector<Case>{{"/library/metadata/7/thumb/1", "/library/metadata/7/thumb/1"},
                           {"a b", "a%20b"},
                           {"?x=1&y=2", "?x=1&y=2"},
                           {"100%", "100%25"},
                           {"#frag", "%23frag"},
                           {"caf\xc3\xa9", "caf%C3%A9"},
                           {"<>\"{}|\\^`", "%3C%3E%22%7B%7D%7C%5C%5E%60"},
                           {"!$'()*+,;=:@-._~", "!$'()*+,;=:@-._~"}})
        EXPECT_EQ(art::percentEncodeQuery(c.in), c.out) << c.in;
    // Decoding is all or nothing: an escape cut short, one with non-hex digits, or bytes that do
    // not form UTF-8 give no result at all, not a partly decoded string.
    EXPECT_EQ(art::percentDecode("caf%C3%A9%20x"), std::optional<std::string>("caf\xc3\xa9 x"));
    EXPECT_EQ(art::percentDecode("bad%2"), std::nullopt);
    EXPECT_EQ(art::percentDecode("%ZZ"), std::nullopt);
    EXPECT_EQ(art::percentDecode("%FF"), std::nullopt);  // not UTF-8
}

// A path on the server becomes a transcode address, with the size used for both width and height
// and the path encoded into url=. A full address is returned as it is, so the size and token play
// no part and the server may be empty. No address comes back for an empty thumb or when the
// thumb's address or the server's does not parse.
TEST(ArtUrlRules, ArtAddresses) {
    struct Case {
        std::string thumb, base, token;
        int size;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"", "http://s", "t", 800, std::nullopt},
        {"/a/b", "http://s:32400", "tok", 800,
         "http://s:32400/photo/:/transcode?width=800&height=800&minSize=1&url=/a/"
         "b&X-Plex-Token=tok"},
        {"/a b", "http://s", "t", 100,
         "http://s/photo/:/transcode?width=100&height=100&minSize=1&url=/a%20b&X-Plex-Token=t"},
        {"https://cdn.example/x.jpg", "", "", 800, "https://cdn.example/x.jpg"},
        {"http://cdn.example/x y.jpg", "http://s", "t", 800, std::nullopt},  // does not parse
        {"/a", "", "t", 800, std::nullopt},                                  // no server
        {"/a", "http://bad host", "t", 800, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(art::artURL(c.thumb, c.base, c.token, c.size), c.url) << c.thumb;
}

// The way back from artURL(): the first row is an address of the form built above, and its %20
// turns into a space again. With url= given twice the last one wins, a parameter without a value,
// like the X, does no harm, and an address without url= gives an empty string.
TEST(ArtUrlRules, TheThumbnailComesBackOutOfATranscodeAddress) {
    struct Case {
        std::string url, thumb;
    };
    for (const Case& c : std::vector<Case>{
             {"http://s/photo/:/transcode?width=100&height=100&minSize=1&url=/a%20b&X-Plex-Token=t",
              "/a b"},
             {"http://s/photo/:/transcode?url=/x&url=/y", "/y"},
             {"http://s/photo?url=%ZZ&X", "%ZZ"},  // undecodable: as it stands
             {"https://cdn.example/x.jpg", ""}})
        EXPECT_EQ(art::thumbPathOfArtURL(c.url), c.thumb) << c.url;
}

// An address needs a scheme, which cannot start with a digit. Spaces, incomplete escapes and raw
// non-ASCII bytes are refused, so text has to be percent-encoded before it can pass.
TEST(ArtUrlRules, WhatParsesAsAUrl) {
    EXPECT_TRUE(art::parsesAsUrl("http://127.0.0.1:32400/a?b=c&d=%20"));
    EXPECT_FALSE(art::parsesAsUrl("/relative/path"));
    EXPECT_FALSE(art::parsesAsUrl("http://a b"));
    EXPECT_FALSE(art::parsesAsUrl("http://a/%2"));
    EXPECT_FALSE(art::parsesAsUrl("1http://a"));
    EXPECT_FALSE(art::parsesAsUrl("http://a/\xc3\xa9"));
}

// Makes a library that differs only in what the sort looks at, plus a key that tells the entries
// apart afterwards.
vorlind::Library section(const char* server, const char* key, const char* source, bool owned) {
    return vorlind::Library{server, "m", key, "Music", source, owned, false};
}

// The sort has to be stable: 2 and 7 agree in server, source and ownership, as do 1 and 5, and
// each pair must keep its input order. Among the shared ones 4 leads through its source Ada; 6 and
// 3 both have Zoe, so the server name decides and Al comes before Kim.
TEST(LibraryRules, OwnedFirstThenByServerOrSourceWithoutCaseFolding) {
    std::vector<vorlind::Library> list = {
        section("zeta", "1", "Me", true),  section("Beta", "2", "Me", true),
        section("Kim", "3", "Zoe", false), section("Al", "4", "Ada", false),
        section("zeta", "5", "Me", true),  section("Al", "6", "Zoe", false),
        section("Beta", "7", "Me", true),
    };
    vorlind::library_rules::sortLibraries(list);
    std::vector<std::string> keys;
    for (const auto& l : list) keys.push_back(l.sectionKey);
    // Beta before zeta (upper case first), each server's sections in the engine's order;
    // shared ones by source title, then server name.
    EXPECT_EQ(keys, (std::vector<std::string>{"2", "7", "1", "5", "4", "6", "3"}));
}

// The totals come from the two lists passed in, and the names in brackets from the second, joined
// with a comma and a space. Empty lists still give the full line with empty brackets.
TEST(LibraryRules, TheServerListLogLine) {
    const std::vector<vorlind::Server> all = {{"A", "a", "", true, false, false},
                                              {"T", "t", "", false, true, false},
                                              {"U", "u", "", false, true, false}};
    const auto service = vorlind::library_rules::serviceServersOf(all);
    EXPECT_EQ(vorlind::library_rules::serverListLogLine("fetchServers", all, service),
              "fetchServers: 3 total, 2 service (T, U)");
    EXPECT_EQ(vorlind::library_rules::serverListLogLine("refreshServers", {}, {}),
              "refreshServers: 0 total, 0 service ()");
}

// Each stored value is judged alone: one that is out of range is left out of the plan and does not
// stop the others. Zero is not treated alike everywhere: a resampler quality of 0 is left out,
// while a DSD cutoff or settling delay of 0 is pushed.
TEST(SettingsRestoreRules, WhatIsPushedForWhatIsStored) {
    struct Case {
        const char* name;
        restore::StoredSettings stored;
        restore::RestorePlan plan;
    };
    // The expected plan starts with adoptEngineName set, because that is the outcome when no
    // usable player name is stored. An empty name counts as none.
    auto plan = [](auto edit) {
        restore::RestorePlan p;
        p.adoptEngineName = true;
        edit(p);
        return p;
    };
    auto stored = [](auto edit) {
        restore::StoredSettings s;
        edit(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, plan([](auto&) {})},
        {"rate only", stored([](auto& s) { s.fixedSampleRate = 48000; }), plan([](auto& p) {
             // Mode and rate are pushed as a pair, so a missing half is filled in: mode 0 here,
             // 44100 in the next row. A stored mode of 256 does not fit the 8-bit field and gives
             // no pair at all; a plain cast would have turned it into mode 0.
             p.sampleRateMode = std::pair<uint8_t, uint32_t>{0, 48000};
         })},
        {"mode only", stored([](auto& s) { s.sampleRateMode = 1; }), plan([](auto& p) {
             p.sampleRateMode = std::pair<uint8_t, uint32_t>{1, 44100};
         })},
        {"mode 256", stored([](auto& s) { s.sampleRateMode = 256; }), plan([](auto&) {})},
        {"quality 0", stored([](auto& s) { s.resamplerQuality = 0; }), plan([](auto&) {})},
        {"dsd 0", stored([](auto& s) { s.dsdFilterCutoff = 0; }),
         plan([](auto& p) { p.dsdFilterCutoff = 0; })},
        {"empty name", stored([](auto& s) { s.playerName = ""; }), plan([](auto&) {})},
        {"name", stored([](auto& s) { s.playerName = "Den"; }),
         [] {
             // Built without the helper, so adoptEngineName keeps its default: a stored name is
             // pushed in place of taking the engine's.
             restore::RestorePlan p;
             p.playerName = "Den";
             return p;
         }()},
        {"2.5 s", stored([](auto& s) { s.sweetFadeMaxSec = 2.5; }),
         plan([](auto& p) { p.sweetFadeMaxMs = 2500; })},
        {"-0.0005 s", stored([](auto& s) { s.sweetFadeMaxSec = -0.0005; }),
         plan([](auto& p) { p.sweetFadeMaxMs = 0; })},
        {"-0.001 s", stored([](auto& s) { s.sweetFadeMaxSec = -0.001; }), plan([](auto&) {})},
        {"nan s", stored([](auto& s) { s.sweetFadeMaxSec = std::nan(""); }), plan([](auto&) {})},
        {"4294967.296 s", stored([](auto& s) { s.sweetFadeMaxSec = 4294967.296; }),
         plan([](auto&) {})},
        {"fade limits", stored([](auto& s) {
             // The largest unsigned 32-bit value is still pushed; one more, or a negative one, is
             // dropped without touching its neighbour.
             s.pauseFadeMs = 4294967295;
             s.resumeFadeMs = 4294967296;
             s.seekFadeMs = -1;
         }),
         plan([](auto& p) { p.pauseFadeMs = 4294967295u; })},
        {"receiver buffer", stored([](auto& s) {
             // This value would fit 32 unsigned bits and is still left out, so the buffer has a
             // tighter limit than the fades above.
             s.ovraBufferMs = 3000000000;
             s.dacSettlingDelayMs = 0;
         }),
         plan([](auto& p) { p.dacSettlingDelayMs = 0; })},
    };
    for (const Case& c : cases) EXPECT_EQ(restore::planRestore(c.stored), c.plan) << c.name;
}

// The result is the new list to publish, or nothing when it equals the published one. The count
// decides how many values are read: 2 of 3 is a change even though both values match. A count of 0
// clears a published list, which is why an empty vector and no result mean different things; with
// nothing published, 0 and -1 both give no result.
TEST(EnginePollRules, SeekprintUpdates) {
    const float values[] = {0.1f, 0.5f, 1.0f};
    const float withNan[] = {0.1f, std::nanf(""), 1.0f};
    const std::vector<float> published = {0.1f, 0.5f, 1.0f};
    EXPECT_EQ(poll::seekprintUpdate(values, 3, published), std::nullopt);
    EXPECT_EQ(poll::seekprintUpdate(values, 2, published), (std::vector<float>{0.1f, 0.5f}));
    EXPECT_EQ(poll::seekprintUpdate(values, 0, published), std::vector<float>{});
    EXPECT_EQ(poll::seekprintUpdate(values, 0, {}), std::nullopt);
    EXPECT_EQ(poll::seekprintUpdate(values, -1, {}), std::nullopt);
    // A NaN never counts as equal, so such a seekprint is handed on each time.
    EXPECT_TRUE(poll::seekprintUpdate(withNan, 3, {0.1f, std::nanf(""), 1.0f}).has_value());
    // The same holds for the progress: NaN differs even from itself, so it is reported as a change
    // each time.
    EXPECT_TRUE(poll::progressDiffers(std::nanf(""), std::nanf("")));
    EXPECT_FALSE(poll::progressDiffers(0.5f, 0.5f));
}

// A cache fraction that moves by 0.01 is not a change, one that moves by 0.0101 is. In double
// arithmetic 0.51 - 0.5 comes out slightly above 0.01, so a bare "> 0.01" on doubles would fail
// the first row. The index, the cached flag and the list length count at once; a new title alone
// does not.
TEST(EnginePollRules, UpcomingListsDifferOnlyInWhatTheViewsFollow) {
    auto track = [](int index, double fraction, bool cached, const char* title = "A") {
        vorlind::UpcomingTrack t;
        t.title = title;
        t.queueIndex = index;
        t.cacheFraction = fraction;
        t.fullyCached = cached;
        return t;
    };
    struct Case {
        std::vector<vorlind::UpcomingTrack> a, b;
        bool differ;
    };
    const std::vector<Case> cases = {
        {{track(1, 0.5, false)}, {track(1, 0.51, false)}, false},
        {{track(1, 0.5, false)}, {track(1, 0.5101, false)}, true},
        {{track(1, 0.5, false)}, {track(2, 0.5, false)}, true},
        {{track(1, 0.5, false)}, {track(1, 0.5, true)}, true},
        {{track(1, 0.5, false)}, {track(1, 0.5, false, "B")}, false},
        {{track(1, 0.5, false)}, {}, true},
        {{}, {}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(poll::upcomingDiffer(cases[i].a, cases[i].b), cases[i].differ) << i;
}

TEST(EnginePollRules, ThePlayStateIsTakenFromTheEngineOnlyWhenTwoSoundReadingsAgree) {
    using State = poll::PlayState;
    // The first flag stays true while paused, so a paused engine still counts as one that plays,
    // and only {false, false} is stopped.
    const State stopped{false, false}, playing{true, false}, paused{true, true};
    // All the conditions must hold together: the model is as it was when the pass began, the
    // previous and the new reading agree, they differ from the model, and the engine is not
    // stopped. In the first row the model is paused at both points and both readings say playing,
    // so playing is adopted.
    struct Case {
        State model, seenAtStart;
        std::optional<State> previous;
        State polled;
        std::optional<State> adopted;
    };
    const std::vector<Case> cases = {
        // A remote control's queue plays while the model still says paused.
        {paused, paused, playing, playing, playing},
        {stopped, stopped, playing, playing, playing},
        {playing, playing, paused, paused, paused},
        // One reading alone is not enough.
        {paused, paused, std::nullopt, playing, std::nullopt},
        {paused, paused, paused, playing, std::nullopt},
        // A pass that began before the model's last change read the engine before it.
        {paused, playing, playing, playing, std::nullopt},
        // Nothing to take: agreement, or an engine that does not play (a stop has its own
        // callback).
        {playing, playing, playing, playing, std::nullopt},
        {playing, playing, stopped, stopped, std::nullopt},
        {paused, paused, stopped, stopped, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(poll::adoptedPlayState(c.model, c.seenAtStart, c.previous, c.polled), c.adopted)
            << i;
    }
}

// The poll's pace: the active period while a window shows what it reads, something loads or
// buffers, or an engine callback has just come; the unwatched period while the player or the
// mesh plays with no window; the idle one (no pass until asked for) for a paused or stopped
// player with no window.
TEST(EnginePollRules, ThePollIsIdleOnlyWhenNothingMovesAndNoWindowShowsIt) {
    using std::chrono::milliseconds;
    // Three different periods, so that a result shows which pace was chosen.
    const poll::PollPaces paces{milliseconds{100}, milliseconds{1000}, milliseconds{0}};
    const milliseconds active = paces.active, unwatched = paces.unwatched, idle = paces.idle;
    struct Case {
        // playing, paused, buffering, loading queue, window shown, following the engine,
        // mesh playing
        poll::PollDemand demand;
        milliseconds period;
    };
    // The active pace wins over the unwatched one, and that over the idle one. The last row has a
    // paused player, a playing mesh and a window: the mesh alone would give 1000 ms, but the
    // window makes it 100. A paused flag without the playing flag counts as stopped.
    const std::vector<Case> cases = {
        {{true, false, false, false, false, false, false}, unwatched},
        {{true, true, false, false, false, false, false}, idle},
        {{false, false, false, false, false, false, false}, idle},
        {{true, true, false, false, true, false, false}, active},
        {{false, false, false, false, true, false, false}, active},
        {{true, true, true, false, false, false, false}, active},
        {{false, false, false, true, false, false, false}, active},
        {{false, true, false, false, false, false, false}, idle},
        {{true, false, false, false, true, false, false}, active},
        {{true, false, true, false, false, false, false}, active},
        {{true, true, false, false, false, true, false}, active},
        {{false, false, false, false, false, true, false}, active},
        {{false, false, false, false, false, false, true}, unwatched},
        {{true, true, false, false, false, false, true}, unwatched},
        {{true, true, false, false, true, false, true}, active},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(poll::pollPeriod(cases[i].demand, paces), cases[i].period) << i;
}

// A live stream counts as arriving from the moment its receiver syncs to it.
TEST(EnginePollRules, ALiveStreamArrivesOnceItsReceiverSyncs) {
    // The state is matched by name. "Syncing" is the first that counts, before any lock is
    // reached; "Waiting" does not count yet, and neither does "Unknown".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Idle", false},    {"Waiting", false}, {"Syncing", true},
        {"Tracking", true}, {"Locked", true},   {"Unknown", false},
    };
    for (const auto& [state, arrives] : cases)
        EXPECT_EQ(poll::liveStreamArrives(state), arrives) << state;
}

}  // namespace
