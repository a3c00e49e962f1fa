/*
 * Checks the rules for comparing a service's albums with a server's, for listing servers and for
 * timing retries. Titles are normalised first and then compared by prefix, and the missing-album
 * rows show what follows when normalising leaves nothing of a title. These are plain function
 * calls on values built here, with no engine or server involved.
 */
#include <gtest/gtest.h>

#include "engine/session/library_rules.h"
#include "engine/session/source_resolution.h"

namespace libraryRules = player::library_rules;

namespace {

// A non-empty format marks an entry that missingAlbums leaves out, and year 0 stands for unknown.
player::BrowseItem album(const std::string& title, int year = 0, const std::string& format = "") {
    player::BrowseItem i;
    i.title = title;
    i.year = year;
    i.format = format;
    i.subtitle = "artist";
    return i;
}

std::vector<std::string> titles(const std::vector<player::BrowseItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title);
    return out;
}

}  // namespace

TEST(LibraryRules, TitlesNormaliseAndCompare) {
    struct Row {
        const char* text;
        const char* normalised;
    };
    // Only ASCII letters and digits survive, in lower case. An accented letter is dropped, not
    // replaced, so "Café" becomes "caf", and a title in Japanese becomes empty.
    for (const Row& r :
         {Row{"Night Tides (Live, 2019)", "nighttideslive2019"}, Row{"AC/DC", "acdc"},
          Row{"Café Tacvba", "caftacvba"}, Row{"東京", ""}, Row{"", ""}})
        EXPECT_EQ(player::normalizeTitle(r.text), r.normalised) << r.text;

    // Each of the two loops below checks only one of the flags; the other is a filler in its rows.
    struct Pair {
        const char* a;
        const char* b;
        bool overlap;
        bool sameArtist;
    };
    // One title must be a prefix of the other, in either order, so "tides" does not match inside
    // "nighttides". An empty title is a prefix of everything and overlaps with any other.
    for (const Pair& p :
         {Pair{"nighttides", "nighttidesdeluxeedition", true, false},
          Pair{"nighttidesdeluxe", "nighttides", true, false}, Pair{"", "anything", true, false},
          Pair{"ember", "embers", true, false}, Pair{"tides", "nighttides", false, false}})
        EXPECT_EQ(libraryRules::titlesOverlap(p.a, p.b), p.overlap) << p.a << " / " << p.b;
    // Artist names are not normalised: punctuation counts, and case is ignored for ASCII letters
    // only.
    for (const Pair& p :
         {Pair{"Ember/Ash", "ember/ash", false, true}, Pair{"Ember/Ash", "Ember Ash", false, false},
          Pair{"Beyoncé", "Beyonce", false, false}, Pair{"ÉMILE", "émile", false, false}})
        EXPECT_EQ(libraryRules::sameArtistName(p.a, p.b), p.sameArtist) << p.a << " / " << p.b;
}

TEST(LibraryRules, MissingAlbums) {
    struct Row {
        const char* what;
        std::vector<player::BrowseItem> service;
        std::vector<player::BrowseItem> server;
        bool confirmed;
        std::vector<std::string> missing;
    };
    // A service album is missing when it overlaps no server album, and only once a shared title
    // has confirmed the artist. Because a non-ASCII title normalises to nothing and so overlaps
    // everything, it is never missing itself, and on the server side it hides all the others. Two
    // empty titles still confirm nobody, and "Ember" in sixth place comes too late to confirm.
    const std::vector<Row> rows = {
        {"deluxe edition of an owned album is not missing",
         {album("Night Tides (Deluxe Edition)"), album("Ember")},
         {album("Night Tides")},
         true,
         {"Ember"}},
        {"an entry with a format (a single, a compilation) is left out",
         {album("Night Tides"), album("Ember", 1973, "single")},
         {album("Night Tides")},
         true,
         {}},
        {"non-ASCII service title is never missing",
         {album("Night Tides"), album("東京")},
         {album("Night Tides")},
         true,
         {}},
        {"non-ASCII server title hides every service album",
         {album("Night Tides"), album("Ember")},
         {album("Night Tides"), album("東京")},
         true,
         {}},
        {"non-ASCII titles confirm no artist",
         {album("東京"), album("Ember")},
         {album("大阪"), album("Other")},
         false,
         {}},
        {"a match beyond the fifth server album confirms nothing",
         {album("Ember")},
         {album("A"), album("B"), album("C"), album("D"), album("E1"), album("Ember")},
         false,
         {}},
        {"no server albums confirm nothing", {album("Ember")}, {}, false, {}},
    };
    for (const Row& r : rows) {
        const auto got = libraryRules::missingAlbums(r.service, r.server, "svc");
        EXPECT_EQ(got.identityConfirmed, r.confirmed) << r.what;
        EXPECT_EQ(titles(got.items), r.missing) << r.what;
    }
    const auto got = libraryRules::missingAlbums({album("Owned"), album("Y", 1973), album("Z", 0)},
                                                 {album("Owned")}, "svc");
    ASSERT_EQ(got.items.size(), 2u);
    // A known year replaces the subtitle, while year 0 leaves the artist there.
    EXPECT_EQ(got.items[0].subtitle, "1973");
    EXPECT_EQ(got.items[1].subtitle, "artist");
    EXPECT_EQ(got.items[1].source, "svc");
}

TEST(LibraryRules, ServerListingAndRetryInterval) {
    const auto device = [](const char* id, bool owned, const char* provides) {
        player::PlexDevice d;
        d.clientIdentifier = id;
        d.name = std::string("n-") + id;
        d.owned = owned;
        d.provides = provides;
        return d;
    };
    // P is dropped because it provides no server, while A stays since "server" is one item of its
    // list. Owned servers keep their given order, B, A, N, and the shared S moves from first to
    // last.
    const auto list = libraryRules::serverListing(
        {device("S", false, "server"), device("B", true, "server"), device("P", true, "player"),
         device("A", true, "client,server"), device("N", true, "server")},
        "A");
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e.machineId + (e.connected ? "*" : ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "A*", "N", "S"}));
    EXPECT_EQ(list[0].name, "n-B");

    namespace src = player::source_rules;
    // The retry falls due exactly when the full interval has passed, not one millisecond sooner.
    EXPECT_FALSE(src::sourceRetryDue(1000 + src::kSourceRetryMs - 1, 1000));
    EXPECT_TRUE(src::sourceRetryDue(1000 + src::kSourceRetryMs, 1000));
}
