// Servers, libraries, browse and search: each handed to the default session on the caller's
// thread. Without a default session (only after removeSession) every call does nothing and
// answers the neutral value.
#include "engine/facade/brisken_engine.h"

namespace player {

// The fallback comes first and may be left empty for void methods. For getMachineId it expands to:
// take the session, return std::string() when there is none, otherwise return s->getMachineId().
// It declares s, so a function body can use it once, and arguments are passed on without any check
// or change.
#define VORLIND_FORWARD_SERVERS(fallback, call) \
    auto s = sessionForCall();                  \
    if (!s) return fallback;                    \
    return s->call

// The empty string is the only sign of a missing session; nothing is thrown or logged here.
std::string BriskenEngine::getMachineId() const {
    VORLIND_FORWARD_SERVERS(std::string(), getMachineId());
}
std::string BriskenEngine::getServerUrl() const {
    VORLIND_FORWARD_SERVERS(std::string(), getServerUrl());
}
std::vector<ServerInfo> BriskenEngine::getServers() {
    VORLIND_FORWARD_SERVERS(std::vector<ServerInfo>(), getServers());
}
std::vector<ServerInfo> BriskenEngine::refreshServers() {
    VORLIND_FORWARD_SERVERS(std::vector<ServerInfo>(), refreshServers());
}
// A missing session gives the same false as a connection the session reports as failed.
bool BriskenEngine::connectServer(const std::string& machineId) {
    VORLIND_FORWARD_SERVERS(false, connectServer(machineId));
}
std::string BriskenEngine::getConnectedServerId() const {
    VORLIND_FORWARD_SERVERS(std::string(), getConnectedServerId());
}
std::string BriskenEngine::getServerUrlFor(const std::string& machineId) {
    VORLIND_FORWARD_SERVERS(std::string(), getServerUrlFor(machineId));
}
std::string BriskenEngine::getAuthTokenFor(const std::string& machineId) {
    VORLIND_FORWARD_SERVERS(std::string(), getAuthTokenFor(machineId));
}
// Asks the default session alone. discoverLibraries and refreshLibraries instead go through the
// account's servers with a client for each and return DiscoveredLib entries.
std::vector<LibraryInfo> BriskenEngine::fetchLibraries() {
    VORLIND_FORWARD_SERVERS(std::vector<LibraryInfo>(), fetchLibraries());
}
// The empty first argument turns the fallback into a plain return. The second return hands on the
// session's call, which compiles in a void method only while the session's method is void as well.
void BriskenEngine::setPreferredServer(const std::string& machineId) {
    VORLIND_FORWARD_SERVERS(, setPreferredServer(machineId));
}
void BriskenEngine::selectLibrary(const std::string& sectionKey) {
    VORLIND_FORWARD_SERVERS(, selectLibrary(sectionKey));
}
// syncHistory does not come through here; it reads the section key from the session's client.
std::string BriskenEngine::getSectionKey() {
    VORLIND_FORWARD_SERVERS(std::string(), getSectionKey());
}
// The server identifier comes second here but first in the methods whose names end in Server. Both
// parameters are strings, so a swapped call would compile.
bool BriskenEngine::hasArtistRadio(const std::string& artistKey, const std::string& machineId) {
    VORLIND_FORWARD_SERVERS(false, hasArtistRadio(artistKey, machineId));
}
// Takes no server identifier, so the session decides where to search; searchServer below names the
// server.
SearchResults BriskenEngine::search(const std::string& query) {
    VORLIND_FORWARD_SERVERS(SearchResults(), search(query));
}
SearchResults BriskenEngine::searchServer(const std::string& machineId, const std::string& query) {
    VORLIND_FORWARD_SERVERS(SearchResults(), searchServer(machineId, query));
}
// The fallback is a default-constructed item, not a null or an exception, so a caller has to look
// at its contents to see whether anything was found.
BrowseItem BriskenEngine::fetchItem(const std::string& key) {
    VORLIND_FORWARD_SERVERS(BrowseItem(), fetchItem(key));
}
BrowseItem BriskenEngine::fetchItemServer(const std::string& machineId, const std::string& key) {
    VORLIND_FORWARD_SERVERS(BrowseItem(), fetchItemServer(machineId, key));
}
BrowseResult BriskenEngine::fetchArtistAlbums(const std::string& artistKey) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchArtistAlbums(artistKey));
}
BrowseResult BriskenEngine::fetchArtistAlbumsServer(const std::string& machineId,
                                                    const std::string& artistKey) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchArtistAlbumsServer(machineId, artistKey));
}
// Offset and count are neighbouring ints and reach the session in this order, with no clamping:
// 100 and 50 arrive as 100 and 50, and a negative value arrives negative.
BrowseResult BriskenEngine::fetchArtists(const std::string& sectionKey, int offset, int count,
                                         const std::string& sort) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchArtists(sectionKey, offset, count, sort));
}
BrowseResult BriskenEngine::fetchAlbums(const std::string& sectionKey, int offset, int count,
                                        const std::string& sort) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchAlbums(sectionKey, offset, count, sort));
}
// Unlike the artist and album lists, this one has no sort argument.
BrowseResult BriskenEngine::fetchTracks(const std::string& sectionKey, int offset, int count) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchTracks(sectionKey, offset, count));
}
// Takes neither offset nor count, so a caller cannot ask for part of the list through this method.
BrowseResult BriskenEngine::fetchTracksServer(const std::string& machineId,
                                              const std::string& key) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchTracksServer(machineId, key));
}
BrowseResult BriskenEngine::fetchFavoriteTracks(const std::string& sectionKey, int offset,
                                                int count, const std::string& sort) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchFavoriteTracks(sectionKey, offset, count, sort));
}
// Not tied to a section: unlike the lists above, no section key is passed.
BrowseResult BriskenEngine::fetchPlaylists(int offset, int count, const std::string& sort) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchPlaylists(offset, count, sort));
}
BrowseResult BriskenEngine::fetchPlaylistItems(const std::string& playlistKey, int offset,
                                               int count) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchPlaylistItems(playlistKey, offset, count));
}
// The commas inside the inner parentheses do not separate macro arguments, so the long call still
// counts as one argument after the fallback.
BrowseResult BriskenEngine::fetchPlaylistItemsServer(const std::string& machineId,
                                                     const std::string& playlistKey, int offset,
                                                     int count) {
    VORLIND_FORWARD_SERVERS(BrowseResult(),
                            fetchPlaylistItemsServer(machineId, playlistKey, offset, count));
}
BrowseResult BriskenEngine::fetchGenres(const std::string& sectionKey) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchGenres(sectionKey));
}
// The type is a uint8_t next to an int count. Swapping them compiles and cuts the larger value: a
// count of 300 in the type's place becomes 300 - 256 = 44.
BrowseResult BriskenEngine::fetchGenreChildren(const std::string& sectionKey,
                                               const std::string& genreKey, uint8_t type,
                                               int count) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchGenreChildren(sectionKey, genreKey, type, count));
}
// Limit is an int and maxDistance a float. If they were swapped, a distance of 0.25 would be
// converted to a limit of 0.
BrowseResult BriskenEngine::fetchSimilar(const std::string& key, int limit, float maxDistance) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchSimilar(key, limit, maxDistance));
}
BrowseResult BriskenEngine::fetchMostPlayed(const std::string& sectionKey, uint8_t type,
                                            int limit) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchMostPlayed(sectionKey, type, limit));
}
BrowseResult BriskenEngine::fetchRecentlyPlayed(const std::string& sectionKey, uint8_t type,
                                                int limit) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchRecentlyPlayed(sectionKey, type, limit));
}
// Both bounds stay 64 bits wide on the way to the session. They are not compared here, so a range
// whose start lies after its end is passed on as it is.
BrowseResult BriskenEngine::fetchTopPlayed(const std::string& sectionKey, uint8_t type,
                                           int64_t from, int64_t to, int limit) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchTopPlayed(sectionKey, type, from, to, limit));
}
// The year must stay after the type: in the 8-bit slot, 2024 would wrap to 2024 - 7 * 256 = 232.
BrowseResult BriskenEngine::fetchBestOf(const std::string& sectionKey, uint8_t type, int year,
                                        int limit) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchBestOf(sectionKey, type, year, limit));
}
BrowseResult BriskenEngine::fetchByKey(const std::string& key, int offset, int count) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchByKey(key, offset, count));
}
// The same paging arguments as fetchByKey, with the server named first.
BrowseResult BriskenEngine::fetchByKeyServer(const std::string& machineId, const std::string& key,
                                             int offset, int count) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchByKeyServer(machineId, key, offset, count));
}
BrowseResult BriskenEngine::fetchFolders(const std::string& sectionKey,
                                         const std::string& folderKey, int offset, int count) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), fetchFolders(sectionKey, folderKey, offset, count));
}
// Three strings in a row: server, section, folder. The compiler cannot catch a wrong order.
BrowseResult BriskenEngine::fetchFoldersServer(const std::string& machineId,
                                               const std::string& sectionKey,
                                               const std::string& folderKey, int offset,
                                               int count) {
    VORLIND_FORWARD_SERVERS(BrowseResult(),
                            fetchFoldersServer(machineId, sectionKey, folderKey, offset, count));
}
// Hub results have a type of their own, so the fallback is an empty HubResult and not a
// BrowseResult.
HubResult BriskenEngine::fetchHubs(const std::string& sectionKey, int count) {
    VORLIND_FORWARD_SERVERS(HubResult(), fetchHubs(sectionKey, count));
}
HubResult BriskenEngine::fetchHubsServer(const std::string& machineId,
                                         const std::string& sectionKey, int count) {
    VORLIND_FORWARD_SERVERS(HubResult(), fetchHubsServer(machineId, sectionKey, count));
}
HubResult BriskenEngine::fetchItemRelated(const std::string& key, int count) {
    VORLIND_FORWARD_SERVERS(HubResult(), fetchItemRelated(key, count));
}
HubResult BriskenEngine::fetchItemRelatedServer(const std::string& machineId,
                                                const std::string& key, int count) {
    VORLIND_FORWARD_SERVERS(HubResult(), fetchItemRelatedServer(machineId, key, count));
}
std::vector<std::string> BriskenEngine::fetchFirstLetters(const std::string& sectionKey) {
    VORLIND_FORWARD_SERVERS(std::vector<std::string>(), fetchFirstLetters(sectionKey));
}
// The fallback 0 is also the offset of the first artist, so a caller that scrolls to the answer
// lands at the top of the list.
int BriskenEngine::findArtistOffset(const std::string& sectionKey, const std::string& artistName) {
    VORLIND_FORWARD_SERVERS(0, findArtistOffset(sectionKey, artistName));
}
BrowseResult BriskenEngine::findArtistsByTitle(const std::vector<std::string>& names) {
    VORLIND_FORWARD_SERVERS(BrowseResult(), findArtistsByTitle(names));
}
// The albums are passed by reference and not copied here, so the caller must leave the list
// unchanged until the call returns.
BrowseResult BriskenEngine::fetchMissingAlbums(const std::string& serviceMachineId,
                                               const std::string& artistName,
                                               const std::vector<BrowseItem>& serverAlbums) {
    VORLIND_FORWARD_SERVERS(BrowseResult(),
                            fetchMissingAlbums(serviceMachineId, artistName, serverAlbums));
}

#undef VORLIND_FORWARD_SERVERS

}  // namespace player
