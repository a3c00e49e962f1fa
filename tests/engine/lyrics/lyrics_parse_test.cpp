/*
 * Checks the lyrics functions as plain calls on literal input: finding and ranking the lyric
 * streams of an item's JSON, reading LRC or JSON text into a Lyrics, and looking up the line for a
 * time. Times are whole milliseconds, and -1 stands for none: no start, an open end, a refused
 * timestamp or no active line. The parsers fill an object the caller passes in, and the tests
 * reuse one, so a parse has to replace whatever an earlier one left there.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/lyrics/lyrics.h"

namespace {

using nlohmann::json;
using player::Lyrics;
using player::LyricStreamRef;

TEST(LyricStreams, FoundInDocumentOrderWithTheirFields) {
    // Five candidates across two parts, of which two count. Stream type 2, the lyric stream with
    // an empty key and the bare string are passed over, as is the string beside the media object.
    // Type, timed and minLines are accepted as strings, and the numeric id 123 becomes text.
    const json item = {{"Media",
                        {{{"Part",
                           {{{"Stream",
                              {{{"streamType", 2}, {"id", 1}, {"key", "/audio"}},
                               {{"streamType", "4"},
                                {"id", 123},
                                {"key", "/library/streams/123"},
                                {"codec", "lrc"},
                                {"timed", "1"},
                                {"minLines", "3"},
                                {"provider", "com.plexapp.agents.localmedia"}},
                               {{"streamType", 4}, {"id", "x"}, {"key", ""}},
                               "not an object"}}},
                            {{"Stream",
                              {{{"streamType", 4},
                                {"id", "r"},
                                {"key", "/r"},
                                {"format", "txt"},
                                {"codec", "lrc"},
                                {"provider", "com.example.remote"}}}}}}}},
                         "not media"}}};
    const auto streams = player::findLyricStreams(item);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].id, "123");
    EXPECT_EQ(streams[0].key, "/library/streams/123");
    // No format is given, so the codec stands in. The second stream has both, and there the format
    // wins: "txt", not "lrc".
    EXPECT_EQ(streams[0].format, "lrc");
    EXPECT_TRUE(streams[0].timed);
    EXPECT_EQ(streams[0].minLines, 3);
    EXPECT_EQ(streams[0].providerKind, player::kLyricsProviderLocal);
    EXPECT_EQ(streams[1].format, "txt");
    EXPECT_FALSE(streams[1].timed);
    EXPECT_EQ(streams[1].providerKind, player::kLyricsProviderRemote);
    // A root that is not an object, or a Media that is not a list, gives an empty result, not an
    // exception.
    EXPECT_TRUE(player::findLyricStreams(json::array()).empty());
    EXPECT_TRUE(player::findLyricStreams(json{{"Media", 5}}).empty());
}

TEST(LyricStreams, RankingAndFallback) {
    auto ref = [](const char* id, bool timed, const char* provider) {
        LyricStreamRef r;
        r.id = id;
        r.key = std::string("/k/") + id;
        r.timed = timed;
        r.provider = provider;
        // Worked out here because these refs are built by hand and do not pass through
        // findLyricStreams.
        r.providerKind = player::lyricsProviderKind(provider);
        return r;
    };
    const std::vector<LyricStreamRef> c = {ref("remote", true, "com.example"),
                                           ref("plain1", false, ""), ref("plain2", false, ""),
                                           ref("local", true, "com.plexapp.agents.localmedia")};
    // Both are timed, so the gap between 2 and 6 comes from the provider alone.
    EXPECT_EQ(player::lyricStreamScore(c[0]), 2);
    EXPECT_EQ(player::lyricStreamScore(c[3]), 6);
    EXPECT_EQ(player::nextLyricStream(c, {}, true)->id, "local");
    // The last argument says whether remote streams may be picked. If so, the timed remote one
    // beats the untimed plain1; if not, plain1 is next even though remote was never tried.
    EXPECT_EQ(player::nextLyricStream(c, {"local"}, true)->id, "remote");
    EXPECT_EQ(player::nextLyricStream(c, {"local"}, false)->id, "plain1");
    // plain1 and plain2 rank the same, so document order decides between them.
    EXPECT_EQ(player::nextLyricStream(c, {"local", "plain1"}, false)->id, "plain2");
    EXPECT_EQ(player::nextLyricStream(c, {"local", "plain1", "plain2"}, false), nullptr);
    EXPECT_EQ(player::nextLyricStream(c, {"local", "plain1", "plain2", "remote"}, true), nullptr);
    EXPECT_EQ(player::nextLyricStream({}, {}, true), nullptr);
}

TEST(LrcTimestamp, Table) {
    // Minutes, a colon, seconds and an optional fraction after a dot or a second colon. "12:34:56"
    // is 12 * 60 + 34 = 754 s plus 560 ms. One fraction digit counts hundreds of milliseconds, two
    // count tens, three count ones; four are taken as they stand, so ".3456" adds 3,456 to 62,000.
    // Empty seconds are zero, but empty minutes are refused. The last row fits an int as seconds
    // and overflows as milliseconds, so it gives -1 as well.
    const std::pair<const char*, int> cases[] = {
        {"00:12.34", 12340},
        {"01:02.5", 62500},
        {"12:34:56", 754560},
        {"1:02.345", 62345},
        {"1:02.3456", 65456},
        {"1:02", 62000},
        {"3:", 180000},
        {":10", -1},
        {"a:10", -1},
        {"0.5:10", -1},
        {"5", -1},
        {"0:-5", -1},
        {"", -1},
        {"99999999999:00", -1},
        {"0:2147483647", -1},
    };
    for (const auto& [text, ms] : cases)
        EXPECT_EQ(player::lyrics_detail::parseLrcTimestamp(text), ms) << text;
    // Only the ends are trimmed, and only of space, tab, CR and LF; a vertical tab stays.
    EXPECT_EQ(player::lyrics_detail::trim(" \t\r\nx y\n "), "x y");
    EXPECT_EQ(player::lyrics_detail::trim(" \t\n"), "");
    EXPECT_EQ(player::lyrics_detail::trim("\vx"), "\vx");
}

// Flattens lines to text, start and end, so a whole result is compared at once, order included.
std::vector<std::tuple<std::string, int, int>> linesOf(const Lyrics& l) {
    std::vector<std::tuple<std::string, int, int>> out;
    for (const auto& line : l.lines) out.emplace_back(line.text, line.startMs, line.endMs);
    return out;
}

TEST(Lrc, Parsing) {
    Lyrics l;
    ASSERT_TRUE(player::parseLyricsLrc("[00:12.34][01:02.5]Hello\n", l));
    EXPECT_TRUE(l.timed);
    // One entry per timestamp on the line. An entry ends where the next begins, here at 62,500,
    // and the last stays open.
    EXPECT_EQ(linesOf(l), (std::vector<std::tuple<std::string, int, int>>{{"Hello", 12340, 62500},
                                                                          {"Hello", 62500, -1}}));

    // Tag values are trimmed and the CR before a line break is dropped. Ends are filled in after
    // sorting, so "a" runs from 1,000 to 1,000 because the empty line shares its start, and the
    // untimed line ends at 1,000 while having no start.
    ASSERT_TRUE(player::parseLyricsLrc(
        "[ar:Someone]\n[au: Someone ]\n[by:Me]\r\n[00:02.00]b\n[00:01.00]a\n[00:01.00] \nplain",
        l));
    EXPECT_EQ(l.author, "Someone");
    EXPECT_EQ(l.by, "Me");
    // Sorted by time, stable; the untimed line first; an empty timed line kept.
    EXPECT_EQ(linesOf(l),
              (std::vector<std::tuple<std::string, int, int>>{
                  {"plain", -1, 1000}, {"a", 1000, 1000}, {"", 1000, 2000}, {"b", 2000, -1}}));

    // "0.5:10" is no timestamp, yet the closed bracket is still taken off and leaves "x" untimed.
    // A bracket that never closes is ordinary text.
    ASSERT_TRUE(player::parseLyricsLrc("[0.5:10]x\n[unclosed text", l));
    EXPECT_FALSE(l.timed);
    EXPECT_EQ(linesOf(l), (std::vector<std::tuple<std::string, int, int>>{
                              {"x", -1, -1}, {"[unclosed text", -1, -1}}));
    // Tags alone are no lyrics: the parse fails and leaves neither an author nor lines from the
    // call before.
    EXPECT_FALSE(player::parseLyricsLrc("[ar:Only tags]\n\n  \n", l));
    EXPECT_TRUE(l.author.empty() && l.lines.empty());
    EXPECT_FALSE(player::parseLyricsLrc("", l));
}

TEST(LyricsJson, Parsing) {
    Lyrics l;
    // Offsets and minLines may be strings or numbers. The entries that are not objects, one among
    // the spans and one among the lines, are skipped.
    const json body = {{"MediaContainer",
                        {{"Lyrics",
                          {{{"provider", "com.plexapp.agents.localmedia"},
                            {"author", "A"},
                            {"by", "B"},
                            {"minLines", "2"},
                            {"Line",
                             {{{"startOffset", "1000"},
                               {"endOffset", 1500},
                               {"Span", {{{"text", "one "}}, {{"text", "two"}}, "x"}}},
                              {{"Span", {{{"text", "later"}}}}},
                              "skipped",
                              {{"startOffset", 3000}}}}}}}}}};
    ASSERT_TRUE(player::parseLyricsJson(body, l));
    EXPECT_EQ(l.providerKind, player::kLyricsProviderLocal);
    EXPECT_EQ(l.author, "A");
    EXPECT_EQ(l.minLines, 2);
    EXPECT_TRUE(l.timed);
    // Spans are joined as they stand. "later" has no offset and takes the start of the line
    // before, 1,000, not its end at 1,500. Its own end stays open: unlike in LRC, it is not filled
    // from the next line at 3,000.
    EXPECT_EQ(linesOf(l), (std::vector<std::tuple<std::string, int, int>>{
                              {"one two", 1000, 1500}, {"later", 1000, -1}, {"", 3000, -1}}));
    // "Lyrics" as one object; untimed lines.
    ASSERT_TRUE(
        player::parseLyricsJson(json{{"Lyrics", {{"Line", {{{"Span", {{{"text", "u"}}}}}}}}}}, l));
    // With no offset on the line and no earlier start to take over, the start stays -1 and the
    // lyrics are untimed.
    EXPECT_FALSE(l.timed);
    EXPECT_EQ(l.lines[0].startMs, -1);
    // Refused in turn: an empty list, an entry without lines, an entry that is no object, a string
    // in place of the list, no Lyrics at all, and a root that is an array.
    for (const char* text : {R"({"Lyrics": []})", R"({"Lyrics": [{"provider": "p"}]})",
                             R"({"Lyrics": [5]})", R"({"Lyrics": "x"})", R"({"x": 1})", "[1]"})
        EXPECT_FALSE(player::parseLyricsJson(json::parse(text), l)) << text;
}

TEST(LyricsAuto, PicksTheParser) {
    Lyrics l;
    // The first character that is not blank picks the parser: '<' is refused, '{' means JSON, and
    // '[' below goes to LRC. Broken JSON fails outright; it is not retried as LRC, where it would
    // pass as a plain text line.
    EXPECT_FALSE(player::parseLyricsAuto(" \n<MediaContainer/>", l));
    EXPECT_FALSE(player::parseLyricsAuto(" \r\n\t", l));
    EXPECT_FALSE(player::parseLyricsAuto("{broken", l));
    ASSERT_TRUE(player::parseLyricsAuto(
        "\n {\"MediaContainer\": {\"Lyrics\": [{\"Line\": [{\"startOffset\": 5, \"Span\": "
        "[{\"text\": \"j\"}]}]}]}}",
        l));
    EXPECT_EQ(l.lines[0].startMs, 5);
    ASSERT_TRUE(player::parseLyricsAuto("  \n[00:01.00]lrc", l));
    EXPECT_EQ(l.lines[0].text, "lrc");
}

TEST(LineAtTime, WithAndWithoutHint) {
    Lyrics l;
    ASSERT_TRUE(player::parseLyricsLrc("[00:01.00]a\n[00:02.00]b\n[00:04.00]c\n", l));
    // hint is a line index to start from, -1 for none. It must not change the answer.
    struct Case {
        int t, hint, want;
    };
    const Case cases[] = {
        {500, -1, -1},   {1000, -1, 0}, {1999, -1, 0}, {2000, -1, 1}, {3999, -1, 1}, {4000, -1, 2},
        {999999, -1, 2},  // the last line's end is open
        {1500, 0, 0},    {2500, 0, 1},  {4500, 0, 2},  {1500, 2, 0},  {500, 1, -1},  {2500, 99, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(l.lineAtTime(c.t, c.hint), c.want) << c.t << " hint " << c.hint;

    // Untimed LRC lines come first after sorting; the lookup passes over them.
    ASSERT_TRUE(player::parseLyricsLrc("intro\nmore\n[00:01.00]a\n[00:02.00]b", l));
    // "intro" and "more" take indexes 0 and 1, so "a" is 2 and "b" is 3. A hint on an untimed line
    // still leads to the timed one.
    const Case untimedFirst[] = {
        {500, -1, -1}, {1500, -1, 2}, {2500, -1, 3}, {1500, 0, 2}, {2500, 2, 3}};
    for (const auto& c : untimedFirst)
        EXPECT_EQ(l.lineAtTime(c.t, c.hint), c.want) << c.t << " hint " << c.hint;

    // JSON lines with closed ends leave gaps between lines.
    ASSERT_TRUE(player::parseLyricsJson(
        json{{"Lyrics", {{"Line", {{{"startOffset", 0}, {"endOffset", 100}}}}}}}, l));
    EXPECT_EQ(l.lineAtTime(50, -1), 0);
    // The hinted line starts before 150 but ended at 100, so its end has to be checked as well.
    EXPECT_EQ(l.lineAtTime(150, 0), -1);
    ASSERT_TRUE(player::parseLyricsLrc("untimed only", l));
    EXPECT_EQ(l.lineAtTime(0, -1), -1);
    // With no lines at all, even hint 0 is out of range and must not be used as an index.
    EXPECT_EQ(Lyrics{}.lineAtTime(0, 0), -1);
}

}  // namespace
