/*
 * Keeps this player registered with the Plex account service under its current local addresses: at
 * setup, after network changes and at a regular refresh. The methods here decide when,
 * registrationJob packs the needed settings into a function that stands on its own, and
 * queueRegistration hands it to the event loop as work. lastLocalIps_ and lastRegistration_ hold
 * what the next decision is compared with. A network change can also bind discovery and the HTTP
 * listener again, even without a token.
 */
#include "engine/companion/account_registration.h"
#include "engine/companion/gdm_discovery.h"
#include "engine/companion/plex_companion.h"
#include "engine/companion/registration_freshness.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/net/loop_timer.h"
#include "engine/foundation/net/server_loop.h"
#include "engine/foundation/network_interfaces.h"
#include "engine/foundation/network_monitor.h"
#include "engine/plex/plex_device_manager.h"

namespace player {

namespace {

constexpr const char* kTag = "PlexCompanion";

// The separator is added only once out has text, so a and b joined by a comma and a space give "a,
// b" with nothing in front.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

}  // namespace

// Everything the job needs is copied here, on the loop: the job may run after stop and
// must not touch the companion then, only (for the refresh) its registry through the
// liveness flag.
std::function<void()> PlexCompanion::registrationJob(bool refreshDevices) {
    RegistrationInfo info;
    {
        // Only the name and the token are read under the lock. The other settings are read without
        // it and so must not change while the companion runs.
        std::lock_guard<std::mutex> lock(stateMutex_);
        info.clientName = config_.clientName;
        info.token = config_.plexToken;
    }
    info.baseUrl = config_.accountBaseUrl;
    info.clientIdentifier = config_.clientIdentifier;
    info.version = config_.version;
    info.platform = config_.platform;
    info.device = config_.device;
    // The port is taken when the job is made, not when it runs, so the listener must have its port
    // by then.
    info.port = port_.load();
    auto listIps = config_.localIPv4;
    platform::HttpEventLoop* http = config_.httpLoop;
    auto authExpired = config_.onAuthExpired;
    // Without a refresh the registry stays null, and that alone makes the job skip the device
    // fetch.
    PlexDeviceManager* registry = refreshDevices ? deviceManager : nullptr;
    auto devicesChanged = onDevicesChanged;
    Alive alive = alive_;
    return [info, listIps, http, authExpired, registry, devicesChanged, alive] {
        // Unlike the settings, the addresses are read when the job runs, so a change while it was
        // queued is still picked up. An empty list skips the registration but not the device
        // refresh.
        const auto ips = listIps ? listIps() : platform::listLocalIPv4();
        if (ips.empty()) {
            logError(kTag, "No local IPs for the Plex account service registration");
        } else {
            std::vector<std::string> uris;
            for (const auto& ip : ips)
                uris.push_back("http://" + ip + ":" + std::to_string(info.port));
            logInfo(kTag, "Advertising to the Plex account service: %s",
                    joined(uris, ", ").c_str());
            // Only 401 and 403 mean that the token was turned down. Other failures, such as a 500,
            // are logged and do not signal an expired login.
            const auto rejected = [authExpired](int status) {
                if ((status == 401 || status == 403) && authExpired) {
                    logError(kTag,
                             "Plex account service rejected token (HTTP %d) \u2014 signalling "
                             "auth_expired",
                             status);
                    authExpired();
                }
            };
            if (http != nullptr) {
                http->post(
                    buildRegistrationRequest(info, ips),
                    [](const platform::HttpResponse& r, const std::string&) {
                        logInfo(kTag, "Plex account service registration succeeded (HTTP %d)",
                                r.statusCode);
                    },
                    [rejected](const std::string& error, int status) {
                        logError(kTag, "Plex account service registration failed: %s",
                                 error.c_str());
                        rejected(status);
                    });
            } else {
                // No HTTP interface: a client of its own, blocking this thread (never the
                // engine loop) for up to the request's limit.
                platform::CurlHttpClient client;
                platform::HttpResponse reply;
                std::string body;
                if (client.executeRequest(buildRegistrationRequest(info, ips), reply, body))
                    logInfo(kTag, "Plex account service registration succeeded (HTTP %d)",
                            reply.statusCode);
                else
                    logError(kTag, "Plex account service registration failed: %s",
                             client.getLastError());
                // Asked after success and failure alike, as a status other than 401 or 403 has no
                // effect.
                rejected(reply.statusCode);
            }
        }
        // The flag is tested before the registry is used and again after the fetch, during which
        // the companion may have stopped. A result of zero still announces a change; only a
        // negative one counts as failure.
        if (registry != nullptr && alive->load()) {
            logInfo(kTag, "12h refresh: fetching device list from the Plex account service");
            if (registry->fetchDevicesFromCloud() >= 0 && devicesChanged && alive->load())
                devicesChanged();
        }
    };
}

// The settings are copied now, on the calling thread, and only the request waits in the queue. The
// event loop pointer is not tested here, so callers must have done that.
void PlexCompanion::queueRegistration(const char* label, bool refreshDevices) {
    config_.eventLoop->queueWork(registrationJob(refreshDevices), nullptr, label);
}

void PlexCompanion::setupAccountRegistration() {
    if (config_.eventLoop == nullptr || !serverLoop_) return;
    {
        // The lock must be released before queueRegistration, because registrationJob takes the
        // same mutex and a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (config_.plexToken.empty()) return;
    }
    queueRegistration("account-register", false);
    // Remembered so that a later network event with the same addresses does not register again.
    lastLocalIps_ = localIps();
    lastRegistration_ = now();
    // The refresh is due by the companion's clock, checked now and then, so that a test can
    // move the clock instead of waiting twelve hours.
    registrationTimer_ = std::make_unique<net::LoopTimer>(serverLoop_->uvLoop());
    // The timer alone must not hold the loop open when everything else on it has ended.
    registrationTimer_->setKeepsLoopAlive(false);
    registrationTimer_->start(config_.registrationCheckMs, config_.registrationCheckMs, [this] {
        // With a refresh of twelve hours, a check after 11:59 does nothing and the first check at
        // or after 12:00 registers.
        if (now() - lastRegistration_ < config_.registrationRefresh) return;
        // Set before the token test, so with an empty token the next try comes a full refresh
        // interval later and not at the next check.
        lastRegistration_ = now();
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (config_.plexToken.empty()) return;
        }
        queueRegistration("account-refresh", true);
    });
}

// Destroying the timer ends the checks; a second call finds nothing to reset and does no harm.
void PlexCompanion::teardownAccountRegistration() { registrationTimer_.reset(); }

std::vector<std::string> PlexCompanion::localIps() const {
    return config_.localIPv4 ? config_.localIPv4() : platform::listLocalIPv4();
}

// Discovery and the listener need binding again after a change whether or not there is a
// token, so the handler lives while the companion runs; only registering needs the token.
void PlexCompanion::subscribeNetworkChanges() {
    // Both are needed: the monitor reports the change, and the event loop runs the registration
    // that may follow.
    if (config_.networkMonitor == nullptr || config_.eventLoop == nullptr) return;
    lastLocalIps_ = localIps();
    Alive alive = alive_;
    networkSubscription_ =
        config_.networkMonitor->subscribe([this, alive](const platform::NetworkChangeEvent& e) {
            if (alive->load()) onNetworkChange(e);
        });
}

void PlexCompanion::unsubscribeNetworkChanges() {
    // Zero stands for no subscription, so a repeated call or one without an earlier subscribe does
    // nothing.
    if (config_.networkMonitor != nullptr && networkSubscription_ != 0)
        config_.networkMonitor->unsubscribe(networkSubscription_);
    networkSubscription_ = 0;
}

void PlexCompanion::onNetworkChange(const platform::NetworkChangeEvent& event) {
    if (!running_.load()) return;
    const bool invalidated = event.kind == platform::SocketsInvalidated;
    auto ips = localIps();
    // The lists are compared in order, so the same addresses in another order count as a change.
    // Dropped sockets go on even if the addresses are the same.
    if (ips == lastLocalIps_ && !invalidated) return;
    const char* reason = invalidated ? "sockets invalidated" : "network change";
    lastLocalIps_ = std::move(ips);
    bool hasToken = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        hasToken = !config_.plexToken.empty();
    }
    if (hasToken) {
        logInfo(kTag, "Re-registering with the Plex account service (%s)", reason);
        // lastRegistration_ is left as it is, so the periodic device refresh keeps its own pace.
        queueRegistration("account-register", false);
    }
    if (!gdm_) return;
    if (!invalidated) {
        // After a plain address change discovery is set up again only if an earlier bind is
        // waiting for a retry; otherwise it is left running. The mark is cleared before setUp so
        // that anything setUp records about the new attempt is not wiped.
        if (!gdm_->bindRetryPending()) return;
        gdm_->clearBindRetryPending();
        logInfo(kTag, "Retrying GDM bind after interface change");
        gdm_->setUp(gdmBrowse_);
        return;
    }
    // The system dropped this process's sockets (after sleep): both are bound afresh, and
    // the browse interval starts over.
    logInfo(kTag, "Rebinding GDM discovery (sockets invalidated)");
    gdm_->clearBindRetryPending();
    // The old sockets are given up before new ones are set up, and the mark is cleared first here
    // too.
    gdm_->tearDown();
    gdm_->setUp(gdmBrowse_);
    if (server_) rebindHttpListener();
}

void PlexCompanion::keepRegistrationFresh() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (config_.plexToken.empty()) return;
    }
    // The addresses are passed as a function, so they are listed only if the check asks for them.
    // A null reason means that nothing is due.
    const char* reason = freshness_->due(now(), [this] { return localIps(); });
    if (reason == nullptr) return;
    logInfo(kTag, "Re-registering with the Plex account service (%s)", reason);
    // The job runs here on the calling thread instead of being queued, so without an HTTP loop
    // this call blocks until the request ends.
    registrationJob(false)();
    // The job returns no result, so the attempt is recorded whether or not the service accepted
    // it.
    freshness_->registered(now(), localIps());
}

}  // namespace player
