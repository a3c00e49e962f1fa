/*
 * Runs the HTTP side of a remote-controlled player and keeps its controllers informed of playback.
 * It works either on the engine's shared loop or on a loop and thread of its own, with discovery
 * then on a second thread. Server, timers and waiting polls belong to the loop; other threads
 * reach them by queueing a task through defer(). A shared liveness flag, lowered first in stop(),
 * turns tasks still queued into no-ops. Setup publishes the task queue last and teardown withdraws
 * it first.
 */
#include "engine/companion/plex_companion.h"

#include <cstdarg>
#include <cstdio>

#include <uv.h>

#include "engine/companion/gdm_discovery.h"
#include "engine/companion/gdm_responder_thread.h"
#include "engine/companion/query_params.h"
#include "engine/companion/registration_freshness.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/net/http_server.h"
#include "engine/foundation/net/loop_timer.h"
#include "engine/foundation/net/server_loop.h"
#include "engine/foundation/utf8.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser.h"

namespace player {

namespace {
constexpr const char* kTag = "PlexCompanion";
}

PlexCompanion::PlexCompanion(const Config& config, std::shared_ptr<PlaybackController> controller,
                             BrowserPtr browser)
    : config_(config),
      controller_(std::move(controller)),
      browser_(std::move(browser)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

PlexCompanion::~PlexCompanion() { stop(); }

// A clock set in clock_ replaces the steady clock.
std::chrono::steady_clock::time_point PlexCompanion::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The headers let a web page from any origin call the player, including from a public site to a
// private address. A browser may keep the permission for 1209600 seconds, which is 14 days, though
// browsers apply limits of their own.
void PlexCompanion::writeCorsHeaders(net::HttpResponse& reply) {
    reply.writeHeader("Access-Control-Allow-Origin", "*")
        .writeHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PUT, HEAD")
        .writeHeader("Access-Control-Allow-Headers", "*")
        .writeHeader("Access-Control-Allow-Private-Network", "true")
        .writeHeader("Access-Control-Max-Age", "1209600");
}

// Headers have to be written before end() sends the reply, here and in the two methods below.
void PlexCompanion::answerEmpty(const net::ResponsePtr& reply, bool cors) {
    if (cors) writeCorsHeaders(*reply);
    reply->end();
}

void PlexCompanion::answerJson(const net::ResponsePtr& reply, const std::string& json) {
    reply->writeHeader("Content-Type", "application/json");
    writeCorsHeaders(*reply);
    reply->end(json);
}

void PlexCompanion::answerXml(const net::ResponsePtr& reply, const std::string& xml) {
    reply->writeHeader("Content-Type", "text/xml");
    writeCorsHeaders(*reply);
    reply->end(xml);
}

// On the shared loop everything is set up in the caller's thread, which must therefore be the
// loop's own. In the other mode start() waits until the new thread has finished its setup.
bool PlexCompanion::start() {
    if (running_.exchange(true)) return true;
    // After a stop a new flag is made instead of raising the old one: tasks left from the earlier
    // run hold the old flag and must stay dead.
    if (!alive_->load()) alive_ = std::make_shared<std::atomic<bool>>(true);
    port_.store(config_.port);
    if (config_.eventLoop != nullptr) {
        ownThreadMode_ = false;
        serverSetUp(config_.eventLoop->uvLoop());
        logInfo(kTag, "Companion started on shared loop (HTTP %d, GDM 32412)", port_.load());
        setupAccountRegistration();
        subscribeNetworkChanges();
        return true;
    }
    ownThreadMode_ = true;
    {
        std::lock_guard<std::mutex> lock(readyMutex_);
        ready_ = false;
    }
    serverThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "companion");
        auto* loop = new uv_loop_t;
        const int rc = uv_loop_init(loop);
        if (rc != 0) {
            logError(kTag, "Could not create companion event loop (%s)", uv_err_name(rc));
            delete loop;
        } else {
            // Stays null when the loop could not be made, which tells stop() that there is nothing
            // to drain.
            ownLoop_ = loop;
            serverSetUp(loop);
        }
        {
            std::lock_guard<std::mutex> lock(readyMutex_);
            // Set on failure too, or start() would wait forever. It comes after serverSetUp(), so
            // the bound port is known when start() goes on.
            ready_ = true;
        }
        readyCv_.notify_all();
        if (rc != 0) return;
        // The timers do not hold the loop, so this returns once stop()'s task has closed the
        // server; the teardown then runs on the thread that used the handles.
        uv_run(loop, UV_RUN_DEFAULT);
        serverTearDown();
        // The closed handles of the binding and the timers go in one more pass.
        uv_run(loop, UV_RUN_NOWAIT);
    });
    {
        std::unique_lock<std::mutex> lock(readyMutex_);
        // The flag is tested under the lock, so a notification sent before the wait is not lost
        // and a spurious wake-up does not end it.
        readyCv_.wait(lock, [this] { return ready_; });
        ready_ = false;
    }
    // Discovery begins only now because its answers carry the HTTP port settled during setup.
    startDiscoveryThread();
    logInfo(kTag, "Companion started (HTTP %d, GDM 32412)", port_.load());
    return true;
}

// Runs on the loop's thread, or before the loop runs, since libuv handles may not be touched from
// elsewhere.
void PlexCompanion::serverSetUp(uv_loop_t* loop) {
    serverLoop_ = net::ServerLoop::attach(loop);
    clearingCaches_ = false;
    net::HttpServer::Config serverConfig;
    serverConfig.screen = [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        return admitRequest(r, q);
    };
    server_ = std::make_unique<net::HttpServer>(serverLoop_, serverConfig);
    registerRoutes();
    uint16_t port = config_.port;
    std::string error;
    bool ok = server_->listen(port, &error);
    // A configured port that is taken is retried as 0, the system's choice. A configured 0 has
    // already asked for that, so it is not tried twice.
    if (!ok && port != 0) {
        logWarn(kTag, "Port %d in use, falling back to OS-assigned port", port);
        ok = server_->listen(0, &error);
    }
    if (ok) {
        port_.store(server_->port());
        // Kept in the configuration as well, so a later start() asks for the same port and
        // controllers that know it can find the player again.
        config_.port = server_->port();
        logInfo(kTag, "HTTP server listening on port %d", port_.load());
    } else {
        logError(kTag, "Failed to bind any port");
    }
    pollTimer_ = std::make_unique<net::LoopTimer>(loop);
    // A timer that held the loop would keep the own thread's uv_run() from returning at stop.
    pollTimer_->setKeepsLoopAlive(false);
    pingTimer_ = std::make_unique<net::LoopTimer>(loop);
    pingTimer_->setKeepsLoopAlive(false);
    pingTimer_->start(kPingIntervalMs, kPingIntervalMs, [this] { sendPing(); });
    // The own-thread mode answers discovery on a thread of its own.
    if (config_.eventLoop != nullptr) setUpDiscovery(loop);
    // Published last: until here defer() returns false, so no task can meet a half-built server.
    std::lock_guard<std::mutex> lock(deferMutex_);
    deferQueue_ = serverLoop_->deferQueue();
}

void PlexCompanion::setUpDiscovery(uv_loop_t* loop) {
    GdmDiscovery::Config c;
    c.bindAddress = config_.discoveryBindAddress;
    c.port = config_.discoveryPort;
    c.broadcastAddress = config_.discoveryBroadcastAddress;
    c.browseIntervalMs = config_.discoveryBrowseIntervalMs;
    auto identity = [this] { return this->identity(); };
    // Other players are looked for only on the engine loop, where the registry lives.
    std::function<void(std::vector<PlexDevice>)> found;
    if (config_.eventLoop != nullptr && deviceManager != nullptr) {
        Alive alive = alive_;
        found = [this, alive](std::vector<PlexDevice> devices) {
            // The flag is a shared copy and is tested first, because the other operands are
            // members and can be read only while the companion exists.
            if (!alive->load() || !running_.load() || deviceManager == nullptr) return;
            // Listeners hear of it only when the merge reports a change, not after each round of
            // answers.
            if (deviceManager->mergeDiscoveredDevices(std::move(devices)) && onDevicesChanged)
                onDevicesChanged();
        };
    }
    // Without a result callback discovery still answers searches but is set up not to browse.
    gdmBrowse_ = static_cast<bool>(found);
    gdm_ = std::make_unique<GdmDiscovery>(loop, c, identity, std::move(found));
    gdm_->setUp(gdmBrowse_);
}

GdmIdentity PlexCompanion::identity() const {
    GdmIdentity id;
    id.httpPort = port_.load();
    id.clientIdentifier = config_.clientIdentifier;
    id.version = config_.version;
    // Called from the discovery thread too; the name is read under the lock because
    // setClientName() may be writing it.
    std::lock_guard<std::mutex> lock(stateMutex_);
    id.name = config_.clientName;
    return id;
}

void PlexCompanion::startDiscoveryThread() {
    GdmResponderThread::Config c;
    c.bindAddress = config_.discoveryBindAddress;
    c.port = config_.discoveryPort;
    // Nothing registers at start in this mode: the first registration comes after an answer
    // that finds the addresses changed or the refresh due, or with a name change.
    freshness_ = std::make_unique<RegistrationFreshness>(config_.registrationRefresh);
    bool hasToken = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        hasToken = !config_.plexToken.empty();
    }
    // With a token the present addresses and time are recorded as if just registered, so the first
    // answer has something to compare with.
    if (hasToken) freshness_->registered(now(), localIps());
    gdmThread_ = std::make_unique<GdmResponderThread>(
        c, [this] { return identity(); }, [this] { keepRegistrationFresh(); });
    gdmThread_->start();
}

// Takes apart what serverSetUp() built, on the loop's thread. The queue goes first so that other
// threads can add no more tasks, and waiting polls are answered while their connections are still
// open.
void PlexCompanion::serverTearDown() {
    {
        std::lock_guard<std::mutex> lock(deferMutex_);
        deferQueue_.reset();
    }
    flushPendingPolls();
    pollTimer_.reset();
    pingTimer_.reset();
    gdm_.reset();
    if (server_) server_->close();
    // Closing ran the streams' aborted handlers after the liveness flag went down.
    notificationClients_.clear();
    meshClients_.clear();
    server_.reset();
    serverLoop_.reset();
}

// Ends both modes; only the first call after a start does anything, so the destructor may call it
// again. The own-thread path blocks until both threads have ended, so it must not be called from
// either of them.
void PlexCompanion::stop() {
    if (!running_.exchange(false)) return;
    // Lowered before any teardown, so that tasks already queued find it false and leave the
    // members alone.
    alive_->store(false);
    if (!ownThreadMode_) {
        teardownAccountRegistration();
        unsubscribeNetworkChanges();
        // Pending polls get the current timeline before their connections close.
        serverTearDown();
        logInfo(kTag, "Companion stopped");
        return;
    }
    // The pointer is copied under the lock and used outside it, which keeps the queue alive
    // without holding the mutex during the call.
    std::shared_ptr<net::DeferQueue> queue;
    {
        std::lock_guard<std::mutex> lock(deferMutex_);
        queue = deferQueue_;
    }
    // Not through defer(): the liveness flag is already down and would drop this task.
    if (queue) {
        // Closing has to happen on the loop's thread. It also lets uv_run() there return, after
        // which that thread runs serverTearDown() and can be joined.
        queue->defer([this] {
            flushPendingPolls();
            if (pollTimer_) pollTimer_->stop();
            if (pingTimer_) pingTimer_->stop();
            gdm_.reset();
            if (server_) server_->close();
            // What is left on the loop (the binding's wake-up) does not keep it running.
        });
    }
    if (serverThread_.joinable()) serverThread_.join();
    // Wakes the discovery thread through its pipe; a registration it is sending ends first.
    if (gdmThread_) gdmThread_->stop();
    gdmThread_.reset();
    freshness_.reset();
    // After the join no other thread runs this loop, so its handles may be walked and closed from
    // here.
    if (ownLoop_ != nullptr) {
        uv_walk(
            ownLoop_,
            [](uv_handle_t* h, void*) {
                // Closing a handle twice aborts in libuv, hence the test.
                if (!uv_is_closing(h)) uv_close(h, nullptr);
            },
            nullptr);
        int passes = 0;
        // A closed handle leaves the loop only when a pass has run its close step. The limit of 64
        // passes keeps a handle that never finishes from hanging the stop.
        while (uv_loop_alive(ownLoop_) && passes < 64) {
            uv_run(ownLoop_, UV_RUN_NOWAIT);
            ++passes;
        }
        // Fails while handles remain. The loop's memory is then kept, since those handles still
        // point into it.
        const int rc = uv_loop_close(ownLoop_);
        if (rc != 0) {
            logWarn(kTag,
                    "Companion loop still had handles after %d drain passes (%s); leaking it "
                    "rather than blocking",
                    passes, uv_err_name(rc));
        } else {
            delete ownLoop_;
        }
        ownLoop_ = nullptr;
    }
    pendingPolls_.clear();
    logInfo(kTag, "Companion stopped");
}

// Queues a task for the loop from whichever thread calls. False means there is no queue, before
// setup or after teardown, or that the queue refused it. True is no promise that it runs: liveness
// is tested when its turn comes.
bool PlexCompanion::defer(std::function<void()> task) {
    std::shared_ptr<net::DeferQueue> queue;
    {
        std::lock_guard<std::mutex> lock(deferMutex_);
        queue = deferQueue_;
    }
    if (!queue) return false;
    Alive alive = alive_;
    return queue->defer([alive, task = std::move(task)] {
        if (alive->load()) task();
    });
}

// Runs slow work away from the loop and then `done` on it. `work` runs without a liveness check
// and may outlast the companion, so it must own what it uses; `done` is skipped after a stop and
// may use members.
void PlexCompanion::offLoop(std::function<void()> work, std::function<void()> done) {
    Alive alive = alive_;
    if (config_.eventLoop != nullptr) {
        config_.eventLoop->queueWork(
            std::move(work),
            [alive, done = std::move(done)] {
                if (alive->load()) done();
            },
            "companion-lookup");
        return;
    }
    std::shared_ptr<net::DeferQueue> queue;
    {
        std::lock_guard<std::mutex> lock(deferMutex_);
        queue = deferQueue_;
    }
    // Without a queue `done` could not be delivered, so `work` is not started either.
    if (!queue) return;
    // The detached thread holds the queue itself, so handing back `done` stays possible after the
    // companion has dropped its own pointer.
    std::thread([alive, queue, work = std::move(work), done = std::move(done)]() mutable {
        work();
        queue->defer([alive, done = std::move(done)] {
            if (alive->load()) done();
        });
    }).detach();
}

// Playback callbacks may come from other threads, so both steps are queued: waiting polls are
// answered first, then subscribers get the timeline.
void PlexCompanion::notifyStateChanged() {
    defer([this] {
        flushPendingPolls();
        pushTimelineToSubscribers();
    });
}

// Callers set the state before they notify, so the queued task finds the new value.
void PlexCompanion::setState(const char* state) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    lastState_ = state;
}

void PlexCompanion::onTrackChanged(const PlayQueueItem*) { notifyStateChanged(); }
void PlexCompanion::onPlaybackStarted() {
    setState("playing");
    notifyStateChanged();
}
void PlexCompanion::onPlaybackStopped() {
    setState("stopped");
    notifyStateChanged();
}
void PlexCompanion::onPlaybackPaused() {
    setState("paused");
    notifyStateChanged();
}
void PlexCompanion::onPlaybackResumed() {
    setState("playing");
    notifyStateChanged();
}
void PlexCompanion::onBufferingStateChanged(bool) { notifyStateChanged(); }

// An empty or unchanged name does nothing. A new one reaches controllers at once, and the account
// service only while running with a token.
void PlexCompanion::setClientName(const std::string& name) {
    bool hasToken = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (name.empty() || name == config_.clientName) return;
        config_.clientName = name;
        hasToken = !config_.plexToken.empty();
    }
    notifyStateChanged();
    if (!running_.load() || !hasToken) return;
    // Registration is sent off the calling thread in both modes, so a slow network does not hold
    // up the caller.
    if (config_.eventLoop != nullptr)
        config_.eventLoop->queueWork(registrationJob(false), nullptr, "account-register");
    else
        // The job holds copies only, so it may outlive the companion.
        std::thread(registrationJob(false)).detach();
}

// The token is stored in either mode, but only the shared loop registers again at once.
void PlexCompanion::setPlexToken(const std::string& token) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (token == config_.plexToken) return;
        config_.plexToken = token;
    }
    if (!running_.load() || config_.eventLoop == nullptr) return;
    Alive alive = alive_;
    // The old registration is taken down before the new one is set up. As this may run later as a
    // posted task, it checks liveness before it touches a member.
    auto again = [this, alive] {
        if (!alive->load()) return;
        teardownAccountRegistration();
        setupAccountRegistration();
    };
    if (config_.eventLoop->isLoopThread())
        again();
    else
        config_.eventLoop->post(again);
}

void PlexCompanion::setBrowser(BrowserPtr browser) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    browser_ = std::move(browser);
}

PlexCompanion::BrowserPtr PlexCompanion::browser() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return browser_;
}

// Hands out a copy, so the caller can go through it without holding the lock while the loop
// changes the original.
std::map<std::string, PlexCompanion::Subscriber> PlexCompanion::subscribers() const {
    std::lock_guard<std::mutex> lock(subscriberMutex_);
    return subscribers_;
}

// Opens the listening socket again on the port in use, which may differ from the one first
// configured, so the address controllers know stays valid. Only the shared-loop mode does this.
void PlexCompanion::rebindHttpListener() {
    if (ownThreadMode_) return;
    defer([this] {
        if (!server_) return;
        server_->stopListening();
        const uint16_t port = port_.load();
        if (server_->listen(port)) {
            logInfo(kTag, "HTTP server re-listening on port %d", port);
        } else {
            logWarn(kTag,
                    "HTTP re-listen on port %d failed \u2014 this player will stay unreachable "
                    "until it is restarted",
                    port);
        }
    });
}

// Clears the pointer first and then waits for a marker task to pass through the loop. Once it has
// run, loop work that picked up the old pointer before the marker has finished. The wait ends
// after 500 ms even if the loop is busy, so a return alone does not prove the drain.
void PlexCompanion::clearVizControllerAndDrain() {
    vizController_.store(nullptr);
    if (!running_.load()) return;
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared by both sides because the wait can time out and leave while the task is still queued.
    auto record = std::make_shared<Done>();
    std::shared_ptr<net::DeferQueue> queue;
    {
        std::lock_guard<std::mutex> lock(deferMutex_);
        queue = deferQueue_;
    }
    // Deferred without the liveness check: the task touches only the shared record.
    if (!queue || !queue->defer([record] {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->done = true;
            record->cv.notify_all();
        }))
        return;
    std::unique_lock<std::mutex> lock(record->mutex);
    record->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return record->done; });
}

void PlexCompanion::logRequest(const net::HttpRequest& request, AudioLogger::LogLevel level,
                               const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogRequest(request, {}, level, format, args);
    va_end(args);
}

void PlexCompanion::logRequestOn(const net::HttpRequest& request, const std::string& subject,
                                 AudioLogger::LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogRequest(request, subject, level, format, args);
    va_end(args);
}

void PlexCompanion::vlogRequest(const net::HttpRequest& request, const std::string& subject,
                                AudioLogger::LogLevel level, const char* format, va_list args) {
    AudioLogger& logger = AudioLogger::getInstance();
    // Tested before the count, so a line that would not be shown does not use up its turn.
    if (!logger.enabled(level)) return;
    // One key per client, request, subject and line (its format names it).
    const std::uint64_t admitted = requestLines_.admit(
        request.remoteAddress + ' ' + request.method + ' ' + request.path + ' ' + subject + ' ' +
        std::to_string(reinterpret_cast<std::uintptr_t>(format)));
    // Zero means this line is held back for now. A result of 4 means it is printed and stands for
    // 3 earlier ones as well, hence the minus one below.
    if (admitted == 0) return;
    char text[AudioLogger::kLevelTextSize];
    // A negative result is a formatting error and leaves the buffer's content unreliable, so it is
    // emptied; longer text is cut to the buffer.
    if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    if (admitted > 1)
        logger.log(level, kTag, "%s (%llu similar requests from %s held back)", text,
                   static_cast<unsigned long long>(admitted - 1), request.remoteAddress.c_str());
    else
        logger.log(level, kTag, "%s", text);
}

// Screens a request before its route: true lets it through, false means the 400 reply has already
// been sent. The query is checked first, and headers only when it passes. Header names are
// compared in lower case, and those without the "x-plex-" prefix are not checked.
bool PlexCompanion::admitRequest(const net::ResponsePtr& reply, net::HttpRequest& request) {
    const char* what = nullptr;
    if (!queryIsUtf8(request.query)) {
        what = "query";
    } else {
        for (const auto& [name, value] : request.headers)
            if (name.rfind("x-plex-", 0) == 0 && !isUtf8(value)) what = "header";
    }
    if (what == nullptr) return true;
    logRequestOn(request, request.path, AudioLogger::LogLevel::Warn,
                 "Refusing a request whose %s is not UTF-8 (%s)", what, request.path.c_str());
    // The preferences API's words for it, which its clients already read.
    answerText(reply, "400 Bad Request",
               std::string(what == std::string_view("query") ? "value" : what) + " is not UTF-8");
    return false;
}

// The handlers hold a bare pointer to the companion, so the server must go before it does; the
// destructor's stop() sees to that.
void PlexCompanion::registerRoutes() {
    auto& s = *server_;
    s.get("/resources", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        logRequest(q, AudioLogger::LogLevel::Info, "HTTP GET /resources");
        answerXml(r, buildResourcesXml());
    });
    s.get("/player/timeline/poll",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) { handlePoll(r, q); });
    s.get("/player/timeline/subscribe",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) { handleSubscribe(r, q); });
    s.get("/player/timeline/unsubscribe",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) { handleUnsubscribe(r, q); });
    s.get("/player/playback/playMedia",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) { handlePlayMedia(r, q); });
    s.get("/player/playback/createPlayQueue",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) { handleCreatePlayQueue(r, q); });
    registerTransportRoutes();
    registerVisualizerRoutes();
    registerSinkRoutes();
    registerSystemRoutes();
    registerPrefsRoutes();
    // Both event streams share one handler and differ in the client list they join and in the last
    // flag.
    s.get("/:/eventsource/notifications", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        handleEventStream(r, q, notificationClients_, false);
    });
    s.get("/:/eventsource/notifications/mesh",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) {
              handleEventStream(r, q, meshClients_, true);
          });
    // Browsers send OPTIONS before some cross-origin calls; this one route answers that with the
    // headers and an empty body.
    s.options("/*", [](const net::ResponsePtr& r, net::HttpRequest&) {
        writeCorsHeaders(*r);
        r->end();
    });
}

}  // namespace player
