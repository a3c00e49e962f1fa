// The browse, search and hub fills of the flat interface: each asks the session on the
// caller's thread (blocking) and copies the listing into the caller's record.

#include <memory>
#include <string>
#include <vector>

#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_records.h"
#include "engine/flat/flat_rules.h"

namespace {

using player::flat::copyBrowseResult;
using player::flat::copyHubResult;

// Stands in for optional texts, such as a sort order, where a null from the host means none given.
// Required texts are listed in the fillSession call instead.
std::string textOr(const char* text) { return text != nullptr ? text : ""; }

// The session for a fill, or null when the handle, the session, the record or a required
// text is missing (the record is then left as it was).
std::shared_ptr<player::BriskenSession> fillSession(
    BriskenEngine* h, const void* out, std::initializer_list<const char*> required = {}) {
    // These checks come before the session is asked for, so a bad call costs no lookup. The
    // returned shared_ptr keeps the session alive through the blocking fetch and the copy, even if
    // its other owners let go meanwhile.
    if (h == nullptr || out == nullptr) return nullptr;
    for (const char* text : required)
        if (text == nullptr) return nullptr;
    return player::flat::blockingSession(h);
}

// Playlist calls take a start but no size, so the host steps through a long list itself: starts of
// 0, 200 and 400 ask for the first three pages.
constexpr int kPlaylistPage = 200;
// Used where a call has no paging arguments and falls back to the current server.
constexpr int kServerTracksPage = 100;

}  // namespace

extern "C" {

void brisken_fetch_item(BriskenEngine* h, const char* key, BriskenBrowseResult* out) {
    // The key is read only after fillSession has found it non-null, so the order of condition and
    // body matters in all these fills.
    if (auto s = fillSession(h, out, {key})) player::flat::copySingleItem(s->fetchItem(key), out);
}

void brisken_fetch_item_server(BriskenEngine* h, const char* machine_id, const char* key,
                               BriskenBrowseResult* out) {
    // machine_id is left out of the required texts because null has a meaning here: it picks the
    // plain fetch. The test is for null alone, so an empty id still takes the server variant;
    // brisken_search_server below differs and treats an empty id like null.
    auto s = fillSession(h, out, {key});
    if (!s) return;
    player::flat::copySingleItem(
        machine_id != nullptr ? s->fetchItemServer(machine_id, key) : s->fetchItem(key), out);
}

void brisken_fetch_artist_albums(BriskenEngine* h, const char* artist_key,
                                 BriskenBrowseResult* out) {
    if (auto s = fillSession(h, out, {artist_key}))
        copyBrowseResult(s->fetchArtistAlbums(artist_key), out);
}

void brisken_fetch_artist_albums_server(BriskenEngine* h, const char* machine_id,
                                        const char* artist_key, BriskenBrowseResult* out) {
    // artist_key is needed on both branches, so it is checked once, before machine_id picks one of
    // them.
    auto s = fillSession(h, out, {artist_key});
    if (!s) return;
    copyBrowseResult(machine_id != nullptr ? s->fetchArtistAlbumsServer(machine_id, artist_key)
                                           : s->fetchArtistAlbums(artist_key),
                     out);
}

void brisken_fetch_artists(BriskenEngine* h, const char* section_key, int32_t start, int32_t size,
                           const char* sort, BriskenBrowseResult* out) {
    // A null section_key leaves the record as it was, whereas a null sort is accepted and passed
    // on as an empty text.
    if (auto s = fillSession(h, out, {section_key}))
        copyBrowseResult(s->fetchArtists(section_key, start, size, textOr(sort)), out);
}

void brisken_fetch_albums(BriskenEngine* h, const char* section_key, int32_t start, int32_t size,
                          const char* sort, BriskenBrowseResult* out) {
    if (auto s = fillSession(h, out, {section_key}))
        copyBrowseResult(s->fetchAlbums(section_key, start, size, textOr(sort)), out);
}

void brisken_fetch_tracks(BriskenEngine* h, const char* section_key, int32_t start, int32_t size,
                          BriskenBrowseResult* out) {
    // This call has no sort argument, so tracks come in the order the session gives them; start
    // and size go through unchecked by this layer.
    if (auto s = fillSession(h, out, {section_key}))
        copyBrowseResult(s->fetchTracks(section_key, start, size), out);
}

void brisken_fetch_tracks_server(BriskenEngine* h, const char* machine_id, const char* key,
                                 BriskenBrowseResult* out) {
    auto s = fillSession(h, out, {key});
    if (!s) return;
    // The two branches don't page alike. A named server is asked without a range, while the
    // current one is asked for at most 100 tracks from position 0; a host that needs more there
    // has to use brisken_fetch_tracks with its own start and size.
    copyBrowseResult(machine_id != nullptr ? s->fetchTracksServer(machine_id, key)
                                           : s->fetchTracks(key, 0, kServerTracksPage),
                     out);
}

void brisken_fetch_favorite_tracks(BriskenEngine* h, const char* section_key, int32_t start,
                                   int32_t size, const char* sort, BriskenBrowseResult* out) {
    if (auto s = fillSession(h, out, {section_key}))
        copyBrowseResult(s->fetchFavoriteTracks(section_key, start, size, textOr(sort)), out);
}

void brisken_fetch_playlists(BriskenEngine* h, int32_t start, int32_t size, const char* sort,
                             BriskenBrowseResult* out) {
    // With no required text, just the handle, the record and the session can stop this fill.
    if (auto s = fillSession(h, out))
        copyBrowseResult(s->fetchPlaylists(start, size, textOr(sort)), out);
}

void brisken_fetch_playlist_items(BriskenEngine* h, const char* playlist_key, int32_t start,
                                  BriskenBrowseResult* out) {
    // The page size is fixed, so a start of 200 asks for entries 200 to 399. Moving start by any
    // other step makes pages overlap or leaves gaps.
    if (auto s = fillSession(h, out, {playlist_key}))
        copyBrowseResult(s->fetchPlaylistItems(playlist_key, start, kPlaylistPage), out);
}

void brisken_fetch_playlist_items_server(BriskenEngine* h, const char* machine_id,
                                         const char* playlist_key, int32_t start,
                                         BriskenBrowseResult* out) {
    auto s = fillSession(h, out, {playlist_key});
    if (!s) return;
    // Both branches use the same page size, so a host can page through a list the same way with or
    // without a machine id.
    copyBrowseResult(
        machine_id != nullptr
            ? s->fetchPlaylistItemsServer(machine_id, playlist_key, start, kPlaylistPage)
            : s->fetchPlaylistItems(playlist_key, start, kPlaylistPage),
        out);
}

void brisken_fetch_genres(BriskenEngine* h, const char* section_key, BriskenBrowseResult* out) {
    if (auto s = fillSession(h, out, {section_key}))
        copyBrowseResult(s->fetchGenres(section_key), out);
}

void brisken_fetch_genre_children(BriskenEngine* h, const char* section_key, const char* genre_key,
                                  uint8_t type, int32_t limit, BriskenBrowseResult* out) {
    // Both keys must be present; if either is null, nothing is fetched and the record is not
    // touched.
    if (auto s = fillSession(h, out, {section_key, genre_key}))
        copyBrowseResult(s->fetchGenreChildren(section_key, genre_key, type, limit), out);
}

void brisken_fetch_similar(BriskenEngine* h, const char* key, int32_t limit, float max_distance,
                           BriskenBrowseResult* out) {
    if (auto s = fillSession(h, out, {key}))
        copyBrowseResult(s->fetchSimilar(key, limit, max_distance), out);
}

void brisken_fetch_most_played(BriskenEngine* h, const char* section_key, uint8_t type,
                               int32_t limit, BriskenBrowseResult* out) {
    if (auto s = fillSession(h, out, {section_key}))
        copyBrowseResult(s->fetchMostPlayed(section_key, type, limit), out);
}

void brisken_fetch_recently_played(BriskenEngine* h, const char* section_key, uint8_t type,
                                   int32_t limit, BriskenBrowseResult* out) {
    if (auto s = fillSession(h, out, {section_key}))
        copyBrowseResult(s->fetchRecentlyPlayed(section_key, type, limit), out);
}

void brisken_fetch_top_played(BriskenEngine* h, const char* section_key, uint8_t type, int64_t from,
                              int64_t to, int32_t limit, BriskenBrowseResult* out) {
    // The from and to bounds are passed on as given: they are neither ordered nor checked here, so
    // a reversed range reaches the session as it is.
    if (auto s = fillSession(h, out, {section_key}))
        copyBrowseResult(s->fetchTopPlayed(section_key, type, from, to, limit), out);
}

void brisken_fetch_best_of(BriskenEngine* h, const char* section_key, uint8_t type, int32_t year,
                           int32_t limit, BriskenBrowseResult* out) {
    if (auto s = fillSession(h, out, {section_key}))
        copyBrowseResult(s->fetchBestOf(section_key, type, year, limit), out);
}

void brisken_fetch_by_key(BriskenEngine* h, const char* key, int32_t start, int32_t size,
                          BriskenBrowseResult* out) {
    if (auto s = fillSession(h, out, {key})) copyBrowseResult(s->fetchByKey(key, start, size), out);
}

void brisken_fetch_by_key_server(BriskenEngine* h, const char* machine_id, const char* key,
                                 int32_t start, int32_t size, BriskenBrowseResult* out) {
    auto s = fillSession(h, out, {key});
    if (!s) return;
    // Unlike the track fill for a named server, both branches here honour the caller's start and
    // size.
    copyBrowseResult(machine_id != nullptr ? s->fetchByKeyServer(machine_id, key, start, size)
                                           : s->fetchByKey(key, start, size),
                     out);
}

void brisken_fetch_folders(BriskenEngine* h, const char* machine_id, const char* section_key,
                           const char* folder_key, int32_t start, int32_t size,
                           BriskenBrowseResult* out) {
    auto s = fillSession(h, out, {section_key});
    if (!s) return;
    // folder_key is optional and section_key is not, so a null folder becomes an empty text and
    // does not stop the call. Both branches then share the one converted value.
    const std::string folder = textOr(folder_key);
    copyBrowseResult(machine_id != nullptr
                         ? s->fetchFoldersServer(machine_id, section_key, folder, start, size)
                         : s->fetchFolders(section_key, folder, start, size),
                     out);
}

void brisken_find_artists_by_title(BriskenEngine* h, const char* titles, BriskenBrowseResult* out) {
    // titles is not listed as required on purpose of the result: a null there must give an emptied
    // record, and fillSession would have left the old contents standing.
    auto s = fillSession(h, out);
    if (!s) return;
    *out = BriskenBrowseResult{};
    // The record has already been cleared, so null or "" yields an empty listing without a
    // request. The clearing also overwrites the store pointer, so a record still holding an
    // earlier result must go through brisken_free_browse_result before it is reused here.
    if (titles == nullptr || titles[0] == '\0') return;
    copyBrowseResult(s->findArtistsByTitle(player::flat_rules::splitTitles(titles)), out);
}

void brisken_fetch_missing_albums(BriskenEngine* h, const char* service_machine_id,
                                  const char* artist_name, const char* artist_key,
                                  const char* library_machine_id, BriskenBrowseResult* out) {
    // The three texts needed are tested further down, not here, so that a missing one gives an
    // empty record.
    auto s = fillSession(h, out);
    if (!s) return;
    *out = BriskenBrowseResult{};
    if (service_machine_id == nullptr || artist_name == nullptr || artist_key == nullptr) return;
    // Two blocking steps run in sequence: the albums the library has for this artist are fetched
    // first, then handed to the missing-albums request. library_machine_id decides where the first
    // step looks, with null meaning the plain fetch, while service_machine_id belongs to the
    // second step alone.
    const player::BrowseResult owned =
        library_machine_id != nullptr ? s->fetchArtistAlbumsServer(library_machine_id, artist_key)
                                      : s->fetchArtistAlbums(artist_key);
    copyBrowseResult(s->fetchMissingAlbums(service_machine_id, artist_name, owned.items), out);
}

void brisken_fetch_hubs(BriskenEngine* h, const char* section_key, int32_t count,
                        BriskenHubResult* out) {
    // Hub calls follow the same pattern as the browse fills but use a different record type, which
    // has its own free function.
    if (auto s = fillSession(h, out, {section_key}))
        copyHubResult(s->fetchHubs(section_key, count), out);
}

void brisken_fetch_hubs_server(BriskenEngine* h, const char* machine_id, const char* section_key,
                               int32_t count, BriskenHubResult* out) {
    auto s = fillSession(h, out, {section_key});
    if (!s) return;
    // As in the browse fills, a null machine id falls back to the plain fetch and the count is
    // passed on unchanged either way.
    copyHubResult(machine_id != nullptr ? s->fetchHubsServer(machine_id, section_key, count)
                                        : s->fetchHubs(section_key, count),
                  out);
}

void brisken_fetch_item_related(BriskenEngine* h, const char* key, int32_t count,
                                BriskenHubResult* out) {
    if (auto s = fillSession(h, out, {key})) copyHubResult(s->fetchItemRelated(key, count), out);
}

void brisken_fetch_item_related_server(BriskenEngine* h, const char* machine_id, const char* key,
                                       int32_t count, BriskenHubResult* out) {
    auto s = fillSession(h, out, {key});
    if (!s) return;
    copyHubResult(machine_id != nullptr ? s->fetchItemRelatedServer(machine_id, key, count)
                                        : s->fetchItemRelated(key, count),
                  out);
}

void brisken_search(BriskenEngine* h, const char* query, BriskenSearchResults* out) {
    // A null query stops here and leaves the record as it was, while an empty one goes on and
    // clears it.
    auto s = fillSession(h, out, {query});
    if (!s) return;
    *out = BriskenSearchResults{};
    // Reached after the record was cleared, so "" gives empty results without asking the session.
    // As the old store pointer is lost by then, earlier results must be freed before the record is
    // passed in again.
    if (query[0] == '\0') return;
    player::flat::copySearchResults(s->search(query), out);
}

void brisken_search_server(BriskenEngine* h, const char* machine_id, const char* query,
                           BriskenSearchResults* out) {
    // The query is not listed as required, so here a null clears the record just as an empty text
    // does, which differs from brisken_search.
    auto s = fillSession(h, out);
    if (!s) return;
    *out = BriskenSearchResults{};
    if (query == nullptr || query[0] == '\0') return;
    // Null and "" both mean no particular server, so either one runs the same search as
    // brisken_search.
    player::flat::copySearchResults(machine_id != nullptr && machine_id[0] != '\0'
                                        ? s->searchServer(machine_id, query)
                                        : s->search(query),
                                    out);
}

const char* brisken_fetch_first_letters(BriskenEngine* h, const char* section_key) {
    if (section_key == nullptr) return "";
    auto s = player::flat::blockingSession(h);
    if (!s) return "";
    // The joined letters are kept on the handle so that the returned pointer outlives this call.
    // The next call for the same handle replaces them, so the host copies the text if it needs it
    // longer and never frees it. The early returns give a literal and leave the stored letters
    // alone.
    h->firstLetters = player::flat_rules::joinComma(s->fetchFirstLetters(section_key));
    return h->firstLetters.c_str();
}

int32_t brisken_find_artist_offset(BriskenEngine* h, const char* section_key, const char* title) {
    if (section_key == nullptr || title == nullptr) return 0;
    auto s = player::flat::blockingSession(h);
    // 0 is also the answer for a missing text or session, so the host can't tell those from an
    // offset at the very start.
    return s ? s->findArtistOffset(section_key, title) : 0;
}

}  // extern "C"
