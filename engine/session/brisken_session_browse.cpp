/*
 * Answers the session's library queries by passing them to a media browser client, either for the
 * session's server or for one named by machine id. Most methods get a client, make one call and
 * return its result, adding at most a fixed limit or a type conversion. The exception is the
 * missing albums lookup, which chains an artist search, an album fetch and a comparison with
 * albums the caller already holds. An empty result is the answer to a failed precondition
 * throughout, so callers cannot tell a server that is not available from one that has nothing to
 * return.
 */
#include "engine/foundation/logger.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/session/brisken_session.h"
#include "engine/session/library_rules.h"

namespace player {

namespace {
constexpr const char* kMissingTag = "MissingAlbums";
constexpr int kSearchLimit = 10;
// Smaller than the general search limit because the missing albums lookup needs a single artist
// out of these candidates.
constexpr int kArtistSearchLimit = 5;
// Requested as one page from offset 0, with no further page fetched. It also bounds the track list
// of a named server, not just album lists.
constexpr int kArtistAlbumsCount = 100;

// The conversion has no range check, so the caller must pass the numeric value of a MetadataType.
MetadataType metadataTypeOf(uint8_t type) { return static_cast<MetadataType>(type); }
}  // namespace

// Each forward builds a fresh client of the session's server; without one the operation
// answers with its empty result.

SearchResults BriskenSession::search(const std::string& query) {
    // Tested before the client is built, so an empty query costs nothing.
    if (query.empty()) return {};
    auto c = client();
    return c ? c->search(query, kSearchLimit) : SearchResults{};
}
BrowseItem BriskenSession::fetchItem(const std::string& key) {
    auto c = client();
    return c ? c->fetchItem(key) : BrowseItem{};
}
BrowseResult BriskenSession::fetchArtistAlbums(const std::string& artistKey) {
    auto c = client();
    return c ? c->fetchArtistAlbums(artistKey, 0, kArtistAlbumsCount) : BrowseResult{};
}
BrowseResult BriskenSession::fetchArtists(const std::string& sectionKey, int offset, int count,
                                          const std::string& sort) {
    auto c = client();
    // Offset, count and sort go through unchanged here and in the other paged fetches; keeping
    // them in range is up to the caller.
    return c ? c->fetchArtists(sectionKey, offset, count, sort) : BrowseResult{};
}
BrowseResult BriskenSession::fetchAlbums(const std::string& sectionKey, int offset, int count,
                                         const std::string& sort) {
    auto c = client();
    return c ? c->fetchAlbums(sectionKey, offset, count, sort) : BrowseResult{};
}
BrowseResult BriskenSession::fetchTracks(const std::string& sectionKey, int offset, int count) {
    auto c = client();
    return c ? c->fetchTracks(sectionKey, offset, count) : BrowseResult{};
}
BrowseResult BriskenSession::fetchFavoriteTracks(const std::string& sectionKey, int offset,
                                                 int count, const std::string& sort) {
    auto c = client();
    return c ? c->fetchFavoriteTracks(sectionKey, offset, count, sort) : BrowseResult{};
}
BrowseResult BriskenSession::fetchPlaylists(int offset, int count, const std::string& sort) {
    auto c = client();
    return c ? c->fetchPlaylists(offset, count, sort) : BrowseResult{};
}
BrowseResult BriskenSession::fetchPlaylistItems(const std::string& playlistKey, int offset,
                                                int count) {
    auto c = client();
    return c ? c->fetchPlaylistItems(playlistKey, offset, count) : BrowseResult{};
}
BrowseResult BriskenSession::fetchFolders(const std::string& sectionKey,
                                          const std::string& folderKey, int offset, int count) {
    auto c = client();
    return c ? c->fetchFolders(sectionKey, folderKey, offset, count) : BrowseResult{};
}
BrowseResult BriskenSession::fetchGenres(const std::string& sectionKey) {
    auto c = client();
    return c ? c->fetchGenres(sectionKey) : BrowseResult{};
}
BrowseResult BriskenSession::fetchGenreChildren(const std::string& sectionKey,
                                                const std::string& genreKey, uint8_t type,
                                                int count) {
    auto c = client();
    return c ? c->fetchGenreChildren(sectionKey, genreKey, metadataTypeOf(type), count)
             : BrowseResult{};
}
BrowseResult BriskenSession::fetchSimilar(const std::string& key, int limit, float maxDistance) {
    auto c = client();
    return c ? c->fetchSimilar(key, limit, maxDistance) : BrowseResult{};
}
BrowseResult BriskenSession::fetchMostPlayed(const std::string& sectionKey, uint8_t type,
                                             int limit) {
    auto c = client();
    return c ? c->fetchMostPlayed(sectionKey, metadataTypeOf(type), limit) : BrowseResult{};
}
BrowseResult BriskenSession::fetchRecentlyPlayed(const std::string& sectionKey, uint8_t type,
                                                 int limit) {
    auto c = client();
    return c ? c->fetchRecentlyPlayed(sectionKey, metadataTypeOf(type), limit) : BrowseResult{};
}
BrowseResult BriskenSession::fetchTopPlayed(const std::string& sectionKey, uint8_t type,
                                            int64_t from, int64_t to, int limit) {
    auto c = client();
    return c ? c->fetchTopPlayed(sectionKey, metadataTypeOf(type), from, to, limit)
             : BrowseResult{};
}
BrowseResult BriskenSession::fetchBestOf(const std::string& sectionKey, uint8_t type, int year,
                                         int limit) {
    auto c = client();
    return c ? c->fetchBestOf(sectionKey, metadataTypeOf(type), year, limit) : BrowseResult{};
}
BrowseResult BriskenSession::fetchByKey(const std::string& key, int offset, int count) {
    auto c = client();
    return c ? c->fetchByKey(key, offset, count) : BrowseResult{};
}
HubResult BriskenSession::fetchHubs(const std::string& sectionKey, int count) {
    auto c = client();
    return c ? c->fetchHubs(sectionKey, count) : HubResult{};
}
HubResult BriskenSession::fetchItemRelated(const std::string& key, int count) {
    auto c = client();
    return c ? c->fetchItemRelated(key, count) : HubResult{};
}
std::vector<std::string> BriskenSession::fetchFirstLetters(const std::string& sectionKey) {
    auto c = client();
    return c ? c->fetchFirstLetters(sectionKey) : std::vector<std::string>{};
}
int BriskenSession::findArtistOffset(const std::string& sectionKey, const std::string& artistName) {
    auto c = client();
    // Without a client the answer is 0, which is also the offset of the first entry, so 0 alone
    // does not prove that the artist was found.
    return c ? c->findArtistOffset(sectionKey, artistName) : 0;
}
BrowseResult BriskenSession::findArtistsByTitle(const std::vector<std::string>& names) {
    auto c = client();
    return c ? c->findArtistsByTitle(names) : BrowseResult{};
}

// The same on a named server (empty: the session's own).

SearchResults BriskenSession::searchServer(const std::string& machineId, const std::string& query) {
    auto c = clientFor(machineId);
    // Here the client is obtained before the query is tested, but an empty query still sends no
    // search.
    return (c && !query.empty()) ? c->search(query, kSearchLimit) : SearchResults{};
}
BrowseItem BriskenSession::fetchItemServer(const std::string& machineId, const std::string& key) {
    auto c = clientFor(machineId);
    return c ? c->fetchItem(key) : BrowseItem{};
}
BrowseResult BriskenSession::fetchArtistAlbumsServer(const std::string& machineId,
                                                     const std::string& artistKey) {
    auto c = clientFor(machineId);
    return c ? c->fetchArtistAlbums(artistKey, 0, kArtistAlbumsCount) : BrowseResult{};
}
BrowseResult BriskenSession::fetchTracksServer(const std::string& machineId,
                                               const std::string& key) {
    auto c = clientFor(machineId);
    // Unlike the session's own fetchTracks, this takes no offset or count from the caller: it asks
    // for the first 100 entries and no more.
    return c ? c->fetchTracks(key, 0, kArtistAlbumsCount) : BrowseResult{};
}
BrowseResult BriskenSession::fetchPlaylistItemsServer(const std::string& machineId,
                                                      const std::string& playlistKey, int offset,
                                                      int count) {
    auto c = clientFor(machineId);
    return c ? c->fetchPlaylistItems(playlistKey, offset, count) : BrowseResult{};
}
BrowseResult BriskenSession::fetchByKeyServer(const std::string& machineId, const std::string& key,
                                              int offset, int count) {
    auto c = clientFor(machineId);
    return c ? c->fetchByKey(key, offset, count) : BrowseResult{};
}
BrowseResult BriskenSession::fetchFoldersServer(const std::string& machineId,
                                                const std::string& sectionKey,
                                                const std::string& folderKey, int offset,
                                                int count) {
    auto c = clientFor(machineId);
    return c ? c->fetchFolders(sectionKey, folderKey, offset, count) : BrowseResult{};
}
HubResult BriskenSession::fetchItemRelatedServer(const std::string& machineId,
                                                 const std::string& key, int count) {
    auto c = clientFor(machineId);
    return c ? c->fetchItemRelated(key, count) : HubResult{};
}
HubResult BriskenSession::fetchHubsServer(const std::string& machineId,
                                          const std::string& sectionKey, int count) {
    auto c = clientFor(machineId);
    if (!c) return {};
    // An empty section key means the server's music section, which the same client looks up. If
    // that lookup also yields an empty key, no hub request is made and the result is empty.
    const std::string section = sectionKey.empty() ? c->ensureMusicSectionKey() : sectionKey;
    return section.empty() ? HubResult{} : c->fetchHubs(section, count);
}

bool BriskenSession::hasArtistRadio(const std::string& artistKey, const std::string& machineId) {
    auto c = clientFor(machineId);
    // False covers both an artist without radio and a server for which there is no client.
    return c && c->hasArtistRadio(artistKey);
}

BrowseResult BriskenSession::fetchMissingAlbums(const std::string& serviceMachineId,
                                                const std::string& artistName,
                                                const std::vector<BrowseItem>& serverAlbums) {
    // The albums are looked up on this service, while serverAlbums, supplied by the caller, is the
    // list they are compared with.
    auto service = clientFor(serviceMachineId);
    if (!service) return {};
    const SearchResults found = service->search(artistName, kArtistSearchLimit);
    // Points into found.artists, so found must stay alive and unmodified until the last use of
    // artist, near the end of the method.
    const BrowseItem* artist = nullptr;
    // The first candidate whose title passes sameArtistName wins, in the order the search returned
    // them. With candidates A, B and B for the name B, the second is taken and the third is never
    // looked at.
    for (const auto& a : found.artists) {
        if (library_rules::sameArtistName(a.title, artistName)) {
            artist = &a;
            break;
        }
    }
    // There is no fallback to the best search hit: its albums could belong to a different artist
    // and would all be reported as missing.
    if (!artist) {
        logInfo(kMissingTag, "no exact artist match for '%s' (%d candidates)", artistName.c_str(),
                static_cast<int>(found.artists.size()));
        return {};
    }
    // The key comes from the service's own search result, so it has to be used with the same
    // client.
    const BrowseResult albums =
        service->fetchArtistAlbums(artist->ratingKey, 0, kArtistAlbumsCount);
    logInfo(kMissingTag, "service has %d albums for '%s'", static_cast<int>(albums.items.size()),
            artistName.c_str());
    if (albums.items.empty()) return {};
    auto missing = library_rules::missingAlbums(albums.items, serverAlbums, serviceMachineId);
    // An equal name does not prove that both sides mean the same artist, so the comparison must
    // confirm it too. If the service lists 12 albums and none shares a title with the server's,
    // the result is empty instead of 12 missing albums.
    if (!missing.identityConfirmed) {
        logInfo(kMissingTag, "identity verification failed for '%s' — no album title overlap",
                artistName.c_str());
        return {};
    }
    BrowseResult result;
    // The move leaves missing.items unspecified, so the size below is read from result.items.
    result.items = std::move(missing.items);
    // Counts the missing albums in this result, not the artist's albums on the service: with 20
    // there and 3 of them missing, it is 3.
    result.totalSize = static_cast<int32_t>(result.items.size());
    // The title field carries the artist's key on the service, not a display name. It is set even
    // when no album is missing, which sets that outcome apart from the early returns, where the
    // whole result is default.
    result.title = artist->ratingKey;
    logInfo(kMissingTag, "'%s': %d missing albums (server has %d, service has %d)",
            artistName.c_str(), result.totalSize, static_cast<int>(serverAlbums.size()),
            static_cast<int>(albums.items.size()));
    return result;
}

}  // namespace player
