#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_environment.h"
#include "engine/flat/flat_handle.h"
#include "tests/engine/flat/account_resources.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using flattest::kAccountToken;
using nlohmann::json;

namespace {

// The ids the two servers listen under and the account lists. Records carry the same ids back as
// the source of their items, which is how a test tells the servers apart.
constexpr const char* kLibrary = "m-lib";
constexpr const char* kService = "m-svc";

// Keeps a null pointer apart from an empty text: null turns into "(null)", so a comparison with ""
// fails for it instead of crashing or passing unnoticed.
std::string text(const char* t) { return t != nullptr ? t : "(null)"; }

// The value of `name` in a raw query text as it was sent, "(none)" when absent.
std::string queryValue(const std::string& query, const std::string& name) {
    // Walks the pieces between ampersands. For "type=8&title=Bravo" and the name "title", the
    // first piece ends at 6 and does not match, so at becomes 7; the second ends at 18, and the
    // five characters from 13 on are the value.
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        // The equals sign is part of the comparison, so "title" does not match a piece that starts
        // with "titleSort=". The value is returned as it was sent, still percent-encoded.
        if (query.compare(at, name.size() + 1, name + "=") == 0)
            return query.substr(at + name.size() + 1, end - at - name.size() - 1);
        // After the last piece end is the query's size, so at becomes one more than that and the
        // loop stops before compare could be given a position out of range.
        at = end + 1;
    }
    return "(none)";
}

// The texts and numbers of one record the stand-in's library gives.
struct Item {
    // The constants below are initialised by position, so the order of these fields must stay in
    // step with them.
    const char* key;
    // The constants use 8 for artists, 9 for albums, 10 for tracks and 15 for playlists.
    uint8_t type;
    const char* title;
    const char* subtitle;
    const char* thumb;
    // A track's parent is its album and its grandparent the artist. An album has its artist as
    // parent and no grandparent; artists and playlists have neither.
    const char* parentKey;
    const char* grandparentKey;
    const char* section;
    int32_t durationMs;
    int32_t year;
    int32_t index;
    // The number the server states, not the length of a listing: album 2002 has 3 here, while
    // fetching its tracks gives 2.
    int32_t leafCount;
    int32_t viewCount;
    int64_t addedAt;
    float userRating;
    // For a track this is the album's title, with the artist in subtitle; an album has its
    // artist's name in both.
    const char* parentTitle;
    const char* quality;
    const char* source;
};

// The stand-in's items as the library server lists them.
const Item kTrack3001{"3001",
                      10,
                      "Sine One",
                      "The Alphas",
                      "/library/metadata/2001/thumb/1",
                      "2001",
                      "1001",
                      "1",
                      3000,
                      0,
                      1,
                      0,
                      4,
                      1700000000,
                      8.0f,
                      "First Album",
                      "FLAC 44.1 / 16",
                      kLibrary};
const Item kTrack3002{"3002",
                      10,
                      "Sine Two",
                      "The Alphas",
                      "/library/metadata/2001/thumb/1",
                      "2001",
                      "1001",
                      "1",
                      3000,
                      0,
                      2,
                      0,
                      4,
                      1700000000,
                      8.0f,
                      "First Album",
                      "FLAC 44.1 / 16",
                      kLibrary};
// The track that leads the second album. Its other artist, album and codec make a mix-up with the
// tracks of the first album show in several fields at once.
const Item kTrack3004{"3004",
                      10,
                      "Square Four",
                      "Bravo",
                      "/library/metadata/2002/thumb/1",
                      "2002",
                      "1002",
                      "1",
                      3000,
                      0,
                      1,
                      0,
                      4,
                      1700000000,
                      8.0f,
                      "Second Album",
                      "MP3 128",
                      kLibrary};
// Albums leave duration, view count, rating, quality and the time of adding at zero or empty, so
// the comparison also shows that nothing is made up for them.
const Item kAlbum2001{"2001",
                      9,
                      "First Album",
                      "The Alphas",
                      "/library/metadata/2001/thumb/1",
                      "1001",
                      "",
                      "1",
                      0,
                      2001,
                      0,
                      3,
                      0,
                      0,
                      0.0f,
                      "The Alphas",
                      "",
                      kLibrary};
const Item kAlbum2002{"2002",
                      9,
                      "Second Album",
                      "Bravo",
                      "/library/metadata/2002/thumb/1",
                      "1002",
                      "",
                      "1",
                      0,
                      2003,
                      0,
                      3,
                      0,
                      0,
                      0.0f,
                      "Bravo",
                      "",
                      kLibrary};
const Item kArtist1001{"1001",
                       8,
                       "The Alphas",
                       "",
                       "/library/metadata/1001/thumb/1",
                       "",
                       "",
                       "1",
                       0,
                       0,
                       0,
                       1,
                       0,
                       0,
                       0.0f,
                       "",
                       "",
                       kLibrary};
// The one artist without artwork: its thumb must arrive as an empty text, not as null.
const Item kArtist1002{"1002", 8, "Bravo", "", "", "",   "", "1", 0,
                       0,      0, 1,       0,  0,  0.0f, "", "",  kLibrary};
// Sits at index 4 of the artist listing, as the keys there run on from 1001.
const Item kArtist1005{
    "1005", 8,  "Echo", "",      "/library/metadata/1005/thumb/1", "", "", "1", 0, 0, 0, 1, 0, 0,
    0.0f,   "", "",     kLibrary};
// A playlist belongs to no section, so its section id is expected to be empty.
const Item kPlaylist{
    "4001", 15, "Mix Tape", "",      "/playlists/4001/composite/1", "", "", "", 0, 0, 0, 3, 0, 0,
    0.0f,   "", "",         kLibrary};

// Compares one filled item with its expected values, going on after a mismatch so that a single
// run shows all the fields that differ. The key in the trace tells which item of a table it was.
void expectItem(const BriskenBrowseItem& got, const Item& want) {
    SCOPED_TRACE(want.key);
    EXPECT_EQ(text(got.key), want.key);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(text(got.title), want.title);
    EXPECT_EQ(text(got.subtitle), want.subtitle);
    EXPECT_EQ(text(got.thumb), want.thumb);
    EXPECT_EQ(text(got.parent_key), want.parentKey);
    EXPECT_EQ(text(got.grandparent_key), want.grandparentKey);
    EXPECT_EQ(text(got.library_section_id), want.section);
    EXPECT_EQ(got.duration_ms, want.durationMs);
    EXPECT_EQ(got.year, want.year);
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.leaf_count, want.leafCount);
    EXPECT_EQ(got.view_count, want.viewCount);
    EXPECT_EQ(got.added_at, want.addedAt);
    // An exact comparison of floats works here because the ratings used, 8 and 0, have exact float
    // values.
    EXPECT_EQ(got.user_rating, want.userRating);
    EXPECT_EQ(text(got.parent_title), want.parentTitle);
    EXPECT_EQ(text(got.quality), want.quality);
    EXPECT_EQ(text(got.source), want.source);
    // The texts the library never fills are empty, never null.
    EXPECT_EQ(text(got.original_title), "");
    EXPECT_EQ(text(got.format), "");
    EXPECT_EQ(text(got.subformat), "");
    EXPECT_EQ(text(got.originally_available_at), "");
    EXPECT_FALSE(got.disabled);
    EXPECT_FALSE(got.explicit_content);
}

// A media server of its own: a stand-in with the library routes, listening with `id`.
struct Server {
    explicit Server(const char* id)
        : standin(vtest::Standin::withModules({"plex_account.py", "plex_server.py"})) {
        const json reply =
            standin.post("/plex/listen", {{"mode", "working"}, {"machineIdentifier", id}});
        if (reply.is_object()) port = reply.value("port", 0);
    }
    // Requests whose path starts with `prefix`.
    size_t seen(const std::string& prefix) const {
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix. Longer paths count too: "/library" also counts "/library/metadata/1001".
        size_t n = 0;
        for (const auto& e : standin.requestLog())
            if (e.value("path", "").rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // Requests of the library routes (the identity probes left out).
    size_t browseAsked() const { return seen("/library") + seen("/hubs") + seen("/playlists"); }
    vtest::Standin standin;
    int port = 0;
};

// Folders of its own through XDG, the account service, and an engine created through the
// flat interface, signed in with the account's token.
class FlatBrowseBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(account_.running());
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
        // The service address is set before any engine exists. The engine itself is left to
        // createEngine, so that a test can first decide what the account lists.
        const std::string origin = account_.url("");
        ASSERT_TRUE(brisken_set_account_service(origin.c_str(), origin.c_str()));
    }
    void TearDown() override {
        if (h_ != nullptr) brisken_destroy(h_);
        (void)brisken_drain_main_queue();
    }
    // A step of its own rather than part of SetUp: a test that needs another configuration, such
    // as a preferred server, creates its handle itself and leaves this out.
    void createEngine() {
        BriskenConfig c{};
        c.token = kAccountToken;
        c.mixer_buffer_ms = 100;
        c.max_mixer_inputs = 8;
        h_ = brisken_create(&c);
        ASSERT_NE(h_, nullptr);
    }

    vtest::TempDir config_;
    vtest::TempDir cache_;
    vtest::TempDir state_;
    vtest::Standin account_{vtest::Standin::withModules({"plex_account.py"})};
    BriskenEngine* h_ = nullptr;
};

// Two servers on the account: the library the engine connects to, and a service whose
// artist "The Alphas" has one album more than the library ("Third Album", 2005) and one
// the library has too.
class FlatBrowse : public FlatBrowseBase {
protected:
    void SetUp() override {
        FlatBrowseBase::SetUp();
        // Order matters from here on: the servers must be listening before the account can list
        // their ports, and the account must list them before the engine asks for its servers.
        ASSERT_TRUE(lib_->standin.running() && lib_->port > 0);
        ASSERT_TRUE(svc_.standin.running() && svc_.port > 0);
        ASSERT_TRUE(
            svc_.standin
                .post("/plex/library",
                      {{"albums",
                        {{"2003", {{"title", "Third Album"}, {"artist", "1001"}, {"year", 2005}}},
                         {"2004",
                          {{"title", "first album (remaster)"},
                           {"artist", "1001"},
                           {"year", 2010}}}}}})
                .is_object());
        ASSERT_TRUE(
            account_
                .post("/plex/account",
                      {{"resources",
                        json::array({flattest::accountServer(kLibrary, "Lib", lib_->port),
                                     flattest::accountServer(kService, "Svc", svc_.port)})}})
                .is_object());
        createEngine();
        // Only the number of servers matters here, so the list is freed before the check, and a
        // failed assert leaves nothing behind.
        BriskenServer* servers = nullptr;
        const int32_t n = brisken_get_servers(h_, &servers);
        brisken_free_servers(servers, n);
        ASSERT_EQ(n, 2);
        ASSERT_TRUE(brisken_connect_server(h_, kLibrary));
        ASSERT_STREQ(brisken_get_connected_server_id(h_), kLibrary);
    }
    bool shape(const json& update) {
        return lib_->standin.post("/plex/library", update).is_object();
    }
    // Defined further down, next to the test that uses it.
    std::string titlesAsked(const char* titles);

    // Held by pointer so that a test can end this server halfway through by resetting it, with the
    // engine still connected to it. The service lives as long as the fixture.
    std::unique_ptr<Server> lib_ = std::make_unique<Server>(kLibrary);
    Server svc_{kService};
};

// Every browse listing copies the server's items, field by field, with the server's total.
TEST_F(FlatBrowse, ListingsCopyTheServersItems) {
    struct Row {
        const char* name;
        std::function<void(BriskenBrowseResult*)> fill;
        // count is what the record received and total what the server has. The second page of
        // artists starts at 100 of 120, so it holds 20 and still reports 120.
        int32_t count;
        int32_t total;
        std::vector<std::pair<int, Item>> items;  // index in the record, expected item
    };
    // In the calls that take a machine id, null stands for the connected server, so the rows
    // marked "here" expect the library's own items. An empty list of items means that only the
    // counts and the non-empty keys are checked.
    const Row rows[] = {
        {"artists",
         [&](auto* r) { brisken_fetch_artists(h_, "1", 0, 50, nullptr, r); },
         50,
         120,
         {{0, kArtist1001}, {1, kArtist1002}, {4, kArtist1005}}},
        {"artists page",
         [&](auto* r) { brisken_fetch_artists(h_, "1", 100, 50, "titleSort", r); },
         20,
         120,
         {}},
        {"albums",
         [&](auto* r) { brisken_fetch_albums(h_, "1", 0, 50, nullptr, r); },
         2,
         2,
         {{0, kAlbum2001}, {1, kAlbum2002}}},
        {"artist albums",
         [&](auto* r) { brisken_fetch_artist_albums(h_, "1001", r); },
         1,
         1,
         {{0, kAlbum2001}}},
        {"artist albums here",
         [&](auto* r) { brisken_fetch_artist_albums_server(h_, nullptr, "1002", r); },
         1,
         1,
         {{0, kAlbum2002}}},
        {"album tracks",
         [&](auto* r) { brisken_fetch_tracks(h_, "2001", 0, 50, r); },
         3,
         3,
         {{0, kTrack3001}, {1, kTrack3002}}},
        {"album tracks here",
         [&](auto* r) { brisken_fetch_tracks_server(h_, nullptr, "2002", r); },
         2,
         2,
         {{0, kTrack3004}}},
        {"favorite tracks",
         [&](auto* r) { brisken_fetch_favorite_tracks(h_, "1", 0, 10, "userRating:desc", r); },
         5,
         5,
         {{0, kTrack3001}}},
        {"playlists",
         [&](auto* r) { brisken_fetch_playlists(h_, 0, 20, nullptr, r); },
         1,
         1,
         {{0, kPlaylist}}},
        {"playlist items",
         [&](auto* r) { brisken_fetch_playlist_items(h_, "4001", 0, r); },
         3,
         3,
         {}},
        {"genre children",
         [&](auto* r) { brisken_fetch_genre_children(h_, "1", "501", 9, 10, r); },
         2,
         2,
         {{0, kAlbum2001}}},
        {"similar", [&](auto* r) { brisken_fetch_similar(h_, "3001", 10, 0.5f, r); }, 2, 2, {}},
        {"most played",
         [&](auto* r) { brisken_fetch_most_played(h_, "1", 9, 10, r); },
         2,
         2,
         {{1, kAlbum2002}}},
        {"recently played",
         [&](auto* r) { brisken_fetch_recently_played(h_, "1", 8, 3, r); },
         3,
         120,
         {{0, kArtist1001}}},
        {"top played",
         [&](auto* r) { brisken_fetch_top_played(h_, "1", 10, 0, 1800000000, 10, r); },
         2,
         2,
         {}},
        {"best of", [&](auto* r) { brisken_fetch_best_of(h_, "1", 10, 2001, 10, r); }, 5, 5, {}},
        {"by key",
         [&](auto* r) { brisken_fetch_by_key(h_, "/library/sections/1/all?type=9", 0, 10, r); },
         2,
         2,
         {{0, kAlbum2001}}},
        {"by key here",
         [&](auto* r) {
             // The listing starts at the second of three entries: 2 arrive, and the total stays 3.
             brisken_fetch_by_key_server(h_, nullptr, "/playlists/4001/items", 1, 10, r);
         },
         2,
         3,
         {}},
        {"find artists",
         [&](auto* r) { brisken_find_artists_by_title(h_, "Bravo,The Alphas", r); },
         2,
         2,
         {{0, kArtist1001}, {1, kArtist1002}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BriskenBrowseResult r;
        std::memset(&r, 0x5a, sizeof r);  // the fill zeroes what it does not set
        row.fill(&r);
        ASSERT_NE(r.store, nullptr);
        EXPECT_EQ(r.count, row.count);
        EXPECT_EQ(r.total, row.total);
        EXPECT_EQ(text(r.title), "");
        // The entries within count must have a key that is neither null nor empty, whichever fill
        // the row runs.
        for (int32_t i = 0; i < r.count; ++i) {
            ASSERT_NE(r.items[i].key, nullptr);
            EXPECT_NE(text(r.items[i].key), "");
        }
        // Beyond count the slots must be zeroed. Because of the fill with 0x5a, a slot the call
        // had skipped would show a non-null key here.
        for (int32_t i = r.count; i < BRISKEN_BROWSE_ITEMS; ++i) {
            ASSERT_EQ(r.items[i].key, nullptr) << i;
            ASSERT_EQ(r.items[i].year, 0) << i;
        }
        // Checked by position, in the server's order: the row that asks for "Bravo,The Alphas"
        // still expects The Alphas first.
        for (const auto& [index, item] : row.items) expectItem(r.items[index], item);
        // Freeing sets store back to null, and that is the sign of a record that owns nothing any
        // more.
        brisken_free_browse_result(&r);
        EXPECT_EQ(r.store, nullptr);
    }
}

// A machine id sends the fill to that server of the account: its items name it as their
// source, and the current server is not asked.
TEST_F(FlatBrowse, NamedServersAnswerForThemselves) {
    struct Row {
        const char* name;
        std::function<void(BriskenBrowseResult*)> fill;
        // Compared with the logged path alone. The row whose key has "?type=9" therefore names its
        // path without the query.
        const char* path;  // the request the service gets
        int32_t count;
        const char* firstTitle;
    };
    const Row rows[] = {
        {"artist albums",
         [&](auto* r) { brisken_fetch_artist_albums_server(h_, kService, "1001", r); },
         "/library/metadata/1001/children", 3, "First Album"},
        {"album tracks", [&](auto* r) { brisken_fetch_tracks_server(h_, kService, "2002", r); },
         "/library/metadata/2002/children", 2, "Square Four"},
        {"playlist items",
         [&](auto* r) { brisken_fetch_playlist_items_server(h_, kService, "4001", 1, r); },
         "/playlists/4001/items", 2, "Square Four"},
        {"by key",
         [&](auto* r) {
             // Gives 4 albums, where the same key gives 2 on the library, so the count alone
             // already tells which server answered.
             brisken_fetch_by_key_server(h_, kService, "/library/sections/1/all?type=9", 0, 50, r);
         },
         "/library/sections/1/all", 4, "First Album"},
        {"folders", [&](auto* r) { brisken_fetch_folders(h_, kService, "1", nullptr, 0, 10, r); },
         "/library/sections/1/folder", 2, "Folder A"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both counts are taken anew for each row, since earlier rows leave their requests in the
        // log and some paths begin alike.
        const size_t before = svc_.seen(row.path);
        const size_t beforeHere = lib_->seen(row.path);
        BriskenBrowseResult r;
        row.fill(&r);
        ASSERT_EQ(r.count, row.count);
        EXPECT_EQ(text(r.items[0].title), row.firstTitle);
        for (int32_t i = 0; i < r.count; ++i) EXPECT_EQ(text(r.items[i].source), kService) << i;
        // Exactly one request more on the service and none on the library: the fill neither
        // repeats itself nor tries the connected server first.
        EXPECT_EQ(svc_.seen(row.path), before + 1);
        EXPECT_EQ(lib_->seen(row.path), beforeHere);
        brisken_free_browse_result(&r);
    }
    BriskenHubResult hubs;
    brisken_fetch_hubs_server(h_, kService, "1", 10, &hubs);
    ASSERT_EQ(hubs.hub_count, 2);
    EXPECT_EQ(text(hubs.hubs[0].machine_id), kService);
    EXPECT_EQ(text(hubs.hubs[0].items[0].source), kService);
    // Freed before the record is used again, as the next fill puts its own store in place of this
    // one.
    brisken_free_hub_result(&hubs);
    brisken_fetch_item_related_server(h_, kService, "1001", 5, &hubs);
    ASSERT_EQ(hubs.hub_count, 2);
    EXPECT_EQ(text(hubs.hubs[0].items[0].source), kService);
    brisken_free_hub_result(&hubs);
    // A server the account does not list answers nothing.
    BriskenBrowseResult r;
    // An id that is not on the account gives an empty record, with no falling back to the
    // connected server, which does have artist 1001.
    brisken_fetch_artist_albums_server(h_, "m-nowhere", "1001", &r);
    EXPECT_EQ(r.count, 0);
    brisken_free_browse_result(&r);
}

// Genres and folders carry their own kinds of entries: keys and titles only.
TEST_F(FlatBrowse, GenresAndFoldersGiveKeysAndTitles) {
    struct Row {
        const char* name;
        std::function<void(BriskenBrowseResult*)> fill;
        std::vector<std::pair<std::string, std::string>> entries;  // key, title
    };
    const Row rows[] = {
        {"genres",
         [&](auto* r) { brisken_fetch_genres(h_, "1", r); },
         {{"501", "Rock"}, {"502", "Jazz & Blues"}}},
        {"top folders",
         [&](auto* r) { brisken_fetch_folders(h_, nullptr, "1", nullptr, 0, 50, r); },
         {{"/library/sections/1/folder?parent=77", "Folder A"},
          {"/library/sections/1/folder?parent=78", "Folder B"}}},
        {"a folder on the library by id",
         [&](auto* r) {
             // The parent is the key of "Folder A" from the row above, handed back as it came.
             // Opening it gives a track with a plain item key, so a folder listing can hold both
             // kinds of keys.
             brisken_fetch_folders(h_, kLibrary, "1", "/library/sections/1/folder?parent=77", 0, 50,
                                   r);
         },
         {{"3001", "Sine One"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BriskenBrowseResult r;
        row.fill(&r);
        // An assert, because the loop below indexes the expected entries by the record's count.
        ASSERT_EQ(static_cast<size_t>(r.count), row.entries.size());
        EXPECT_EQ(r.total, r.count);
        for (int32_t i = 0; i < r.count; ++i) {
            EXPECT_EQ(text(r.items[i].key), row.entries[i].first);
            EXPECT_EQ(text(r.items[i].title), row.entries[i].second);
        }
        brisken_free_browse_result(&r);
    }
}

// A single item fetch always reports one item and no title, also for a key the server does
// not know (an empty item then).
TEST_F(FlatBrowse, ItemFetchesReportOneItem) {
    struct Row {
        const char* name;
        std::function<void(BriskenBrowseResult*)> fill;
        const Item* item;  // null: the empty item
    };
    const Row rows[] = {
        {"track", [&](auto* r) { brisken_fetch_item(h_, "3001", r); }, &kTrack3001},
        {"album here", [&](auto* r) { brisken_fetch_item_server(h_, nullptr, "2002", r); },
         &kAlbum2002},
        {"unknown key", [&](auto* r) { brisken_fetch_item(h_, "9999", r); }, nullptr},
        {"unknown server", [&](auto* r) { brisken_fetch_item_server(h_, "m-nowhere", "3001", r); },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BriskenBrowseResult r;
        std::memset(&r, 0x5a, sizeof r);
        row.fill(&r);
        ASSERT_NE(r.store, nullptr);
        // The count is 1 even for an unknown key or server, so a caller has to look at the item's
        // key to see whether anything was found.
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.total, 1);
        // Null here, while the listings above give an empty text for their title.
        EXPECT_EQ(r.title, nullptr);
        // The second slot is zeroed, so nothing of the 0x5a fill is left after the single item.
        EXPECT_EQ(r.items[1].key, nullptr);
        if (row.item != nullptr) {
            expectItem(r.items[0], *row.item);
        } else {
            EXPECT_EQ(text(r.items[0].key), "");
            EXPECT_EQ(text(r.items[0].title), "");
            EXPECT_EQ(r.items[0].type, 0);
        }
        brisken_free_browse_result(&r);
    }
    // The item of another server of the account names that server as its source.
    BriskenBrowseResult r;
    brisken_fetch_item_server(h_, kService, "3004", &r);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(text(r.items[0].title), "Square Four");
    EXPECT_EQ(text(r.items[0].source), kService);
    brisken_free_browse_result(&r);
    // The request shows up in the service's own log, so the item did not come from the connected
    // library.
    EXPECT_GE(svc_.seen("/library/metadata/3004"), 1u);
}

// Listings longer than a record's room are cut to it; the total stays the server's.
TEST_F(FlatBrowse, ListingsBeyondTheRecordsRoomAreCut) {
    // More than the records can hold, in three places: 250 artists, 25 extra hubs of 60 items
    // each, and 12 artists found by a search. The 3 tracks fit and must come through whole.
    ASSERT_TRUE(shape({{"artists", 250},
                       {"hubs", {{"extra", 25}, {"items", 60}}},
                       {"search", {{"artist", 12}, {"track", 3}}}}));

    BriskenBrowseResult r;
    brisken_fetch_artists(h_, "1", 0, 250, nullptr, &r);
    EXPECT_EQ(r.count, BRISKEN_BROWSE_ITEMS);
    EXPECT_EQ(r.total, 250);
    // Keys run on from 1001, so the entry at i has key 1001 + i. This shows that the end of the
    // listing is cut off and nothing is left out in between.
    for (int32_t i = 0; i < r.count; ++i) ASSERT_EQ(text(r.items[i].key), std::to_string(1001 + i));
    // Index 199 is the 200th artist, with key 1200.
    EXPECT_EQ(text(r.items[199].title), "Artist 200");
    brisken_free_browse_result(&r);

    BriskenHubResult hubs;
    brisken_fetch_hubs(h_, "1", 60, &hubs);
    ASSERT_EQ(hubs.hub_count, BRISKEN_HUBS);
    // The two built-in hubs with items come first, then the extra ones.
    EXPECT_EQ(text(hubs.hubs[2].hub_identifier), "music.extra.0");
    // With two built-in hubs in front, index i holds extra hub i - 2, so 19 holds number 17.
    EXPECT_EQ(text(hubs.hubs[19].hub_identifier), "music.extra.17");
    for (int32_t i = 2; i < hubs.hub_count; ++i) {
        SCOPED_TRACE(i);
        // Asked for 60 items a hub, the record keeps BRISKEN_HUB_ITEMS of them. The one at index
        // 49 has key 1001 + 49 = 1050.
        ASSERT_EQ(hubs.hubs[i].item_count, BRISKEN_HUB_ITEMS);
        EXPECT_EQ(text(hubs.hubs[i].items[49].key), "1050");
        EXPECT_EQ(text(hubs.hubs[i].items[49].title), "Artist 050");
    }
    brisken_free_hub_result(&hubs);

    BriskenSearchResults found;
    brisken_search(h_, "artist", &found);
    // The cut applies to each group on its own: the artists lose their last entries while the
    // tracks stay complete.
    EXPECT_EQ(found.artist_count, BRISKEN_SEARCH_GROUP_ITEMS);
    EXPECT_EQ(found.album_count, 0);
    EXPECT_EQ(found.track_count, 3);
    EXPECT_EQ(found.playlist_count, 0);
    EXPECT_EQ(text(found.artists[9].key), "1010");
    EXPECT_EQ(text(found.tracks[2].key), "3003");
    // A group without results has its slots zeroed as well as its count.
    EXPECT_EQ(found.albums[0].key, nullptr);
    brisken_free_search_results(&found);
}

// Section hubs keep the server's hubs that hold items, with their display style and the
// server's machine id; related hubs lead with the artist's popular tracks.
TEST_F(FlatBrowse, HubsCopyTheServersHubs) {
    struct HubRow {
        const char* identifier;
        const char* title;
        const char* type;
        const char* key;
        const char* style;
        // The hubs of a section name their server here, while the related hubs of an item leave it
        // empty, as they do the style.
        const char* machineId;
        bool more;
        std::vector<std::pair<std::string, std::string>> items;  // key, title
    };
    struct Row {
        const char* name;
        std::function<void(BriskenHubResult*)> fill;
        std::vector<HubRow> hubs;
    };
    const HubRow recent{"music.recent.added",
                        "Recently Added",
                        "album",
                        "/hubs/sections/1/recentlyAdded",
                        "shelf",
                        kLibrary,
                        true,
                        {{"2001", "First Album"}, {"2002", "Second Album"}}};
    // A hub can do without a key of its own. Its item's key is a path with a query, not a plain
    // number as albums and artists have.
    const HubRow mixes{
        "music.mixes", "Mixes for You", "mix", "",
        "hero",        kLibrary,        false, {{"/library/sections/1/all?mix=1", "Mix One"}}};
    // Expected first among the related hubs, with no key and no further items to fetch.
    const HubRow popular{"artist.popular",
                         "Popular Tracks",
                         "track",
                         "",
                         "",
                         "",
                         false,
                         {{"3001", "Sine One"}, {"3002", "Sine Two"}}};
    const HubRow similar{"artist.similar",
                         "Similar Artists",
                         "artist",
                         "/library/metadata/1001/similar",
                         "",
                         "",
                         true,
                         {{"1002", "Bravo"}}};
    // Rows that share their expected hubs reach the same server in different ways. With an empty
    // section id and a named server, the fill settles on that server's music section.
    const Row rows[] = {
        {"section", [&](auto* r) { brisken_fetch_hubs(h_, "1", 10, r); }, {recent, mixes}},
        {"section here",
         [&](auto* r) { brisken_fetch_hubs_server(h_, nullptr, "1", 10, r); },
         {recent, mixes}},
        {"music section of the library by id",
         [&](auto* r) { brisken_fetch_hubs_server(h_, kLibrary, "", 10, r); },
         {recent, mixes}},
        {"related",
         [&](auto* r) { brisken_fetch_item_related(h_, "1001", 5, r); },
         {popular, similar}},
        {"related here",
         [&](auto* r) { brisken_fetch_item_related_server(h_, nullptr, "1001", 5, r); },
         {popular, similar}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BriskenHubResult r;
        std::memset(&r, 0x5a, sizeof r);
        row.fill(&r);
        ASSERT_NE(r.store, nullptr);
        ASSERT_EQ(static_cast<size_t>(r.hub_count), row.hubs.size());
        for (size_t i = 0; i < row.hubs.size(); ++i) {
            const BriskenHub& got = r.hubs[i];
            const HubRow& want = row.hubs[i];
            SCOPED_TRACE(want.identifier);
            EXPECT_EQ(text(got.hub_identifier), want.identifier);
            EXPECT_EQ(text(got.title), want.title);
            EXPECT_EQ(text(got.type), want.type);
            EXPECT_EQ(text(got.key), want.key);
            EXPECT_EQ(text(got.style), want.style);
            EXPECT_EQ(text(got.machine_id), want.machineId);
            EXPECT_EQ(got.more, want.more);
            // An assert, as the loop below reads as many items as the row expects.
            ASSERT_EQ(static_cast<size_t>(got.item_count), want.items.size());
            for (size_t j = 0; j < want.items.size(); ++j) {
                EXPECT_EQ(text(got.items[j].key), want.items[j].first);
                EXPECT_EQ(text(got.items[j].title), want.items[j].second);
            }
            // The slot after the last item has a null key, so the items can also be read up to the
            // first null.
            EXPECT_EQ(got.items[want.items.size()].key, nullptr);
        }
        // The hub after the last one is zeroed in the same way; with two hubs there is room for it
        // in the record.
        EXPECT_EQ(r.hubs[r.hub_count].hub_identifier, nullptr);
        brisken_free_hub_result(&r);
    }
    // An album of the hub carries every field of a browse item; the mix its centroid's art and
    // the first eight titles of its entries.
    BriskenHubResult r;
    brisken_fetch_hubs(h_, "1", 10, &r);
    ASSERT_EQ(r.hub_count, 2);
    expectItem(r.hubs[0].items[0], kAlbum2001);
    EXPECT_EQ(text(r.hubs[1].items[0].thumb), "/art/centroid");
    EXPECT_EQ(text(r.hubs[1].items[0].subtitle),
              "Alpha 0, Alpha 1, Alpha 2, Alpha 3, Alpha 4, Alpha 5, Alpha 6, Alpha 7");
    brisken_free_hub_result(&r);
}

// Search groups the server's hubs by kind; a track's second line is its own artist when it
// has one; an empty query asks nothing.
TEST_F(FlatBrowse, SearchGroupsTheServersAnswer) {
    // Gives track 3002 an artist of its own, while 3001 has none. One search then covers both
    // cases: "Guest Singer" for the one and the album's artist, "The Alphas", for the other.
    ASSERT_TRUE(shape({{"tracks",
                        {{"3002",
                          {{"title", "Sine Two"},
                           {"album", "2001"},
                           {"index", 2},
                           {"codec", "flac"},
                           {"freq", 550},
                           {"originalTitle", "Guest Singer"}}}}}}));
    struct Want {
        const char* key;
        uint8_t type;
        const char* title;
        const char* subtitle;
        const char* thumb;
        int32_t durationMs;
        int32_t leafCount;
    };
    BriskenSearchResults r;
    std::memset(&r, 0x5a, sizeof r);
    brisken_search(h_, "sine", &r);
    ASSERT_NE(r.store, nullptr);
    // Each group pairs a pointer into r with its count, so r may be freed only after the loop
    // below has gone through them.
    const std::pair<std::pair<const BriskenSearchItem*, int32_t>, std::vector<Want>> groups[] = {
        {{r.artists, r.artist_count},
         {{"1001", 8, "The Alphas", "", "/library/metadata/1001/thumb/1", 0, 1}}},
        {{r.albums, r.album_count},
         {{"2001", 9, "First Album", "The Alphas", "/library/metadata/2001/thumb/1", 0, 3}}},
        {{r.tracks, r.track_count},
         {{"3001", 10, "Sine One", "The Alphas", "/library/metadata/2001/thumb/1", 3000, 0},
          {"3002", 10, "Sine Two", "Guest Singer", "/library/metadata/2001/thumb/1", 3000, 0}}},
        {{r.playlists, r.playlist_count},
         {{"4001", 15, "Mix Tape", "", "/playlists/4001/composite/1", 0, 3}}},
    };
    for (const auto& [group, wants] : groups) {
        const auto& [items, count] = group;
        ASSERT_EQ(static_cast<size_t>(count), wants.size());
        for (size_t i = 0; i < wants.size(); ++i) {
            const Want& w = wants[i];
            SCOPED_TRACE(w.key);
            EXPECT_EQ(text(items[i].key), w.key);
            EXPECT_EQ(items[i].type, w.type);
            EXPECT_EQ(text(items[i].title), w.title);
            EXPECT_EQ(text(items[i].subtitle), w.subtitle);
            EXPECT_EQ(text(items[i].thumb), w.thumb);
            EXPECT_EQ(text(items[i].source), kLibrary);
            EXPECT_EQ(items[i].duration_ms, w.durationMs);
            EXPECT_EQ(items[i].leaf_count, w.leafCount);
        }
        // As in the browse records, the slot after the last result is zeroed.
        EXPECT_EQ(items[wants.size()].key, nullptr);
    }
    brisken_free_search_results(&r);

    // Empty queries zero the record and ask nothing; a machine id picks the server.
    const size_t asked = lib_->seen("/hubs/search");
    const size_t askedService = svc_.seen("/hubs/search");
    // brisken_search_server zeroes the record for a null query just as for an empty one.
    // brisken_search differs: with a null query it leaves the record as it was, which a later test
    // checks.
    const std::function<void(BriskenSearchResults*)> empties[] = {
        [&](auto* out) { brisken_search(h_, "", out); },
        [&](auto* out) { brisken_search_server(h_, kService, "", out); },
        [&](auto* out) { brisken_search_server(h_, nullptr, nullptr, out); },
    };
    for (const auto& fill : empties) {
        BriskenSearchResults out;
        std::memset(&out, 0x5a, sizeof out);
        fill(&out);
        // There is no store after an empty query, so these records need no free.
        EXPECT_EQ(out.store, nullptr);
        EXPECT_EQ(out.artist_count + out.album_count + out.track_count + out.playlist_count, 0);
        EXPECT_EQ(out.artists[0].key, nullptr);
    }
    EXPECT_EQ(lib_->seen("/hubs/search"), asked);
    EXPECT_EQ(svc_.seen("/hubs/search"), askedService);

    // An empty id and a null id both mean the connected server.
    const std::pair<const char*, Server*> servers[] = {
        {kService, &svc_}, {"", lib_.get()}, {nullptr, lib_.get()}};
    for (const auto& [id, server] : servers) {
        SCOPED_TRACE(text(id));
        const size_t before = server->seen("/hubs/search");
        BriskenSearchResults out;
        brisken_search_server(h_, id, "alphas", &out);
        EXPECT_EQ(out.artist_count, 1);
        EXPECT_EQ(text(out.artists[0].title), "The Alphas");
        // One request more in the log of the server that was meant, counted for each row from its
        // own starting point.
        EXPECT_EQ(server->seen("/hubs/search"), before + 1);
        brisken_free_search_results(&out);
    }
}

// The letters of a section joined with commas, and an artist's place in its list.
TEST_F(FlatBrowse, FirstLettersAndArtistOffsets) {
    EXPECT_STREQ(brisken_fetch_first_letters(h_, "1"), "#,A,B,C");
    // Letters before the artist's initial ("The" and "A" left out) hold 3, 13, 17 and 37
    // artists; the offset starts five before the artist.
    const std::pair<const char*, int32_t> rows[] = {
        {"The Alphas", 0}, {"Bravo", 8}, {"A Bravo Band", 8}, {"charlie", 12},
        {"Delta", 32},     {"Zulu", 32}, {"The", 32},         {"", 0},
    };
    // Traced through: The Alphas has 3 artists before its letter, and 3 - 5 is held at 0. Bravo
    // gives 13 - 5 = 8, with or without "A" in front; charlie gives 17 - 5 = 12 in lower case too.
    // Delta and Zulu lie past the last letter and give 37 - 5 = 32, as does "The", which has
    // nothing left after it. An empty title gives 0.
    for (const auto& [title, offset] : rows)
        EXPECT_EQ(brisken_find_artist_offset(h_, "1", title), offset) << title;
}

// The albums a service has for an artist while the library has none like them: the
// identity of the artist is confirmed by an album both share.
TEST_F(FlatBrowse, MissingAlbumsComeFromTheService) {
    struct Row {
        const char* name;
        // The name finds the artist on the service, whatever its case: "the alphas" gives the same
        // album.
        const char* artistName;
        // The artist's key on the library, not on the service. The albums under it are the ones
        // compared with the service's.
        const char* artistKey;
        const char* libraryMachineId;
        std::vector<std::string> titles;  // of the missing albums
    };
    // In the third row key 1002 is Bravo on the library, who shares no album with the service's
    // The Alphas. The two are then not taken for the same artist, and nothing is reported as
    // missing.
    const Row rows[] = {
        {"current library", "The Alphas", "1001", nullptr, {"Third Album"}},
        {"library by id", "the alphas", "1001", kLibrary, {"Third Album"}},
        {"no shared album", "The Alphas", "1002", nullptr, {}},
        {"no such artist on the service", "Nobody", "1001", nullptr, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BriskenBrowseResult r;
        std::memset(&r, 0x5a, sizeof r);
        brisken_fetch_missing_albums(h_, kService, row.artistName, row.artistKey,
                                     row.libraryMachineId, &r);
        // A record with no albums still has a store here, so it is freed like a filled one.
        ASSERT_NE(r.store, nullptr);
        ASSERT_EQ(static_cast<size_t>(r.count), row.titles.size());
        EXPECT_EQ(r.total, r.count);
        for (size_t i = 0; i < row.titles.size(); ++i) {
            EXPECT_EQ(text(r.items[i].title), row.titles[i]);
            // Only 2003 remains of the service's three albums. 2001 has the same title as on the
            // library, and 2004, "first album (remaster)", counts as the same album in spite of
            // its case, suffix and year.
            EXPECT_EQ(text(r.items[i].key), "2003");
            EXPECT_EQ(text(r.items[i].source), kService);
            EXPECT_EQ(text(r.items[i].subtitle), "2005");  // the year in place of the artist
        }
        // The listing's title names the service's artist.
        EXPECT_EQ(text(r.title), row.titles.empty() ? "" : "1001");
        brisken_free_browse_result(&r);
    }
    // Without one of the three texts the record is only zeroed.
    BriskenBrowseResult r;
    // The artist's key is the text left out here. The record is cleared, in contrast to the plain
    // fills, which leave it untouched when a required text is null.
    std::memset(&r, 0x5a, sizeof r);
    brisken_fetch_missing_albums(h_, kService, "The Alphas", nullptr, nullptr, &r);
    EXPECT_EQ(r.store, nullptr);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.title, nullptr);
}

// Sends the titles; the title filter the server was asked with.
std::string FlatBrowse::titlesAsked(const char* titles) {
    // Clears the log first, so that a request from an earlier row cannot be taken for this one's.
    if (!lib_->standin.reset()) return "(no reset)";
    BriskenBrowseResult r;
    brisken_find_artists_by_title(h_, titles, &r);
    brisken_free_browse_result(&r);
    // Stays "(none)" if no request for the section's listing was made, so a test can tell that
    // from a request with an empty title.
    std::string sent = "(none)";
    for (const auto& e : lib_->standin.requestLog())
        if (e.value("path", "") == "/library/sections/1/all")
            sent = queryValue(e.value("query", ""), "title");
    return sent;
}

// The artist titles are split at every comma, empty pieces counted, a trailing comma
// adding none: the server is asked for exactly those, each encoded, with plain commas.
TEST_F(FlatBrowse, ArtistTitlesAreSplitAtCommas) {
    // The commas that separate titles are sent as they are, while other special characters are
    // encoded: a space becomes %20, a slash %2F, and the two UTF-8 bytes of é become %C3%A9.
    const std::pair<const char*, const char*> rows[] = {
        {"Bravo,,Echo,", "Bravo,,Echo"},
        {",Bravo,,Echo,", ",Bravo,,Echo"},  // a leading empty title keeps its comma
        {"The Alphas", "The%20Alphas"},
        {"Bravo,", "Bravo"},
        {"A/B,Caf\xc3\xa9", "A%2FB,Caf%C3%A9"},
    };
    for (const auto& [titles, asked] : rows) {
        SCOPED_TRACE(titles);
        EXPECT_EQ(titlesAsked(titles), asked);
    }
    BriskenBrowseResult r;
    // With no titles at all the record is zeroed and gets no store.
    std::memset(&r, 0x5a, sizeof r);
    brisken_find_artists_by_title(h_, "", &r);
    EXPECT_EQ(r.store, nullptr);
    EXPECT_EQ(r.count, 0);
}

// Each record owns its texts: they hold while other records are filled and freed, and go
// only with their own record's free. The first-letters text lives until its next call.
TEST_F(FlatBrowse, RecordsOwnTheirTexts) {
    // Two records are held at once, so that freeing one can show whether it takes texts of the
    // other with it.
    BriskenBrowseResult tracks;
    BriskenBrowseResult albums;
    brisken_fetch_tracks(h_, "2001", 0, 10, &tracks);
    brisken_fetch_albums(h_, "1", 0, 10, nullptr, &albums);
    // Raw pointers are kept on purpose: they are read again after other records have been filled
    // and freed, and would dangle if the records shared their texts.
    const char* title = tracks.items[0].title;
    const char* letters = brisken_fetch_first_letters(h_, "1");
    // A copy, to compare with what the pointer shows later on.
    const std::string lettersBefore = letters;
    brisken_free_browse_result(&albums);
    BriskenHubResult hubs;
    brisken_fetch_hubs(h_, "1", 5, &hubs);
    brisken_free_hub_result(&hubs);
    (void)brisken_find_artist_offset(h_, "1", "Delta");
    // The albums, the hubs and the offset lookup have all come and gone by now, and the tracks'
    // texts must still be readable.
    EXPECT_STREQ(title, "Sine One");
    EXPECT_EQ(std::string(letters), lettersBefore);
    expectItem(tracks.items[0], kTrack3001);

    // Refilling a freed record gives it a fresh store; freeing twice, or a zeroed record,
    // does nothing.
    brisken_fetch_albums(h_, "1", 0, 10, nullptr, &albums);
    EXPECT_EQ(text(albums.items[1].title), "Second Album");
    brisken_free_browse_result(&albums);
    // The second free finds a null store and has nothing to do.
    brisken_free_browse_result(&albums);
    EXPECT_EQ(albums.store, nullptr);
    // The count therefore does not tell whether a record is still alive; store does. The item
    // texts must not be read after the free, even though count still says 2.
    EXPECT_EQ(albums.count, 2);  // the rest of the record stays as it was
    brisken_free_browse_result(&tracks);
    BriskenHubResult zeroedHubs{};
    brisken_free_hub_result(&zeroedHubs);
    BriskenSearchResults zeroedSearch{};
    brisken_free_search_results(&zeroedSearch);
    brisken_free_browse_result(nullptr);
    brisken_free_hub_result(nullptr);
    brisken_free_search_results(nullptr);
}

// A fill missing a required text leaves the record as it was, asking nothing.
TEST_F(FlatBrowse, MissingRequiredTextsLeaveTheRecordUntouched) {
    // Taken after SetUp, so requests made while connecting are not counted against the calls
    // below.
    const size_t before = lib_->browseAsked();
    // Each row has null for a text the call requires. A null machine id, sort order or parent
    // folder is a valid choice, not a text left out, as other tests show by passing null for them.
    const std::pair<const char*, std::function<void(BriskenBrowseResult*)>> browse[] = {
        {"item", [&](auto* r) { brisken_fetch_item(h_, nullptr, r); }},
        {"item here", [&](auto* r) { brisken_fetch_item_server(h_, kLibrary, nullptr, r); }},
        {"artist albums", [&](auto* r) { brisken_fetch_artist_albums(h_, nullptr, r); }},
        {"artists", [&](auto* r) { brisken_fetch_artists(h_, nullptr, 0, 5, "x", r); }},
        {"tracks here", [&](auto* r) { brisken_fetch_tracks_server(h_, nullptr, nullptr, r); }},
        {"playlist items",
         [&](auto* r) { brisken_fetch_playlist_items_server(h_, nullptr, nullptr, 0, r); }},
        {"genre children",
         [&](auto* r) { brisken_fetch_genre_children(h_, "1", nullptr, 9, 5, r); }},
        {"by key", [&](auto* r) { brisken_fetch_by_key(h_, nullptr, 0, 5, r); }},
        {"folders", [&](auto* r) { brisken_fetch_folders(h_, nullptr, nullptr, "f", 0, 5, r); }},
    };
    for (const auto& [name, fill] : browse) {
        BriskenBrowseResult r;
        // Markers that a fill would overwrite. The store points at the record itself and owns
        // nothing, so these records must not be freed.
        r.count = 7;
        r.store = &r;
        fill(&r);
        EXPECT_EQ(r.count, 7) << name;
        EXPECT_EQ(r.store, &r) << name;
    }
    BriskenHubResult hubs;
    // One marker serves for both hub calls, as neither may touch the record.
    hubs.hub_count = 7;
    brisken_fetch_hubs(h_, nullptr, 5, &hubs);
    brisken_fetch_item_related_server(h_, kLibrary, nullptr, 5, &hubs);
    EXPECT_EQ(hubs.hub_count, 7);
    BriskenSearchResults found;
    found.artist_count = 7;
    brisken_search(h_, nullptr, &found);
    EXPECT_EQ(found.artist_count, 7);
    // Calls without a record answer with their neutral value instead: an empty text or 0.
    EXPECT_STREQ(brisken_fetch_first_letters(h_, nullptr), "");
    EXPECT_EQ(brisken_find_artist_offset(h_, "1", nullptr), 0);
    EXPECT_EQ(brisken_find_artist_offset(h_, nullptr, "Delta"), 0);
    // Here the texts are fine and the record is null; these calls must return without asking the
    // server either.
    brisken_fetch_artists(h_, "1", 0, 5, nullptr, nullptr);
    brisken_fetch_hubs(h_, "1", 5, nullptr);
    brisken_search(h_, "a", nullptr);
    EXPECT_EQ(lib_->browseAsked(), before);
}

// Whether an artist has a station, on the current server or one named by its id.
TEST_F(FlatBrowse, ArtistRadioIsOfferedWhereTheServerHasAStation) {
    struct Row {
        const char* artistKey;
        // Null and empty both mean the connected server. An id the account does not list gives
        // false, even though the artist has a station on the servers that are listed.
        const char* machineId;
        bool has;
    };
    const Row rows[] = {
        {"1001", nullptr, true},   {"1001", "", true},         {"1001", kService, true},
        {"1002", nullptr, false},  {"9999", nullptr, false},   {"1001", "m-nowhere", false},
        {nullptr, nullptr, false}, {nullptr, kLibrary, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(brisken_has_artist_radio(h_, r.artistKey, r.machineId), r.has)
            << text(r.artistKey) << " on " << text(r.machineId);
    EXPECT_FALSE(brisken_has_artist_radio(nullptr, "1001", nullptr));
    // addFault returns a number above 0 when the fault is in place. From here on the library
    // refuses requests for this artist.
    ASSERT_GT(lib_->standin.addFault({{"match", "/library/metadata/1001"}, {"status", 500}}), 0);
    // The same question was answered with true above, so this also shows that the earlier answer
    // is not handed out again once the server refuses.
    EXPECT_FALSE(brisken_has_artist_radio(h_, "1001", nullptr));
}

// An album's quality label, from its tracks on the named server, cut to the caller's room.
TEST_F(FlatBrowse, AlbumQualityIsWrittenIntoTheCallersBuffer) {
    struct Row {
        const char* machineId;
        const char* albumKey;
        // The room in bytes, terminator included: with 5 the text "FLAC 44.1 / 16" is cut to the
        // four characters "FLAC", and with 1 only the terminator fits.
        int32_t size;
        const char* written;  // null: the buffer is left as it was
    };
    // Two kinds of failure differ here. An unknown album or server writes an empty text, while no
    // room or a null album key leaves the buffer alone. A null machine id does not stand for the
    // connected server in this call; it gives an empty text.
    const Row rows[] = {
        {kLibrary, "2001", 32, "FLAC 44.1 / 16"},
        {kLibrary, "2001", 5, "FLAC"},  // again, now from the cache
        {kLibrary, "2002", 32, "MP3 128"},
        {kLibrary, "2002", 1, ""},
        {kLibrary, "9999", 32, ""},
        {"m-nowhere", "2001", 32, ""},
        {nullptr, "2001", 32, ""},
        {kLibrary, "2001", 0, nullptr},
        {kLibrary, nullptr, 32, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(text(r.machineId)) + " " + text(r.albumKey) + " " +
                     std::to_string(r.size));
        char buffer[32];
        // Filled without a terminator, so the buffer may be read as a text only in the rows where
        // the call is expected to write one.
        std::memset(buffer, 'x', sizeof buffer);
        brisken_album_quality(h_, r.machineId, r.albumKey, buffer, r.size);
        if (r.written == nullptr) {
            EXPECT_EQ(buffer[0], 'x');
        } else {
            EXPECT_EQ(std::string(buffer), r.written);
        }
    }
    // A null buffer must be accepted even when a size is given with it.
    brisken_album_quality(h_, kLibrary, "2001", nullptr, 32);
}

// What every fill gives when no answer can be had: zeroed records with empty listings.
class EmptyAnswers {
public:
    // Borrows the handle, which must outlive this object; the fixture stays its owner.
    explicit EmptyAnswers(BriskenEngine* h) : h_(h) {}
    // Runs every entry and says which one did not come back empty.
    std::vector<std::string> nonEmpty() const {
        // Names are gathered instead of a plain yes or no, so that comparing with an empty list
        // prints the entries that went wrong.
        std::vector<std::string> out;
        const std::pair<const char*, std::function<void(BriskenBrowseResult*)>> browse[] = {
            {"artists", [&](auto* r) { brisken_fetch_artists(h_, "1", 0, 5, nullptr, r); }},
            {"albums", [&](auto* r) { brisken_fetch_albums(h_, "1", 0, 5, nullptr, r); }},
            {"artist albums", [&](auto* r) { brisken_fetch_artist_albums(h_, "1001", r); }},
            {"tracks", [&](auto* r) { brisken_fetch_tracks(h_, "2001", 0, 5, r); }},
            {"playlists", [&](auto* r) { brisken_fetch_playlists(h_, 0, 5, nullptr, r); }},
            {"genres", [&](auto* r) { brisken_fetch_genres(h_, "1", r); }},
            {"folders",
             [&](auto* r) { brisken_fetch_folders(h_, nullptr, "1", nullptr, 0, 5, r); }},
            {"by title", [&](auto* r) { brisken_find_artists_by_title(h_, "Bravo", r); }},
            {"missing",
             [&](auto* r) {
                 brisken_fetch_missing_albums(h_, kService, "The Alphas", "1001", nullptr, r);
             }},
        };
        for (const auto& [name, fill] : browse) {
            BriskenBrowseResult r;
            std::memset(&r, 0x5a, sizeof r);
            fill(&r);
            // The first slot is checked as well as the counts, since the 0x5a fill would leave a
            // non-null key in a slot the call did not clear.
            if (r.count != 0 || r.total != 0 || r.items[0].key != nullptr) out.push_back(name);
            brisken_free_browse_result(&r);
        }
        BriskenBrowseResult item;
        brisken_fetch_item(h_, "3001", &item);
        // The single item fetch is the exception to an empty listing: it reports one item, and
        // that item's key is empty.
        if (item.count != 1 || text(item.items[0].key) != "") out.push_back("item");
        brisken_free_browse_result(&item);
        BriskenHubResult hubs;
        std::memset(&hubs, 0x5a, sizeof hubs);
        brisken_fetch_hubs(h_, "1", 5, &hubs);
        // No store may be left either, which is why the same record can go into the next call
        // without a free.
        if (hubs.hub_count != 0 || hubs.store != nullptr) out.push_back("hubs");
        brisken_fetch_item_related(h_, "1001", 5, &hubs);
        if (hubs.hub_count != 0 || hubs.store != nullptr) out.push_back("related");
        BriskenSearchResults found;
        // Filled again with 0x5a, so that the four counts and the store are zero only if the
        // search cleared them.
        std::memset(&found, 0x5a, sizeof found);
        brisken_search(h_, "alphas", &found);
        if (found.artist_count + found.album_count + found.track_count + found.playlist_count !=
                0 ||
            found.store != nullptr)
            out.push_back("search");
        // The calls without a record are checked for their neutral answers in the same list.
        if (std::strcmp(brisken_fetch_first_letters(h_, "1"), "") != 0) out.push_back("letters");
        if (brisken_find_artist_offset(h_, "1", "Delta") != 0) out.push_back("offset");
        if (brisken_has_artist_radio(h_, "1001", nullptr)) out.push_back("radio");
        return out;
    }

private:
    BriskenEngine* h_;
};

// A library server that refuses with 500, and one that went away, give empty answers.
TEST_F(FlatBrowse, RefusedAndGoneServersGiveEmptyAnswers) {
    // These prefixes are the ones browseAsked counts, so the browse routes are refused while the
    // engine stays connected to the server.
    for (const char* prefix : {"/library", "/hubs", "/playlists"})
        ASSERT_GT(lib_->standin.addFault({{"match", prefix}, {"status", 500}}), 0);
    EXPECT_EQ(EmptyAnswers(h_).nonEmpty(), std::vector<std::string>{});
    // Shows that the library was really asked: the empty answers come from its refusals, not from
    // calls that gave up beforehand.
    EXPECT_GE(lib_->seen("/library/sections/1/all"), 1u);

    lib_.reset();
    EXPECT_EQ(EmptyAnswers(h_).nonEmpty(), std::vector<std::string>{});
}

// Without a server on the account, or signed out, nothing is connected: every entry gives
// its neutral answer.
class FlatBrowseUnconnected : public FlatBrowseBase {};

TEST_F(FlatBrowseUnconnected, EveryEntryGivesItsNeutralAnswer) {
    // The account has been given no servers to list here, so the engine has nothing to connect to.
    createEngine();
    EXPECT_EQ(EmptyAnswers(h_).nonEmpty(), std::vector<std::string>{});
    BriskenLibrary libs[4];
    EXPECT_EQ(brisken_fetch_libraries(h_, libs, 4), 0);
    // An empty token signs the engine out, and the same answers must come back in that state.
    brisken_set_auth_token(h_, "");
    EXPECT_EQ(EmptyAnswers(h_).nonEmpty(), std::vector<std::string>{});
}

// The server given at creation is the one the engine plays from, also where another
// server of the account answers first and the device list was never fetched before.
TEST_F(FlatBrowseUnconnected, ThePreferredServerIsChosenOverOneThatAnswersFirst) {
    // Locals of the test body, so both servers are gone before TearDown destroys the engine.
    Server lib(kLibrary);
    Server svc(kService);
    ASSERT_TRUE(lib.standin.running() && lib.port > 0 && svc.standin.running() && svc.port > 0);
    // Holds up the service's answers by 1500 ms. The library answers well before it, so a choice
    // by speed alone would fall on the wrong server.
    ASSERT_GT(svc.standin.addFault({{"match", "/"}, {"stall_ms", 1500}}), 0);
    ASSERT_TRUE(account_
                    .post("/plex/account",
                          {{"resources",
                            json::array({flattest::accountServer(kLibrary, "Lib", lib.port),
                                         flattest::accountServer(kService, "Svc", svc.port)})}})
                    .is_object());
    BriskenConfig c{};
    c.token = kAccountToken;
    // The slower server is the preferred one. A handle with this setting cannot come from
    // createEngine, so it is made here.
    c.preferred_machine_id = kService;
    h_ = brisken_create(&c);
    ASSERT_NE(h_, nullptr);
    BriskenServer* servers = nullptr;
    const int32_t n = brisken_get_servers(h_, &servers);
    brisken_free_servers(servers, n);
    EXPECT_EQ(n, 2);
    // No connect call was made in this test: the engine has chosen by itself, and both calls must
    // name the preferred server.
    EXPECT_EQ(text(brisken_get_connected_server_id(h_)), kService);
    EXPECT_EQ(text(brisken_get_machine_id(h_)), kService);
}

// The music libraries of the connected server.
TEST_F(FlatBrowse, LibrariesOfTheConnectedServer) {
    BriskenLibrary libs[4];
    const int32_t n = brisken_fetch_libraries(h_, libs, 4);
    // An assert, as n is used below to index the two expected entries.
    ASSERT_EQ(n, 2);
    // Section keys need not run on without gaps, so a library is to be addressed by its key and
    // not by its place in the list.
    const std::pair<const char*, const char*> want[] = {{"1", "Music"}, {"3", "More Music"}};
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(text(libs[i].section_key), want[i].first);
        EXPECT_EQ(text(libs[i].section_title), want[i].second);
        EXPECT_EQ(text(libs[i].server_name), "Lib");
    }
    // With room for one, one of the two libraries is written and counted.
    EXPECT_EQ(brisken_fetch_libraries(h_, libs, 1), 1);
}

// On the engine loop a fill would wait for the loop itself: it refuses, leaving the record
// as it was and asking nothing.
TEST_F(FlatBrowse, FillsRefuseOnTheEngineLoop) {
    // Carries the findings from the loop's thread to the test's thread. The mutex covers the other
    // three fields.
    struct Seen {
        std::mutex m;
        bool done = false;
        std::vector<std::string> faults;
        std::string reason;
    };
    // Shared ownership keeps this alive for the posted task even if the wait below gives up and
    // the test returns first.
    auto seen = std::make_shared<Seen>();
    const size_t before = lib_->browseAsked();
    BriskenEngine* h = h_;
    // The task runs on the loop's own thread, the one place where a fill has to refuse. It
    // captures a copy of the handle and of the shared pointer, and nothing of the test's stack.
    h_->loop->post([seen, h] {
        std::vector<std::string> faults;
        // A record has room for at least 200 items, so it is kept on the heap instead of the loop
        // thread's stack.
        auto browse = std::make_unique<BriskenBrowseResult>();
        browse->count = 7;
        // Both fills use the same record, and the marker 7 must outlast them both.
        brisken_fetch_artists(h, "1", 0, 5, nullptr, browse.get());
        brisken_fetch_item(h, "3001", browse.get());
        if (browse->count != 7) faults.push_back("browse");
        auto hubs = std::make_unique<BriskenHubResult>();
        hubs->hub_count = 7;
        brisken_fetch_hubs(h, "1", 5, hubs.get());
        if (hubs->hub_count != 7) faults.push_back("hubs");
        auto found = std::make_unique<BriskenSearchResults>();
        found->artist_count = 7;
        brisken_search(h, "sine", found.get());
        if (found->artist_count != 7) faults.push_back("search");
        // Calls that return a value refuse with the same neutral answers they give without a
        // server.
        if (std::strcmp(brisken_fetch_first_letters(h, "1"), "") != 0) faults.push_back("letters");
        if (brisken_find_artist_offset(h, "1", "Delta") != 0) faults.push_back("offset");
        if (brisken_has_artist_radio(h, "1001", nullptr)) faults.push_back("radio");
        std::lock_guard<std::mutex> l(seen->m);
        seen->faults = faults;
        // Read on the loop's thread, where the refused calls were made, and copied into a string
        // so that the waiting thread does not depend on the engine's text.
        seen->reason = brisken_last_error();
        // Set last and under the same lock as the findings, so a reader that sees done also sees
        // them complete.
        seen->done = true;
    });
    // Polls for the flag, taking the lock for each look only, so that the task can get it in
    // between.
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> l(seen->m);
        return seen->done;
    }));
    EXPECT_EQ(seen->faults, std::vector<std::string>{});
    EXPECT_EQ(seen->reason, player::flat::kRefusedOnLoop);
    // A refusal has to come before any request is sent, so the library's log must not have grown.
    EXPECT_EQ(lib_->browseAsked(), before);
}

// Fills on their own records from several threads at once share one handle.
TEST_F(FlatBrowse, FillsRunOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 3;
    // Sized before the threads start and not changed afterwards. Each thread writes just its own
    // element, so no lock is needed.
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing t; faults is captured
        // by reference and must outlive the threads.
        threads.emplace_back([this, t, &faults] {
            // Four rounds a thread make it likely that different kinds of fills overlap on the
            // shared handle. Each round has records of its own, since a record is not to be
            // shared.
            for (int round = 0; round < 4; ++round) {
                auto r = std::make_unique<BriskenBrowseResult>();
                brisken_fetch_tracks(h_, "2001", 0, 10, r.get());
                // Checks a text as well as the count: mixed-up answers between threads could still
                // have the right number of items.
                if (r->count != 3 || text(r->items[2].title) != "Sine Three") faults[t] = "tracks";
                brisken_free_browse_result(r.get());
                auto hubs = std::make_unique<BriskenHubResult>();
                brisken_fetch_hubs(h_, "1", 5, hubs.get());
                if (hubs->hub_count != 2) faults[t] = "hubs";
                brisken_free_hub_result(hubs.get());
                BriskenSearchResults found;
                brisken_search(h_, "sine", &found);
                if (found.track_count != 2) faults[t] = "search";
                brisken_free_search_results(&found);
                if (!brisken_has_artist_radio(h_, "1001", nullptr)) faults[t] = "radio";
            }
        });
    }
    // The joins come before the results are read, so the writes of the threads are complete by
    // then and faults is not touched any more.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << t;
}

}  // namespace
