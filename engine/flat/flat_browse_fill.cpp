// The browse, search and hub fills of the flat interface: each asks the engine on the
// caller's thread (blocking) and copies the listing into the caller's record.

#include <string>
#include <vector>

#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_records.h"
#include "engine/flat/flat_rules.h"

namespace {

using player::flat::copyBrowseResult;
using player::flat::copyHubResult;

std::string textOr(const char* text) { return text != nullptr ? text : ""; }

// The engine for a fill, or null when the handle, the record or a required text is missing
// (the record is then left as it was).
player::BriskenEngine* fillEngine(BriskenEngine* h, const void* out,
                                  std::initializer_list<const char*> required = {}) {
    if (h == nullptr || out == nullptr) return nullptr;
    for (const char* text : required)
        if (text == nullptr) return nullptr;
    return player::flat::blockingEngine(h);
}

constexpr int kPlaylistPage = 200;
constexpr int kServerTracksPage = 100;

}  // namespace

extern "C" {

void brisken_fetch_item(BriskenEngine* h, const char* key, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {key})) player::flat::copySingleItem(e->fetchItem(key), out);
}

void brisken_fetch_item_server(BriskenEngine* h, const char* machine_id, const char* key,
                               BriskenBrowseResult* out) {
    auto* e = fillEngine(h, out, {key});
    if (e == nullptr) return;
    player::flat::copySingleItem(
        machine_id != nullptr ? e->fetchItemServer(machine_id, key) : e->fetchItem(key), out);
}

void brisken_fetch_artist_albums(BriskenEngine* h, const char* artist_key,
                                 BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {artist_key}))
        copyBrowseResult(e->fetchArtistAlbums(artist_key), out);
}

void brisken_fetch_artist_albums_server(BriskenEngine* h, const char* machine_id,
                                        const char* artist_key, BriskenBrowseResult* out) {
    auto* e = fillEngine(h, out, {artist_key});
    if (e == nullptr) return;
    copyBrowseResult(machine_id != nullptr ? e->fetchArtistAlbumsServer(machine_id, artist_key)
                                           : e->fetchArtistAlbums(artist_key),
                     out);
}

void brisken_fetch_artists(BriskenEngine* h, const char* section_key, int32_t start, int32_t size,
                           const char* sort, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyBrowseResult(e->fetchArtists(section_key, start, size, textOr(sort)), out);
}

void brisken_fetch_albums(BriskenEngine* h, const char* section_key, int32_t start, int32_t size,
                          const char* sort, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyBrowseResult(e->fetchAlbums(section_key, start, size, textOr(sort)), out);
}

void brisken_fetch_tracks(BriskenEngine* h, const char* section_key, int32_t start, int32_t size,
                          BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyBrowseResult(e->fetchTracks(section_key, start, size), out);
}

void brisken_fetch_tracks_server(BriskenEngine* h, const char* machine_id, const char* key,
                                 BriskenBrowseResult* out) {
    auto* e = fillEngine(h, out, {key});
    if (e == nullptr) return;
    copyBrowseResult(machine_id != nullptr ? e->fetchTracksServer(machine_id, key)
                                           : e->fetchTracks(key, 0, kServerTracksPage),
                     out);
}

void brisken_fetch_favorite_tracks(BriskenEngine* h, const char* section_key, int32_t start,
                                   int32_t size, const char* sort, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyBrowseResult(e->fetchFavoriteTracks(section_key, start, size, textOr(sort)), out);
}

void brisken_fetch_playlists(BriskenEngine* h, int32_t start, int32_t size, const char* sort,
                             BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out))
        copyBrowseResult(e->fetchPlaylists(start, size, textOr(sort)), out);
}

void brisken_fetch_playlist_items(BriskenEngine* h, const char* playlist_key, int32_t start,
                                  BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {playlist_key}))
        copyBrowseResult(e->fetchPlaylistItems(playlist_key, start, kPlaylistPage), out);
}

void brisken_fetch_playlist_items_server(BriskenEngine* h, const char* machine_id,
                                         const char* playlist_key, int32_t start,
                                         BriskenBrowseResult* out) {
    auto* e = fillEngine(h, out, {playlist_key});
    if (e == nullptr) return;
    copyBrowseResult(
        machine_id != nullptr
            ? e->fetchPlaylistItemsServer(machine_id, playlist_key, start, kPlaylistPage)
            : e->fetchPlaylistItems(playlist_key, start, kPlaylistPage),
        out);
}

void brisken_fetch_genres(BriskenEngine* h, const char* section_key, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyBrowseResult(e->fetchGenres(section_key), out);
}

void brisken_fetch_genre_children(BriskenEngine* h, const char* section_key, const char* genre_key,
                                  uint8_t type, int32_t limit, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key, genre_key}))
        copyBrowseResult(e->fetchGenreChildren(section_key, genre_key, type, limit), out);
}

void brisken_fetch_similar(BriskenEngine* h, const char* key, int32_t limit, float max_distance,
                           BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {key}))
        copyBrowseResult(e->fetchSimilar(key, limit, max_distance), out);
}

void brisken_fetch_most_played(BriskenEngine* h, const char* section_key, uint8_t type,
                               int32_t limit, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyBrowseResult(e->fetchMostPlayed(section_key, type, limit), out);
}

void brisken_fetch_recently_played(BriskenEngine* h, const char* section_key, uint8_t type,
                                   int32_t limit, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyBrowseResult(e->fetchRecentlyPlayed(section_key, type, limit), out);
}

void brisken_fetch_top_played(BriskenEngine* h, const char* section_key, uint8_t type, int64_t from,
                              int64_t to, int32_t limit, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyBrowseResult(e->fetchTopPlayed(section_key, type, from, to, limit), out);
}

void brisken_fetch_best_of(BriskenEngine* h, const char* section_key, uint8_t type, int32_t year,
                           int32_t limit, BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyBrowseResult(e->fetchBestOf(section_key, type, year, limit), out);
}

void brisken_fetch_by_key(BriskenEngine* h, const char* key, int32_t start, int32_t size,
                          BriskenBrowseResult* out) {
    if (auto* e = fillEngine(h, out, {key})) copyBrowseResult(e->fetchByKey(key, start, size), out);
}

void brisken_fetch_by_key_server(BriskenEngine* h, const char* machine_id, const char* key,
                                 int32_t start, int32_t size, BriskenBrowseResult* out) {
    auto* e = fillEngine(h, out, {key});
    if (e == nullptr) return;
    copyBrowseResult(machine_id != nullptr ? e->fetchByKeyServer(machine_id, key, start, size)
                                           : e->fetchByKey(key, start, size),
                     out);
}

void brisken_fetch_folders(BriskenEngine* h, const char* machine_id, const char* section_key,
                           const char* folder_key, int32_t start, int32_t size,
                           BriskenBrowseResult* out) {
    auto* e = fillEngine(h, out, {section_key});
    if (e == nullptr) return;
    const std::string folder = textOr(folder_key);
    copyBrowseResult(machine_id != nullptr
                         ? e->fetchFoldersServer(machine_id, section_key, folder, start, size)
                         : e->fetchFolders(section_key, folder, start, size),
                     out);
}

void brisken_find_artists_by_title(BriskenEngine* h, const char* titles, BriskenBrowseResult* out) {
    auto* e = fillEngine(h, out);
    if (e == nullptr) return;
    *out = BriskenBrowseResult{};
    if (titles == nullptr || titles[0] == '\0') return;
    copyBrowseResult(e->findArtistsByTitle(player::flat_rules::splitTitles(titles)), out);
}

void brisken_fetch_missing_albums(BriskenEngine* h, const char* service_machine_id,
                                  const char* artist_name, const char* artist_key,
                                  const char* library_machine_id, BriskenBrowseResult* out) {
    auto* e = fillEngine(h, out);
    if (e == nullptr) return;
    *out = BriskenBrowseResult{};
    if (service_machine_id == nullptr || artist_name == nullptr || artist_key == nullptr) return;
    const player::BrowseResult owned =
        library_machine_id != nullptr ? e->fetchArtistAlbumsServer(library_machine_id, artist_key)
                                      : e->fetchArtistAlbums(artist_key);
    copyBrowseResult(e->fetchMissingAlbums(service_machine_id, artist_name, owned.items), out);
}

void brisken_fetch_hubs(BriskenEngine* h, const char* section_key, int32_t count,
                        BriskenHubResult* out) {
    if (auto* e = fillEngine(h, out, {section_key}))
        copyHubResult(e->fetchHubs(section_key, count), out);
}

void brisken_fetch_hubs_server(BriskenEngine* h, const char* machine_id, const char* section_key,
                               int32_t count, BriskenHubResult* out) {
    auto* e = fillEngine(h, out, {section_key});
    if (e == nullptr) return;
    copyHubResult(machine_id != nullptr ? e->fetchHubsServer(machine_id, section_key, count)
                                        : e->fetchHubs(section_key, count),
                  out);
}

void brisken_fetch_item_related(BriskenEngine* h, const char* key, int32_t count,
                                BriskenHubResult* out) {
    if (auto* e = fillEngine(h, out, {key})) copyHubResult(e->fetchItemRelated(key, count), out);
}

void brisken_fetch_item_related_server(BriskenEngine* h, const char* machine_id, const char* key,
                                       int32_t count, BriskenHubResult* out) {
    auto* e = fillEngine(h, out, {key});
    if (e == nullptr) return;
    copyHubResult(machine_id != nullptr ? e->fetchItemRelatedServer(machine_id, key, count)
                                        : e->fetchItemRelated(key, count),
                  out);
}

void brisken_search(BriskenEngine* h, const char* query, BriskenSearchResults* out) {
    auto* e = fillEngine(h, out, {query});
    if (e == nullptr) return;
    *out = BriskenSearchResults{};
    if (query[0] == '\0') return;
    player::flat::copySearchResults(e->search(query), out);
}

void brisken_search_server(BriskenEngine* h, const char* machine_id, const char* query,
                           BriskenSearchResults* out) {
    auto* e = fillEngine(h, out);
    if (e == nullptr) return;
    *out = BriskenSearchResults{};
    if (query == nullptr || query[0] == '\0') return;
    player::flat::copySearchResults(machine_id != nullptr && machine_id[0] != '\0'
                                        ? e->searchServer(machine_id, query)
                                        : e->search(query),
                                    out);
}

const char* brisken_fetch_first_letters(BriskenEngine* h, const char* section_key) {
    if (section_key == nullptr) return "";
    auto* e = player::flat::blockingEngine(h);
    if (e == nullptr) return "";
    h->firstLetters = player::flat_rules::joinComma(e->fetchFirstLetters(section_key));
    return h->firstLetters.c_str();
}

int32_t brisken_find_artist_offset(BriskenEngine* h, const char* section_key, const char* title) {
    if (section_key == nullptr || title == nullptr) return 0;
    auto* e = player::flat::blockingEngine(h);
    return e != nullptr ? e->findArtistOffset(section_key, title) : 0;
}

}  // extern "C"
