#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/audio/cache/cache_manager.h"
#include "engine/companion/gdm_rules.h"
#include "engine/companion/prefs_schema.h"
#include "engine/companion/timeline_document.h"
#include "engine/foundation/known_prefs.h"
#include "engine/foundation/log_throttle.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/net/http_request.h"
#include "engine/foundation/net/http_response.h"
#include "engine/playback/controller/playback_controller.h"

typedef struct uv_loop_s uv_loop_t;

namespace platform {
class HttpEventLoop;
class NetworkMonitor;
struct NetworkChangeEvent;
}  // namespace platform

namespace player {

class EventLoop;
class GdmDiscovery;
class GdmResponderThread;
class RegistrationFreshness;
class PlexDeviceManager;
class Preferences;
class PlexMediaBrowser;
class VizController;

namespace net {
class HttpServer;
class LoopTimer;
class ServerLoop;
class DeferQueue;
}  // namespace net

// The Plex Companion HTTP server: resources, timeline (read, long-poll, subscriptions and
// pushes), play media, transport, the event-stream feeds, the visualizer, sink and equaliser
// routes.
//
// Threads: with an engine loop (the player's mode) start, stop and every route, timer,
// deferred task and network-change report run on that loop's thread; without one they run on
// the thread "companion", discovery answers (and the registrations they bring) on the thread
// "comp-gdm", and start/stop are called from the owner's thread. The observer callbacks, notify,
// setClientName, setPlexToken, setBrowser, the feed updates and clearVizControllerAndDrain may
// be called from any thread (not clearVizControllerAndDrain on the server loop): they reach the
// loop only through deferred tasks and touch shared values under the state, subscriber and feed
// locks (never one while holding another). Callbacks are installed before start and not changed
// while running.
class PlexCompanion : public PlaybackController::Observer {
public:
    static constexpr uint16_t kDefaultPort = 32500;
    static constexpr uint32_t kPollTimeoutMs = 5000;
    static constexpr std::chrono::seconds kSubscriptionLifetime{90};
    static constexpr uint32_t kPushTimeoutMs = 5000;
    static constexpr uint32_t kFadeMs = 50;

    static constexpr std::size_t kMaxPendingPolls = 4096;
    static constexpr std::size_t kMaxSubscribers = 256;

    struct Config {
        std::string clientIdentifier;
        std::string clientName;
        std::string version;
        std::string platform = "Linux";
        std::string device = "PC";
        std::string plexToken;
        uint16_t port = kDefaultPort;    // after start: the port bound
        EventLoop* eventLoop = nullptr;  // null: own thread
        // Local-network discovery. Tests on the host's network bind loopback and port 0 (the
        // system's choice); tests in network namespaces of their own keep the defaults.
        std::string discoveryBindAddress = "0.0.0.0";
        uint16_t discoveryPort = 32412;
        std::string discoveryBroadcastAddress = "255.255.255.255";
        uint32_t discoveryBrowseIntervalMs = 60000;
        // Registration with the Plex account service (shared-loop mode, with a token).
        platform::HttpEventLoop* httpLoop = nullptr;  // null: nothing is sent
        std::function<void()> onAuthExpired;
        std::string accountBaseUrl = "https://plex.tv";
        std::chrono::milliseconds registrationRefresh{std::chrono::hours(12)};
        // How often the refresh's due time is checked against the companion's clock.
        uint32_t registrationCheckMs = 60000;
        // The local IPv4 addresses to announce; empty: the system's own list.
        std::function<std::vector<std::string>()> localIPv4;
        // Network changes (engine loop, shared-loop mode): registration again, discovery
        // and the HTTP listener bound again. Null: none are followed.
        platform::NetworkMonitor* networkMonitor = nullptr;
        // Caps on what outside clients make the server hold; beyond them a client gets 503.
        std::size_t maxPendingPolls = kMaxPendingPolls;
        std::size_t maxSubscribers = kMaxSubscribers;
        // How long a long-poll is held before it is answered with the current timeline.
        uint32_t pollTimeoutMs = kPollTimeoutMs;
    };

    // Open event streams per feed and bands or sinks per command; a client beyond the cap
    // is refused with 503 (streams) or 400 (commands).
    static constexpr std::size_t kMaxEventStreamClients = 256;
    // What an event stream's reader may leave unread before it is closed: more is a reader
    // that has stopped or cannot keep up, and the feed's state is whole again when it comes
    // back, so nothing older is worth holding for it.
    static constexpr std::size_t kMaxEventStreamBacklog = 64 * 1024;
    static constexpr std::size_t kMaxBands = 64;
    static constexpr std::size_t kMaxSinks = 256;
    static constexpr uint32_t kPingIntervalMs = 5000;

    // This player's state as the notifications feed carries it; the mesh bridge fills it.
    struct EventSourceState {
        std::string playerName;
        std::string playerIdentifier;
        std::string version = "1.0.0";
        std::string state = "stopped";
        uint32_t time = 0;
        uint32_t duration = 0;
        int32_t volume = 100;
        std::string title;
        std::string parentTitle;
        std::string grandparentTitle;
        std::string key;
        std::string parentKey;
        std::string parentThumb;
        std::string playQueueID;
        std::string playQueueItemID;
        bool hasNextTrack = false;
        std::string source;
        std::string playQueueSource;
        std::string grandparentKey;
        std::string meshVersion;
        bool updateAvailable = false;
    };

    struct MeshPlayer {
        std::string uuid;
        std::string host;
        std::string address;
        bool alive = false;
        int32_t companionPort = 0;  // 0 or less: unknown
        EventSourceState state;
    };

    struct MeshRoute {
        struct EqBand {
            double frequency = 0;
            double gain = 0;
            double q = 0;
            int32_t filterType = 0;
        };
        std::string playerUuid;
        std::string sourceUuid;  // empty: none
        int32_t volume = 100;
        bool equalizerEnabled = false;
        double equalizerGain = 0;
        std::vector<EqBand> bands;
    };

    // One equaliser band of a command; the mesh bridge copies it field by field.
    struct EqBandParam {
        double frequency = 0;
        double gain = 0;
        double q = 0;
        int32_t filterType = 0;  // 0 peaking, 1 low shelf, 2 high shelf
    };

    struct MeshCommandHandler {
        std::function<void(const std::string&, const std::vector<std::string>&)> setSinksForSource;
        std::function<void(const std::string&, int)> setSinkVolume;
        std::function<void(const std::string&, bool)> setSinkEqualizerEnabled;
        std::function<void(const std::string&, double)> setSinkEqualizerGain;
        std::function<void(const std::string&, const std::vector<EqBandParam>&)>
            setSinkEqualizerBands;
    };

    struct Subscriber {
        std::string clientIdentifier;
        std::string address;  // empty: "127.0.0.1"
        uint16_t port = 0;
        uint32_t commandID = 0;
        std::chrono::steady_clock::time_point expiresAt;
    };

    using BrowserPtr = std::shared_ptr<PlexMediaBrowser>;
    using ResolveBrowser = std::function<void(const std::string&, std::function<void(BrowserPtr)>)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using QueueStarter =
        std::function<void(std::shared_ptr<PlayQueue> queue, uint32_t positionMs, bool paused)>;

    PlexCompanion(const Config& config, std::shared_ptr<PlaybackController> controller,
                  BrowserPtr browser);
    ~PlexCompanion() override;
    PlexCompanion(const PlexCompanion&) = delete;
    PlexCompanion& operator=(const PlexCompanion&) = delete;

    // The player hands over the controller it built anew (a rebuilt output chain), on the
    // server loop, so that commands never reach the one it replaced.
    void setController(std::shared_ptr<PlaybackController> controller) {
        controller_ = std::move(controller);
    }

    bool start();
    void stop();
    bool running() const { return running_.load(); }
    uint16_t port() const { return port_.load(); }
    // The configuration as it stands (the client name may change); any thread.
    Config configSnapshot() const {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return config_;
    }

    void setClientName(const std::string& name);
    void setPlexToken(const std::string& token);
    void setBrowser(BrowserPtr browser);
    // What the timeline reports as the player's volume and repeat mode when the player
    // changed them itself; any thread.
    void setReportedVolume(uint8_t volume) { volume_.store(volume); }
    void setReportedRepeat(uint8_t mode) { repeat_.store(mode); }
    BrowserPtr browser() const;
    void notifyStateChanged();
    void rebindHttpListener();
    void setVizController(VizController* controller) { vizController_.store(controller); }
    VizController* vizController() const { return vizController_.load(); }
    void clearVizControllerAndDrain();
    // Tests move time on to expire subscriptions.
    void setSteadyClock(Clock clock) { clock_ = std::move(clock); }
    std::map<std::string, Subscriber> subscribers() const;

    static void writeCorsHeaders(net::HttpResponse& reply);

    // Server loop only; for diagnostics and tests.
    std::size_t pendingPollCount() const { return pendingPolls_.size(); }
    bool pollTimerArmed() const;

    // Installed before start.
    ResolveBrowser resolveBrowser;
    // Plays a queue the companion built for a play request, from its current item: at once,
    // or prepared at the position and paused when asked, else resumed from there. The
    // player's way of starting a queue; called on the server loop.
    QueueStarter startQueue;
    std::function<void(uint8_t)> onSetVolume;
    std::function<void(uint8_t)> onSetRepeat;
    MeshCommandHandler meshCommands;
    std::function<void(bool)> onSetEqualizerEnabled;
    std::function<void(double)> onSetEqualizerGain;
    std::function<void(const std::vector<EqBandParam>&)> onSetEqualizerBands;
    // The device registry (not owned) that discovered players are merged into; the browse
    // runs only when it is set at start. onDevicesChanged follows a merge that changed it.
    PlexDeviceManager* deviceManager = nullptr;
    std::function<void()> onDevicesChanged;
    // The preference store (not owned) and the session's preference hooks.
    Preferences* preferences = nullptr;
    PrefDefaultLookup prefDefault;
    std::function<nlohmann::json(const std::string&)> prefOptions;
    std::function<void(const std::string&, const nlohmann::json&)> onPrefChanged;
    // Levels, update and cache hooks of the session. onClearCaches runs on a worker thread
    // (it deletes files), one call at a time; the others run on the server loop.
    std::function<std::vector<float>(const std::string&, const std::string&)> levelsLookup;
    std::function<void()> onCheckForUpdates;
    std::function<void()> onUpdateSoftware;
    std::function<network::CacheManager::ClearStats()> onClearCaches;

    // Event-stream feeds; callable from any thread. Values are stored (and kept across
    // restarts) and sent to the open streams of their feed, in the order of the calls.
    void updateEventSourceState(const EventSourceState& state);
    void updateMeshPlayers(const std::vector<MeshPlayer>& players);
    void updateMeshRoutes(const std::vector<MeshRoute>& routes);
    void setUpdateAvailable(bool available);
    void setUpdateStatus(const std::string& latest, const std::string& channel,
                         bool updateAvailable);
    std::string updateStatusJson() const;
    EventSourceState eventSourceState() const;

    static std::string formatSseState(const EventSourceState& state);
    static std::string formatSsePlayers(const std::vector<MeshPlayer>& players);
    static std::string formatSseRoutes(const std::vector<MeshRoute>& routes);

    // Server loop only; for diagnostics and tests.
    GdmDiscovery* discovery() const { return gdm_.get(); }
    // Own-thread mode, between start and stop; for tests.
    GdmResponderThread* discoveryThread() const { return gdmThread_.get(); }
    std::size_t notificationClientCount() const { return notificationClients_.size(); }
    std::size_t meshClientCount() const { return meshClients_.size(); }

    // PlaybackController::Observer
    void onTrackChanged(const PlayQueueItem* item) override;
    void onPlaybackStarted() override;
    void onPlaybackStopped() override;
    void onPlaybackPaused() override;
    void onPlaybackResumed() override;
    void onBufferingStateChanged(bool buffering) override;

    // Built on the server loop (tests call them there too).
    std::string buildTimelineXml(uint32_t commandID, bool includeMetadata);
    std::string buildResourcesXml();

private:
    struct PendingPoll {
        uint32_t commandID = 0;
        bool includeMetadata = false;
    };
    using Alive = std::shared_ptr<std::atomic<bool>>;

    void serverSetUp(uv_loop_t* loop);
    void serverTearDown();
    void registerRoutes();
    // What every request must be before a route sees it: its query and its X-Plex headers
    // UTF-8, as everything downstream (timelines, mesh messages, logs) takes text to be.
    // False when it answered the request (400).
    bool admitRequest(const net::ResponsePtr& reply, net::HttpRequest& request);
    bool defer(std::function<void()> task);
    void setState(const char* state);
    void answerEmpty(const net::ResponsePtr& reply, bool cors = true);
    void answerXml(const net::ResponsePtr& reply, const std::string& xml);
    std::chrono::steady_clock::time_point now() const;
    // Runs `work` off the server loop (it may block), then `done` on it.
    void offLoop(std::function<void()> work, std::function<void()> done);

    // timeline
    void handlePoll(const net::ResponsePtr& reply, net::HttpRequest& request);
    void handleSubscribe(const net::ResponsePtr& reply, net::HttpRequest& request);
    void handleUnsubscribe(const net::ResponsePtr& reply, net::HttpRequest& request);
    void flushPendingPolls();
    void armPollTimer();
    void disarmPollTimer();
    void pushTimelineToSubscribers();

    // play media
    void handlePlayMedia(const net::ResponsePtr& reply, net::HttpRequest& request);
    void handleCreatePlayQueue(const net::ResponsePtr& reply, net::HttpRequest& request);
    void chooseServerThen(const std::string& source, const std::string& machine, bool byProvider,
                          std::function<void(BrowserPtr)> continuation);
    struct ServerFacts {
        std::string machineIdentifier;
        std::string serverUrl;
        std::string libraryUri;  // of the library path asked for, else empty
    };
    // Reads the browser's id (and the library URI of `libraryPath`) off the loop, as they
    // may need a request, then on the loop calls `send` when the request may carry the
    // token to that server.
    void checkThenSend(BrowserPtr browser, const std::string& machine, bool byProvider,
                       const char* route, const std::string& libraryPath,
                       std::function<void(BrowserPtr, const ServerFacts&)> send);

    // event streams
    using StreamClients = std::map<const net::HttpResponse*, net::ResponsePtr>;
    void handleEventStream(const net::ResponsePtr& reply, const net::HttpRequest& request,
                           StreamClients& clients, bool mesh);
    void sendToSseClients(StreamClients& clients, const std::string& message);
    void sendPing();

    // visualizer, sinks and equaliser
    void registerVisualizerRoutes();
    void registerSinkRoutes();
    void registerPrefsRoutes();
    void registerSystemRoutes();
    void setUpDiscovery(uv_loop_t* loop);
    GdmIdentity identity() const;
    void startDiscoveryThread();
    // account-service registration (engine loop)
    void setupAccountRegistration();
    void teardownAccountRegistration();
    void queueRegistration(const char* label, bool refreshDevices);
    std::function<void()> registrationJob(bool refreshDevices);
    std::vector<std::string> localIps() const;
    void subscribeNetworkChanges();
    void unsubscribeNetworkChanges();
    void onNetworkChange(const platform::NetworkChangeEvent& event);
    // comp-gdm thread, after each answer.
    void keepRegistrationFresh();
    void handleGetPrefs(const net::ResponsePtr& reply, net::HttpRequest& request);
    void handlePutPrefs(const net::ResponsePtr& reply, net::HttpRequest& request);
    void answerText(const net::ResponsePtr& reply, const char* status, const std::string& body);
    // A line about a client's request, one a minute per client and route (any thread): a
    // client that repeats a request at will cannot rotate the log away. With a subject (the
    // setting a request changes), one a minute per client, route and subject.
    void logRequest(const net::HttpRequest& request, AudioLogger::LogLevel level,
                    const char* format, ...) __attribute__((format(printf, 4, 5)));
    void logRequestOn(const net::HttpRequest& request, const std::string& subject,
                      AudioLogger::LogLevel level, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void vlogRequest(const net::HttpRequest& request, const std::string& subject,
                     AudioLogger::LogLevel level, const char* format, va_list args);
    // The controller, or null after answering 503.
    VizController* requireVizController(const net::ResponsePtr& reply);
    void answerJson(const net::ResponsePtr& reply, const std::string& json);

    // transport
    void registerTransportRoutes();
    void handleSetParameters(const net::ResponsePtr& reply, net::HttpRequest& request);
    void handleRefreshPlayQueue(const net::ResponsePtr& reply);

    Config config_;
    LogThrottle requestLines_;
    PrefsSchemaText prefsSchemaText_;  // server loop
    std::shared_ptr<PlaybackController> controller_;
    BrowserPtr browser_;  // guarded by stateMutex_ (setBrowser may come from any thread)
    std::atomic<VizController*> vizController_{nullptr};
    Alive alive_;
    Clock clock_;

    std::atomic<bool> running_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> ownThreadMode_{false};

    // server loop only
    std::shared_ptr<net::ServerLoop> serverLoop_;
    std::unique_ptr<net::HttpServer> server_;
    std::unique_ptr<net::LoopTimer> pollTimer_;
    std::unique_ptr<net::LoopTimer> pingTimer_;
    StreamClients notificationClients_;
    StreamClients meshClients_;
    bool clearingCaches_ = false;
    std::unique_ptr<GdmDiscovery> gdm_;
    bool gdmBrowse_ = false;
    uint64_t networkSubscription_ = 0;
    std::vector<std::string> lastLocalIps_;
    std::unique_ptr<net::LoopTimer> registrationTimer_;
    std::chrono::steady_clock::time_point lastRegistration_{};
    std::map<net::ResponsePtr, PendingPoll> pendingPolls_;
    std::atomic<uint8_t> volume_{100};
    uint8_t shuffle_ = 0;
    std::atomic<uint8_t> repeat_{0};

    // The deferred-call queue of the server loop while it exists.
    mutable std::mutex deferMutex_;
    std::shared_ptr<net::DeferQueue> deferQueue_;

    mutable std::mutex stateMutex_;
    std::string lastState_ = "stopped";

    mutable std::mutex subscriberMutex_;
    std::map<std::string, Subscriber> subscribers_;

    mutable std::mutex feedMutex_;
    EventSourceState eventSourceState_;
    std::vector<MeshPlayer> meshPlayers_;
    std::vector<MeshRoute> meshRoutes_;
    std::string updateLatest_;
    std::string updateChannel_;
    bool updateChecked_ = false;

    // own-thread mode
    std::unique_ptr<GdmResponderThread> gdmThread_;
    std::unique_ptr<RegistrationFreshness> freshness_;  // comp-gdm thread while it runs
    std::thread serverThread_;
    uv_loop_t* ownLoop_ = nullptr;
    std::mutex readyMutex_;
    std::condition_variable readyCv_;
    bool ready_ = false;
};

}  // namespace player
