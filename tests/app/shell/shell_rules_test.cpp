/*
 * Checks the shell's decision rules as inputs and expected results: command line, program mode,
 * menus, sign-in layout, visualizer sizes and pacing, media-control data and text. The functions
 * are called directly with literal values, so no delegate, window or bus is involved. Where a rule
 * has many cases they sit in a table, and the loop over it prints the failing row's input. The
 * menu layout test works differently: one builder lives through it, and each step depends on the
 * builds before it.
 */
#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/program_mode.h"
#include "app/shell/auth_overlay_layout.h"
#include "app/shell/cli_args.h"
#include "app/shell/menu_layout.h"
#include "app/shell/menu_model.h"
#include "app/shell/menu_rules.h"
#include "app/shell/mpris_rules.h"
#include "app/shell/osd_feed_rules.h"
#include "app/shell/text_rules.h"
#include "app/shell/view_rules.h"
#include "app/shell/viz_key_rules.h"
#include "visualizer/flat/visualizer_flat.h"

namespace {

using vorlind::cli_args::Args;

// The word after the program's path starts the walk. A two-dash word with another word behind it
// makes a pair and uses up both; any other word is passed over alone. A repeated key keeps its
// last value.
TEST(ShellCommandLine, PairsOfTwoDashKeysAndValues) {
    struct Case {
        std::vector<std::string> argv;
        Args expected;
    };
    // In the row with "-v", that word and "word" are passed over one at a time, so "--a" still
    // meets its "1". In the "--machine" row the pair uses up "--token", which leaves "x" alone and
    // unread. A bare "--" is a key with an empty name, and an empty value still counts as a value.
    const std::vector<Case> cases = {
        {{"prog"}, {}},
        {{"prog", "--token"}, {}},  // fewer than two after the path: nothing to pair
        {{"prog", "--token", "abc", "--server", "http://s:32400"},
         {{"token", "abc"}, {"server", "http://s:32400"}}},
        {{"prog", "--section", "3", "--last"}, {{"section", "3"}}},
        // A two-dash word is taken as the value of the key before it, not read as a key.
        {{"prog", "--machine", "--token", "x"}, {{"machine", "--token"}}},
        {{"prog", "-v", "word", "--a", "1"}, {{"a", "1"}}},
        {{"prog", "--a", "1", "--a", "2"}, {{"a", "2"}}},
        {{"prog", "--", "word"}, {{"", "word"}}},
        {{"prog", "lone", "--Token", "T"}, {{"Token", "T"}}},  // case kept
        {{"prog", "--token", ""}, {{"token", ""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorlind::cli_args::parse(c.argv), c.expected) << ::testing::PrintToString(c.argv);
    }
}

// The whole text has to be a decimal number with at most one sign. Spaces, trailing letters and
// fractions give no value instead of the part that could be read.
TEST(ShellCommandLine, IntegerValuesFallBackToTheirDefaults) {
    struct Case {
        std::string text;
        std::optional<int32_t> parsed;
    };
    // The limits are checked on both sides: 2147483647 is read and 2147483648 is refused, not
    // wrapped or clamped. 70000 is read although it is too big for a port, because the parser
    // knows nothing of what the number is for.
    const std::vector<Case> cases = {
        {"5000", 5000},
        {"+5000", 5000},
        {"70000", 70000},
        {"-150", -150},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"2147483648", {}},
        {"-2147483649", {}},
        {"99999999999999999999", {}},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {"12a", {}},
        {" 12", {}},
        {"12 ", {}},
        {"++1", {}},
        {"1.5", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vorlind::cli_args::parseInt32(c.text), c.parsed) << "'" << c.text << "'";
    const Args args = {{"ovra-port", "7x"}, {"ovra-buffer-ms", "-20"}};
    // "7x" is present but unreadable, and is treated like an absent key: the default 9999 is used.
    EXPECT_EQ(vorlind::cli_args::intValue(args, "ovra-port", 9999), 9999);
    // A readable value wins even when negative, so a caller that needs a range has to check it.
    EXPECT_EQ(vorlind::cli_args::intValue(args, "ovra-buffer-ms", 150), -20);
    EXPECT_EQ(vorlind::cli_args::intValue(args, "absent", 150), 150);
}

// The description may end up in a log, so the token's value must be left out while other pairs are
// spelled out.
TEST(ShellCommandLine, TheTokenNeverShowsInTheDescription) {
    const Args args = {{"token", "secret-token"}, {"server", "http://s"}};
    const std::string text = vorlind::cli_args::describe(args);
    EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
    // Without this check a description that was simply empty would pass.
    EXPECT_NE(text.find("--server http://s"), std::string::npos) << text;
}

TEST(ShellMenuRules, NowPlayingTexts) {
    using namespace vorlind::menu_rules;
    EXPECT_EQ(nowPlayingTitle(""), "Not Playing");
    EXPECT_EQ(nowPlayingTitle("Song"), "Song");
    // The artist decides whether there is a subtitle at all. With an artist the dash is written
    // even when the album is empty; without one the album is not shown either.
    EXPECT_EQ(nowPlayingSubtitle("Artist", "Album"), "Artist \u2014 Album");
    EXPECT_EQ(nowPlayingSubtitle("Artist", ""), "Artist \u2014 ");
    EXPECT_EQ(nowPlayingSubtitle("", "Album"), "");
    // Playing and paused: the list icon, but the panel shows play.
    EXPECT_STREQ(statusIconName(true), kIconPlaying);
    EXPECT_STREQ(statusIconName(false), kIconIdle);
    // The arguments are playing and paused. The pause symbol needs the first without the second,
    // so a track that is loaded but paused offers play.
    EXPECT_FALSE(nowPlayingShowsPause(true, true));
    EXPECT_TRUE(nowPlayingShowsPause(true, false));
    EXPECT_FALSE(nowPlayingShowsPause(false, false));
    // Two missing addresses count as the same art, while a change to or from a missing one counts
    // as different, just as two unlike addresses do.
    EXPECT_TRUE(sameArtURL(std::nullopt, std::nullopt));
    EXPECT_FALSE(sameArtURL(std::string("a"), std::nullopt));
    EXPECT_FALSE(sameArtURL(std::nullopt, std::string("a")));
    EXPECT_TRUE(sameArtURL(std::string("a"), std::string("a")));
    EXPECT_FALSE(sameArtURL(std::string("a"), std::string("b")));
}

// One pass sorts the words into switches, key and value pairs and tracks. Switches are taken out
// of the arguments that are handed on, so the remaining keys still sit next to their values. Help
// wins over a track and over a mistyped option, and a mistyped option wins over a track.
TEST(ShellProgramMode, SwitchesTracksAndPairs) {
    using vorlind::program_mode::Mode;
    struct Case {
        std::vector<std::string> argv;
        Mode mode;
        bool verbose;
        std::vector<std::string> args;  // what the desktop reads as its pairs
    };
    // With "song.flac --help" the track alone would mean the player, but help is chosen and only
    // the track stays in the arguments. With "--token --help" the second word is already used up
    // as the token's value, so the desktop starts and both words stay. In the "-v --token t" row
    // the switch goes and the pair moves up behind the program's name.
    const std::vector<Case> cases = {
        {{"vorlind"}, Mode::Desktop, false, {"vorlind"}},
        {{"vorlind", "--help"}, Mode::Help, false, {"vorlind"}},
        {{"vorlind", "-h"}, Mode::Help, false, {"vorlind"}},
        {{"vorlind", "song.flac", "--help"}, Mode::Help, false, {"vorlind", "song.flac"}},
        {{"vorlind", "--version"}, Mode::Version, false, {"vorlind"}},
        {{"vorlind", "--verbose"}, Mode::Desktop, true, {"vorlind"}},
        {{"vorlind", "-v", "--token", "t"}, Mode::Desktop, true, {"vorlind", "--token", "t"}},
        {{"vorlind", "--token", "t", "--verbose"},
         Mode::Desktop,
         true,
         {"vorlind", "--token", "t"}},
        // A key's value is never a switch or a track, whatever it looks like.
        {{"vorlind", "--token", "--help"}, Mode::Desktop, false, {"vorlind", "--token", "--help"}},
        {{"vorlind", "--server", "song.flac"},
         Mode::Desktop,
         false,
         {"vorlind", "--server", "song.flac"}},
        {{"vorlind", "song.flac"}, Mode::Player, false, {"vorlind", "song.flac"}},
        {{"vorlind", "http://h/a.mp3", "--seconds", "3", "-v"},
         Mode::Player,
         true,
         {"vorlind", "http://h/a.mp3", "--seconds", "3"}},
        // The player's own keys play the tone.
        {{"vorlind", "--device", "virtual:default"},
         Mode::Player,
         false,
         {"vorlind", "--device", "virtual:default"}},
        {{"vorlind", "--seconds", "2"}, Mode::Player, false, {"vorlind", "--seconds", "2"}},
        // A key left without a value is a mistyped option, refused; a single-dash word is
        // skipped; an unknown key with its value is left to the desktop, which ignores it.
        {{"vorlind", "--token"}, Mode::Usage, false, {"vorlind", "--token"}},
        {{"vorlind", "--bogus"}, Mode::Usage, false, {"vorlind", "--bogus"}},
        {{"vorlind", "song.flac", "--bogus"},
         Mode::Usage,
         false,
         {"vorlind", "song.flac", "--bogus"}},
        {{"vorlind", "--help", "--bogus"}, Mode::Help, false, {"vorlind", "--bogus"}},
        {{"vorlind", "--bogus", "x"}, Mode::Desktop, false, {"vorlind", "--bogus", "x"}},
        {{"vorlind", "-x"}, Mode::Desktop, false, {"vorlind", "-x"}},
    };
    for (const auto& c : cases) {
        const auto d = vorlind::program_mode::decide(c.argv);
        const std::string what = ::testing::PrintToString(c.argv);
        EXPECT_EQ(d.mode, c.mode) << what;
        EXPECT_EQ(d.verbose, c.verbose) << what;
        EXPECT_EQ(d.args, c.args) << what;
        // A refusal has to come with a reason to print.
        if (d.mode == Mode::Usage) EXPECT_FALSE(d.refusal.empty()) << what;
    }
    // The message quotes the word as it was typed, so the user can find it in a long command line.
    EXPECT_EQ(vorlind::program_mode::decide({"vorlind", "--bogus"}).refusal,
              "expected --key value, got '--bogus'");
    // Both modes, their options and the window's keys are in the usage text.
    const std::string usage = vorlind::program_mode::usageText();
    // Only fragments are looked for, so the wording and layout around them can change freely.
    for (const char* part :
         {"vorlind FILE | URL", "--token TOKEN", "--ovra-port N", "--seconds N", "--device UID",
          "--verbose", "--version", "full screen", "random preset", "Space"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    // The name is the last part of the path, so "/usr/bin/vorlind-play" gives "vorlind-play". An
    // empty or null path falls back to "vorlind". Searching backwards from position 0 tests only
    // the start of the line, because the commit that follows differs between builds.
    for (const auto& [argv0, name] :
         std::vector<std::pair<const char*, std::string>>{{"/usr/bin/vorlind-play", "vorlind-play"},
                                                          {"vorlind", "vorlind"},
                                                          {"", "vorlind"},
                                                          {nullptr, "vorlind"}})
        EXPECT_EQ(vorlind::program_mode::versionLine(argv0).rfind(name + " 1.0.0 (commit ", 0), 0u)
            << (argv0 != nullptr ? argv0 : "(none)");
}

// The menu layout test meets these same texts again as the labels of a speaker's entries.
TEST(ShellMenuRules, SpeakerRows) {
    using namespace vorlind::menu_rules;
    EXPECT_EQ(speakerLabel("Kitchen", true), "Kitchen");
    EXPECT_EQ(speakerLabel("Kitchen", false), "Kitchen (offline)");
    EXPECT_EQ(speakerVolumeLabel(40), "Volume 40");
}

// The tray is told exactly what changed between two builds of the menu, and nothing when
// the model was written again as it was.
TEST(ShellMenuLayout, EntriesKeepTheirNumbersAndChangesAreNarrowed) {
    using vorlind::Menu;
    using vorlind::MenuItem;
    namespace l = vorlind::menu_layout;
    // Kept in a variable of its own so that its entries can be changed after it has been hung into
    // the main menu.
    auto speakers = std::make_shared<Menu>("Speakers");
    auto menu = std::make_shared<Menu>();
    const auto action = [](const char* id, const char* title) {
        MenuItem item;
        item.id = id;
        item.title = title;
        return item;
    };
    menu->add(action("settings", "Settings\u2026"));
    menu->addSeparator();
    MenuItem sub;
    sub.kind = MenuItem::Kind::Submenu;
    sub.id = "speakers";
    sub.title = "Speakers";
    sub.submenu = speakers;
    menu->add(sub);
    // Kept as a local so that the very same entry can be added a second time near the end.
    MenuItem none = action("noSpeakers", "No speakers found");
    none.enabled = false;
    speakers->add(none);
    // The returned item is the one stored in the menu: a title written through it later shows up
    // in the next build.
    auto quit = menu->add(action("quit", "Quit Vorlind Amp"));

    // One builder serves every build because it remembers which number each entry got. A fresh
    // builder for each step would have nothing to remember.
    l::Builder builder;
    const l::Layout first = builder.build(menu);
    ASSERT_EQ(first.root.children.size(), 4u);
    // Refers into the first layout, which stays alive and unchanged to the end, so its numbers can
    // be compared with those of later builds.
    const l::Node& speakersNode = first.root.children[2];
    EXPECT_TRUE(speakersNode.submenu);
    ASSERT_EQ(speakersNode.children.size(), 1u);
    EXPECT_FALSE(speakersNode.children[0].enabled);
    EXPECT_TRUE(first.root.children[1].separator);
    EXPECT_EQ(first.menus.count(speakersNode.id), 1u);

    // Written again as it was: the same numbers, nothing to tell.
    const l::Layout same = builder.build(menu);
    EXPECT_TRUE(l::compare(first.root, same.root).empty());

    // The submenu's entries come and go: only that submenu is laid out again.
    speakers->items.clear();
    // An offline speaker that is still being sent to: the first decides the label, the second the
    // check mark, and neither affects the other.
    MenuItem row;
    row.kind = MenuItem::Kind::Speaker;
    row.id = "speaker:u1";
    row.speaker.uuid = "u1";
    row.speaker.name = "Kitchen";
    row.speaker.alive = false;
    row.speaker.isSending = true;
    row.speaker.volume = 40;
    speakers->add(row);
    const l::Layout relaid = builder.build(menu);
    const l::Change c1 = l::compare(same.root, relaid.root);
    // The change names the submenu whose list differs, not the entries in it, and the main menu is
    // not laid out again.
    EXPECT_EQ(c1.relaid, std::vector<int32_t>{speakersNode.id});
    EXPECT_TRUE(c1.updated.empty());
    const l::Node& kitchen = relaid.root.children[2].children.at(0);
    EXPECT_EQ(kitchen.label, "Kitchen (offline)");
    EXPECT_TRUE(kitchen.checkable && kitchen.checked);
    // One speaker item turns into two entries in a row: the checkable name and, after it, a
    // submenu for the volume.
    const l::Node& volume = relaid.root.children[2].children.at(1);
    EXPECT_EQ(volume.label, "Volume 40");
    EXPECT_EQ(volume.children.size(), 11u);  // 0, 10, ... 100
    // The steps are ten apart, so volume 40 is the entry at 40 / 10 = 4.
    EXPECT_TRUE(volume.children[4].checked);

    // A title and a visibility change: those entries' properties only.
    quit->title = "Quit";
    // A hidden entry keeps its place in the layout, which is why the quit entry is still found at
    // index 3 and nothing has to be laid out again.
    menu->items[0]->visible = false;
    const l::Layout renamed = builder.build(menu);
    const l::Change c2 = l::compare(relaid.root, renamed.root);
    EXPECT_TRUE(c2.relaid.empty());
    // The changed entries are listed from top to bottom: settings at index 0, then quit at index
    // 3.
    EXPECT_EQ(c2.updated,
              (std::vector<int32_t>{renamed.root.children[0].id, renamed.root.children[3].id}));
    // The number follows the entry's id, so a new title does not change it.
    EXPECT_EQ(renamed.root.children[3].id, first.root.children[3].id);

    // A speaker that goes and comes back gets its old number; a new one a number never
    // used before.
    speakers->items.clear();
    speakers->add(none);
    const l::Layout back = builder.build(menu);
    // This entry was missing from two builds in between and still gets the number it had in the
    // first.
    EXPECT_EQ(back.root.children[2].children.at(0).id, speakersNode.children[0].id);
    // Only the item's id is changed; the speaker data is still that of the first row. That is
    // enough for a new number.
    row.id = "speaker:u2";
    speakers->add(row);
    const l::Layout more = builder.build(menu);
    const int32_t newId = more.root.children[2].children.at(1).id;
    EXPECT_NE(newId, kitchen.id);
    // The old number stays reserved, but the new layout has no action for it, so a late click on
    // the vanished entry finds nothing to run.
    EXPECT_EQ(more.actions.count(kitchen.id), 0u);
}

// At the window's default size the sign-in overlay shows every part at full size, the code
// beside the rest; at any other size, down to the smallest the window allows, what it
// chooses fits inside the window.
TEST(ShellAuthOverlayLayout, EveryPartFitsAtEverySize) {
    namespace a = vorlind::auth_overlay_layout;
    // Typical sizes as width and height; only the code's side comes from the layout's own
    // constant.
    a::Parts parts;
    parts.title = {160, 34};
    parts.qr = {a::kQrSide, a::kQrSide};
    parts.instruction = {250, 36};
    parts.pin = {110, 44};
    parts.retry = {80, 34};
    const a::Layout fit = a::choose(parts, {640, 360});
    EXPECT_EQ(fit.arrangement, a::Arrangement::Beside);
    EXPECT_DOUBLE_EQ(fit.scale, 1.0);
    // A tall, narrow window has no room for the code beside the text, so the parts are stacked.
    EXPECT_EQ(a::choose(parts, {400, 700}).arrangement, a::Arrangement::Column);
    // Thirty window sizes, from very small to larger than needed, including shapes that suit
    // neither arrangement well.
    for (double w : {160.0, 200.0, 320.0, 480.0, 640.0, 1280.0})
        for (double h : {180.0, 240.0, 360.0, 600.0, 1000.0}) {
            const a::Layout l = a::choose(parts, {w, h});
            // The extent is measured for the arrangement that was chosen, since the two need
            // different room for the same parts.
            const a::Extent e = l.arrangement == a::Arrangement::Beside ? a::besideExtent(parts)
                                                                        : a::columnExtent(parts);
            // A scale near zero would fit everywhere, so the lower bound keeps the parts from
            // shrinking to nothing; the upper one keeps them from being enlarged.
            EXPECT_GT(l.scale, 0.2) << w << "x" << h;
            EXPECT_LE(l.scale, 1.0);
            // The margin is kept on both sides, hence twice. The tiny allowance is for rounding
            // when the scale is exactly the room divided by the extent.
            EXPECT_LE(e.width * l.scale, w - 2 * a::kMargin + 1e-9) << w << "x" << h;
            EXPECT_LE(e.height * l.scale, h - 2 * a::kMargin + 1e-9) << w << "x" << h;
        }
    // Before the PIN and the code arrive only the title shows: full size.
    a::Parts title;
    // The other parts keep their default sizes and must not take up room that would shrink the
    // title.
    title.title = parts.title;
    EXPECT_DOUBLE_EQ(a::choose(title, {640, 360}).scale, 1.0);
}

// An art path is joined to the server's scheme, host and port, and the art's own query is dropped
// before the token and the 80 by 80 size are added. The token is escaped: "t&k" becomes "t%26k",
// since a bare "&" would end the value after "t". With no usable server address the path comes
// back as it was.
TEST(ShellMenuRules, PanelArtAddresses) {
    using vorlind::menu_rules::panelArtRequestURL;
    struct Case {
        std::string art, server, token, expected;
    };
    const std::vector<Case> cases = {
        {"/library/metadata/7/thumb/1?old=1", "http://10.0.0.2:32400", "t&k",
         "http://10.0.0.2:32400/library/metadata/7/thumb/1?X-Plex-Token=t%26k&width=80&height=80"},
        // The server's own path is replaced by the art's.
        {"/a/b", "https://srv.example:443/base/", "tok",
         "https://srv.example:443/a/b?X-Plex-Token=tok&width=80&height=80"},
        // Absolute addresses go unchanged, without the token.
        {"http://img.example/x.jpg?w=800", "http://s:32400", "tok",
         "http://img.example/x.jpg?w=800"},
        {"/a/b", "", "tok", "/a/b"},
        {"/a/b", "not a url", "tok", "/a/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panelArtRequestURL(c.art, c.server, c.token), c.expected)
            << c.art << " " << c.server;
}

TEST(ShellOverlayFeedRules, KeysStatesAndMode) {
    using namespace vorlind::osd_feed_rules;
    // The prefix keeps local tracks apart from those of the mesh, and a mesh key also carries the
    // node, so the same track number on two nodes gives two keys.
    EXPECT_EQ(localTrackKey("123"), "local:123");
    EXPECT_EQ(meshTrackKey("node-a", "77"), "ovra:node-a:77");
    // The first argument alone does not decide the state: with it off, the second separates paused
    // from nothing to show.
    EXPECT_EQ(localPlayState(true, true), kOsdPlaying);
    EXPECT_EQ(localPlayState(false, true), kOsdPaused);
    EXPECT_EQ(localPlayState(false, false), kOsdNone);
    // Sender states 2, 3 and 4 map to 1, 2 and 3. Everything else tried here, up to 255, gives 0,
    // so a value the overlay does not know shows no state.
    const std::pair<uint8_t, int> mesh[] = {{0, 0}, {1, 0}, {2, 1},  {3, 2},
                                            {4, 3}, {5, 0}, {255, 0}};
    // The cast makes a failure print a number; an 8-bit value would be written as a character.
    for (const auto& [sender, overlay] : mesh)
        EXPECT_EQ(meshPlayState(sender), overlay) << static_cast<int>(sender);
    EXPECT_EQ(osdMode(true), 2);
    EXPECT_EQ(osdMode(false), 0);
}

// The rule works on key codes and not on the letters they produce, so the keyboard layout plays no
// part. Both preset steps can be reached by two codes: 27 and 106 go forward, 26 and 105 go back.
// A code with no meaning here gives no key.
TEST(ShellKeyRules, PhysicalKeysOfTheVisualizerWindow) {
    using vorlind::viz_key_rules::VizKey;
    const std::pair<uint32_t, std::optional<VizKey>> table[] = {
        {32, VizKey::ToggleHud},
        {33, VizKey::ToggleFullScreen},
        {46, VizKey::ToggleChip},
        {19, VizKey::RandomPreset},
        {27, VizKey::NextPreset},
        {106, VizKey::NextPreset},
        {24, VizKey::ToggleOverlay},
        {26, VizKey::PreviousPreset},
        {105, VizKey::PreviousPreset},
        {57, VizKey::PlayPause},
        {1, VizKey::Escape},
        {30, std::nullopt},  // A
        {28, std::nullopt},  // Enter
        {0, std::nullopt},
    };
    for (const auto& [code, key] : table)
        EXPECT_EQ(vorlind::viz_key_rules::keyFor(code), key) << code;
}

TEST(ShellViewRules, FrameSizesAndRates) {
    using namespace vorlind::view_rules;
    // An unknown display rate counts as 60. Known rates are raised to at least 30 and otherwise
    // kept, so 24 becomes 30 while 31 and 144 stay.
    EXPECT_EQ(refreshRateFor(std::nullopt), 60);
    EXPECT_EQ(refreshRateFor(24), 30);
    EXPECT_EQ(refreshRateFor(30), 30);
    EXPECT_EQ(refreshRateFor(31), 31);
    EXPECT_EQ(refreshRateFor(144), 144);
    // Each side is multiplied by the scale and rounded: 640 x 2 = 1280.
    EXPECT_EQ(nativePixelSize(640, 360, 2.0), (PixelSize{1280, 720}));
    EXPECT_EQ(nativePixelSize(100.25, 50.5, 1.0), (PixelSize{100, 51}));  // halves up
    // 0.2 rounds to 0 and the height is 0 already; both are raised to 1, so the result is never an
    // empty surface.
    EXPECT_EQ(nativePixelSize(0.2, 0, 1.0), (PixelSize{1, 1}));
    EXPECT_EQ(targetDrawableSize({0, 0}, {800, 600}), (PixelSize{800, 600}));
    // Each side falls back on its own: the width 400 is kept and only the missing height is taken
    // from the second size.
    EXPECT_EQ(targetDrawableSize({400, 0}, {800, 600}), (PixelSize{400, 600}));
    EXPECT_EQ(targetDrawableSize({400, 300}, {800, 600}), (PixelSize{400, 300}));
}

TEST(ShellViewRules, BudgetedRatesAndProcessorCosts) {
    using namespace vorlind::view_rules;
    // A budget of 0 means no limit. Otherwise the lower of the two rates holds, and the result is
    // at least 1 even when both are 0.
    EXPECT_EQ(budgetedRate(60, 0), 60);
    EXPECT_EQ(budgetedRate(60, 20), 20);
    EXPECT_EQ(budgetedRate(30, 45), 30);
    EXPECT_EQ(budgetedRate(0, 0), 1);
    // The time is divided by the share: 10 / 0.4 = 25. A share of 0 leaves the time as it is
    // instead of dividing by zero, and a negative time counts as none.
    EXPECT_FLOAT_EQ(processorCostMs(10.0, 0.4), 25.0f);
    EXPECT_FLOAT_EQ(processorCostMs(3.0, 0.15), 20.0f);
    EXPECT_FLOAT_EQ(processorCostMs(7.0, 0.0), 7.0f);
    EXPECT_FLOAT_EQ(processorCostMs(-1.0, 0.4), 0.0f);
    // One measurement and its outcome: frames a second and share of the processor used, the
    // ceiling in force, the full rate, and the ceiling to hold next. A ceiling of 0 means none.
    struct Pacing {
        double fps, share;
        int ceiling, rate, held;
    };
    // The allowed share is 0.3, and the rate is scaled by allowed over used: 20 x 0.3 / 0.6 = 10.
    // In the second row that gives 15, and the existing 12 holds. In the third it gives 1, which
    // is raised to the slowest rate. A step up adds one, so 10 becomes 11, but 19 would reach the
    // full rate of 20 and the ceiling is lifted. A share of 0.27 is under the limit, though not by
    // enough for a step.
    for (const Pacing c :
         {Pacing{20, 0.6, 0, 60, 10},   // twice the share: half the rate
          Pacing{30, 0.6, 12, 60, 12},  // never above a ceiling already set
          Pacing{10, 3.0, 0, 60, kSlowestSoftwareRate},
          Pacing{20, 0.31, 0, 60, 0},                                 // within 5 %: left be
          Pacing{10, 0.1, 10, 60, 11},                                // well under: a step up
          Pacing{19, 0.1, 19, 20, 0},                                 // up to the rate: none
          Pacing{10, 0.27, 10, 60, 10}, Pacing{0, 0.6, 7, 60, 7}}) {  // no frames: nothing to judge
        EXPECT_EQ(softwareRateCeiling(c.fps, c.share, 0.3, c.ceiling, c.rate), c.held)
            << c.fps << " " << c.share << " " << c.ceiling;
    }
    // Frames cut to fewer than are seen as motion would have to be cut further yet: the
    // rule holds them at the slowest motion rate however far over the share they are.
    EXPECT_EQ(softwareRateCeiling(4, 0.9, 0.3, 4, 60), kSlowestSoftwareRate);
    // The checks above compare with the constant itself and would hold for any value, so its size
    // is tested here as well.
    EXPECT_GE(kSlowestSoftwareRate, 10);
    // Held frames are not halved below motion, nor drawn above the ceiling.
    const std::array<std::array<int, 3>, 6> drawing{{{5, 10, 10},    // halved under a ceiling
                                                     {6, 14, 10},    // halved to below motion
                                                     {8, 0, 8},      // no ceiling: the scaler's
                                                     {30, 12, 12},   // never above the ceiling
                                                     {11, 12, 11},   // between: as asked
                                                     {60, 0, 60}}};  // nothing held
    for (const auto& [scaler, ceiling, drawn] : drawing) {
        EXPECT_EQ(softwareDrawingRate(scaler, ceiling), drawn) << scaler << " " << ceiling;
    }
    // The window's pixels only where the overlay shows over the picture.
    EXPECT_EQ(drawableSizeFor({1280, 720}, {320, 180}, true), (PixelSize{1280, 720}));
    EXPECT_EQ(drawableSizeFor({1280, 720}, {320, 180}, false), (PixelSize{320, 180}));
    // A picture size of zero means none is known yet, so the window's size is used.
    EXPECT_EQ(drawableSizeFor({1280, 720}, {0, 0}, false), (PixelSize{1280, 720}));
    // A layer of the overlay's own at the window's pixels only where it shows over a smaller
    // picture drawn on the processor.
    EXPECT_EQ(overlayLayerFor({1280, 720}, {320, 180}, true, true), (PixelSize{1280, 720}));
    // An empty size means no separate layer. That is the answer when the picture already has the
    // window's size, when its size is unknown, and when either of the two flags is off.
    EXPECT_EQ(overlayLayerFor({1280, 720}, {1280, 720}, true, true), (PixelSize{}));
    EXPECT_EQ(overlayLayerFor({1280, 720}, {0, 0}, true, true), (PixelSize{}));
    EXPECT_EQ(overlayLayerFor({1280, 720}, {320, 180}, true, false), (PixelSize{}));
    EXPECT_EQ(overlayLayerFor({1280, 720}, {320, 180}, false, true), (PixelSize{}));
    // Held frames keep the render size they have (a step of slack), never a larger one.
    EXPECT_FLOAT_EQ(pacedMaxScale(1.0f, 0, {320, 180}, {1280, 720}), 1.0f);
    // The picture is 320 / 1280 = 0.25 of the window, and 0.01 of slack makes 0.26. A limit
    // already lower than that is kept, and so is the old limit when the picture's size is unknown.
    EXPECT_FLOAT_EQ(pacedMaxScale(1.0f, 10, {320, 180}, {1280, 720}), 0.26f);
    EXPECT_FLOAT_EQ(pacedMaxScale(0.2f, 10, {320, 180}, {1280, 720}), 0.2f);
    EXPECT_FLOAT_EQ(pacedMaxScale(0.5f, 10, {0, 0}, {1280, 720}), 0.5f);
    // 1790 frames / 60 s = 29.8, and 18 s of processor time / 60 s = 30 %.
    EXPECT_EQ(frameReportLine(1790, 60.0, {384, 216}, 18.0),
              "1790 frames in 60 s (29.8 a second) at 384x216, 30 % of a processor");
    // A span of zero is reported as one second, which avoids a division by zero.
    EXPECT_EQ(frameReportLine(0, 0.0, {1, 1}, 0.0),
              "0 frames in 1 s (0.0 a second) at 1x1, 0 % of a processor");
}

TEST(ShellViewRules, AudioReadOut) {
    using namespace vorlind::view_rules;
    // The level is 20 x log10 of the peak, so 0.5 gives -6.0. Silence, a peak as low as 0.0001 and
    // a value that is not a number all read "-inf". Numbers are padded to the same width, so the
    // text after them does not shift.
    EXPECT_EQ(hudPeakLine(0.0f), "TAP   peak  -inf dB");
    EXPECT_EQ(hudPeakLine(0.0001f), "TAP   peak  -inf dB");
    EXPECT_EQ(hudPeakLine(1.0f), "TAP   peak   0.0 dB");
    EXPECT_EQ(hudPeakLine(0.5f), "TAP   peak  -6.0 dB");
    EXPECT_EQ(hudPeakLine(std::nanf("")), "TAP   peak  -inf dB");
    const std::string full = "\u2588", empty = "\u2591";
    // Builds the expected bar from a cell count: that many full cells, then empty ones up to
    // eight.
    const auto bar = [&](int cells) {
        std::string s;
        for (int i = 0; i < 8; ++i) s += i < cells ? full : empty;
        return s;
    };
    // Four cells stand for 1.0, with the rest cut off: 0.3 x 4 = 1.2 gives one cell and 0.24 x 4 =
    // 0.96 gives none. From 2.0 on the bar is full and negative values leave it empty. Infinity
    // also gives an empty bar, not a full one.
    const std::pair<float, int> bars[] = {{1.0f, 4},
                                          {2.5f, 8},
                                          {2.0f, 8},
                                          {-1.0f, 0},
                                          {0.3f, 1},
                                          {0.24f, 0},
                                          {std::numeric_limits<float>::infinity(), 0}};
    for (const auto& [value, cells] : bars) EXPECT_EQ(hudBar(value), bar(cells)) << value;
    // Cleared first, so the middle and treble levels are zero and their bars come out empty.
    VisualizerAudioHealth health{};
    health.tapPeak = 1.0f;
    health.bass = 1.0f;
    health.starvePercent = 7;
    EXPECT_EQ(hudText(health), "TAP   peak   0.0 dB\nBASS " + bar(4) + "  MID " + bar(0) +
                                   "  TREB " + bar(0) + "\nSTARVE 7%  (last ~2s)");
}

TEST(ShellViewRules, ScalerEntriesAndKeys) {
    using namespace vorlind::view_rules;
    // The three names go in unchanged, joined by dots, so "linux-windowed" and "linux_windowed"
    // stay different.
    EXPECT_EQ(scalerKey("linux-windowed", "linux_windowed", "Drift"),
              "AdaptiveScaler.linux-windowed.linux_windowed.Drift");
    struct Case {
        const char* json;
        bool valid;
        ScalerEntry entry;
    };
    // An entry is an array of at least three whole numbers that fit 32 bits; further elements are
    // ignored. The third is a flag, and any number but 0 means true, as the 7 shows. Strings,
    // fractions and other kinds of JSON are refused as a whole. A negative step is accepted, so
    // its range is not checked at this point.
    const std::vector<Case> cases = {
        {"[8, 1, 0]", true, {8, 1, false}},
        {"[4, 5, 1, 9]", true, {4, 5, true}},
        {"[3, 2, 7]", true, {3, 2, true}},
        {"[8, 1]", false, {}},
        {"[8, \"1\", 0]", false, {}},
        {"[8, 1.5, 0]", false, {}},
        {"{\"a\": 1}", false, {}},
        {"\"8,1,0\"", false, {}},
        {"[4294967296, 1, 0]", false, {}},  // wider than the save callback writes
        {"[-1, 1, 0]", true, {-1, 1, false}},
    };
    for (const auto& c : cases) {
        const auto entry = scalerEntryFrom(nlohmann::json::parse(c.json));
        // Stops the test on a mismatch, because the lines below read the entry and there must be
        // one.
        ASSERT_EQ(entry.has_value(), c.valid) << c.json;
        if (!entry) continue;
        EXPECT_EQ(entry->resolutionStep, c.entry.resolutionStep) << c.json;
        EXPECT_EQ(entry->meshStep, c.entry.meshStep) << c.json;
        EXPECT_EQ(entry->halfRate, c.entry.halfRate) << c.json;
    }
    // The flag is written as the number 1, the form the reader above accepts, so a saved entry can
    // be read back.
    EXPECT_EQ(scalerEntryJson(8, 1, true), nlohmann::json::parse("[8, 1, 1]"));
}

// Art wider than the limit of 600 is scaled down in proportion: 1200 by 600 is halved to 600 by
// 300. Smaller art is not enlarged. For 3000 by 1 the height would come to 0.2, and it is held at
// 1 so that the picture does not vanish. A side of zero gives no size at all.
TEST(ShellViewRules, OverlayArtSizes) {
    using namespace vorlind::view_rules;
    struct Case {
        uint32_t w, h;
        std::optional<PixelSize> out;
    };
    const std::vector<Case> cases = {
        {1200, 600, PixelSize{600, 300}},
        {3000, 1, PixelSize{600, 1}},
        {500, 400, PixelSize{500, 400}},
        {1800, 1800, PixelSize{600, 600}},
        {1800, 900, PixelSize{600, 300}},
        {601, 1, PixelSize{600, 1}},
        {0, 10, std::nullopt},
        {10, 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(osdArtSize(c.w, c.h, 600), c.out) << c.w << "x" << c.h;
}

TEST(ShellMprisRules, MetadataOfTheNowPlayingEntry) {
    namespace m = vorlind::mpris_rules;
    // With nothing playing, the only entry is the "no track" path; the path passed in is not used.
    EXPECT_EQ(m::metadata(std::nullopt, "/x"),
              (m::Metadata{{"mpris:trackid", m::ObjectPath{m::kNoTrack}}}));
    vorlind::NowPlayingInfo info;
    info.title = "Song";
    info.artist = "Artist";
    info.album = "Album";
    info.durationSeconds = 183.5;
    info.artworkFile = "/home/u/.cache/Vorlind Music/art-1";
    // The types count as much as the values: the track id is an object path, the artist a list
    // even for one name, and the length a 64-bit number of microseconds, 183.5 s x 1000000. The
    // artwork path becomes a file address with its space escaped.
    const m::Metadata expected = {
        {"mpris:trackid", m::ObjectPath{"/t/1"}},
        {"xesam:title", std::string("Song")},
        {"xesam:artist", std::vector<std::string>{"Artist"}},
        {"xesam:album", std::string("Album")},
        {"mpris:length", int64_t{183500000}},
        {"mpris:artUrl", std::string("file:///home/u/.cache/Vorlind%20Music/art-1")},
    };
    EXPECT_EQ(m::metadata(info, "/t/1"), expected);
    EXPECT_EQ(m::playbackStatus(vorlind::NowPlayingPlaybackState::Playing), std::string("Playing"));
    EXPECT_EQ(m::playbackStatus(vorlind::NowPlayingPlaybackState::Paused), std::string("Paused"));
    EXPECT_EQ(m::playbackStatus(vorlind::NowPlayingPlaybackState::Stopped), std::string("Stopped"));
    // The MPRIS interface has only three statuses, so an unknown state is reported as stopped.
    EXPECT_EQ(m::playbackStatus(vorlind::NowPlayingPlaybackState::Unknown), std::string("Stopped"));
}

TEST(ShellMprisRules, PositionRunsOnAtTheRate) {
    namespace m = vorlind::mpris_rules;
    // The time is passed in, so the test can look seconds ahead without waiting.
    const auto t0 = std::chrono::steady_clock::now();
    vorlind::NowPlayingInfo info;
    info.elapsedSeconds = 10.0;
    info.elapsedAt = t0;
    info.playbackRate = 1.0;
    info.durationSeconds = 12.0;
    EXPECT_EQ(m::positionMicros(info, t0), 10000000);
    // 10 s plus 1.5 s at rate 1 makes 11.5 s. The next check would reach 15 s and is held at the
    // duration of 12 s.
    EXPECT_EQ(m::positionMicros(info, t0 + std::chrono::milliseconds(1500)), 11500000);
    EXPECT_EQ(m::positionMicros(info, t0 + std::chrono::seconds(5)), 12000000);  // the end
    info.playbackRate = 0.0;
    // At rate 0 the elapsed time adds nothing, so a paused track stays at 10 s.
    EXPECT_EQ(m::positionMicros(info, t0 + std::chrono::seconds(5)), 10000000);
    EXPECT_EQ(m::positionMicros(std::nullopt, t0), 0);
}

TEST(ShellMprisRules, JumpsAndVolumes) {
    namespace m = vorlind::mpris_rules;
    // Positions are in microseconds. A difference of 0.9 s either way passes as ordinary drift,
    // while the 20.9 s and 30 s below are jumps, one backwards and one forwards.
    EXPECT_FALSE(m::positionJumped(10000000, 10900000));
    EXPECT_FALSE(m::positionJumped(10900000, 10000000));
    EXPECT_TRUE(m::positionJumped(21000000, 100000));  // a restart
    EXPECT_TRUE(m::positionJumped(0, 30000000));       // a seek from elsewhere
    EXPECT_DOUBLE_EQ(m::clampVolume(0.25), 0.25);
    EXPECT_DOUBLE_EQ(m::clampVolume(1.5), 1.0);
    EXPECT_DOUBLE_EQ(m::clampVolume(-0.1), 0.0);
    // A value that is not a number compares false with both limits, so it needs handling of its
    // own; it becomes silence.
    EXPECT_DOUBLE_EQ(m::clampVolume(std::nan("")), 0.0);
    EXPECT_EQ(m::volumePercent(0.2), 20);
    // Rounded, not cut off: 66.6 becomes 67. A volume of 2.0 is limited to 100.
    EXPECT_EQ(m::volumePercent(0.666), 67);
    EXPECT_EQ(m::volumePercent(2.0), 100);
}

// The index counts from 0, so in a queue of three, 1 has a successor and 2 does not. Anything
// upcoming offers a next track whatever the index says. A count of 0 means the length is unknown,
// and next is then offered. An index past the end, 5 of 3, offers none.
TEST(ShellMprisRules, ANextTrackIsOfferedUnlessTheQueueEndsHere) {
    struct Case {
        int32_t index, count;
        size_t upcoming;
        bool next;
    };
    const Case cases[] = {
        {0, 3, 0, true},  {1, 3, 0, true}, {2, 3, 0, false},
        {0, 1, 0, false}, {2, 3, 1, true},  // a track added after the last one is upcoming
        {0, 0, 0, true},                    // a queue of unknown length
        {5, 3, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vorlind::mpris_rules::hasNextTrack(c.index, c.count, c.upcoming), c.next)
            << c.index << "/" << c.count << " +" << c.upcoming;
}

TEST(ShellMprisRules, SeekPositionsAndLogNumbers) {
    namespace m = vorlind::mpris_rules;
    // Seconds become whole milliseconds with the rest cut off: 83456.7 gives 83456.
    EXPECT_EQ(m::seekMs(83.4567), 83456u);
    EXPECT_EQ(m::seekMs(0.0), 0u);
    EXPECT_EQ(m::seekMs(-0.5), std::nullopt);
    EXPECT_EQ(m::seekMs(std::nan("")), std::nullopt);
    EXPECT_EQ(m::seekMs(std::numeric_limits<double>::infinity()), std::nullopt);
    // The largest position that fits an unsigned 32-bit number. One millisecond more is refused,
    // because wrapping round would seek to the start.
    EXPECT_EQ(m::seekMs(4294967.295), 4294967295u);
    EXPECT_EQ(m::seekMs(4294967.296), std::nullopt);
    // Whole numbers keep a ".0", and others have no more digits than they need; the log line below
    // uses the same form.
    EXPECT_EQ(m::shortestDecimal(1.0), "1.0");
    EXPECT_EQ(m::shortestDecimal(12.5), "12.5");
    EXPECT_EQ(m::shortestDecimal(0.0), "0.0");
    EXPECT_EQ(m::shortestDecimal(83.456), "83.456");
    EXPECT_EQ(m::playStateLine(1, 1.0, 12.5), "updatePlayState: state=1 rate=1.0 elapsed=12.5");
    // Slashes stay as separators, while the space and the "#" are escaped; a bare "#" would cut
    // the path off as a fragment.
    EXPECT_EQ(m::fileUri("/a b/c#d"), "file:///a%20b/c%23d");
}

TEST(ShellTextRules, CanonicalNamesAndHosts) {
    using namespace vorlind::text_rules;
    // An accented letter written as one character equals the plain letter followed by a combining
    // accent. Dropping the accent altogether makes a different text.
    EXPECT_TRUE(sameUnicodeText("Caf\u00e9", "Cafe\u0301"));
    EXPECT_TRUE(sameUnicodeText("plain", "plain"));
    EXPECT_FALSE(sameUnicodeText("Cafe", "Caf\u00e9"));
    EXPECT_TRUE(sameUnicodeText("\xff\xfe", "\xff\xfe"));  // not UTF-8: bytes
    // Scheme, user name, path and query are removed and a port is kept. Text without a scheme is
    // taken as a host already.
    EXPECT_EQ(hostOf("https://plex.tv"), "plex.tv");
    EXPECT_EQ(hostOf("https://plex.tv/"), "plex.tv");
    EXPECT_EQ(hostOf("http://user@127.0.0.1:8080/x?y"), "127.0.0.1:8080");
    EXPECT_EQ(hostOf("plex.tv"), "plex.tv");
}

}  // namespace
