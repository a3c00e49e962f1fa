#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/http_event_loop.h"
#include "engine/foundation/pref_quality_policy.h"
#include "engine/plex/media_browser.h"
#include "engine/plex/plex_product.h"

namespace platform {
class CurlHttpEventLoop;
}

namespace player {

class Preferences;
class PlexBrowserRegistry;

enum class LyricFetchResult : std::uint8_t { Ok = 0, NotFound = 1, Failed = 2, Error = Failed };

// A one-line description of the HTTP library ("curl 7.88.1 (OpenSSL/3.0.11) [HTTP2 SSL ...]").
std::string getHttpClientInfo();

// A version-4 UUID text from a process-wide generator; any thread.
std::string makeStationUuid();

// The client of one Plex Media Server's HTTP API. Always created as a shared object
// (std::make_shared): asynchronous completions hold weak references to it.
//
// Threads: the creator attaches the registry, machine ids, label, preferences, observer
// and clock before it shares the client; afterwards the blocking operations may run on
// any thread but the HTTP loop's (several at once: each has its own HTTP client and the
// last-error text is per thread); postApiRequest, scheduleAsync and the reports may be
// called from any thread, and their sends, timers, completions and the observer run on
// the HTTP loop's thread.
// The reports of one client come from one thread at a time (the throttle is unlocked).
// The conversion session set is guarded by its mutex.
class PlexMediaBrowser : public MediaBrowser,
                         public std::enable_shared_from_this<PlexMediaBrowser> {
public:
    struct Config {
        std::string serverUrl;
        std::string token;
        std::string clientIdentifier;
        std::string product;
        std::string version;
        std::string deviceName;
        std::string platform;
        // Every request to the server, however slowly or endlessly it answers, ends within
        // this (a caller may ask for less).
        unsigned requestTimeoutMs = 30000;
    };

    // Failures the user must act on, by code ("auth_expired"); called on the HTTP loop.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onBrowserError(const std::string& code) = 0;
    };

    using Completion = std::function<void(bool ok, const std::string& body)>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr unsigned kRequestTimeoutMs = 30000;
    static constexpr int kRequestTries = 2;
    static constexpr uint32_t kRaceBudgetMs = 10000;
    static constexpr uint32_t kServiceTimelineThrottleMs = 60000;

    // Without a loop the client runs its own on a "browser-http" thread.
    PlexMediaBrowser(const Config& config, platform::HttpEventLoop* loop);
    ~PlexMediaBrowser() override;
    PlexMediaBrowser(const PlexMediaBrowser&) = delete;
    PlexMediaBrowser& operator=(const PlexMediaBrowser&) = delete;

    // Set-up, before the client is shared.
    void setDeviceManager(PlexBrowserRegistry* registry, const std::string& machineId);
    void setMachineIdentifier(const std::string& id);
    void setLogLabel(const std::string& label) { logLabel_ = label; }
    void setPreferences(const Preferences* prefs, NetworkType network) {
        preferences_ = prefs;
        networkType_ = network;
    }
    void setObserver(Observer* observer) { observer_ = observer; }
    void setSteadyClock(SteadyClock clock) { clock_ = std::move(clock); }
    uint32_t timelineThrottleMs() const { return timelineThrottleMs_; }

    // MediaBrowser
    const char* scheme() const override { return "plex"; }
    const char* displayName() const override { return "Plex"; }
    bool testConnection() override;
    BrowseResult fetchSections() override;
    BrowseResult fetchChildren(const std::string& key, int start, int size) override;
    BrowseItem fetchItem(const std::string& key) override;
    BrowseResult fetchArtists(const std::string& sectionKey, int start, int size,
                              const std::string& sort) override;
    BrowseResult fetchAlbums(const std::string& sectionKey, int start, int size,
                             const std::string& sort) override;
    BrowseResult fetchTracks(const std::string& albumKey, int start, int size) override;
    BrowseResult fetchPlaylists(int start, int size, const std::string& sort) override;
    BrowseResult fetchPlaylistItems(const std::string& playlistKey, int start, int size) override;
    BrowseResult fetchFavoriteTracks(const std::string& sectionKey, int start, int size,
                                     const std::string& sort) override;
    BrowseResult fetchFolders(const std::string& sectionKey, const std::string& parentKey,
                              int start, int size) override;
    BrowseResult fetchArtistAlbums(const std::string& artistKey, int start, int size) override;
    BrowseResult fetchGenres(const std::string& sectionKey) override;
    BrowseResult fetchGenreChildren(const std::string& sectionKey, const std::string& genre,
                                    MetadataType type, int size) override;
    BrowseResult fetchMostPlayed(const std::string& sectionKey, MetadataType type,
                                 int limit) override;
    BrowseResult fetchRecentlyPlayed(const std::string& sectionKey, MetadataType type, int limit,
                                     int start = 0) override;
    BrowseResult fetchTopPlayed(const std::string& sectionKey, MetadataType type, std::int64_t from,
                                std::int64_t to, int limit) override;
    BrowseResult fetchBestOf(const std::string& sectionKey, MetadataType type, int year,
                             int limit) override;
    BrowseResult fetchSimilar(const std::string& key, int limit, float maxDistance) override;
    HubResult fetchHubs(const std::string& sectionKey, int count) override;
    BrowseResult fetchByKey(const std::string& key, int start, int size) override;
    HubResult fetchItemRelated(const std::string& key, int relatedCount) override;
    SearchResults search(const std::string& query, int limit) override;
    BrowseResult findArtistsByTitle(const std::vector<std::string>& titles) override;
    StreamInfo resolveStreamUrl(const std::string& ratingKey, AudioQuality quality) override;
    bool setRating(const std::string& ratingKey, float rating) override;
    void reportPlaybackStarted(const std::string& ratingKey) override;
    void reportPlaybackProgress(const std::string& ratingKey, unsigned timeMs,
                                unsigned durationMs) override;
    void reportPlaybackStopped(const std::string& ratingKey, unsigned timeMs,
                               unsigned durationMs) override;
    std::string resolveThumbUrl(const std::string& thumbPath, int width, int height) override;
    std::vector<std::string> fetchFirstLetters(const std::string& sectionKey) override;
    int findArtistOffset(const std::string& sectionKey, const std::string& artistTitle) override;
    const char* getLastError() const override;

    // Base address and token (no network traffic).
    std::string getServerUrl() const;
    // The HTTP interface the client sends through; others may post their own requests on it.
    platform::HttpEventLoop* httpLoop() const { return loop_; }
    std::string getAuthToken() const;
    bool urlCredentials(std::string& url, std::string& token) const;
    std::string resolveServerUrlForRequest();

    void addPlexHeaders(platform::HttpRequest& request) const;
    // One synchronous request; `path` is used as given (callers encode what they insert).
    bool apiRequest(const std::string& method, const std::string& path, std::string& responseBody,
                    const std::string& body = {}, unsigned timeoutMs = kRequestTimeoutMs,
                    int tries = kRequestTries, int* httpStatus = nullptr);

    std::string getMachineIdentifier();
    bool isServiceSource();
    std::string buildLibraryUri(const std::string& key);
    void setSectionKey(const std::string& key);
    std::string getSectionKey() const;
    std::string ensureMusicSectionKey();

    // Parsing.
    BrowseItem parseBrowseItem(const nlohmann::json& entry, const nlohmann::json* container);
    BrowseResult parseMetadataList(const std::string& body, int offset, int pageSize);
    // A track's metadata reply as resolveStreamUrl reads it: the first media's facts and
    // the download address of its first part (empty unless that part's key is a safe path
    // of this server).
    StreamInfo parseStreamInfo(const std::string& body);

    // Server play queues.
    std::string getPlayQueue(const std::string& queueId);
    std::string createPlayQueueFull(const std::string& ratingKey, bool shuffle);
    std::string createPlayQueue(const std::string& ratingKey, bool shuffle);
    std::string createPlayQueueFromUriFull(const std::string& libraryUri, bool shuffle);
    std::string createPlayQueueFromUri(const std::string& libraryUri, bool shuffle);
    std::string createPlayQueueFromKeyFull(const std::string& libraryKey, bool shuffle,
                                           const std::string& startKey);
    std::string createPlayQueueFromKey(const std::string& libraryKey, bool shuffle,
                                       const std::string& startKey);
    std::string createPlayQueueFromPlaylistFull(const std::string& playlistKey, bool shuffle,
                                                const std::string& startKey);
    std::string createPlayQueueFromPlaylist(const std::string& playlistKey, bool shuffle);
    std::string addToPlayQueue(const std::string& queueId, const std::string& libraryUri,
                               bool next);
    std::string refreshPlayQueue(const std::string& queueId, const std::string& centerItemId);
    bool movePlayQueueItem(const std::string& queueId, const std::string& itemId,
                           const std::string& afterItemId);
    bool shufflePlayQueue(const std::string& queueId);
    bool unshufflePlayQueue(const std::string& queueId);
    bool hasArtistRadio(const std::string& artistKey);
    std::string createPlayQueueFromArtistRadio(const std::string& artistKey);
    std::string createPlayQueueFromAlbumRadioFull(const std::string& albumKey,
                                                  const std::string& sectionKey);
    std::string createPlayQueueFromTrackRadioFull(const std::string& trackKey);

    // Asynchronous requests and reports.
    void postApiRequest(const std::string& method, const std::string& path, Completion completion,
                        const std::string& body = {});
    void sendApiRequestAsync(const std::string& baseUrl, const std::string& method,
                             const std::string& path, Completion completion,
                             const std::string& body, int attempt);
    void resolveThenSend(const std::string& method, const std::string& path, Completion completion,
                         const std::string& body, int attempt);
    void postAsync(std::function<void()> task);
    // Runs task on the HTTP loop's thread after delayMs; any thread. Returns the timer id.
    uint64_t scheduleAsync(std::function<void()> task, uint32_t delayMs);
    void reportTimeline(const std::string& ratingKey, const std::string& state, unsigned timeMs,
                        unsigned durationMs, const std::string& playQueueItemId,
                        const std::string& playQueueId);
    std::vector<float> getLevels(const std::string& streamId);
    std::vector<float> processSeekprintData(const std::vector<float>& levels);
    LyricFetchResult fetchLyricStreamBody(const std::string& streamKey, std::string& body);

    // Stream URLs and conversion sessions.
    std::string buildStreamUrl(const std::string& partKey, bool transcode);
    std::string buildOpusTranscodeUrl(const std::string& itemKey, int bitrateKbps, int channels,
                                      const std::string& sessionKey);
    QualityPolicy qualityPolicy() const;
    bool isLocalServer() const;
    void noteTranscodeSession(const std::string& sessionKey);
    bool hasTranscodeSession(const std::string& sessionKey) const;
    void stopTranscodeSession(const std::string& sessionKey);
    std::string fetchItemJson(const std::string& ratingKey);

    static void setLastError(const std::string& text);

private:
    bool hasRegistry() const { return registry_ != nullptr && !deviceMachineId_.empty(); }
    std::string logSuffix() const;
    std::string shortQueueId(const std::string& body) const;
    BrowseResult fetchList(const std::string& path, int offset, int pageSize);
    HubResult parseHubs(const nlohmann::json& container, const nlohmann::json& hubs,
                        bool sectionHubs);
    void sendStopRequestsOnDestruction();

    static thread_local std::string error_;

    Config config_;
    QualityPolicy defaultPolicy_;
    mutable std::mutex mutex_;
    std::set<std::string> transcodeSessions_;  // mutex_
    const Preferences* preferences_ = nullptr;
    NetworkType networkType_ = NetworkType::WiFi;
    std::string logLabel_;
    mutable std::mutex idMutex_;  // machineIdentifier_ and sectionKey_, filled lazily
    std::string machineIdentifier_;
    std::string sectionKey_;
    PlexBrowserRegistry* registry_ = nullptr;
    std::string deviceMachineId_;
    uint32_t timelineThrottleMs_ = 0;
    std::string lastTimelineKey_;
    std::chrono::steady_clock::time_point lastTimelineAt_{};
    Observer* observer_ = nullptr;
    SteadyClock clock_;
    std::shared_ptr<platform::CurlHttpEventLoop> ownedLoop_;
    platform::HttpEventLoop* loop_ = nullptr;
    std::thread loopThread_;
};

}  // namespace player
