/*
 * Declares the abstract interface through which callers browse, search, stream from and report
 * playback to a media server without knowing which implementation is behind it. Calls name things
 * by string keys and return their results by value, so the caller owns what it gets. Long lists
 * are read in windows of `start` and `size`, while calls that take just a `limit` offer no way to
 * ask for later entries. One method has a default argument; C++ takes such a default from the
 * static type at the call, so an override should repeat the same value.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/plex/browse_records.h"

namespace player {

// A library browser of one media server. The browse, search and stream operations block
// the calling thread until the server replied or the request failed; failures give empty
// results and leave their reason in getLastError(), which is per thread.
class MediaBrowser {
public:
    // Virtual so that deleting an implementation through a MediaBrowser pointer also runs the
    // derived destructor.
    virtual ~MediaBrowser() = default;

    virtual const char* scheme() const = 0;
    virtual const char* displayName() const = 0;
    virtual bool testConnection() = 0;
    virtual BrowseResult fetchSections() = 0;
    // `start` is the position of the first entry wanted and `size` the number asked for: with
    // pages of 50, a caller passes 0, then 50, then 100.
    virtual BrowseResult fetchChildren(const std::string& key, int start, int size) = 0;
    virtual BrowseItem fetchItem(const std::string& key) = 0;
    virtual BrowseResult fetchArtists(const std::string& sectionKey, int start, int size,
                                      const std::string& sort) = 0;
    virtual BrowseResult fetchAlbums(const std::string& sectionKey, int start, int size,
                                     const std::string& sort) = 0;
    virtual BrowseResult fetchTracks(const std::string& albumKey, int start, int size) = 0;
    virtual BrowseResult fetchPlaylists(int start, int size, const std::string& sort) = 0;
    virtual BrowseResult fetchPlaylistItems(const std::string& playlistKey, int start,
                                            int size) = 0;
    virtual BrowseResult fetchFavoriteTracks(const std::string& sectionKey, int start, int size,
                                             const std::string& sort) = 0;
    virtual BrowseResult fetchFolders(const std::string& sectionKey, const std::string& parentKey,
                                      int start, int size) = 0;
    virtual BrowseResult fetchArtistAlbums(const std::string& artistKey, int start, int size) = 0;
    virtual BrowseResult fetchGenres(const std::string& sectionKey) = 0;
    // There is no `start` here, so a caller that wants more entries has to ask again with a larger
    // `size`.
    virtual BrowseResult fetchGenreChildren(const std::string& sectionKey, const std::string& genre,
                                            MetadataType type, int size) = 0;
    virtual BrowseResult fetchMostPlayed(const std::string& sectionKey, MetadataType type,
                                         int limit) = 0;
    // Entries by last play time, newest first: `limit` of them from position `start` on.
    virtual BrowseResult fetchRecentlyPlayed(const std::string& sectionKey, MetadataType type,
                                             int limit, int start = 0) = 0;
    virtual BrowseResult fetchTopPlayed(const std::string& sectionKey, MetadataType type,
                                        std::int64_t from, std::int64_t to, int limit) = 0;
    virtual BrowseResult fetchBestOf(const std::string& sectionKey, MetadataType type, int year,
                                     int limit) = 0;
    virtual BrowseResult fetchSimilar(const std::string& key, int limit, float maxDistance) = 0;
    virtual HubResult fetchHubs(const std::string& sectionKey, int count) = 0;
    virtual BrowseResult fetchByKey(const std::string& key, int start, int size) = 0;
    virtual HubResult fetchItemRelated(const std::string& key, int relatedCount) = 0;
    virtual SearchResults search(const std::string& query, int limit) = 0;
    // Takes the whole list of titles in one call and answers with one result, not with one per
    // title.
    virtual BrowseResult findArtistsByTitle(const std::vector<std::string>& titles) = 0;
    virtual StreamInfo resolveStreamUrl(const std::string& ratingKey, AudioQuality quality) = 0;
    virtual bool setRating(const std::string& ratingKey, float rating) = 0;
    // The three playback reports return nothing, so unlike setRating they give the caller no
    // direct sign of a failure.
    virtual void reportPlaybackStarted(const std::string& ratingKey) = 0;
    virtual void reportPlaybackProgress(const std::string& ratingKey, unsigned positionMs,
                                        unsigned durationMs) = 0;
    virtual void reportPlaybackStopped(const std::string& ratingKey, unsigned positionMs,
                                       unsigned durationMs) = 0;
    virtual std::string resolveThumbUrl(const std::string& thumbPath, int width, int height) = 0;
    virtual std::vector<std::string> fetchFirstLetters(const std::string& sectionKey) = 0;
    virtual int findArtistOffset(const std::string& sectionKey, const std::string& artistTitle) = 0;
    // Read this on the thread that made the failing call and before its next call, which may
    // replace the text.
    virtual const char* getLastError() const = 0;
};

}  // namespace player
