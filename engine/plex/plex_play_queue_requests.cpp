/*
 * Sends the play queue requests to the server: creating, reading, extending, reordering and
 * shuffling queues, and starting radio queues from an artist, album or track. The creating methods
 * whose names end in Full return the raw reply, and their short counterparts pass that reply
 * through shortQueueId to keep only the queue id. Most creators first turn a server path into a
 * library URI with buildLibraryUri and give up with an empty result, before any POST, when that
 * URI is empty. Ids from the caller are encoded as path segments or query values when a request is
 * built.
 */
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/url_encode.h"

namespace player {
namespace {

// Already holds a "?", so whatever is appended must start with "&".
constexpr const char* kCreatePrefix = "/playQueues?type=audio&includeLoudnessRamps=1";

std::string queuePath(const std::string& queueId) {
    return "/playQueues/" + encodePathSegment(queueId);
}

// Serves both as a request path and as the value of a query parameter; in the second case the
// caller must still pass the result through urlEncode.
std::string metadataKey(const std::string& ratingKey) {
    return "/library/metadata/" + encodePathSegment(ratingKey);
}

// Turns anything but an object or array into an empty object, so a malformed or scalar reply reads
// as one without entries.
nlohmann::json parseContainer(const std::string& body) {
    nlohmann::json doc = jsonParseRaw(body);
    if (!doc.is_object() && !doc.is_array()) doc = nlohmann::json::object();
    return doc;
}

}  // namespace

// Gives a random version 4 UUID as text. The generator is shared by all calls and seeded once,
// from the clock, on the first one.
std::string makeStationUuid() {
    static std::mutex mutex;
    static std::mt19937_64 generator(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uint64_t hi, lo;
    {
        // A generator is not safe to use from several threads at once; the lock covers both draws
        // and is released before the formatting.
        std::lock_guard<std::mutex> lock(mutex);
        hi = generator();
        lo = generator();
    }
    // Sets the version digit: the third group starts with 4, so a group drawn as abcd becomes
    // 4bcd.
    hi = (hi & ~0xF000ull) | 0x4000ull;
    // Sets the top two bits to 10, so the fourth group starts with 8, 9, a or b; a drawn f becomes
    // b.
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    // The text takes 36 characters and a terminator.
    char text[40];
    std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                  static_cast<unsigned long long>(hi >> 32),
                  static_cast<unsigned long long>((hi >> 16) & 0xFFFF),
                  static_cast<unsigned long long>(hi & 0xFFFF),
                  static_cast<unsigned long long>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return text;
}

std::string PlexMediaBrowser::shortQueueId(const std::string& body) const {
    // An empty body gives an empty id, which is how a creator that gave up early shows through the
    // short methods.
    if (body.empty()) return {};
    return extractRatingKey(parseContainer(body), "playQueueID");
}

std::string PlexMediaBrowser::getPlayQueue(const std::string& queueId) {
    std::string body;
    apiRequest("GET", queuePath(queueId) + "?includeLoudnessRamps=1", body);
    return body;
}

// Wraps the rating key as a metadata path before building the URI: key 123 becomes
// /library/metadata/123.
std::string PlexMediaBrowser::createPlayQueueFull(const std::string& ratingKey, bool shuffle) {
    logInfo("Plex", "createPlayQueue: ratingKey=%s shuffle=%d", ratingKey.c_str(), shuffle ? 1 : 0);
    const std::string uri = buildLibraryUri(metadataKey(ratingKey));
    if (uri.empty()) return {};
    return createPlayQueueFromUriFull(uri, shuffle);
}

std::string PlexMediaBrowser::createPlayQueue(const std::string& ratingKey, bool shuffle) {
    return shortQueueId(createPlayQueueFull(ratingKey, shuffle));
}

// Expects a complete library URI, which is encoded as a whole because it becomes a single query
// value.
std::string PlexMediaBrowser::createPlayQueueFromUriFull(const std::string& libraryUri,
                                                         bool shuffle) {
    std::string path = std::string(kCreatePrefix) + "&uri=" + urlEncode(libraryUri);
    if (shuffle) path += "&shuffle=1";
    std::string body;
    apiRequest("POST", path, body);
    return body;
}

std::string PlexMediaBrowser::createPlayQueueFromUri(const std::string& libraryUri, bool shuffle) {
    return shortQueueId(createPlayQueueFromUriFull(libraryUri, shuffle));
}

// Here libraryKey is already a server path, so it goes to buildLibraryUri without metadataKey. The
// start key is a bare rating key and is sent as its full metadata path: 42 goes out as
// /library/metadata/42, encoded.
std::string PlexMediaBrowser::createPlayQueueFromKeyFull(const std::string& libraryKey,
                                                         bool shuffle,
                                                         const std::string& startKey) {
    logInfo("Plex", "createPlayQueueFromKey: key=%s shuffle=%d startKey=%s", libraryKey.c_str(),
            shuffle ? 1 : 0, startKey.c_str());
    const std::string uri = buildLibraryUri(libraryKey);
    if (uri.empty()) return {};
    std::string path = std::string(kCreatePrefix) + "&uri=" + urlEncode(uri);
    if (!startKey.empty()) path += "&key=" + urlEncode(metadataKey(startKey));
    if (shuffle) path += "&shuffle=1";
    std::string body;
    apiRequest("POST", path, body);
    return body;
}

std::string PlexMediaBrowser::createPlayQueueFromKey(const std::string& libraryKey, bool shuffle,
                                                     const std::string& startKey) {
    return shortQueueId(createPlayQueueFromKeyFull(libraryKey, shuffle, startKey));
}

// The playlistID parameter names the source here, so an empty URI only leaves out the uri
// parameter and does not stop the request as it does in the other creators.
std::string PlexMediaBrowser::createPlayQueueFromPlaylistFull(const std::string& playlistKey,
                                                              bool shuffle,
                                                              const std::string& startKey) {
    logInfo("Plex", "createPlayQueueFromPlaylist: playlistKey=%s shuffle=%d startKey=%s",
            playlistKey.c_str(), shuffle ? 1 : 0, startKey.c_str());
    std::string path = std::string(kCreatePrefix) + "&playlistID=" + urlEncode(playlistKey);
    if (shuffle) path += "&shuffle=1";
    if (!startKey.empty()) path += "&key=" + urlEncode(metadataKey(startKey));
    const std::string uri = buildLibraryUri(metadataKey(playlistKey));
    // Sent as the server's own clients send it; every part that came from outside is
    // already encoded inside it, and it holds no "&" or "#".
    if (!uri.empty()) path += "&uri=" + uri;
    std::string body;
    apiRequest("POST", path, body);
    return body;
}

std::string PlexMediaBrowser::createPlayQueueFromPlaylist(const std::string& playlistKey,
                                                          bool shuffle) {
    return shortQueueId(createPlayQueueFromPlaylistFull(playlistKey, shuffle, {}));
}

// The URI must be complete already, since buildLibraryUri is not applied here. The reply body is
// returned for the caller to parse.
std::string PlexMediaBrowser::addToPlayQueue(const std::string& queueId,
                                             const std::string& libraryUri, bool next) {
    logInfo("Plex", "addToPlayQueue: pq=%s uri=%s next=%d", queueId.c_str(), libraryUri.c_str(),
            next ? 1 : 0);
    std::string path = queuePath(queueId) + "?includeLoudnessRamps=1&uri=" + urlEncode(libraryUri);
    if (next) path += "&next=1";
    std::string body;
    apiRequest("PUT", path, body);
    return body;
}

// The window is sent even without a center, unlike in PlexPlayQueue::asyncRefresh, which leaves
// out both.
std::string PlexMediaBrowser::refreshPlayQueue(const std::string& queueId,
                                               const std::string& centerItemId) {
    std::string path = queuePath(queueId) + "?includeLoudnessRamps=1";
    if (!centerItemId.empty()) path += "&center=" + urlEncode(centerItemId);
    path += "&window=30";
    std::string body;
    apiRequest("GET", path, body);
    return body;
}

bool PlexMediaBrowser::movePlayQueueItem(const std::string& queueId, const std::string& itemId,
                                         const std::string& afterItemId) {
    std::string path = queuePath(queueId) + "/items/" + encodePathSegment(itemId) + "/move";
    // With no entry to follow, the parameter is left out rather than sent empty.
    if (!afterItemId.empty()) path += "?after=" + urlEncode(afterItemId);
    std::string body;
    return apiRequest("PUT", path, body);
}

// Only success is reported and the reply is dropped, so a caller that needs the new order has to
// fetch the queue.
bool PlexMediaBrowser::shufflePlayQueue(const std::string& queueId) {
    std::string body;
    return apiRequest("PUT", queuePath(queueId) + "/shuffle", body);
}

bool PlexMediaBrowser::unshufflePlayQueue(const std::string& queueId) {
    std::string body;
    return apiRequest("PUT", queuePath(queueId) + "/unshuffle", body);
}

namespace {

// Returns a reference into the container, or to the static empty array, so the container must
// outlive the result. hasArtist tells a reply without an artist from an artist without stations,
// which both give an empty list.
const nlohmann::json& artistStations(const nlohmann::json& container, bool& hasArtist) {
    static const nlohmann::json kEmpty = nlohmann::json::array();
    const nlohmann::json& list = jsonArray(container, "Metadata");
    hasArtist = !list.empty();
    if (!hasArtist) return kEmpty;
    return jsonArray(jsonObject(list.front(), "Stations"), "Metadata");
}

}  // namespace

// False covers a failed request, a missing artist and an artist without stations alike.
bool PlexMediaBrowser::hasArtistRadio(const std::string& artistKey) {
    std::string body;
    if (!apiRequest("GET", metadataKey(artistKey) + "?includeStations=1&excludeFields=summary",
                    body))
        return false;
    const nlohmann::json container = parseContainer(body);
    bool hasArtist = false;
    const nlohmann::json& stations = artistStations(container, hasArtist);
    if (!hasArtist) return false;
    logInfo("Plex", "hasArtistRadio: %zu stations for artist %s", stations.size(),
            artistKey.c_str());
    return !stations.empty();
}

std::string PlexMediaBrowser::createPlayQueueFromArtistRadio(const std::string& artistKey) {
    logInfo("Plex", "createPlayQueueFromArtistRadio: artistKey=%s", artistKey.c_str());
    std::string body;
    if (!apiRequest("GET", metadataKey(artistKey) + "?includeStations=1&excludeFields=summary",
                    body))
        return {};
    // Must stay in scope for as long as stations is used, because that reference points into it.
    const nlohmann::json container = parseContainer(body);
    bool hasArtist = false;
    const nlohmann::json& stations = artistStations(container, hasArtist);
    // Only the first station is used. The empty test has to come first, since front() on an empty
    // array is undefined.
    const std::string stationKey =
        stations.empty() ? std::string() : jsonText(stations.front(), "key");
    if (stationKey.empty()) {
        logWarn("Plex", "No station found for artist %s", artistKey.c_str());
        return {};
    }
    const std::string uri = buildLibraryUri(stationKey);
    if (uri.empty()) return {};
    // Returns just the queue id, unlike the album and track radios below, which return the whole
    // reply.
    return createPlayQueueFromUri(uri, false);
}

std::string PlexMediaBrowser::createPlayQueueFromAlbumRadioFull(const std::string& albumKey,
                                                                const std::string& sectionKey) {
    logInfo("Plex", "createPlayQueueFromAlbumRadio: albumKey=%s section=%s", albumKey.c_str(),
            sectionKey.c_str());
    // The section is part of the station path, so nothing can be built without it.
    if (sectionKey.empty()) {
        logWarn("Plex", "Album radio needs a library section for %s", albumKey.c_str());
        return {};
    }
    // For section 2 and album 77 the path is /library/sections/2/stations/3/77/ followed by a new
    // UUID, so repeated calls name different stations.
    const std::string stationKey = "/library/sections/" + encodePathSegment(sectionKey) +
                                   "/stations/3/" + encodePathSegment(albumKey) + "/" +
                                   makeStationUuid();
    const std::string uri = buildLibraryUri(stationKey);
    if (uri.empty()) return {};
    return createPlayQueueFromUriFull(uri, false);
}

std::string PlexMediaBrowser::createPlayQueueFromTrackRadioFull(const std::string& trackKey) {
    logInfo("Plex", "createPlayQueueFromTrackRadio: trackKey=%s", trackKey.c_str());
    // The "?type=10" belongs to the station key. It is encoded inside the URI and does not become
    // a parameter of the POST itself.
    const std::string stationKey =
        metadataKey(trackKey) + "/station/" + makeStationUuid() + "?type=10";
    const std::string uri = buildLibraryUri(stationKey);
    if (uri.empty()) return {};
    return createPlayQueueFromUriFull(uri, false);
}

}  // namespace player
