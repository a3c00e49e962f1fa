/*
 * Pins down the text rules of a player's companion protocol: query strings and URIs coming in, XML
 * documents, event-feed messages and discovery datagrams going out. The checks run on fixed
 * strings and hand-made values, with no socket and no reading of a real clock. Most are tables
 * whose rows are independent, and the input is streamed into the failure message so the failing
 * row can be found. Where a whole document is compared, attribute order, key order, spacing and
 * line ends all belong to the expected result. The registration test differs: its rows share one
 * object and a running time, so they depend on their order.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "engine/companion/eq_bands.h"
#include "engine/companion/gdm_rules.h"
#include "engine/companion/parse_uri.h"
#include "engine/companion/plex_companion.h"
#include "engine/companion/query_params.h"
#include "engine/companion/registration_freshness.h"
#include "engine/companion/server_choice.h"
#include "engine/companion/timeline_document.h"
#include "engine/companion/xml_element.h"

using Params = std::map<std::string, std::string>;

// A repeated key keeps its last value, and both %20 and + decode to a blank. Decoding comes after
// splitting, so in "a%3Db=c%26d" the escaped = and & become part of the key and the value and
// separate nothing.
TEST(CompanionQuery, ParsesTheTable) {
    struct Case {
        std::string query;
        Params expected;
    };
    // A percent sign with fewer than two characters after it stays as text, as in "50%" and "5%4".
    // With two it is consumed even when they are not hex: "%zz1" gives a zero byte and then "1",
    // and "%4g" gives byte 4 from its one good digit. A key runs up to the next =, so "flag&k=1"
    // has the single key "flag&k", and text without any = yields nothing.
    const std::vector<Case> cases = {
        {"", {}},
        {"a=1&a=2", {{"a", "2"}}},
        {"name=a%20b&other=c+d", {{"name", "a b"}, {"other", "c d"}}},
        {"v=50%", {{"v", "50%"}}},
        {"v=5%4", {{"v", "5%4"}}},
        {"v=%4", {{"v", "%4"}}},
        {"=x", {{"", "x"}}},
        {"k=", {{"k", ""}}},
        {"k=&j=1", {{"k", ""}, {"j", "1"}}},
        {"flag&k=1", {{"flag&k", "1"}}},
        {"noequals", {}},
        {"a%3Db=c%26d", {{"a=b", "c&d"}}},
        {"x=%zz1", {{"x", std::string(1, '\0') + "1"}}},
        {"x=%4g", {{"x", "\x04"}}},
        {"X-Plex-Client-Identifier=abc&commandID=7",
         {{"X-Plex-Client-Identifier", "abc"}, {"commandID", "7"}}},
    };
    // Whole maps are compared, so an extra key fails a row just as a missing one does.
    for (const auto& c : cases) EXPECT_EQ(player::parseQueryParams(c.query), c.expected) << c.query;
}

// The results are optionals: text without a leading number gives an empty one and not zero, so a
// caller can tell "0" from "abc". Trailing text is ignored, as in "1500ms". A number too large for
// the type is refused rather than cut down to the largest value.
TEST(CompanionQuery, NumbersReadTheirLeadingDigits) {
    EXPECT_EQ(player::leadingUnsigned("1500ms"), 1500u);
    EXPECT_FALSE(player::leadingUnsigned(""));
    EXPECT_FALSE(player::leadingUnsigned("abc"));
    EXPECT_FALSE(player::leadingUnsigned("99999999999999999999999"));
    EXPECT_EQ(player::leadingSigned("-5"), -5);
    EXPECT_EQ(player::leadingSigned("150"), 150);
    EXPECT_FALSE(player::leadingSigned("-"));
}

TEST(CompanionUri, ParseUriTable) {
    struct Case {
        std::string uri;
        player::ParsedUri expected;
    };
    const std::vector<Case> cases = {
        {"server://abc/com.plexapp.plugins.library/library/metadata/1",
         {"server", "abc", "/com.plexapp.plugins.library/library/metadata/1", ""}},
        {"provider://tidal/library?x=1", {"provider", "tidal", "/library", "x=1"}},
        {"server://abc", {"server", "abc", "/", ""}},
        {"server://abc?q=1/2", {"server", "abc", "/", "q=1/2"}},
        {"server://", {"server", "", "", ""}},
        {"no-scheme/library", {"", "", "", ""}},
        {"", {"", "", "", ""}},
        {"a:/b://c/d", {"a:/b", "c", "/d", ""}},
    };
    for (const auto& c : cases) {
        const auto got = player::parseUri(c.uri);
        EXPECT_EQ(got.scheme, c.expected.scheme) << c.uri;
        EXPECT_EQ(got.authority, c.expected.authority) << c.uri;
        EXPECT_EQ(got.path, c.expected.path) << c.uri;
        EXPECT_EQ(got.query, c.expected.query) << c.uri;
    }
}

// The id ends at the next slash or question mark, so a trailing "/items" does not leak into it,
// and the query is still found behind such a suffix. A key that is not under /playQueues/ gives an
// empty id and query.
TEST(CompanionUri, ContainerKeySplitsIdAndQuery) {
    struct Case {
        std::string key, id, query;
    };
    const std::vector<Case> cases = {
        {"/playQueues/42?own=1", "42", "own=1"},
        {"/playQueues/42/items", "42", ""},
        {"/playQueues/42/items?window=5", "42", "window=5"},
        {"/playQueues/42", "42", ""},
        {"/library/metadata/5", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto got = player::splitContainerKey(c.key);
        EXPECT_EQ(got.playQueueId, c.id) << c.key;
        EXPECT_EQ(got.query, c.query) << c.key;
    }
    // Both the full key and the bare id must lead to the same rating key, so callers may pass
    // either form.
    EXPECT_EQ(player::ratingKeyOf("/library/metadata/6001"), "6001");
    EXPECT_EQ(player::ratingKeyOf("6001"), "6001");
}

// The inputs are weighed in a fixed order: source first, then an empty machine name, then a match
// with the current server, and last whether a resolver exists.
TEST(CompanionServerChoice, FirstMatchingRowWins) {
    using player::ServerChoice;
    struct Case {
        bool source, resolver, machineEmpty, currentMatches;
        ServerChoice expected;
    };
    // The first row also has currentMatches set and still resolves the provider, which shows that
    // source outranks it. The two rows with an empty machine name differ only in the resolver and
    // give the same answer, so the resolver plays no part there. It decides again once a named
    // machine does not match.
    const std::vector<Case> cases = {
        {true, true, false, true, ServerChoice::kResolveProvider},
        {true, false, false, true, ServerChoice::kNoProviderResolver},
        {false, true, true, false, ServerChoice::kCurrentUnnamed},
        {false, false, true, false, ServerChoice::kCurrentUnnamed},
        {false, true, false, true, ServerChoice::kCurrentMatches},
        {false, true, false, false, ServerChoice::kResolveMachine},
        {false, false, false, false, ServerChoice::kCurrentUnchecked},
    };
    for (const auto& c : cases) {
        // The four flags are filled by position and are all bool, so reordering the members of the
        // input struct would still compile and silently change what each row means.
        player::ServerChoiceInput in{c.source, c.resolver, c.machineEmpty, c.currentMatches};
        EXPECT_EQ(player::chooseServer(in), c.expected)
            << c.source << c.resolver << c.machineEmpty << c.currentMatches;
    }
    // A true first argument is enough even when the names differ. Otherwise an empty requested
    // name passes, and a given one has to equal the last argument: "mine" against "mine" passes,
    // while "mine" against an empty name is refused.
    EXPECT_TRUE(player::serverMayReceiveToken(true, "other", true, "mine"));
    EXPECT_TRUE(player::serverMayReceiveToken(false, "", false, ""));
    EXPECT_TRUE(player::serverMayReceiveToken(false, "mine", true, "mine"));
    EXPECT_FALSE(player::serverMayReceiveToken(false, "other", true, "mine"));
    EXPECT_FALSE(player::serverMayReceiveToken(false, "other", false, ""));
    EXPECT_FALSE(player::serverMayReceiveToken(false, "mine", true, ""));
}

// Volume and repeat treat bad input differently: a volume is pulled to the nearest end of 0 to
// 100, a repeat value outside 0 to 2 is rejected.
TEST(CompanionParameters, VolumeClampsAndRepeatStaysInRange) {
    EXPECT_EQ(player::clampVolume(150), 100);
    EXPECT_EQ(player::clampVolume(-5), 0);
    EXPECT_EQ(player::clampVolume(42), 42);
    for (int r : {0, 1, 2}) EXPECT_TRUE(player::validRepeat(r));
    // 258 is 256 + 2, so a check made after narrowing to eight bits would see 2 and accept it. The
    // range has to be tested on the full int.
    for (int r : {-1, 3, 258}) EXPECT_FALSE(player::validRepeat(r));
}

TEST(CompanionXml, EscapesValuesAndWritesEachAttributeOnce) {
    player::XmlElement e(2, "Player");
    // The first value of a repeated attribute wins, the opposite of the query parser, where the
    // last one does. Names that XML does not allow, such as one with a blank or a leading digit,
    // are dropped without an error. The apostrophe stays as it is because values stand in double
    // quotes.
    e.attr("title", "A&B \"x\" <y> 'z'")
        .attr("title", "second")
        .attr("bad name", "v")
        .attr("1x", "v");
    EXPECT_EQ(e.selfClosed(), "  <Player title=\"A&amp;B &quot;x&quot; &lt;y&gt; 'z'\"/>\n");
}

TEST(CompanionXml, ResourcesDocument) {
    // The one version string passed in is written twice, as platformVersion and as version.
    const std::string doc =
        player::buildResourcesDocument({"Desk & \"Den\"", "cid-1", "Linux", "1.2.3"});
    EXPECT_EQ(
        doc,
        "<MediaContainer>\n"
        "  <Player title=\"Desk &amp; &quot;Den&quot;\" protocol=\"plex\" protocolVersion=\"1\" "
        "protocolCapabilities=\"timeline,playback,playqueues,playqueues-creation,mesh\" "
        "machineIdentifier=\"cid-1\" product=\"Vorlind Music\" platform=\"Linux\" "
        "platformVersion=\"1.2.3\" version=\"1.2.3\" deviceClass=\"speaker\"/>\n"
        "</MediaContainer>\n");
}

// A default snapshot still produces all three timelines. Without an item, time, duration, the keys
// and the server address are left out altogether, not written as zero or empty.
TEST(CompanionXml, TimelineWithNothingPlaying) {
    player::TimelineSnapshot s;
    // Command id 0 means no commandID attribute. Asking for metadata adds nothing here, since
    // there is no item to describe.
    EXPECT_EQ(player::buildTimelineDocument(s, 0, true),
              "<MediaContainer>\n"
              "  <Timeline type=\"music\" itemType=\"music\" state=\"stopped\" "
              "controllable=\"playPause,stop,skipPrevious,skipNext,seekTo,volume,shuffle,repeat\" "
              "volume=\"100\" shuffle=\"0\" repeat=\"0\"/>\n"
              "  <Timeline type=\"video\" state=\"stopped\"/>\n"
              "  <Timeline type=\"photo\" state=\"stopped\"/>\n"
              "</MediaContainer>\n");
    // 31 is the exact length of the expected first line with its line feed, so this compares that
    // line alone.
    EXPECT_EQ(player::buildTimelineDocument(s, 7, false).substr(0, 31),
              "<MediaContainer commandID=\"7\">\n");
}

TEST(CompanionXml, TimelineWithAServerItem) {
    player::TimelineSnapshot s;
    s.state = "playing";
    s.hasItem = true;
    s.timeMs = 1200;
    s.durationMs = 20000;
    s.item.ratingKey = "6001";
    s.item.playQueueItemId = "11";
    s.item.playQueueId = "42";
    s.item.machineIdentifier = "pms-1";
    // The URL is taken apart into protocol, address and port for the timeline, and its path "/x"
    // appears nowhere in the output.
    s.serverUrl = "https://10.0.0.5:32401/x";
    // The metadata is chosen to hit the filters: an empty string, a nested object and a key that
    // is no valid XML name must all vanish, and true must become "1". Of the two streams only the
    // one with type 2 is kept, and its type is a string here, so the filter has to accept text as
    // well as numbers.
    s.item.metadata = std::make_shared<nlohmann::json>(nlohmann::json::parse(R"({
        "title": "T&\"1\"", "index": 3, "gain": -7.25, "hasLyrics": true, "empty": "",
        "nested": {"a": 1}, "source": "meta-source", "bad key": "x",
        "Media": [{"id": 5, "Part": [{"id": 6, "Stream": [
            {"streamType": 4, "id": 8}, {"streamType": "2", "id": 9, "codec": "flac"}]}]}]})"));
    const std::string doc = player::buildTimelineDocument(s, 3, true);
    // The attributes are searched for as one unbroken run, so their order counts and nothing may
    // come between them. key and containerKey are built from ratingKey and playQueueId.
    EXPECT_NE(doc.find("state=\"playing\" controllable=\"playPause,stop,skipPrevious,skipNext,"
                       "seekTo,volume,shuffle,repeat\" volume=\"100\" shuffle=\"0\" repeat=\"0\" "
                       "time=\"1200\" duration=\"20000\" key=\"/library/metadata/6001\" "
                       "ratingKey=\"6001\" playQueueItemID=\"11\" playQueueID=\"42\" "
                       "containerKey=\"/playQueues/42\" playQueueVersion=\"1\" "
                       "machineIdentifier=\"pms-1\" protocol=\"https\" address=\"10.0.0.5\" "
                       "port=\"32401\">\n"),
              std::string::npos)
        << doc;
    // Attributes come out sorted by name, not in the order of the JSON text. The Stream element
    // closes with a blank before the slash, unlike the self-closed Timeline, and each level is
    // indented by two more spaces.
    EXPECT_NE(
        doc.find("    <Track gain=\"-7.25\" hasLyrics=\"1\" index=\"3\" source=\"meta-source\" "
                 "title=\"T&amp;&quot;1&quot;\">\n"
                 "      <Media id=\"5\">\n"
                 "        <Part id=\"6\">\n"
                 "          <Stream codec=\"flac\" id=\"9\" streamType=\"2\" />\n"
                 "        </Part>\n"
                 "      </Media>\n"
                 "    </Track>\n"
                 "  </Timeline>\n"),
        std::string::npos)
        << doc;
    // Without metadata the music timeline is one self-closed element.
    const std::string plain = player::buildTimelineDocument(s, 3, false);
    EXPECT_NE(plain.find("port=\"32401\"/>\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("<Track"), std::string::npos);
}

// The port falls back to 32400 when the URL names none. Without "://" nothing is taken from the
// text: "host:1234" gives an empty address and the default port, not 1234.
TEST(CompanionXml, ServerAddressOfUrl) {
    struct Case {
        std::string url, protocol, address, port;
    };
    const std::vector<Case> cases = {
        {"http://10.0.0.5:32400", "http", "10.0.0.5", "32400"},
        {"https://host.plex.direct:8443/path", "https", "host.plex.direct", "8443"},
        {"http://host/path", "http", "host", "32400"},
        {"host:1234", "http", "", "32400"},
        {"", "http", "", "32400"},
    };
    for (const auto& c : cases) {
        const auto a = player::serverAddressOf(c.url);
        EXPECT_EQ(a.protocol, c.protocol) << c.url;
        EXPECT_EQ(a.address, c.address) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
    }
}

namespace {

using player::PlexCompanion;

// Sets the optional fields too, so that the state test and the players test below can share one
// expected set of values. A change here has to be carried into both expected texts.
PlexCompanion::EventSourceState fullState() {
    PlexCompanion::EventSourceState s;
    s.playerName = "Den \"1\"";
    s.playerIdentifier = "pid";
    s.version = "2.1";
    s.state = "playing";
    // Larger than a signed 32-bit integer can hold (2147483647) but within an unsigned one, so a
    // signed conversion on the way to JSON would show up as a wrong number.
    s.time = 4000000000u;
    s.duration = 240000;
    // Out of range on purpose: the feed formatters pass the volume on as it is and do not clamp
    // it.
    s.volume = -5;
    s.title = "Caf\u00e9";
    s.parentTitle = "Album";
    s.grandparentTitle = "Artist";
    s.key = "/library/metadata/7";
    s.parentKey = "/library/metadata/6";
    s.parentThumb = "/thumb/6";
    s.playQueueID = "12";
    s.playQueueItemID = "34";
    s.hasNextTrack = true;
    s.source = "plex";
    s.playQueueSource = "server";
    s.grandparentKey = "/library/metadata/5";
    s.meshVersion = "2.0.0";
    s.updateAvailable = true;
    return s;
}

}  // namespace

// The blank line at the end is what completes a server-sent event, and the JSON stays on one line
// because a line break inside it would split the data field. Five keys are missing from the
// default state: grandparentKey, meshVersion, playQueueItemID, playQueueSource and source. Others,
// such as key and playQueueID, are sent even when empty. Sorting is by byte, so "playQueueID"
// precedes "playerIdentifier".
TEST(CompanionFeedFormat, StateCarriesItsKeysSortedWithOptionalOnesOnlyWhenSet) {
    EXPECT_EQ(PlexCompanion::formatSseState({}),
              "event: state\ndata: "
              "{\"buffered\":100,\"duration\":0,\"grandparentTitle\":\"\",\"hasNextTrack\":false,"
              "\"key\":\"\",\"parentKey\":\"\",\"parentThumb\":\"\",\"parentTitle\":\"\","
              "\"playQueueID\":\"\",\"playerIdentifier\":\"\",\"playerName\":\"\","
              "\"state\":\"stopped\",\"time\":0,\"title\":\"\",\"type\":\"track\","
              "\"updateAvailable\":false,\"version\":\"1.0.0\",\"volume\":100}\n\n");
    // All 23 keys.
    EXPECT_EQ(PlexCompanion::formatSseState(fullState()),
              "event: state\ndata: "
              "{\"buffered\":100,\"duration\":240000,\"grandparentKey\":\"/library/metadata/5\","
              "\"grandparentTitle\":\"Artist\",\"hasNextTrack\":true,"
              "\"key\":\"/library/metadata/7\",\"meshVersion\":\"2.0.0\","
              "\"parentKey\":\"/library/metadata/6\",\"parentThumb\":\"/thumb/6\","
              "\"parentTitle\":\"Album\",\"playQueueID\":\"12\",\"playQueueItemID\":\"34\","
              "\"playQueueSource\":\"server\",\"playerIdentifier\":\"pid\","
              "\"playerName\":\"Den \\\"1\\\"\",\"source\":\"plex\",\"state\":\"playing\","
              "\"time\":4000000000,\"title\":\"Caf\u00e9\",\"type\":\"track\","
              "\"updateAvailable\":true,\"version\":\"2.1\",\"volume\":-5}\n\n");
    // Bytes that are not UTF-8 do not stop the feed.
    PlexCompanion::EventSourceState bad;
    // The byte 0xff can never occur in UTF-8. It is replaced by U+FFFD, whose encoding is the
    // three bytes ef bf bd, and the text before it survives.
    bad.title = "a\xff";
    EXPECT_NE(PlexCompanion::formatSseState(bad).find("\"title\":\"a\xef\xbf\xbd\""),
              std::string::npos);
}

TEST(CompanionFeedFormat, PlayersAndRoutes) {
    // An empty list is still sent as an event with "[]", which lets a listener tell "none left"
    // from "no news".
    EXPECT_EQ(PlexCompanion::formatSsePlayers({}), "event: players\ndata: []\n\n");
    EXPECT_EQ(PlexCompanion::formatSseRoutes({}), "event: routes\ndata: []\n\n");

    PlexCompanion::MeshPlayer bare;
    bare.uuid = "u";
    bare.host = "h";
    bare.address = "10.0.0.2";
    // Copied after the address fields are set, so the two entries share them and differ only in
    // what follows.
    PlexCompanion::MeshPlayer full = bare;
    full.alive = true;
    full.companionPort = 32500;
    full.state = fullState();
    // An entry merges the player's own fields with its state into one flat object. It leaves out
    // buffered and type, and unlike the state event it drops key and parentKey when they are
    // empty. A companionPort that was not set is omitted too.
    EXPECT_EQ(PlexCompanion::formatSsePlayers({bare, full}),
              "event: players\ndata: ["
              "{\"address\":\"10.0.0.2\",\"alive\":false,\"duration\":0,"
              "\"grandparentTitle\":\"\",\"hasNextTrack\":false,\"host\":\"h\","
              "\"parentThumb\":\"\",\"parentTitle\":\"\",\"playQueueID\":\"\","
              "\"playerIdentifier\":\"\",\"playerName\":\"\",\"state\":\"stopped\",\"time\":0,"
              "\"title\":\"\",\"updateAvailable\":false,\"uuid\":\"u\",\"version\":\"1.0.0\","
              "\"volume\":100},"
              "{\"address\":\"10.0.0.2\",\"alive\":true,\"companionPort\":32500,"
              "\"duration\":240000,\"grandparentKey\":\"/library/metadata/5\","
              "\"grandparentTitle\":\"Artist\",\"hasNextTrack\":true,\"host\":\"h\","
              "\"key\":\"/library/metadata/7\",\"meshVersion\":\"2.0.0\","
              "\"parentKey\":\"/library/metadata/6\",\"parentThumb\":\"/thumb/6\","
              "\"parentTitle\":\"Album\",\"playQueueID\":\"12\",\"playQueueItemID\":\"34\","
              "\"playQueueSource\":\"server\",\"playerIdentifier\":\"pid\","
              "\"playerName\":\"Den \\\"1\\\"\",\"source\":\"plex\",\"state\":\"playing\","
              "\"time\":4000000000,\"title\":\"Caf\u00e9\",\"updateAvailable\":true,"
              "\"uuid\":\"u\",\"version\":\"2.1\",\"volume\":-5}]\n\n");

    PlexCompanion::MeshRoute none;
    // With no source set, sourceUuid is written as null and not as an empty string, while the
    // equalizer object is present even with no bands.
    none.playerUuid = "sink-a";
    PlexCompanion::MeshRoute eq;
    eq.playerUuid = "sink-b";
    eq.sourceUuid = "src";
    eq.volume = 40;
    eq.equalizerEnabled = true;
    eq.equalizerGain = -1.5;
    // The fourth value of each band does not appear in the feed. The whole numbers come out as
    // 60.0 and 3.0 because the fields are floating point.
    eq.bands = {{60, 3, 0.7, 1}, {1000, -2, 1, 0}};
    EXPECT_EQ(PlexCompanion::formatSseRoutes({none, eq}),
              "event: routes\ndata: ["
              "{\"equalizer\":{\"bands\":[],\"enabled\":false,\"gain\":0.0},"
              "\"playerUuid\":\"sink-a\",\"sourceUuid\":null,\"volume\":100},"
              "{\"equalizer\":{\"bands\":[{\"frequency\":60.0,\"gain\":3.0,\"q\":0.7},"
              "{\"frequency\":1000.0,\"gain\":-2.0,\"q\":1.0}],\"enabled\":true,\"gain\":-1.5},"
              "\"playerUuid\":\"sink-b\",\"sourceUuid\":\"src\",\"volume\":40}]\n\n");
}

TEST(CompanionBands, SplitCsvAndBandTriples) {
    using V = std::vector<std::string>;
    // Only an empty piece at the very end is dropped, so "B," has one piece and "," has a single
    // empty one. Empty pieces at the start or in the middle are kept, since later values would
    // otherwise move to the wrong position. Blanks are not trimmed here.
    const std::vector<std::pair<std::string, V>> splits = {
        {"", {}},
        {"B", {"B"}},
        {"B,", {"B"}},
        {"B,,C", {"B", "", "C"}},
        {",B", {"", "B"}},
        {",", {""}},
        {" a , b", {" a ", " b"}},
    };
    for (const auto& [text, expected] : splits) EXPECT_EQ(player::splitCsv(text), expected) << text;

    struct Case {
        std::string bands;
        const char* filters;  // null: no filters key
        std::vector<std::array<double, 4>> expected;
    };
    // Values are read in threes, and one bad value discards its whole triple without shifting the
    // next. Filters are matched to the bands that remain: with "x,1,1,100,2,0.7" and "2,1" the
    // first triple is gone, so the surviving band takes 2. An unreadable filter counts as 0 but
    // still uses up its place, as in "x,2,1".
    const std::vector<Case> cases = {
        {"", nullptr, {}},
        {"60,3,0.7", nullptr, {{60, 3, 0.7, 0}}},
        {"60,3,0.7,1000,-2", nullptr, {{60, 3, 0.7, 0}}},  // incomplete triple ignored
        {"x,1,1,100,2,0.7", nullptr, {{100, 2, 0.7, 0}}},  // bad triple skipped
        {" 60,+3dB,0.7q", nullptr, {{60, 3, 0.7, 0}}},     // blanks, sign, trailing text
        {"60,nan,1,70,inf,1,80,1e999,1", nullptr, {}},     // not finite: refused
        {"60,,1", nullptr, {}},                            // empty piece
        {"60,3,0.7,1000,-2,1", "1,2", {{60, 3, 0.7, 1}, {1000, -2, 1, 2}}},
        {"60,3,0.7,1000,-2,1", "x,2,1", {{60, 3, 0.7, 0}, {1000, -2, 1, 2}}},
        {"x,1,1,100,2,0.7", "2,1", {{100, 2, 0.7, 2}}},  // filters count kept bands
        {"60,3,0.7", "", {{60, 3, 0.7, 0}}},
    };
    for (const auto& c : cases) {
        // A std::string cannot be built from a null pointer, hence the stand-by empty text. The
        // call below still passes null for a missing key, so that case and an empty filter list
        // are tried separately.
        const std::string filters = c.filters ? c.filters : "";
        const auto got = player::parseBands(c.bands, c.filters ? &filters : nullptr);
        std::vector<std::array<double, 4>> flat;
        // Flattened into arrays so that a single comparison covers all fields and the number of
        // bands. The doubles are compared exactly, which means 0.7 has to parse to the same value
        // as the literal.
        for (const auto& b : got) flat.push_back({b.frequency, b.gain, b.q, double(b.filterType)});
        EXPECT_EQ(flat, c.expected) << c.bands << " / " << filters;
    }
}

// Names match whole and regardless of case, so "Port" must skip the "X-Port" line in front of it.
// Blanks before the value are removed, those after it are kept. A missing header and an empty one
// both give "", so a caller cannot tell them apart.
TEST(CompanionDiscoveryRules, HeaderLookup) {
    const std::string reply =
        "HTTP/1.0 200 OK\r\ncontent-type: plex/media-player; charset=x\r\nX-Port: 9\r\n"
        "Port:32500\r\nName:   Den Speaker  \r\nEmpty:\r\nLast: tail";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Content-Type", "plex/media-player; charset=x"},
        {"CONTENT-TYPE", "plex/media-player; charset=x"},
        {"Port", "32500"},  // not the X-Port line
        {"Name", "Den Speaker  "},
        {"Empty", ""},
        {"Last", "tail"},
        {"Missing", ""},
        {"HTTP/1.0 200 OK", ""},
    };
    for (const auto& [name, value] : cases)
        EXPECT_EQ(player::gdmHeaderValue(reply, name), value) << name;
    EXPECT_EQ(player::gdmHeaderValue("Port: 1", "Port"), "1");  // the first line counts too
}

TEST(CompanionDiscoveryRules, OnlySearchesAreAnswered) {
    // What decides is the exact, case-sensitive start "M-SEARCH * HTTP/1." with its dot: "HTTP/1."
    // passes and "HTTP/1" does not. The last row feeds in the player's own kind of answer, which
    // must not count as a search, or players would reply to replies.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"M-SEARCH * HTTP/1.1\r\n\r\n", true},
        {"M-SEARCH * HTTP/1.0\r\n\r\n", true},
        {"M-SEARCH * HTTP/1.1\r\nHost: 239.0.0.250:32414\r\nMX: 1\r\n\r\n", true},
        // Whatever follows the search line: controllers send it without its empty line,
        // with bare line feeds, or with no line ending at all.
        {"M-SEARCH * HTTP/1.1\r\n", true},
        {"M-SEARCH * HTTP/1.1", true},
        {"M-SEARCH * HTTP/1.1\n\n", true},
        {"M-SEARCH * HTTP/1.", true},
        {"M-SEARCH * HTTP/1.1\r\nno colon\r\n\r\n", true},
        {"M-SEARCH * HTTP/1.1\r\nA: \x01\r\n\r\n", true},
        {"M-SEARCH * HTTP/1.1\r\nA: " + std::string(300, 'a') + "\r\n\r\n", true},
        // Not a search line.
        {"M-SEARCH * HTTP/2.0\r\n\r\n", false},
        {"M-SEARCH * HTTP/1", false},
        {"m-search * http/1.1\r\n\r\n", false},
        {" M-SEARCH * HTTP/1.1\r\n\r\n", false},
        {"NOTIFY * HTTP/1.1\r\n\r\n", false},
        {"x", false},
        {"", false},
        {player::buildGdmAnswer({32500, "id", "n", "v"}), false},
    };
    for (const auto& [datagram, answered] : cases)
        EXPECT_EQ(player::isGdmQuery(datagram), answered) << datagram.substr(0, 40);
}

TEST(CompanionDiscoveryRules, AnswersBecomeRegistryEntriesOnlyWhenSound) {
    // The capabilities here are shorter than in the resources document: "mesh" is listed there but
    // not in the discovery answer.
    EXPECT_EQ(player::buildGdmAnswer({32500, "cid-1", "Den", "1.2.3"}),
              "HTTP/1.0 200 OK\r\nContent-Type: plex/media-player\r\nPort: 32500\r\n"
              "Protocol: plex\r\nResource-Identifier: cid-1\r\nName: Den\r\nVersion: 1.2.3\r\n"
              "Product: Vorlind Music\r\nProtocol-Version: 1\r\n"
              "Protocol-Capabilities: timeline,playback,playqueues,playqueues-creation\r\n"
              "Device-Class: speaker\r\n\r\n");
    // Builds an otherwise valid answer, so that a row changes just the port, the id or the type
    // and a refusal can be traced to that one value.
    const auto answer = [](const std::string& port, const std::string& id = "peer",
                           const std::string& type = "plex/media-player") {
        return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nPort: " + port +
               "\r\nResource-Identifier: " + id + "\r\nName: Kitchen\r\nProduct: P\r\n\r\n";
    };
    struct Case {
        std::string text;
        std::string uri;  // empty: dropped
    };
    // The port must be one to five digits with a value from 1 to 65535. It is put into the URI
    // behind the host, so "80@evil/x" would make the part before the @ user information and name
    // another host. The type is searched for as a case-sensitive piece of text, which is why the
    // text/plain row passes and the upper-case one does not. An answer carrying our own id is
    // dropped.
    const std::vector<Case> cases = {
        {answer("32500"), "http://10.0.0.7:32500"},
        {answer("1"), "http://10.0.0.7:1"},
        {answer("65535"), "http://10.0.0.7:65535"},
        {answer("032500"), ""},  // six characters: no port has that many
        {answer("0"), ""},
        {answer("70000"), ""},
        {answer(""), ""},
        {answer("-1"), ""},
        {answer("+80"), ""},
        {answer("80@evil/x"), ""},
        {answer("80 "), ""},
        {answer("32500", ""), ""},
        {answer("32500", "own-id"), ""},
        {answer("32500", "peer", "plex/media-server"), ""},
        {answer("32500", "peer", "PLEX/MEDIA-PLAYER"), ""},
        {answer("32500", "peer", "text/plain; x=plex/media-player"), "http://10.0.0.7:32500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The host in the resulting URI comes from the address argument, not from anything the
        // datagram says.
        const auto d = player::parseGdmAnswer(c.text, "10.0.0.7", "own-id");
        ASSERT_EQ(d.has_value(), !c.uri.empty());
        if (!d) continue;
        // Has to be an ASSERT, because the lines below index the first connection.
        ASSERT_EQ(d->connections.size(), 1u);
        EXPECT_EQ(d->connections[0].uri, c.uri);
        EXPECT_TRUE(d->connections[0].local);
        EXPECT_FALSE(d->connections[0].relay);
        EXPECT_EQ(d->clientIdentifier, "peer");
        EXPECT_EQ(d->name, "Kitchen");
        EXPECT_EQ(d->product, "P");
        // The test answer has no such field, so this value is supplied by the parser, as are the
        // owned and discovered marks.
        EXPECT_EQ(d->provides, "client,player,pubsub-player");
        EXPECT_TRUE(d->owned);
        EXPECT_TRUE(d->discovered);
        EXPECT_TRUE(d->accessToken.empty());
    }
}

// The own-thread responder's re-registration rule, step by step on one clock: the refresh
// wins once due; addresses are listed at most once per 30 s and compared by position.
TEST(CompanionRegistrationFreshness, RefreshAndAddressChecksByTheClock) {
    using namespace std::chrono_literals;
    using Clock = player::RegistrationFreshness::Clock;
    // A fixed starting point, so that the steps can jump hours ahead without waiting.
    const Clock::time_point t0{std::chrono::hours(100)};
    std::vector<std::string> ips{"10.0.0.1", "10.0.0.2"};
    int listed = 0;
    // Counts its calls to show when addresses are really listed, and reads ips by reference, so
    // each step decides what it returns.
    const auto list = [&] {
        ++listed;
        return ips;
    };
    player::RegistrationFreshness f(12h);
    f.registered(t0, ips);
    struct Step {
        Clock::duration at;
        std::vector<std::string> ips;
        const char* due;  // null: nothing
        int listed;       // lookups so far
    };
    // Each time one is due the companion registers, which the loop below does too.
    const std::vector<Step> steps = {
        {1s, {"10.0.0.1", "10.0.0.2"}, nullptr, 1},            // first look: the same
        {20s, {"10.0.0.2", "10.0.0.1"}, nullptr, 1},           // within 30 s: not looked at
        {31s, {"10.0.0.2", "10.0.0.1"}, "network change", 2},  // same set, other order
        {40s, {"10.0.0.1"}, nullptr, 2},
        {62s, {"10.0.0.1"}, "network change", 3},  // one fewer
        {12h + 61s, {"10.0.0.1"}, nullptr, 4},
        {12h + 62s, {"10.0.0.1"}, "12h refresh", 4},  // refresh first, no lookup
        {12h + 63s, {"10.0.0.1"}, nullptr, 4},
    };
    for (const auto& s : steps) {
        ips = s.ips;
        const char* due = f.due(t0 + s.at, list);
        // Null is turned into an empty string on both sides, so a step with nothing due prints
        // readably when it fails.
        EXPECT_STREQ(due == nullptr ? "" : due, s.due == nullptr ? "" : s.due)
            << std::chrono::duration_cast<std::chrono::seconds>(s.at).count();
        EXPECT_EQ(listed, s.listed);
        // Registering stores the new addresses and restarts the 12 hours. Without it the refresh
        // would still be due at the last step.
        if (due != nullptr) f.registered(t0 + s.at, ips);
    }
}
