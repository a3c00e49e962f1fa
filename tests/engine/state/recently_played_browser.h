/*
 * Serves a fixed list of tracks page by page in place of a real music server, so that history
 * syncs can be tested without a network. A test fills tracks, and failFromStart if it wants a
 * failure, then lets the sync call fetchRecentlyPlayed() and looks at pages() to see what was
 * requested. The mutex guards only the recorded pages. The two public fields are read without it,
 * so they must not be changed while another thread may be fetching.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/plex/media_browser.h"

namespace vtest {

// A music section played back to the history sync: `tracks` in the order the server sorts
// them by last play, newest first. Only the recently-played listing answers; it records
// every page asked for. Any thread.
class RecentlyPlayedBrowser : public player::MediaBrowser {
public:
    // Holds the start before the limit, the reverse of the parameter order in
    // fetchRecentlyPlayed().
    struct Page {
        int start;
        int limit;
    };

    std::vector<player::BrowseItem> tracks;
    // Any negative value turns failures off and 0 makes every page fail. With 50, the page at 0 is
    // answered and those from 50 on come back empty.
    int failFromStart = -1;  // pages from this start on fail (empty)

    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on fetching.
    std::vector<Page> pages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pages_;
    }

    // The section id is ignored, so any id gets the same list. Note that limit comes before start.
    player::BrowseResult fetchRecentlyPlayed(const std::string&, player::MetadataType type,
                                             int limit, int start) override {
        {
            // The request is recorded before the type and failure checks, so refused and failing
            // pages count too. The lock is released before the result is built.
            std::lock_guard<std::mutex> lock(mutex_);
            pages_.push_back({start, limit});
        }
        player::BrowseResult result;
        if (type != player::MetadataType::Track) return result;
        // A failing page looks the same as one without tracks; no error is reported beside it.
        if (failFromStart >= 0 && start >= failFromStart) return result;
        // The page is cut at the end of the list: with 120 tracks, start 100 and limit 50 it holds
        // the 20 tracks from 100 to 119. A start past the end gives no items. The start must not
        // be negative, because it is used directly as an index.
        for (int i = start; i < start + limit && i < static_cast<int>(tracks.size()); ++i) {
            result.items.push_back(tracks[static_cast<size_t>(i)]);
        }
        result.offset = start;
        return result;
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
    // The remaining overrides exist so that the class can be instantiated. They do nothing and
    // return empty or default values. Their parameters keep their names, which is why the
    // unused-parameter warning is switched off up to the matching pop.
    const char* scheme() const override { return ""; }
    const char* displayName() const override { return ""; }
    // Reports no connection even though the recently-played listing answers, so code that checks
    // the connection first would not get as far as the tracks.
    bool testConnection() override { return false; }
    player::BrowseResult fetchSections() override { return {}; }
    player::BrowseResult fetchChildren(const std::string& key, int start, int size) override {
        return {};
    }
    player::BrowseItem fetchItem(const std::string& key) override { return {}; }
    player::BrowseResult fetchArtists(const std::string& sectionKey, int start, int size,
                                      const std::string& sort) override {
        return {};
    }
    player::BrowseResult fetchAlbums(const std::string& sectionKey, int start, int size,
                                     const std::string& sort) override {
        return {};
    }
    player::BrowseResult fetchTracks(const std::string& albumKey, int start, int size) override {
        return {};
    }
    player::BrowseResult fetchPlaylists(int start, int size, const std::string& sort) override {
        return {};
    }
    player::BrowseResult fetchPlaylistItems(const std::string& playlistKey, int start,
                                            int size) override {
        return {};
    }
    player::BrowseResult fetchFavoriteTracks(const std::string& sectionKey, int start, int size,
                                             const std::string& sort) override {
        return {};
    }
    player::BrowseResult fetchFolders(const std::string& sectionKey, const std::string& parentKey,
                                      int start, int size) override {
        return {};
    }
    player::BrowseResult fetchArtistAlbums(const std::string& artistKey, int start,
                                           int size) override {
        return {};
    }
    player::BrowseResult fetchGenres(const std::string& sectionKey) override { return {}; }
    player::BrowseResult fetchGenreChildren(const std::string& sectionKey, const std::string& genre,
                                            player::MetadataType type, int size) override {
        return {};
    }
    player::BrowseResult fetchMostPlayed(const std::string& sectionKey, player::MetadataType type,
                                         int limit) override {
        return {};
    }
    player::BrowseResult fetchTopPlayed(const std::string& sectionKey, player::MetadataType type,
                                        std::int64_t from, std::int64_t to, int limit) override {
        return {};
    }
    player::BrowseResult fetchBestOf(const std::string& sectionKey, player::MetadataType type,
                                     int year, int limit) override {
        return {};
    }
    player::BrowseResult fetchSimilar(const std::string& key, int limit,
                                      float maxDistance) override {
        return {};
    }
    player::HubResult fetchHubs(const std::string& sectionKey, int count) override { return {}; }
    player::BrowseResult fetchByKey(const std::string& key, int start, int size) override {
        return {};
    }
    player::HubResult fetchItemRelated(const std::string& key, int relatedCount) override {
        return {};
    }
    player::SearchResults search(const std::string& query, int limit) override { return {}; }
    player::BrowseResult findArtistsByTitle(const std::vector<std::string>& titles) override {
        return {};
    }
    player::StreamInfo resolveStreamUrl(const std::string& ratingKey,
                                        player::AudioQuality quality) override {
        return {};
    }
    // Ratings are turned down and not stored, so a test cannot read one back from here.
    bool setRating(const std::string& ratingKey, float rating) override { return false; }
    // Playback reports are dropped without a record; they do not change tracks or their play
    // times. A test that needs a new play has to insert it into tracks itself.
    void reportPlaybackStarted(const std::string& ratingKey) override {}
    void reportPlaybackProgress(const std::string& ratingKey, unsigned positionMs,
                                unsigned durationMs) override {}
    void reportPlaybackStopped(const std::string& ratingKey, unsigned positionMs,
                               unsigned durationMs) override {}
    std::string resolveThumbUrl(const std::string& thumbPath, int width, int height) override {
        return {};
    }
    std::vector<std::string> fetchFirstLetters(const std::string& sectionKey) override {
        return {};
    }
    // The value 0 is also the position of a first artist, so it does not tell a caller that
    // nothing was found.
    int findArtistOffset(const std::string& sectionKey, const std::string& artistTitle) override {
        return 0;
    }
    // Stays empty even after a page that failFromStart made fail.
    const char* getLastError() const override { return ""; }
#pragma GCC diagnostic pop

private:
    // Mutable because pages() is const and still has to take the lock.
    mutable std::mutex mutex_;
    std::vector<Page> pages_;
};

}  // namespace vtest
