/*
 * Chooses which address to use for a server or player by racing its connections, and keeps the
 * winning server URI in the device list. A lookup for one machine returns the recorded URI when
 * there is one; otherwise it enters a flight keyed by machine id, which copies the device,
 * refreshes the list if the id is unknown and a refresh is due, and then races. The list-wide
 * searches race the server candidates together and write the results back per device. Blocking
 * forms wrap the async ones through blockOn. Callbacks that use the registry check the shared
 * alive flag before touching it, and list access happens in short lock scopes that end before
 * requests, saves and callbacks.
 */
#include "engine/foundation/http_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/plex/connection_race.h"
#include "engine/plex/plex_device_block_on.h"
#include "engine/plex/plex_device_manager.h"

namespace player {

namespace {

constexpr const char* kTag = "DeviceManager";
// Added to the race timeout when a blocking form waits, so that the race can reach its own
// deadline and deliver a result before the wait gives up. A 3000 ms race is waited on for 5000 ms.
constexpr unsigned kBlockingSlackMs = 2000;

// Options shared by the server races. Identity is verified because the winning URI is stored under
// a particular machine id; an answer from another machine at the same address would otherwise be
// recorded for the wrong device.
ConnectionRaceOptions serverRace(unsigned timeoutMs, bool finishOnLocalWin) {
    ConnectionRaceOptions o;
    o.timeoutMs = timeoutMs;
    o.finishOnLocalWin = finishOnLocalWin;
    o.probePath = "/";
    o.verifyIdentity = true;
    o.kind = "server";
    return o;
}

}  // namespace

// True once the full interval has passed since the last stamp. With 60000 ms and a stamp at 100 s,
// a miss at 159 s is refused and one at 160 s is allowed. Callers stamp lastMissRefresh_ in the
// same lock scope as this check, so two threads cannot both be granted the refresh.
bool PlexDeviceManager::missRefreshDue(Clock::time_point now) const {
    return now - lastMissRefresh_ >= std::chrono::milliseconds(config_.missRefreshIntervalMs);
}

std::string PlexDeviceManager::findBestConnection(const std::string& machineId,
                                                  unsigned timeoutMs) {
    // Runs before the timed wait, so a list refresh does not use up the race's time; the whole
    // call can therefore take longer than timeoutMs plus the slack. It also stamps the interval,
    // which keeps startConnectionRace from fetching again straight away for an id that is still
    // unknown.
    refreshOnCacheMiss(machineId);
    auto value =
        blockOn<std::string>(config_.httpLoop, "findBestConnection", timeoutMs + kBlockingSlackMs,
                             [&](std::function<void(std::string)> done) {
                                 findBestConnectionAsync(machineId, timeoutMs, std::move(done));
                             });
    // A wait that produced no value is reported as an empty string, the same as a race without a
    // winner.
    return value ? *value : std::string();
}

// Fetches the list when the id is unknown, at most once per interval across all ids, because the
// timestamp is shared by the whole registry.
void PlexDeviceManager::refreshOnCacheMiss(const std::string& machineId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (findDevice(machineId) != nullptr) return;
        const auto now = Clock::now();
        if (!missRefreshDue(now)) return;
        // Stamped before the request, so a failed fetch also counts against the interval and other
        // threads that miss meanwhile do not start their own.
        lastMissRefresh_ = now;
    }
    logInfo(kTag, "%s is not cached; refreshing the device list from the Plex account service",
            machineId.c_str());
    // The returned count is not used: what matters is whether this id is now in the list, so it is
    // looked up again.
    fetchDevicesFromCloud();
    std::lock_guard<std::mutex> lock(mutex_);
    if (findDevice(machineId) != nullptr) return;
    logWarn(kTag, "%s not in device list after refresh (%d devices)", machineId.c_str(),
            static_cast<int>(devices_.size()));
}

// Answers from the recorded URI without probing it, in which case done runs on the calling thread
// before this returns. To force a new race, call resetConnection first or use
// findBestConnectionFreshAsync.
void PlexDeviceManager::findBestConnectionAsync(const std::string& machineId, unsigned timeoutMs,
                                                std::function<void(std::string)> done) {
    // Copied out under the lock, since a pointer from findDevice is good only while the lock is
    // held and done must run without it.
    std::string recorded;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto* d = findDevice(machineId)) recorded = d->resolvedUri;
    }
    if (!recorded.empty()) {
        if (done) done(recorded);
        return;
    }
    runConnectionRaceAsync(machineId, timeoutMs, std::move(done));
}

// Skips the recorded URI but does not clear it: if the race finds no winner, the old value stays
// in the list.
void PlexDeviceManager::findBestConnectionFreshAsync(const std::string& machineId,
                                                     unsigned timeoutMs,
                                                     std::function<void(std::string)> done) {
    runConnectionRaceAsync(machineId, timeoutMs, std::move(done));
}

void PlexDeviceManager::runConnectionRaceAsync(const std::string& machineId, unsigned timeoutMs,
                                               std::function<void(std::string)> done) {
    AsyncSingleFlight<std::string>::Waiter waiter;
    // A null done leaves the waiter empty, so the race can still run for its effect on the list.
    if (done) waiter = [done = std::move(done)](const std::string& uri) { done(uri); };
    auto alive = alive_;
    flight_.run(
        machineId,
        [this, alive, machineId, timeoutMs](std::function<void(std::string)> complete) {
            // The flight dies with the registry: a race that outlives it must not reach it.
            startConnectionRace(machineId, timeoutMs,
                                [alive, complete = std::move(complete)](std::string uri) {
                                    if (alive->load()) complete(std::move(uri));
                                });
        },
        std::move(waiter));
}

// Works on a copy of the device so the lock is free during the race. An unknown id gets one list
// refresh if the interval allows; otherwise the default device, which has no connections, makes
// the answer an empty string.
void PlexDeviceManager::startConnectionRace(const std::string& machineId, unsigned timeoutMs,
                                            std::function<void(std::string)> done) {
    PlexDevice device;
    bool found = false;
    bool refresh = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto* d = findDevice(machineId)) {
            device = *d;
            found = true;
        } else {
            const auto now = Clock::now();
            if (missRefreshDue(now)) {
                lastMissRefresh_ = now;
                refresh = true;
            }
        }
    }
    // Shared by the immediate path and the path after a refresh. A device without connections ends
    // here with an empty string, which also covers an id that the refresh did not bring in.
    auto finish = [this, machineId, timeoutMs](const PlexDevice& d,
                                               std::function<void(std::string)> cb) {
        if (d.connections.empty()) {
            if (cb) cb(std::string());
            return;
        }
        raceResolvedTarget(d, machineId, timeoutMs, std::move(cb));
    };
    if (found || !refresh) {
        finish(device, std::move(done));
        return;
    }
    auto alive = alive_;
    fetchDevicesFromCloudAsync(
        [this, alive, machineId, finish, done = std::move(done)](int) mutable {
            // Must come before the lock and before finish, as both reach into the registry through
            // this.
            if (!alive->load()) return;
            PlexDevice again;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (const auto* d = findDevice(machineId)) again = *d;
            }
            finish(again, std::move(done));
        });
}

void PlexDeviceManager::raceResolvedTarget(const PlexDevice& device, const std::string& machineId,
                                           unsigned timeoutMs,
                                           std::function<void(std::string)> done) {
    // A service with a single connection leaves nothing to choose, so its URI is taken without a
    // probe and done runs at once.
    if (device.service && device.connections.size() == 1) {
        const std::string uri = device.connections.front().uri;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Looked up again because the list may have changed since the copy was made. If the
            // device has gone, nothing is recorded but the URI is still handed to done.
            if (auto* d = findDevice(machineId)) d->resolvedUri = uri;
        }
        if (done) done(uri);
        return;
    }
    if (config_.httpLoop == nullptr) {
        if (done) done(std::string());
        return;
    }
    auto alive = alive_;
    raceDeviceConnectionsAsync(
        *config_.httpLoop, {device}, serverRace(timeoutMs, true),
        [this, alive, machineId, done = std::move(done)](ConnectionRaceResult result) {
            // The alive check comes first because the lines below use this. A race without a
            // winner leaves the device's previous resolvedUri as it was.
            if (!alive->load() || result.uri.empty()) {
                if (done) done(std::string());
                return;
            }
            {
                // The scope ends before the save and the callback: the mutex is not recursive, so
                // a done that asks for resolvedUri or accessToken would deadlock if it were still
                // held.
                std::lock_guard<std::mutex> lock(mutex_);
                if (auto* d = findDevice(machineId)) d->resolvedUri = result.uri;
            }
            persistDeferred();
            if (done) done(result.uri);
        });
}

// Races the connections of all given players together and yields one URI. The result is not
// written to the device list, so the callback captures neither this nor the alive flag and can run
// after the registry is gone.
void PlexDeviceManager::racePlayerConnectionsAsync(const std::vector<PlexDevice>& players,
                                                   unsigned timeoutMs,
                                                   std::function<void(std::string)> done) {
    if (players.empty() || config_.httpLoop == nullptr) {
        if (done) done(std::string());
        return;
    }
    ConnectionRaceOptions o;
    o.timeoutMs = timeoutMs;
    o.finishOnLocalWin = true;
    o.probePath = "/resources";
    // Players are probed at a different path from servers and without the identity check, so the
    // answer shows that something responded there, not which machine it was.
    o.verifyIdentity = false;
    o.kind = "player";
    raceDeviceConnectionsAsync(*config_.httpLoop, players, o,
                               [done = std::move(done)](ConnectionRaceResult r) {
                                   if (done) done(r.uri);
                               });
}

std::string PlexDeviceManager::racePlayerConnections(const std::vector<PlexDevice>& players,
                                                     unsigned timeoutMs) {
    if (players.empty()) return {};
    auto copy = players;
    auto value = blockOn<std::string>(
        config_.httpLoop, "racePlayerConnections", timeoutMs + kBlockingSlackMs,
        [&](std::function<void(std::string)> done) {
            racePlayerConnectionsAsync(copy, timeoutMs, std::move(done));
        });
    return value ? *value : std::string();
}

// Returns copies, so races can use them without the lock. Placeholders made by setResolvedUri
// qualify too, since they provide "server" and carry one connection.
std::vector<PlexDevice> PlexDeviceManager::serverCandidates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PlexDevice> out;
    for (const auto& d : devices_) {
        // provides is searched as text, so a device listing several roles, such as
        // "client,server", matches. Devices without connections are left out because there would
        // be nothing to probe.
        if (d.provides.find("server") != std::string::npos && !d.connections.empty())
            out.push_back(d);
    }
    return out;
}

// Finds one server to use, while also recording what the race learned about the others. With no
// candidates, no loop or no winner, done gets a result whose URI is empty.
void PlexDeviceManager::findWorkingServerAsync(unsigned timeoutMs,
                                               std::function<void(ServerResult)> done) {
    auto candidates = serverCandidates();
    if (candidates.empty() || config_.httpLoop == nullptr) {
        if (done) done(ServerResult{});
        return;
    }
    auto alive = alive_;
    raceDeviceConnectionsAsync(
        *config_.httpLoop, candidates, serverRace(timeoutMs, true),
        [this, alive, done = std::move(done)](ConnectionRaceResult r) {
            if (!alive->load()) {
                if (done) done(ServerResult{});
                return;
            }
            if (!r.uri.empty()) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    for (auto& d : devices_) {
                        auto it = r.servers.find(d.clientIdentifier);
                        // The race can report on a server before its outcome is settled. Those
                        // entries are skipped, so an interim URI does not replace the one already
                        // recorded.
                        if (it != r.servers.end() && it->second.settled &&
                            !it->second.uri.empty()) {
                            d.resolvedUri = it->second.uri;
                        }
                    }
                }
                persistDeferred();
            }
            if (done) done(ServerResult{r.machineIdentifier, r.uri, r.accessToken, r.owned});
        });
}

ServerResult PlexDeviceManager::findWorkingServer(unsigned timeoutMs) {
    auto value =
        blockOn<ServerResult>(config_.httpLoop, "findWorkingServer", timeoutMs + kBlockingSlackMs,
                              [&](std::function<void(ServerResult)> done) {
                                  findWorkingServerAsync(timeoutMs, std::move(done));
                              });
    return value ? *value : ServerResult{};
}

// Collects every candidate for which the race reports a URI, and so passes false for
// finishOnLocalWin where findWorkingServerAsync passes true.
void PlexDeviceManager::findReachableServersAsync(
    unsigned timeoutMs, std::function<void(std::vector<ReachableServer>)> done) {
    auto candidates = serverCandidates();
    if (candidates.empty() || config_.httpLoop == nullptr) {
        if (done) done({});
        return;
    }
    // Counted at the start, for the log line. The list can change during the race: if 5 candidates
    // start, 4 answer and one of those is evicted meanwhile, the log says 3 of 5.
    const int candidateCount = static_cast<int>(candidates.size());
    auto alive = alive_;
    raceDeviceConnectionsAsync(
        *config_.httpLoop, candidates, serverRace(timeoutMs, false),
        [this, alive, candidateCount, done = std::move(done)](ConnectionRaceResult r) {
            std::vector<ReachableServer> out;
            if (!alive->load()) {
                if (done) done(std::move(out));
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Walks the current list rather than the candidates, so names and tokens are up to
                // date and the output follows list order, not the order in which servers answered.
                for (auto& d : devices_) {
                    auto it = r.servers.find(d.clientIdentifier);
                    if (it == r.servers.end() || it->second.uri.empty()) continue;
                    d.resolvedUri = it->second.uri;
                    out.push_back(ReachableServer{d.clientIdentifier, d.name, it->second.uri,
                                                  d.accessToken, d.sourceTitle, d.owned,
                                                  d.service});
                }
            }
            if (!out.empty()) persistDeferred();
            logInfo(kTag, "findReachableServers: %d of %d servers reachable",
                    static_cast<int>(out.size()), candidateCount);
            if (done) done(std::move(out));
        });
}

std::vector<ReachableServer> PlexDeviceManager::findReachableServers(unsigned timeoutMs) {
    auto value = blockOn<std::vector<ReachableServer>>(
        config_.httpLoop, "findReachableServers", timeoutMs + kBlockingSlackMs,
        [&](std::function<void(std::vector<ReachableServer>)> done) {
            findReachableServersAsync(timeoutMs, std::move(done));
        });
    return value ? std::move(*value) : std::vector<ReachableServer>{};
}

std::string PlexDeviceManager::resolvedUri(const std::string& machineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* d = findDevice(machineId);
    return d ? d->resolvedUri : std::string();
}

// Records a URI chosen elsewhere. For an unknown machine it adds a placeholder device, so that
// later lookups by this id work before the account list supplies the real one. Empty arguments are
// ignored; resetConnection is the way to clear a URI.
void PlexDeviceManager::setResolvedUri(const std::string& machineId, const std::string& uri) {
    if (machineId.empty() || uri.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto* d = findDevice(machineId)) {
        d->resolvedUri = uri;
        return;
    }
    logWarn(kTag,
            "%s is not in the device list; using the session's URL for it. It has no access token, "
            "so album art "
            "stays blank until a device-list refresh from the Plex account service supplies the "
            "real device",
            machineId.c_str());
    PlexDevice p;
    p.name = machineId;
    p.clientIdentifier = machineId;
    p.provides = "server";
    p.resolvedUri = uri;
    // The URI is also listed as a connection, because isConnectionLocal looks for the resolved URI
    // among them and serverCandidates skips devices that have none.
    p.connections.push_back(PlexConnection{uri, true, false});
    p.placeholder = true;
    devices_.push_back(std::move(p));
}

// Forgets the choice but keeps the connections, so the next findBestConnectionAsync for this
// machine races them again.
void PlexDeviceManager::resetConnection(const std::string& machineId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto* d = findDevice(machineId)) d->resolvedUri.clear();
}

// Compares URIs as exact text. An unknown machine, one with no resolved URI, and a resolved URI
// missing from the connection list all count as not local.
bool PlexDeviceManager::isConnectionLocal(const std::string& machineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* d = findDevice(machineId);
    if (d == nullptr || d->resolvedUri.empty()) return false;
    for (const auto& c : d->connections) {
        if (c.uri == d->resolvedUri) return c.local;
    }
    return false;
}

std::string PlexDeviceManager::accessToken(const std::string& machineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* d = findDevice(machineId);
    return d ? d->accessToken : std::string();
}

bool PlexDeviceManager::isService(const std::string& machineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* d = findDevice(machineId);
    return d != nullptr && d->service;
}

std::string PlexDeviceManager::defaultMusicSectionKey(const std::string& machineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* d = findDevice(machineId);
    return d ? d->defaultMusicSectionKey : std::string();
}

// Unlike setResolvedUri, an unknown machine is ignored and gets no placeholder.
void PlexDeviceManager::setDefaultMusicSectionKey(const std::string& machineId,
                                                  const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto* d = findDevice(machineId);
        // An unchanged key returns here, which avoids scheduling a save when there is nothing new
        // to write.
        if (d == nullptr || d->defaultMusicSectionKey == key) return;
        d->defaultMusicSectionKey = key;
    }
    persistDeferred();
}

}  // namespace player
