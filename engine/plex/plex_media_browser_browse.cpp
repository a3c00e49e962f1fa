/*
 * Builds request paths for a Plex server's library, hub and search endpoints, sends them as GET
 * through apiRequest and turns the JSON replies into browse, hub and search results. Most listings
 * pass through fetchList, which leaves item parsing and paging counts to parseMetadataList;
 * replies made of Directory or Hub entries are read here instead. A failed request gives an empty
 * result, or offset 0 in findArtistOffset. Search and the lookup by artist title first ask
 * ensureMusicSectionKey for the section, while the other calls work from the key or path the
 * caller gives.
 */
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/url_encode.h"

namespace player {
namespace {

// Has no leading separator, so code that appends it by hand must add the ampersand itself;
// withBlur chooses the separator on its own.
constexpr const char* kBlurFields =
    "includeFields=thumbBlurHash,parentThumbBlurHash,compositeBlurHash,artBlurHash";

// Looks for an existing question mark to pick the separator, so it takes a bare path such as
// /library/metadata/12 as well as one that already has a query. After this call the path has a
// query, and callers may append further parameters with an ampersand.
std::string withBlur(const std::string& path) {
    return path + (path.find('?') == std::string::npos ? "?" : "&") + kBlurFields;
}

// start is an item offset, not a page number: the third page of 50 is paging(100, 50). The text
// has no leading separator, so the caller's path must end in a question mark or ampersand.
std::string paging(int start, int size) {
    return "X-Plex-Container-Start=" + std::to_string(start) +
           "&X-Plex-Container-Size=" + std::to_string(size);
}

std::string sectionPath(const std::string& sectionKey) {
    return "/library/sections/" + encodePathSegment(sectionKey);
}

std::string metadataPath(const std::string& key) {
    return "/library/metadata/" + encodePathSegment(key);
}

// Begins with an ampersand and so may only follow a path that already has a query. An empty sort
// adds nothing and leaves the order to the server.
std::string sortSuffix(const std::string& sort) {
    return sort.empty() ? std::string() : "&sort=" + urlEncode(sort);
}

// A reply that is not a JSON object is replaced by an empty one, so the lookups that follow start
// from an object and find no entries.
nlohmann::json parseContainer(const std::string& body) {
    nlohmann::json doc = jsonParseRaw(body);
    if (!doc.is_object()) doc = nlohmann::json::object();
    return doc;
}

}  // namespace

// Shared tail of the paged listings. offset must equal the start sent in path, because the "more
// items" test adds it to the number of items received. A pageSize of 0 makes parseMetadataList
// rely on the server's own counts; a positive value lets it judge by whether the page came back
// full.
BrowseResult PlexMediaBrowser::fetchList(const std::string& path, int offset, int pageSize) {
    std::string body;
    if (!apiRequest("GET", path, body)) return {};
    return parseMetadataList(body, offset, pageSize);
}

BrowseResult PlexMediaBrowser::fetchSections() {
    std::string body;
    if (!apiRequest("GET", "/library/sections", body)) return {};
    const nlohmann::json container = parseContainer(body);
    BrowseResult result;
    for (const auto& dir : jsonArray(container, "Directory")) {
        // Plex gives music libraries the type "artist"; film, show and photo libraries are dropped
        // here.
        if (jsonText(dir, "type") != "artist") continue;
        BrowseItem item;
        item.ratingKey = extractRatingKey(dir, "key");
        item.type = MetadataType::Section;
        item.title = jsonText(dir, "title");
        result.items.push_back(std::move(item));
    }
    // Counts the libraries kept, not the directories received: two music libraries out of five
    // give 2.
    result.totalSize = static_cast<int32_t>(result.items.size());
    logInfo("Plex", "fetchSections: %d music libraries", result.totalSize);
    return result;
}

// Type 8 selects artists. The sort goes on after withBlur, which works because the path already
// has its query by then. For section 3, start 0 and size 50 the path begins
// /library/sections/3/all?type=8&X-Plex-Container-Start=0&X-Plex-Container-Size=50.
BrowseResult PlexMediaBrowser::fetchArtists(const std::string& s, int start, int size,
                                            const std::string& sort) {
    return fetchList(
        withBlur(sectionPath(s) + "/all?type=8&" + paging(start, size) + "&excludeFields=summary") +
            sortSuffix(sort),
        start, 0);
}

// Same request shape as fetchArtists, with type 9 for albums.
BrowseResult PlexMediaBrowser::fetchAlbums(const std::string& s, int start, int size,
                                           const std::string& sort) {
    return fetchList(
        withBlur(sectionPath(s) + "/all?type=9&" + paging(start, size) + "&excludeFields=summary") +
            sortSuffix(sort),
        start, 0);
}

BrowseResult PlexMediaBrowser::fetchFavoriteTracks(const std::string& s, int start, int size,
                                                   const std::string& sort) {
    return fetchList(withBlur(sectionPath(s) + "/all?type=10&" + paging(start, size) +
                              "&excludeFields=summary") +
                         sortSuffix(sort),
                     start, 0);
}

BrowseResult PlexMediaBrowser::fetchPlaylists(int start, int size, const std::string& sort) {
    return fetchList(withBlur("/playlists?playlistType=audio&" + paging(start, size) +
                              "&excludeFields=summary" + sortSuffix(sort)),
                     start, 0);
}

// Passes the real page size on to fetchList, unlike the other listings here. When the server sends
// no totalSize, a short page then marks the end: start 100, size 100 and 40 items received give a
// total of 140 and nothing more to load.
BrowseResult PlexMediaBrowser::fetchChildren(const std::string& key, int start, int size) {
    return fetchList(withBlur(metadataPath(key) + "/children?" + paging(start, size)), start, size);
}

BrowseResult PlexMediaBrowser::fetchTracks(const std::string& albumKey, int start, int size) {
    return fetchChildren(albumKey, start, size);
}

// Asks for the children newest year first, an order fetchChildren does not request.
BrowseResult PlexMediaBrowser::fetchArtistAlbums(const std::string& key, int start, int size) {
    return fetchList(
        withBlur(metadataPath(key) + "/children?sort=year:desc&" + paging(start, size)), start, 0);
}

BrowseResult PlexMediaBrowser::fetchPlaylistItems(const std::string& key, int start, int size) {
    return fetchList(
        withBlur("/playlists/" + encodePathSegment(key) + "/items?" + paging(start, size)), start,
        0);
}

// Lists whatever a server-supplied path points at. The key may carry its own query and is sent
// without encoding, which is why it has to pass isSafeServerPath before a request is built from
// it.
BrowseResult PlexMediaBrowser::fetchByKey(const std::string& key, int start, int size) {
    if (!isSafeServerPath(key)) {
        setLastError("Invalid server path");
        // The message reports the refusal without printing the key.
        logError("Plex", "fetchByKey: refused key that is not a plain server path%s",
                 logSuffix().c_str());
        return {};
    }
    // Folder keys usually have a query already: /library/sections/3/folder?parent=-1 must be
    // continued with an ampersand, while a bare path needs the question mark.
    const char* sep = key.find('?') == std::string::npos ? "?" : "&";
    return fetchList(withBlur(key + sep + paging(start, size) + "&excludeFields=summary"), start,
                     0);
}

BrowseResult PlexMediaBrowser::fetchFolders(const std::string& s, const std::string& parentKey,
                                            int start, int size) {
    // An empty parentKey means the top of the section, asked for with parent=-1. Otherwise
    // parentKey is a full server path, as parseBrowseItem stores in ratingKey for folder entries,
    // and the section key is not used.
    const std::string key = parentKey.empty() ? sectionPath(s) + "/folder?parent=-1" : parentKey;
    return fetchByKey(key, start, size);
}

// Type 9 restricts the list to album genres. The reply holds Directory entries, so it is read here
// rather than by parseMetadataList, and it is fetched whole, without paging.
BrowseResult PlexMediaBrowser::fetchGenres(const std::string& s) {
    std::string body;
    if (!apiRequest("GET", sectionPath(s) + "/genre?type=9", body)) return {};
    const nlohmann::json container = parseContainer(body);
    BrowseResult result;
    for (const auto& dir : jsonArray(container, "Directory")) {
        BrowseItem item;
        item.ratingKey = extractRatingKey(dir, "key");
        item.type = MetadataType::Genre;
        item.title = jsonText(dir, "title");
        result.items.push_back(std::move(item));
    }
    result.totalSize = static_cast<int32_t>(result.items.size());
    return result;
}

// The enum value is written straight into the query, here and in the play-count listings below, so
// the MetadataType numbers must stay equal to Plex's own type numbers. Only the first size items
// can be fetched, as the start is fixed at 0.
BrowseResult PlexMediaBrowser::fetchGenreChildren(const std::string& s, const std::string& genre,
                                                  MetadataType type, int size) {
    return fetchList(
        withBlur(sectionPath(s) + "/all?type=" + std::to_string(static_cast<int>(type)) +
                 "&genre=" + urlEncode(genre) + "&" + paging(0, size)),
        0, 0);
}

// The limit is applied as a page size starting at 0, so the server returns just the head of the
// list sorted by play count.
BrowseResult PlexMediaBrowser::fetchMostPlayed(const std::string& s, MetadataType type, int limit) {
    return fetchList(
        withBlur(sectionPath(s) + "/all?type=" + std::to_string(static_cast<int>(type)) +
                 "&sort=viewCount:desc&" + paging(0, limit)),
        0, 0);
}

// Takes limit before start, the reverse of the paged listings above. Both are int, so swapped
// arguments would compile and quietly ask for the wrong page.
BrowseResult PlexMediaBrowser::fetchRecentlyPlayed(const std::string& s, MetadataType type,
                                                   int limit, int start) {
    return fetchList(
        withBlur(sectionPath(s) + "/all?type=" + std::to_string(static_cast<int>(type)) +
                 "&sort=lastViewedAt:desc&" + paging(start, limit)),
        start, 0);
}

// Uses a server-wide path, so the section travels as a query value and is encoded with urlEncode
// rather than as a path segment. from and to bound the time of play, not the release date.
BrowseResult PlexMediaBrowser::fetchTopPlayed(const std::string& s, MetadataType type,
                                              std::int64_t from, std::int64_t to, int limit) {
    return fetchList(withBlur("/library/all/top?type=" + std::to_string(static_cast<int>(type)) +
                              "&librarySectionID=" + urlEncode(s) + "&viewedAt>=" +
                              std::to_string(from) + "&viewedAt<=" + std::to_string(to) +
                              "&limit=" + std::to_string(limit) + "&accountID=1"),
                     0, 0);
}

// The viewCount condition leaves out items that were never played, so a year with 3 played albums
// yields 3 even when limit is 20.
BrowseResult PlexMediaBrowser::fetchBestOf(const std::string& s, MetadataType type, int year,
                                           int limit) {
    return fetchList(
        withBlur(sectionPath(s) + "/all?type=" + std::to_string(static_cast<int>(type)) +
                 "&year=" + std::to_string(year) +
                 "&sort=viewCount:desc&viewCount>=1&limit=" + std::to_string(limit)),
        0, 0);
}

BrowseResult PlexMediaBrowser::fetchSimilar(const std::string& key, int limit, float maxDistance) {
    char distance[64];
    // One decimal is sent, so 0.37 goes out as 0.4. The largest float has 39 digits before the
    // point, which fits the buffer with room for sign, fraction and terminator.
    std::snprintf(distance, sizeof distance, "%.1f", static_cast<double>(maxDistance));
    return fetchList(withBlur(metadataPath(key) + "/nearest?limit=" + std::to_string(limit) +
                              "&maxDistance=" + distance +
                              "&excludeFields=summary&excludeElements=Media,Genre,Mood,Style"),
                     0, 0);
}

// Returns a default item both when the request fails and when the reply has no Metadata, so
// callers must check for an empty ratingKey.
BrowseItem PlexMediaBrowser::fetchItem(const std::string& key) {
    logInfo("Plex", "fetchItem: key=%s serverUrl=%s", key.c_str(), getServerUrl().c_str());
    std::string body;
    if (!apiRequest("GET", withBlur(metadataPath(key)), body)) {
        logError("Plex", "fetchItem: apiRequest failed for key=%s", key.c_str());
        return {};
    }
    logInfo("Plex", "fetchItem: got %zu bytes response", body.size());
    const nlohmann::json container = parseContainer(body);
    const nlohmann::json& list = jsonArray(container, "Metadata");
    if (list.empty()) {
        logError("Plex", "fetchItem: no Metadata in response");
        return {};
    }
    // The container goes along because the section id may be given there and not on the entry
    // itself.
    BrowseItem item = parseBrowseItem(list.front(), &container);
    logInfo("Plex", "fetchItem: parsed '%s' key=%s", item.title.c_str(), item.ratingKey.c_str());
    return item;
}

// Shared by the section hubs and the related hubs of an item. sectionHubs decides whether style
// and machineId are filled in; for related hubs both keep their defaults.
HubResult PlexMediaBrowser::parseHubs(const nlohmann::json& container, const nlohmann::json& hubs,
                                      bool sectionHubs) {
    HubResult result;
    const std::string machineId = sectionHubs ? getMachineIdentifier() : std::string();
    for (const auto& element : hubs) {
        Hub hub;
        hub.hubIdentifier = jsonText(element, "hubIdentifier");
        hub.title = jsonText(element, "title");
        hub.type = jsonText(element, "type");
        hub.more = jsonBool(element, "more");
        hub.key = jsonText(element, "key");
        if (sectionHubs) {
            hub.style = jsonText(element, "style");
            hub.machineId = machineId;
        }
        for (const auto& entry : jsonArray(element, "Metadata"))
            hub.items.push_back(parseBrowseItem(entry, &container));
        // Hubs without items are dropped, so the result can be shorter than the server's list.
        if (!hub.items.empty()) result.push_back(std::move(hub));
    }
    return result;
}

// The query is written out in full here, so kBlurFields is appended directly after the trailing
// ampersand instead of through withBlur.
HubResult PlexMediaBrowser::fetchHubs(const std::string& s, int count) {
    const std::string path = "/hubs/sections/" + encodePathSegment(s) +
                             "?count=" + std::to_string(count) +
                             "&includeMyMixes=1&includeLibraryPlaylists=1&includeStations=1"
                             "&includeAnniversaryReleases=1&excludeFields=summary&" +
                             kBlurFields;
    std::string body;
    if (!apiRequest("GET", path, body)) return {};
    const nlohmann::json container = parseContainer(body);
    HubResult result = parseHubs(container, jsonArray(container, "Hub"), true);
    logInfo("Plex", "fetchHubs: %zu hubs for section %s", result.size(), s.c_str());
    return result;
}

// Gets popular tracks and related hubs in one request by asking for the item with both embedded.
HubResult PlexMediaBrowser::fetchItemRelated(const std::string& key, int relatedCount) {
    const std::string path =
        metadataPath(key) +
        "?includeRelated=1&includeRelatedCount=" + std::to_string(relatedCount) +
        "&includePopularLeaves=1&excludeFields=summary&excludeElements=Media,Genre,Mood,Style&" +
        kBlurFields;
    std::string body;
    if (!apiRequest("GET", path, body)) return {};
    const nlohmann::json container = parseContainer(body);
    HubResult result;
    for (const auto& entry : jsonArray(container, "Metadata")) {
        const nlohmann::json& popular = jsonArray(jsonObject(entry, "PopularLeaves"), "Metadata");
        // PopularLeaves is a plain track list without hub fields, so the identifier, title and
        // type are set here. It is pushed before the related hubs and therefore comes first for
        // its entry.
        if (!popular.empty()) {
            Hub hub;
            hub.hubIdentifier = "artist.popular";
            hub.title = "Popular Tracks";
            hub.type = "track";
            for (const auto& e : popular) hub.items.push_back(parseBrowseItem(e, &container));
            result.push_back(std::move(hub));
        }
        HubResult related =
            parseHubs(container, jsonArray(jsonObject(entry, "Related"), "Hub"), false);
        for (auto& hub : related) result.push_back(std::move(hub));
    }
    logInfo("Plex", "fetchItemRelated: %zu hubs for key %s", result.size(), key.c_str());
    return result;
}

// Searches within the music section when one is known; with an empty key the section filter is
// left off and the whole server is searched.
SearchResults PlexMediaBrowser::search(const std::string& query, int limit) {
    const std::string s = ensureMusicSectionKey();
    logInfo("Plex", "search: query=\"%s\" sectionKey=%s", query.c_str(),
            s.empty() ? "(all)" : s.c_str());
    std::string path = "/hubs/search?query=" + urlEncode(query) +
                       "&limit=" + std::to_string(limit) + "&excludeFields=summary";
    if (!s.empty()) path += "&contentDirectoryID=" + urlEncode(s);
    path += std::string("&") + kBlurFields;
    std::string body;
    if (!apiRequest("GET", path, body)) return {};
    const nlohmann::json container = parseContainer(body);
    SearchResults results;
    for (const auto& hub : jsonArray(container, "Hub")) {
        const std::string type = jsonText(hub, "type");
        // Picks the target list by hub type. Several hubs of one type add to the same list in
        // reply order, and a type without a list, such as "movie", is skipped.
        std::vector<BrowseItem>* list = type == "artist"     ? &results.artists
                                        : type == "album"    ? &results.albums
                                        : type == "track"    ? &results.tracks
                                        : type == "playlist" ? &results.playlists
                                                             : nullptr;
        if (!list) continue;
        for (const auto& entry : jsonArray(hub, "Metadata"))
            list->push_back(parseBrowseItem(entry, &container));
    }
    logInfo("Plex", "search results: %zu artists, %zu albums, %zu tracks, %zu playlists",
            results.artists.size(), results.albums.size(), results.tracks.size(),
            results.playlists.size());
    return results;
}

std::vector<std::string> PlexMediaBrowser::fetchFirstLetters(const std::string& sectionKey) {
    std::string body;
    std::vector<std::string> letters;
    if (!apiRequest("GET", sectionPath(sectionKey) + "/firstCharacter", body)) return letters;
    const nlohmann::json container = parseContainer(body);
    for (const auto& dir : jsonArray(container, "Directory")) {
        std::string title = jsonText(dir, "title");
        // Entries without a title are left out, so each returned string has at least one
        // character.
        if (!title.empty()) letters.push_back(std::move(title));
    }
    return letters;
}

// Estimates where an artist stands in a title-sorted list by adding up the sizes of the buckets
// for earlier initials, then stepping back 5 rows. With A 10, B 20 and C 7, "The Cure" counts as
// C: 10 + 20 - 5 gives 25. A failed request or an empty title gives 0.
int PlexMediaBrowser::findArtistOffset(const std::string& sectionKey,
                                       const std::string& artistTitle) {
    std::string body;
    if (!apiRequest("GET", sectionPath(sectionKey) + "/firstCharacter", body)) return 0;
    std::string title = artistTitle;
    // Drops a leading article so the initial is the one the artist is filed under. The length
    // checks require a character after the article, so "The " alone stays as it is. The match is
    // case-sensitive.
    if (title.size() >= 5 && title.compare(0, 4, "The ") == 0) {
        title.erase(0, 4);
    } else if (title.size() >= 3 && title.compare(0, 2, "A ") == 0) {
        title.erase(0, 2);
    } else if (title.size() >= 4 && title.compare(0, 3, "An ") == 0) {
        title.erase(0, 3);
    }
    if (title.empty()) return 0;
    // toupper needs an unsigned char value, since a negative char would be undefined behaviour.
    // The cast back to signed char makes bytes from 0x80 up negative, so a UTF-8 lead byte
    // compares below every ASCII character.
    const auto upperByte = [](char c) {
        return static_cast<signed char>(std::toupper(static_cast<unsigned char>(c)));
    };
    const signed char initial = upperByte(title[0]);
    const nlohmann::json container = parseContainer(body);
    // Summed in 64 bits so that large bucket sizes cannot overflow before the clamp at the end.
    std::int64_t sum = 0;
    for (const auto& dir : jsonArray(container, "Directory")) {
        const std::string letter = jsonText(dir, "title");
        if (letter.empty()) continue;
        // Compares each bucket rather than stopping at the first match, so the order of the
        // entries does not matter. A "#" bucket ranks below the letters and is counted for them.
        if (upperByte(letter[0]) < initial) sum += jsonInt32(dir, "size");
    }
    // A sum of 6 gives 1, and 5 or less gives 0, so the offset is never negative.
    return sum >= 6 ? static_cast<int>(std::min<std::int64_t>(sum - 5, INT32_MAX)) : 0;
}

// Looks up several artists in one request. No titles or no music section means an empty result
// without a listing request.
BrowseResult PlexMediaBrowser::findArtistsByTitle(const std::vector<std::string>& titles) {
    if (titles.empty()) return {};
    const std::string s = ensureMusicSectionKey();
    if (s.empty()) return {};
    std::string filter;
    for (const auto& t : titles) {
        // Compares addresses, not text, to spot the first element, so a repeated title still gets
        // its comma. Each title is encoded separately and the joining commas are left plain.
        if (&t != &titles.front()) filter += ",";
        filter += urlEncode(t);
    }
    const std::string path = sectionPath(s) + "/all?type=8&excludeFields=summary&title=" + filter;
    logInfo("Plex", "findArtistsByTitle: %zu names, path=%s", titles.size(), path.c_str());
    return fetchList(path, 0, 0);
}

}  // namespace player
