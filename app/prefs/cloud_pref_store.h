#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "app/seam/app_log.h"
#include "app/seam/published.h"

namespace vorlind {

class MainThread;
class UrlSession;
class UserDefaults;

// What a synced store works with; all of it outlives the store.
struct CloudPrefServices {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<MainThread> mainThread;
    std::shared_ptr<UrlSession> session;  // null: the process-wide shared session
};

// The scheme every synced store follows with the cloud preference service: the store keeps
// its state in the user defaults and mirrors it as one JSON value under one preference key.
// syncToCloud() PUTs the whole local state with the local change time; pullFromCloud() GETs
// the service's value and adopts it only when its change time is later than the local one.
// The first pull on a computer (the first-sync flag is false) pushes instead when there is
// local state. Nothing is retried or queued; every failure ends the attempt with at most
// one log line and leaves local state and keys as they were.
//
// A store supplies its keys and the steps that depend on its data (below). Stores are held
// by shared_ptr: a pull's completion holds its store weakly, the adoption it posts to the
// main thread holds it strongly until it has run.
//
// Threads: configure(), pullFromCloud() and syncToCloud() on the main thread; replies are
// read on the URL session's threads and adoptions run on the main thread, so a store's
// published values change there only. The user defaults are safe from any thread.
class CloudPrefStore : public ObservableObject,
                       public std::enable_shared_from_this<CloudPrefStore> {
public:
    struct SyncKeys {
        std::string prefKey;            // the value's key on the service
        std::string updatedAtKey;       // user default: the local change time
        std::string initialSyncKey;     // user default: the first-sync flag
        std::string tag;                // log tag
        bool readsPushStatus = true;    // a 200 push reply's "status" text is logged
        bool warnsSkippedPush = false;  // an unconfigured push says so
    };

    static constexpr std::int64_t kRequestTimeoutMs = 60000;
    // The services the process-wide instances (each store's shared()) are built with; the
    // app shell installs them at launch, before the first shared() call.
    static void installSharedServices(CloudPrefServices services);
    static std::optional<CloudPrefServices> sharedServices();

    virtual ~CloudPrefStore();
    CloudPrefStore(const CloudPrefStore&) = delete;
    CloudPrefStore& operator=(const CloudPrefStore&) = delete;

    // The service's base address (an https origin without a trailing slash; any other
    // address sends nothing, so the token never travels in the clear) and the Plex token
    // sent with every request; sends nothing itself.
    void configure(const std::string& baseAddress, const std::string& token);
    void pullFromCloud();
    void syncToCloud();

    const std::optional<std::string>& bridgeURL() const { return bridgeURL_; }

protected:
    CloudPrefStore(CloudPrefServices services, SyncKeys keys);

    // The cloud value of the current local state (an object). Main thread.
    virtual nlohmann::json makeCloudValue() const = 0;
    // Adopts a cloud value into the published state and the store's keys. Main thread.
    virtual void applyCloudValue(const nlohmann::json& value) = 0;
    // Whether there is local state a first sync pushes. Main thread.
    virtual bool hasLocalState() const = 0;
    // The counts of a cloud value that follow "adopting server state (", closing
    // parenthesis included. Any thread: reads only the value.
    virtual std::string adoptionCounts(const nlohmann::json& value) const = 0;
    // After an adoption has been applied and the change time written. Main thread.
    virtual void didAdoptCloudValue() {}

    void log(LogLevel level, const std::string& text) const;
    // Sets the local change time to now (a local change).
    void markChangedNow();
    UserDefaults& defaults() const { return *services_.defaults; }
    const CloudPrefServices& services() const { return services_; }

private:
    // The value's address while configured and valid; none otherwise.
    std::optional<std::string> address() const;

    const CloudPrefServices services_;
    const SyncKeys keys_;
    std::optional<std::string> bridgeURL_;
    std::optional<std::string> authToken_;
};

}  // namespace vorlind
