/*
 * Mirrors a store's local state to a preference service over HTTPS, using a change time kept in
 * the user defaults to decide which side wins. Both directions first ask address() for a usable
 * URL and stop without one. A push serializes the state and sends it, and its completion only
 * logs. A pull compares times when the reply arrives and posts any adoption to the main thread,
 * where the derived store applies the value. The first pull may turn into a push, so it depends on
 * the first-sync flag being written early. The shared services sit behind their own mutex and are
 * handed out as copies.
 */
#include "app/prefs/cloud_pref_store.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/net/url_parse.h"
#include "app/net/url_session.h"
#include "app/prefs/cloud_sync_rules.h"
#include "app/seam/main_thread.h"
#include "app/seam/user_defaults.h"

namespace vorlind {

namespace {

std::mutex& servicesMutex() {
    static std::mutex m;
    return m;
}

// A function-local static is built on first use, so installing services does not depend on the
// initialization order of other files' globals.
std::optional<CloudPrefServices>& installed() {
    static std::optional<CloudPrefServices> services;
    return services;
}

}  // namespace

void CloudPrefStore::installSharedServices(CloudPrefServices services) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    installed() = std::move(services);
}

std::optional<CloudPrefServices> CloudPrefStore::sharedServices() {
    std::lock_guard<std::mutex> lock(servicesMutex());
    return installed();
}

CloudPrefStore::CloudPrefStore(CloudPrefServices services, SyncKeys keys)
    : services_(std::move(services)), keys_(std::move(keys)) {}

CloudPrefStore::~CloudPrefStore() = default;

void CloudPrefStore::configure(const std::string& baseAddress, const std::string& token) {
    bridgeURL_ = baseAddress;
    authToken_ = token;
}

void CloudPrefStore::log(LogLevel level, const std::string& text) const {
    appLog(level, keys_.tag.c_str(), text);
}

void CloudPrefStore::markChangedNow() {
    defaults().setInt(keys_.updatedAtKey, cloud_sync_rules::nowMillis());
}

// A value returned here also guarantees that authToken_ is set, which is why the callers
// dereference it without a check.
std::optional<std::string> CloudPrefStore::address() const {
    if (!bridgeURL_ || !authToken_) return std::nullopt;
    std::string url = cloud_sync_rules::valueAddress(*bridgeURL_, keys_.prefKey);
    // The token goes out in a header: never over plain HTTP.
    if (url.rfind("https://", 0) != 0 || !isValidUrl(url)) return std::nullopt;
    return url;
}

void CloudPrefStore::syncToCloud() {
    const auto url = address();
    if (!url) {
        if (keys_.warnsSkippedPush)
            log(LogLevel::Warn, cloud_sync_rules::skippedLine(bridgeURL_, authToken_.has_value()));
        return;
    }
    // A state that was never stamped goes out with time 0.
    const std::int64_t updatedAt = defaults().getInt(keys_.updatedAtKey).value_or(0);
    const auto body = cloud_sync_rules::pushBody(makeCloudValue(), updatedAt);
    // The state could not be written as JSON; nothing is sent or logged.
    if (!body) return;

    UrlRequest request;
    request.url = *url;
    request.method = "PUT";
    request.headers = {{"X-Plex-Token", *authToken_}, {"Content-Type", "application/json"}};
    request.body = *body;
    request.timeout = std::chrono::milliseconds(kRequestTimeoutMs);
    auto session = services_.session ? services_.session : UrlSession::shared();
    // The completion holds nothing of the store.
    session->dataTask(std::move(request),
                      [tag = keys_.tag, reads = keys_.readsPushStatus](const UrlResult& result) {
                          if (auto line = cloud_sync_rules::pushOutcome(result, reads))
                              appLog(line->level, tag.c_str(), line->text);
                      });
}

void CloudPrefStore::pullFromCloud() {
    const auto url = address();
    if (!url) return;

    if (!defaults().getBool(keys_.initialSyncKey).value_or(false)) {
        // Set before anything else: a first sync that then fails is not repeated.
        defaults().setBool(keys_.initialSyncKey, true);
        if (hasLocalState()) {
            log(LogLevel::Info, cloud_sync_rules::kInitialPushLine);
            // Stamped before the push, because syncToCloud reads the change time from the
            // defaults. In the other order the state would go out with the old time, or 0.
            markChangedNow();
            syncToCloud();
            return;
        }
        log(LogLevel::Info, cloud_sync_rules::kInitialPullLine);
    }

    UrlRequest request;
    request.url = *url;
    request.headers = {{"X-Plex-Token", *authToken_}};
    request.timeout = std::chrono::milliseconds(kRequestTimeoutMs);
    auto session = services_.session ? services_.session : UrlSession::shared();
    // shared_from_this needs a shared_ptr owner; on a store not held by one it throws
    // std::bad_weak_ptr.
    std::weak_ptr<CloudPrefStore> weak = shared_from_this();
    // The keys, defaults and main thread are captured by value, so the completion can still log a
    // failure once the store is gone.
    session->dataTask(std::move(request), [weak, keys = keys_, defaults = services_.defaults,
                                           main = services_.mainThread](const UrlResult& result) {
        auto store = weak.lock();
        // A store that has gone away ends the pull quietly unless there is an error to log.
        if (!store || !result.data || result.error) {
            if (result.error)
                appLog(LogLevel::Warn, keys.tag.c_str(),
                       "pull failed: " + result.error->description);
            return;
        }
        if (!result.response || result.response->statusCode != 200) return;
        auto reply = cloud_sync_rules::readPullReply(*result.data);
        if (!reply) {
            appLog(LogLevel::Warn, keys.tag.c_str(), "pull: invalid response");
            return;
        }
        // Read now rather than when the request was sent, so a local change made while it was
        // under way counts.
        const std::int64_t local = defaults->getInt(keys.updatedAtKey).value_or(0);
        const std::int64_t server = reply->updatedAt;
        // Strictly later: local 100 and server 250 adopts, while 100 and 100 keeps the local
        // state.
        if (local < server) {
            appLog(LogLevel::Info, keys.tag.c_str(),
                   "adopting server state (" + store->adoptionCounts(reply->value));
            // The value is moved only after adoptionCounts has read it. In the task the server's
            // time is written after applyCloudValue, so it replaces any time that step leaves in
            // the key, and the next pull of the same value finds equal times and adopts nothing.
            main->post([store, value = std::move(reply->value), server, keys, defaults] {
                store->applyCloudValue(value);
                defaults->setInt(keys.updatedAtKey, server);
                store->didAdoptCloudValue();
            });
            return;
        }
        const std::int64_t localAgain = defaults->getInt(keys.updatedAtKey).value_or(0);
        appLog(LogLevel::Info, keys.tag.c_str(),
               cloud_sync_rules::upToDateLine(localAgain, server));
    });
}

}  // namespace vorlind
