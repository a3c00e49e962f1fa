/*
 * Checks the play history from its line format up to its queries. serializeEvent() and
 * parseEventLine() turn an event into one line of JSON and back, and PlayHistoryCache loads such
 * lines from history.jsonl when it is constructed. sync() then adds what a browser lists as
 * recently played, and query() and topItems() answer from the result, newest event first. Tests
 * that start from existing history must therefore write the file before they create the cache.
 * Sync results are checked in memory, through the pages the browser was asked for, and in the
 * file.
 */
#include "engine/state/play_history_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/foundation/file_util.h"
#include "tests/engine/state/recently_played_browser.h"
#include "tests/engine/state/state_test_support.h"

using player::MetadataType;
using player::PlayEvent;
using player::PlayHistoryCache;

namespace {

// A viewedAt of 0 stands for a track never played. The subtitle, not parentTitle, is what ends up
// as parentTitle in the stored event; with n % 7, track 0 and track 7 share "Artist 0".
player::BrowseItem track(int n, std::int64_t viewedAt) {
    player::BrowseItem item;
    item.ratingKey = std::to_string(n);
    item.type = MetadataType::Track;
    item.title = "Track " + std::to_string(n);
    item.subtitle = "Artist " + std::to_string(n % 7);
    item.parentTitle = "Album";
    item.thumb = "/library/metadata/" + std::to_string(n) + "/thumb/1";
    item.lastViewedAt = viewedAt;
    return item;
}

// `played` tracks played one second apart, newest first, then `unplayed` never played.
std::vector<player::BrowseItem> section(int played, int unplayed, std::int64_t newest) {
    std::vector<player::BrowseItem> out;
    for (int i = 0; i < played; ++i) out.push_back(track(i, newest - i));
    // Numbering from 10000 keeps these keys apart from those of the played tracks, which count up
    // from 0.
    for (int i = 0; i < unplayed; ++i) out.push_back(track(10000 + i, 0));
    return out;
}

// A last line without a newline is counted too, and an empty file gives no lines.
std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(PlayHistory, LineFormatRoundTrips) {
    PlayEvent e;
    e.key = "123";
    e.type = MetadataType::Album;
    // Quotes, backslash, tab and newline all need escaping; a raw newline would split the event
    // over two lines of the file.
    e.title = "Say \"hi\" \\ back\tslash\n";
    e.parentTitle = "Bj\u00f6rk";
    e.grandparentTitle = "";
    e.thumb = "/t";
    e.viewedAt = 4102444800LL;  // 2100: beyond 32 bits
    const std::string line = player::serializeEvent(e);
    // The first 22 characters pin the order of the first members and the type number, which is 9
    // for an album. The next check pins the time as the last member.
    EXPECT_EQ(line.substr(0, 22), "{\"k\":\"123\",\"t\":9,\"ti\":");
    EXPECT_NE(line.find(",\"v\":4102444800}"), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const PlayEvent back = player::parseEventLine(line);
    EXPECT_EQ(back.key, e.key);
    EXPECT_EQ(back.type, e.type);
    EXPECT_EQ(back.title, e.title);
    EXPECT_EQ(back.parentTitle, e.parentTitle);
    EXPECT_EQ(back.thumb, e.thumb);
    EXPECT_EQ(back.viewedAt, e.viewedAt);

    // Any member order; absent or mistyped members keep the defaults.
    const PlayEvent other = player::parseEventLine(R"({"v":"12","ti":5,"k":"9","th":"/x"})");
    // The line has its time as a string and its title as a number, so they fall back to 0 and
    // empty text, and the missing type falls back to Track.
    EXPECT_EQ(other.key, "9");
    EXPECT_EQ(other.type, MetadataType::Track);
    EXPECT_EQ(other.title, "");
    EXPECT_EQ(other.viewedAt, 0);
}

TEST(PlayHistory, OverlongAndBrokenTextStillGiveOneLine) {
    PlayEvent e;
    e.key = "1";
    e.title = std::string(5000, '"');           // grows six-fold... or two-fold when escaped
    e.parentTitle = std::string(3000, '\x01');  // control bytes escape to six bytes each
    // Bytes that are not valid UTF-8 must not stop the event from being written; the line is
    // parsed back below.
    e.thumb = "\xff\xfe not utf-8 \xc3";
    e.grandparentTitle = std::string(600, 'a') + "\xe2\x82\xac" + std::string(600, 'b');
    const std::string line = player::serializeEvent(e);
    // Escaped in full, the title alone would take 10000 bytes and parentTitle 18000, so the texts
    // have to be shortened to meet the limit.
    EXPECT_LE(line.size(), player::kMaxHistoryLineBytes);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const PlayEvent back = player::parseEventLine(line);
    EXPECT_EQ(back.key, "1");
    // How much of the title survives is left open, but what is left must be quotes only. A cut
    // between a backslash and its quote would break the line or leave a stray character.
    EXPECT_EQ(back.title, std::string(back.title.size(), '"'));
}

TEST(PlayHistory, LoadSkipsWhatIsNotAnEvent) {
    vtest::TempDir dir;
    // Eight lines, of which three count. Skipped are the blank line, the array, the plain text,
    // the event with an empty key and the one whose 2100-character title makes the line too long.
    // The stream is a temporary and closes at the end of the statement, before the cache reads the
    // file.
    std::ofstream(dir.file("history.jsonl"))
        << R"({"k":"a","t":10,"ti":"A","pt":"","gt":"","th":"","v":300})"
        << "\n"
        << "\n"
        << "[1,2,3]\n"
        << "plain text\n"
        << R"({"k":"","v":299})"
        << "\n"
        << R"({"k":"long","v":298,"ti":")" << std::string(2100, 'x') << "\"}\n"
        << R"({"k":"fits","v":297,"ti":")" << std::string(1900, 'x') << "\"}\n"
        << R"({"k":"b","v":296})";  // last line without its newline
    vtest::StateLogCapture log;
    PlayHistoryCache history(dir.path().string());
    EXPECT_EQ(history.totalEvents(), 3u);
    EXPECT_EQ(history.newestTimestamp(), 300);
    // The events "fits" and "b" have no type in the file, yet this query finds them because the
    // type defaults to Track.
    const auto all = history.query(0, 1000, MetadataType::Track);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].key, "a");
    EXPECT_EQ(all[1].key, "fits");
    EXPECT_EQ(all[2].key, "b");
    EXPECT_TRUE(log.contains("PlayHistory: Loaded 3 history events from disk"));
}

TEST(PlayHistory, SyncTakesPagesUntilTheCutoff) {
    vtest::TempDir dir;
    vtest::RecentlyPlayedBrowser browser;
    const std::int64_t newest = 2200000000LL;  // after January 2038
    // The third page, from 100 to 149, holds the last 20 played tracks and then unplayed ones. The
    // sync stops there, so a fourth page is not asked for although the list has 160 tracks.
    browser.tracks = section(120, 40, newest);
    vtest::StateLogCapture log;
    {
        PlayHistoryCache history(dir.path().string());
        // Without a browser there is nothing to fetch, and the call simply reports no new events.
        EXPECT_EQ(history.sync(nullptr, "1"), 0);
        EXPECT_EQ(history.sync(&browser, "1"), 120);
        const auto pages = browser.pages();
        ASSERT_EQ(pages.size(), 3u);
        for (size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].start, static_cast<int>(i) * 50);
            EXPECT_EQ(pages[i].limit, 50);
        }
        EXPECT_EQ(history.totalEvents(), 120u);
        EXPECT_EQ(history.newestTimestamp(), newest);
        EXPECT_EQ(history.sync(&browser, "1"), 0);  // up to date: stops at the first entry
        EXPECT_EQ(browser.pages().size(), 4u);

        // One track played again comes back at the front; its older event stays.
        browser.tracks.insert(browser.tracks.begin(), track(5, newest + 10));
        // Only the new play is taken; the next entry is the newest one already stored, and the
        // sync ends there.
        EXPECT_EQ(history.sync(&browser, "1"), 1);
        EXPECT_EQ(history.totalEvents(), 121u);
    }
    EXPECT_TRUE(log.contains("PlayHistory: Synced 120 new history events (total: 120)"));
    EXPECT_TRUE(log.contains("PlayHistory: History up to date"));

    const auto lines = fileLines(dir.file("history.jsonl"));
    ASSERT_EQ(lines.size(), 121u);
    // A second cache built from the file alone must hold the same 121 events.
    PlayHistoryCache reloaded(dir.path().string());
    ASSERT_EQ(reloaded.totalEvents(), 121u);
    EXPECT_EQ(reloaded.newestTimestamp(), newest + 10);
    const auto events = reloaded.query(0, INT64_MAX, MetadataType::Track);
    EXPECT_EQ(events.front().key, "5");
    // Second in order is the newest event of the first sync, track 0, so its artist is "Artist 0".
    EXPECT_EQ(events[1].viewedAt, newest);
    EXPECT_EQ(events[1].parentTitle, "Artist 0");
    EXPECT_EQ(events[1].grandparentTitle, "");
    EXPECT_EQ(events.back().viewedAt, newest - 119);
}

TEST(PlayHistory, SyncTakesAtMostTenPagesAndStopsOnAFailedPage) {
    vtest::TempDir dir;
    vtest::RecentlyPlayedBrowser browser;
    browser.tracks = section(620, 0, 5000);
    PlayHistoryCache history(dir.path().string());
    // Ten pages of 50 make 500 of the 620 tracks. The last one taken has index 499, which puts its
    // time at 5000 - 499 = 4501.
    EXPECT_EQ(history.sync(&browser, "1"), 500);
    EXPECT_EQ(browser.pages().size(), 10u);
    EXPECT_EQ(history.query(0, INT64_MAX, MetadataType::Track).back().viewedAt, 5000 - 499);

    vtest::TempDir other;
    vtest::RecentlyPlayedBrowser failing;
    failing.tracks = section(120, 0, 5000);
    failing.failFromStart = 50;
    PlayHistoryCache partial(other.path().string());
    // The first page is kept although the second fails. The failed request is recorded as well,
    // which makes two pages and shows that it is not tried again.
    EXPECT_EQ(partial.sync(&failing, "1"), 50);
    EXPECT_EQ(failing.pages().size(), 2u);
}

TEST(PlayHistory, TopItemsAndQueryWindows) {
    vtest::TempDir dir;
    {
        // The stream lives in its own block so that it is flushed and closed before the cache
        // loads the file.
        std::ofstream out(dir.file("history.jsonl"));
        auto line = [&](const char* key, const char* title, int type, int v) {
            PlayEvent e;
            e.key = key;
            e.title = title;
            e.type = static_cast<MetadataType>(type);
            e.viewedAt = v;
            out << player::serializeEvent(e) << "\n";
        };
        // Lines are written newest first, the order in which the history is read back.
        line("x", "X newest", 10, 900);  // after the window
        line("a", "A newest", 10, 800);
        line("b", "B", 10, 790);
        line("a", "A", 10, 780);
        line("alb", "Album", 9, 770);  // another type
        line("a", "A", 10, 760);
        line("b", "B", 10, 750);
        line("a", "A oldest", 10, 740);
        line("old", "Old", 10, 100);  // before the window
    }
    PlayHistoryCache history(dir.path().string());
    // Inside 700 to 850, "a" was played at 800, 780, 760 and 740 and "b" at 790 and 750, so the
    // counts are 4 and 2. The title shown is that of the newest play in the window, not of the
    // oldest or the last one read.
    const auto top = history.topItems(700, 850, MetadataType::Track, 10);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].key, "a");
    EXPECT_EQ(top[0].count, 4);
    EXPECT_EQ(top[0].title, "A newest");
    EXPECT_EQ(top[1].key, "b");
    EXPECT_EQ(top[1].count, 2);
    const auto one = history.topItems(700, 850, MetadataType::Track, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].key, "a");
    // A limit of 0 means no items here, not an unlimited number.
    EXPECT_TRUE(history.topItems(700, 850, MetadataType::Track, 0).empty());
    // Four plays of "a" and two of "b"; the album at 770 is in the window but has another type.
    EXPECT_EQ(history.query(700, 850, MetadataType::Track).size(), 6u);
    EXPECT_EQ(history.query(700, 850, MetadataType::Album).size(), 1u);
}

TEST(PlayHistory, OverlappingSyncsTakeEachEventOnce) {
    vtest::TempDir dir;
    vtest::RecentlyPlayedBrowser browser;
    browser.tracks = section(200, 0, 9000);
    PlayHistoryCache history(dir.path().string());
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // Each call returns just the events it added itself. How the threads share the work may
        // vary, but the sum has to be 200, and a larger sum would mean that an event was taken
        // twice.
        threads.emplace_back([&] { total += history.sync(&browser, "1"); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total.load(), 200);
    EXPECT_EQ(history.totalEvents(), 200u);
    // The file is checked as well, since a duplicate could be written there without showing in
    // memory.
    EXPECT_EQ(fileLines(dir.file("history.jsonl")).size(), 200u);
}
