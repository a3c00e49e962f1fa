/*
 * Holds the core of a client for one Plex server: its start and end of life, the choice of address
 * and token, and the blocking request that the identity and section lookups are built on. Each try
 * in apiRequest asks for a base address, from the registry, the configuration or a blocking
 * search, then adds the headers and sends on the caller's own thread. The event loop carries no
 * blocking requests; here it sends the stop requests of a dying client. The registry and machine
 * id are read without a lock, so they must be set before threads share the client. Failures come
 * back as false or empty text, with the reason in the per-thread error.
 */
#include "engine/plex/plex_media_browser.h"

#include <curl/curl.h>

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "engine/foundation/curl_global.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/curl_http_event_loop.h"
#include "engine/foundation/http_redact.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "engine/plex/stream_decision.h"
#include "engine/plex/url_encode.h"

namespace player {

// One text per thread, shared by all clients used on that thread. A successful request does not
// clear it, so it means something only right after a failure.
thread_local std::string PlexMediaBrowser::error_;

// Features are gathered with a trailing space each, and the last space is dropped before the
// brackets close: "HTTP2 SSL " becomes "[HTTP2 SSL]", and no features gives "[]".
std::string getHttpClientInfo() {
    platform::ensureCurlGlobalInit();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->version) return "curl (unknown)";
    std::string out = std::string("curl ") + info->version;
    if (info->ssl_version) out += std::string(" (") + info->ssl_version + ")";
    std::string features;
    const long f = info->features;
    if (f & CURL_VERSION_HTTP2) features += "HTTP2 ";
#ifdef CURL_VERSION_HTTP3
    if (f & CURL_VERSION_HTTP3) features += "HTTP3 ";
#endif
    if (f & CURL_VERSION_SSL) features += "SSL ";
    if (f & CURL_VERSION_IPV6) features += "IPv6 ";
    if (f & CURL_VERSION_ASYNCHDNS) features += "AsyncDNS ";
#ifdef CURL_VERSION_BROTLI
    if (f & CURL_VERSION_BROTLI) features += "brotli ";
#endif
#ifdef CURL_VERSION_ZSTD
    if (f & CURL_VERSION_ZSTD) features += "zstd ";
#endif
    if (!features.empty()) features.pop_back();
    out += " [" + features + "]";
    return out;
}

// A loop passed in is borrowed: it must outlive the client, because the destructor may still post
// on it, and the client never stops it.
PlexMediaBrowser::PlexMediaBrowser(const Config& config, platform::HttpEventLoop* loop)
    : config_(config) {
    defaultPolicy_.directPlayCodecs = clientDirectPlayCodecs();
    static std::once_flag logged;
    std::call_once(logged, [] { logInfo("Startup", "%s", getHttpClientInfo().c_str()); });
    if (loop) {
        loop_ = loop;
        return;
    }
    ownedLoop_ = std::make_shared<platform::CurlHttpEventLoop>();
    loop_ = ownedLoop_.get();
    // The thread keeps its own reference, so a client released on this very thread (by a
    // task it ran) leaves the loop alive until runPersistent returns.
    loopThread_ = std::thread([loop = ownedLoop_] { loop->runPersistent(); });
    // Linux limits thread names to 15 characters; a longer one would be refused and the thread
    // left unnamed.
    pthread_setname_np(loopThread_.native_handle(), "browser-http");
}

// The stop requests come first because they also arrange the end of an owned loop; without that
// the join would wait forever. A thread cannot join itself, so a client released on its own loop
// thread detaches it instead.
PlexMediaBrowser::~PlexMediaBrowser() {
    sendStopRequestsOnDestruction();
    if (!ownedLoop_) return;
    if (loopThread_.joinable()) {
        if (loopThread_.get_id() == std::this_thread::get_id()) {
            loopThread_.detach();
        } else {
            loopThread_.join();
        }
    }
}

// Conversions left running would hold server transcoder slots until the server's own
// idle timeout, so every session this client started is stopped as it goes away. The
// requests capture nothing of the client. An owned loop is stopped only after they ended
// (or after 2 s), then its thread is joined by the destructor.
void PlexMediaBrowser::sendStopRequestsOnDestruction() {
    // Taking the whole set in one swap keeps the lock short: no request is built or posted while
    // mutex_ is held.
    std::set<std::string> sessions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions.swap(transcodeSessions_);
    }
    // The registry is read only when there is a conversion to stop: a client released on its
    // own loop thread is destroyed after its owner saw it expire, and the owner may have let
    // the registry go by then.
    std::string base;
    if (!sessions.empty()) {
        // With a registry only an address it already knows is used, since a search would hold up
        // the destructor. No address means nothing can be sent, and clearing the set lets an owned
        // loop stop at once.
        if (hasRegistry()) base = registry_->resolvedUri(deviceMachineId_);
        if (base.empty() && !hasRegistry()) base = config_.serverUrl;
        if (base.empty()) sessions.clear();
    }

    platform::CurlHttpEventLoop* owned = ownedLoop_.get();
    // Counts the requests still open. Success and failure both lower it, and the one that sees 1
    // is the last: with two sessions fetch_sub returns 2, then 1, and the owned loop stops. On a
    // borrowed loop the count has no effect.
    auto pending = std::make_shared<std::atomic<int>>(static_cast<int>(sessions.size()));
    auto done = [owned, pending] {
        if (pending->fetch_sub(1) == 1 && owned) owned->stop();
    };
    for (const auto& key : sessions) {
        platform::HttpRequest request;
        request.url = base + "/audio/:/transcode/universal/stop?session=" +
                      urlEncode(config_.clientIdentifier + "-" + key);
        request.timeoutMs = 2000;
        request.timeoutMode = platform::HttpTimeoutMode::Total;
        addPlexHeaders(request);
        logInfo("Plex", "stopping conversion session %s on release%s", key.c_str(),
                logSuffix().c_str());
        loop_->post(
            request, [done](const platform::HttpResponse&, const std::string&) { done(); },
            [done](const std::string&, int) { done(); });
    }
    if (owned) {
        if (sessions.empty()) {
            owned->stop();
        } else {
            // A backstop in case some request never reports back. At 2500 ms it fires after the
            // 2000 ms limit of the requests, so they normally end by themselves first.
            owned->setTimeout([owned] { owned->stop(); }, 2500);
        }
    }
}

// The throttle stays 0, meaning every timeline report is sent, unless the registry calls this
// machine a service.
void PlexMediaBrowser::setDeviceManager(PlexBrowserRegistry* registry,
                                        const std::string& machineId) {
    registry_ = registry;
    deviceMachineId_ = machineId;
    if (registry_ && registry_->isService(machineId))
        timelineThrottleMs_ = kServiceTimelineThrottleMs;
}

// An id set here spares getMachineIdentifier its request to the server.
void PlexMediaBrowser::setMachineIdentifier(const std::string& id) {
    std::lock_guard<std::mutex> lock(idMutex_);
    machineIdentifier_ = id;
}

void PlexMediaBrowser::setSectionKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(idMutex_);
    sectionKey_ = key;
}

// The pointer refers to this thread's text and holds only until the next error is stored on the
// same thread; copy it to keep it.
const char* PlexMediaBrowser::getLastError() const { return error_.c_str(); }

void PlexMediaBrowser::setLastError(const std::string& text) { error_ = text; }

std::string PlexMediaBrowser::logSuffix() const {
    return logLabel_.empty() ? std::string() : " [" + logLabel_ + "]";
}

// Falls back to the configured address while the registry has none. getAuthToken has no such
// fallback: with a registry attached, its answer is used even when empty.
std::string PlexMediaBrowser::getServerUrl() const {
    if (hasRegistry()) {
        std::string uri = registry_->resolvedUri(deviceMachineId_);
        if (!uri.empty()) return uri;
    }
    return config_.serverUrl;
}

std::string PlexMediaBrowser::getAuthToken() const {
    if (hasRegistry()) return registry_->accessToken(deviceMachineId_);
    return config_.token;
}

// Both outputs are written even when the result is false, so a caller must check the result and
// not just one of the texts.
bool PlexMediaBrowser::urlCredentials(std::string& url, std::string& token) const {
    url = getServerUrl();
    token = getAuthToken();
    return !url.empty() && !token.empty();
}

// May block for up to the race budget while the registry searches, but only when neither the
// registry nor the configuration gives an address.
std::string PlexMediaBrowser::resolveServerUrlForRequest() {
    std::string url = getServerUrl();
    if (!url.empty()) return url;
    if (!hasRegistry()) return {};
    // Waiting here would stall every other request and timer on this loop. The search is only
    // started, and this request fails with an empty address; a later one can use what the search
    // finds.
    if (loop_ && loop_->isLoopThread()) {
        logWarn("Plex", "resolve on loop thread for %s — resolving async, failing this request",
                deviceMachineId_.c_str());
        registry_->findBestConnectionAsync(deviceMachineId_, kRaceBudgetMs,
                                           [](const std::string&) {});
        return {};
    }
    return registry_->findBestConnection(deviceMachineId_, kRaceBudgetMs);
}

void PlexMediaBrowser::addPlexHeaders(platform::HttpRequest& request) const {
    const std::string token = getAuthToken();
    // Without a token the header is left out rather than sent empty.
    if (!token.empty()) request.headers.emplace_back("X-Plex-Token", token);
    request.headers.emplace_back("X-Plex-Client-Identifier", config_.clientIdentifier);
    request.headers.emplace_back("X-Plex-Product", kPlexProductName);
    request.headers.emplace_back("X-Plex-Version", config_.version);
    request.headers.emplace_back("X-Plex-Device-Name", config_.deviceName);
    request.headers.emplace_back("X-Plex-Platform", config_.platform);
    request.headers.emplace_back("Accept", "application/json");
}

namespace {

// The match is exact and case-sensitive; any other text, "post" included, becomes a GET.
platform::HttpMethod methodFromText(const std::string& method) {
    if (method == "POST") return platform::HttpMethod::Post;
    if (method == "PUT") return platform::HttpMethod::Put;
    if (method == "DELETE") return platform::HttpMethod::Delete;
    return platform::HttpMethod::Get;
}

long long elapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace

// Sends on the calling thread and returns once a try succeeds or the last one fails. The time
// limit holds for each try, so two tries of 30 s can take about 60 s, plus any address search.
// httpStatus stays 0 when no reply came.
bool PlexMediaBrowser::apiRequest(const std::string& method, const std::string& path,
                                  std::string& responseBody, const std::string& body,
                                  unsigned timeoutMs, int tries, int* httpStatus) {
    platform::CurlHttpClient client;
    const auto start = std::chrono::steady_clock::now();
    const std::string suffix = logSuffix();
    if (httpStatus) *httpStatus = 0;
    // A count of 0 or less still makes one try.
    const int attempts = tries < 1 ? 1 : tries;
    for (int n = 0; n < attempts; ++n) {
        // Asked anew in each round, so a retry can go to a different address after the reset
        // below.
        const std::string base = resolveServerUrlForRequest();
        if (base.empty()) {
            error_ = "No server URL available";
            logError("Plex", "%s %s: no server URL (machineId=%s)%s", method.c_str(), path.c_str(),
                     deviceMachineId_.c_str(), suffix.c_str());
            return false;
        }
        if (n == 0) {
            logInfo("Plex", "%s %s%s", method.c_str(), path.c_str(), suffix.c_str());
        } else {
            logInfo("Plex", "%s %s (retry, server=%s)%s", method.c_str(), path.c_str(),
                    base.c_str(), suffix.c_str());
        }
        platform::HttpRequest request;
        request.url = base + path;
        request.method = methodFromText(method);
        request.body = body;
        // A caller can shorten the configured limit but not extend it.
        request.timeoutMs = std::min(timeoutMs, config_.requestTimeoutMs);
        request.timeoutMode = platform::HttpTimeoutMode::Total;
        addPlexHeaders(request);
        platform::HttpResponse response;
        responseBody.clear();
        if (client.executeRequest(request, response, responseBody)) {
            if (httpStatus) *httpStatus = response.statusCode;
            logInfo("Plex", "%s %s → %d (%lldms, %zu bytes)%s", method.c_str(), path.c_str(),
                    response.statusCode, elapsedMs(start), responseBody.size(), suffix.c_str());
            return true;
        }
        if (httpStatus) *httpStatus = response.statusCode;
        // Only a missing reply is retried, and only with a registry that can look for another
        // connection. Any HTTP status shows that the server was reached, so it ends the request.
        if (n + 1 < tries && hasRegistry() && response.statusCode == 0) {
            registry_->resetConnection(deviceMachineId_);
            continue;
        }
        const std::string clientError = client.getLastError();
        // The text can reach the user or a log, so tokens in the address are masked first.
        error_ =
            "HTTP request to " + platform::redactTokens(request.url) + " failed: " + clientError;
        logError("Plex", "%s %s failed after %lldms: %s (server=%s)%s", method.c_str(),
                 path.c_str(), elapsedMs(start), clientError.c_str(), base.c_str(), suffix.c_str());
        // Drops whatever part of a reply had arrived, so a failed call leaves an empty body.
        responseBody.clear();
        return false;
    }
    return false;
}

// The lock is released during the request, so a slow server does not block the other users of
// idMutex_. Two threads may then both ask; the first id stored is kept and both return it.
std::string PlexMediaBrowser::getMachineIdentifier() {
    {
        std::lock_guard<std::mutex> lock(idMutex_);
        if (!machineIdentifier_.empty()) return machineIdentifier_;
    }
    std::string body;
    if (!apiRequest("GET", "/", body)) return {};
    const nlohmann::json doc = jsonParseRaw(body);
    const std::string id = jsonText(doc, "machineIdentifier");
    if (id.empty()) {
        error_ = "Could not get machineIdentifier from server";
        return {};
    }
    std::lock_guard<std::mutex> lock(idMutex_);
    if (machineIdentifier_.empty()) machineIdentifier_ = id;
    return machineIdentifier_;
}

// Once the id is cached or was set, this succeeds without any traffic.
bool PlexMediaBrowser::testConnection() { return !getMachineIdentifier().empty(); }

// May block on a request for the id; without a registry it answers false at once.
bool PlexMediaBrowser::isServiceSource() {
    if (!registry_) return false;
    return registry_->isService(getMachineIdentifier());
}

std::string PlexMediaBrowser::buildLibraryUri(const std::string& key) {
    const std::string id = getMachineIdentifier();
    if (id.empty()) return {};
    const char* scheme = (registry_ && registry_->isService(id)) ? "provider" : "server";
    return std::string(scheme) + "://" + id + "/com.plexapp.plugins.library" + key;
}

// A key set on this client wins over the registry's default for the machine.
std::string PlexMediaBrowser::getSectionKey() const {
    {
        std::lock_guard<std::mutex> lock(idMutex_);
        if (!sectionKey_.empty()) return sectionKey_;
    }
    if (hasRegistry()) return registry_->defaultMusicSectionKey(deviceMachineId_);
    return {};
}

// Falls back to the first section the server lists and remembers it, so that later calls find it
// through getSectionKey without a request. An empty result means the list was empty or could not
// be fetched.
std::string PlexMediaBrowser::ensureMusicSectionKey() {
    std::string key = getSectionKey();
    if (!key.empty()) return key;
    BrowseResult sections = fetchSections();
    if (sections.items.empty()) return {};
    key = sections.items.front().ratingKey;
    if (hasRegistry()) {
        registry_->setDefaultMusicSectionKey(deviceMachineId_, key);
    } else {
        std::lock_guard<std::mutex> lock(idMutex_);
        sectionKey_ = key;
    }
    return key;
}

}  // namespace player
