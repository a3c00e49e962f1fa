// The account's servers, library discovery across them, per-server browsers and the
// library cache file.
#include <condition_variable>
#include <thread>

#include "engine/facade/brisken_engine.h"
#include "engine/facade/library_cache_file.h"
#include "engine/facade/library_order_rules.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser_registry.h"

namespace player {

namespace {
constexpr const char* kTag = "Engine";
// Bounds the connection race in warmupConnection, where no thread waits for it. The 10000 below is
// for the library race, which a worker does wait for.
constexpr unsigned kWarmupRaceMs = 8000;
constexpr int kAuthExpired = -401;
constexpr unsigned kLibraryRaceMs = 10000;
// Added to the race's own limit, so the waiting worker gives up after 10000 + 2000 = 12000 ms and
// a race that ends right at its limit can still deliver its answer.
constexpr unsigned kRaceSlackMs = 2000;
// The longest single sleep in awaitConnection. Shut-down is noticed within about this time, since
// nothing notifies the condition variable when it starts.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// What the workers of one discovery share; alive until the last of them finishes.
struct DiscoveryRun {
    // Guards libs and outstanding. Workers also hold it while they save and call the host, so the
    // host's calls for one discovery come one at a time and the list cannot change during a call.
    std::mutex mutex;
    std::vector<DiscoveredLib> libs;
    // Servers that have not answered yet. The worker that brings it to zero saves the file and
    // makes the final call.
    size_t outstanding = 0;
};
}  // namespace

// Both discovery paths fetch the devices from the cloud before they call this, so the order is
// worked out over the refreshed list. Without a device manager the list is empty, which callers
// treat as no servers.
std::vector<PlexDevice> BriskenEngine::buildServerList() {
    PlexDeviceManager* devices = deviceManager();
    if (!devices) return {};
    return serversInOrder(devices->devices());
}

// Turns the asynchronous race into a blocking answer for a worker thread. It is true only when a
// non-empty address arrived; a time-out, shut-down and an empty address all give false. The
// address itself is not returned.
bool BriskenEngine::awaitConnection(PlexDeviceManager& devices, const std::string& machineId) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool answered = false;
        std::string url;
    };
    // Shared with the callback, because the race can answer after this method has given up. A
    // plain local captured by reference would be gone by then.
    auto wait = std::make_shared<Wait>();
    devices.findBestConnectionAsync(machineId, kLibraryRaceMs, [wait](std::string url) {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->url = std::move(url);
        wait->answered = true;
        wait->cv.notify_all();
    });
    // Looks up at shut-down every so often: the race needs the loop, which shut-down may
    // be holding, so the worker must not wait for the race's own time-out.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLibraryRaceMs + kRaceSlackMs);
    // The condition is tested with the mutex held, so an answer that came before the first wait is
    // seen at once and its notification is not missed.
    std::unique_lock<std::mutex> lock(wait->mutex);
    while (!wait->answered && !workers_.stopping() && std::chrono::steady_clock::now() < deadline)
        wait->cv.wait_for(lock, kStopCheck);
    // The loop can end without an answer, so both parts are tested, and still under the lock
    // because a late callback may be writing the address.
    return wait->answered && !wait->url.empty();
}

std::vector<DiscoveredLib> BriskenEngine::fetchLibrariesForServer(const PlexDevice& device) {
    // The connection is chosen first, in a wait shut-down can end.
    PlexDeviceManager* devices = ensureDeviceManager();
    // An address that is already resolved skips the race. When the race yields none, the server
    // counts as having no libraries and no request for its sections is made.
    if (devices && devices->resolvedUri(device.clientIdentifier).empty() &&
        !awaitConnection(*devices, device.clientIdentifier))
        return {};
    PlexMediaBrowser::Config bc;
    fillPlexConfig(bc);
    // Must follow fillPlexConfig, which writes the account token into the same field. A server
    // without a token of its own keeps the account's.
    if (!device.accessToken.empty()) bc.token = device.accessToken;
    auto browser = std::make_shared<PlexMediaBrowser>(bc, sharedHttpLoop());
    if (browserRegistry_)
        browser->setDeviceManager(browserRegistry_.get(), device.clientIdentifier);
    browser->setMachineIdentifier(device.clientIdentifier);
    browser->setLogLabel(device.name);
    std::vector<DiscoveredLib> out;
    // The values are given by position, so a change to the order of DiscoveredLib's fields has to
    // be repeated here. Several neighbours are strings, and swapping two of them would still
    // compile.
    for (const auto& section : browser->fetchSections().items)
        out.push_back({device.name, device.clientIdentifier, section.ratingKey, section.title,
                       device.sourceTitle, device.owned, device.service});
    return out;
}

// The cloud fetch runs on the caller's thread, then each server gets a worker. Every call carries
// the whole list so far, not just what is new. With three servers answering 4, 0 and 2 libraries
// in that order, the host gets 4 (not done), the same 4 again (not done), then 6 (done). A first
// answer of 0 would make no call.
void BriskenEngine::discoverLibraries(LibraryCallback callback) {
    if (!callback) return;
    PlexDeviceManager* devices = ensureDeviceManager();
    if (!devices) {
        callback({}, true);
        return;
    }
    // The expired sign-in goes to the session as an error, while the callback still gets its
    // final, empty call so that a waiting caller is released.
    if (devices->fetchDevicesFromCloud() == kAuthExpired) {
        if (auto s = sessionForCall()) s->reportError("auth_expired");
        callback({}, true);
        return;
    }
    const auto servers = buildServerList();
    logInfo(kTag, "discoverLibraries: %d servers to probe", static_cast<int>(servers.size()));
    if (servers.empty()) {
        callback({}, true);
        return;
    }
    auto run = std::make_shared<DiscoveryRun>();
    // Set to the full number before the first spawn. Counting up inside the loop would let a fast
    // worker reach zero and report "done" while other servers were still to be started.
    run->outstanding = servers.size();
    auto cb = std::make_shared<LibraryCallback>(std::move(callback));
    for (const auto& device : servers) {
        auto work = [this, run, cb, device] {
            // The fetch runs without the run's mutex, so slow servers do not hold up the others. A
            // worker that starts after shut-down began skips the network altogether.
            auto found = workers_.stopping() ? std::vector<DiscoveredLib>{}
                                             : fetchLibrariesForServer(device);
            if (found.empty())
                logInfo(kTag, "discoverLibraries: no libraries from %s", device.name.c_str());
            std::lock_guard<std::mutex> lock(run->mutex);
            // Counted down before the shut-down test below, so a worker that leaves early has
            // still been counted.
            const bool last = --run->outstanding == 0;
            run->libs.insert(run->libs.end(), found.begin(), found.end());
            // Past the start of shut-down nothing reaches the host any more.
            if (workers_.stopping()) return;
            if (!run->libs.empty() || last) sortLibraries(run->libs);
            // Saved before the final call, so a host told "done" finds the file in place.
            if (last) {
                saveLibraryCache(run->libs);
                logInfo(kTag, "discoverLibraries: done, %d total",
                        static_cast<int>(run->libs.size()));
            }
            if (!run->libs.empty() || last) (*cb)(run->libs, last);
        };
        if (!workers_.spawn(work)) {
            // Shutting down: this server counts as answered with nothing.
            std::lock_guard<std::mutex> lock(run->mutex);
            --run->outstanding;
        }
    }
}

std::vector<DiscoveredLib> BriskenEngine::discoverLibrariesBlocking() {
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        std::vector<DiscoveredLib> libs;
    };
    // Shared because the callback given to discoverLibraries holds it as well and may be destroyed
    // later than this call returns.
    auto wait = std::make_shared<Wait>();
    discoverLibraries([wait](const std::vector<DiscoveredLib>& libs, bool done) {
        // Partial lists are dropped, since the final call carries the complete one.
        if (!done) return;
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->libs = libs;
        wait->finished = true;
        wait->cv.notify_all();
    });
    // Locked only after discoverLibraries has returned. Its early exits run the callback on this
    // same thread, and that callback takes this mutex, so locking sooner would deadlock.
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The predicate also covers a callback that ran before the wait began; the wait then returns
    // at once.
    wait->cv.wait(lock, [&] { return wait->finished; });
    return wait->libs;
}

// The blocking counterpart of discoverLibraries. It starts plain threads of its own instead of
// using the worker pool and gives no partial results.
std::vector<DiscoveredLib> BriskenEngine::refreshLibraries() {
    PlexDeviceManager* devices = ensureDeviceManager();
    if (!devices) return {};
    if (devices->fetchDevicesFromCloud() == kAuthExpired) {
        if (auto s = sessionForCall()) s->reportError("auth_expired");
        return {};
    }
    const auto servers = buildServerList();
    logInfo(kTag, "refreshLibraries: %d servers (concurrent)", static_cast<int>(servers.size()));
    std::mutex mutex;
    std::vector<DiscoveredLib> all;
    std::vector<std::thread> threads;
    threads.reserve(servers.size());
    for (const auto& device : servers)
        threads.emplace_back([&, device] {
            auto found = fetchLibrariesForServer(device);
            std::lock_guard<std::mutex> lock(mutex);
            all.insert(all.end(), found.begin(), found.end());
        });
    // The threads hold references to the locals above, so all must end before this method returns.
    // After the joins the list is read without the lock.
    for (auto& t : threads) t.join();
    // Threads append in the order they finish, which differs from run to run; sorting makes the
    // result steady.
    sortLibraries(all);
    // An empty result is handed over for saving too, even when there were no servers.
    // discoverLibraries returns before the save in that case.
    saveLibraryCache(all);
    logInfo(kTag, "refreshLibraries: found %d libraries", static_cast<int>(all.size()));
    return all;
}

std::shared_ptr<PlexMediaBrowser> BriskenEngine::browserForServer(const std::string& machineId) {
    // The session's client may have to ask its server who it is; the loop (the companion's
    // server choice calls from there) must not wait for that, so it gets a client of its own.
    const bool onLoop = config_.loop && config_.loop->isLoopThread();
    // The thread test comes first in effect: on the loop the client is never asked for its
    // identifier. Elsewhere a matching client is shared with the session, not copied.
    if (auto s = sessionForCall(); s && !onLoop)
        if (auto c = s->client(); c && c->getMachineIdentifier() == machineId) return c;
    PlexDeviceManager* devices = ensureDeviceManager();
    if (!devices) return nullptr;
    PlexMediaBrowser::Config bc;
    // Takes the address known now and starts no race, so this can be called on the loop.
    bc.serverUrl = devices->resolvedUri(machineId);
    fillPlexConfig(bc);
    // Overwrites the account token that fillPlexConfig has just put there.
    bc.token = devices->accessToken(machineId);
    auto browser = std::make_shared<PlexMediaBrowser>(bc, sharedHttpLoop());
    browser->setDeviceManager(browserRegistry_.get(), machineId);
    browser->setMachineIdentifier(machineId);
    return browser;
}

void BriskenEngine::warmupConnection(const std::string& machineId) {
    warmupConnection(nullptr, machineId);
}

// The callback runs once the race has answered, whether or not it found an address, as the address
// is ignored. It does not run when there is no device manager, the identifier is empty or the gate
// is closed.
void BriskenEngine::warmupConnection(std::function<void()> done, const std::string& machineId) {
    PlexDeviceManager* devices = deviceManager();
    if (!devices || machineId.empty()) return;
    // Both steps are asynchronous on the HTTP loop: nothing blocks a thread that shut-down
    // would have to wait for, and the gate keeps completions off a destroyed engine.
    logInfo(kTag, "warmupConnection: refreshing + racing for %s", machineId.c_str());
    auto gate = gate_.token();
    // The fetch result is ignored, so the race starts even when the refresh failed and uses the
    // devices already known.
    devices->fetchDevicesFromCloudAsync([this, gate, machineId, done](int) {
        auto pass = gate.enter();
        if (!pass) return;
        // Looked up again instead of capturing the earlier pointer, as time has passed since the
        // request was started.
        PlexDeviceManager* d = deviceManager();
        if (!d) return;
        d->findBestConnectionAsync(
            machineId, kWarmupRaceMs, [gate, machineId, done](const std::string&) {
                // The outer function has returned by the time a later answer comes and its pass
                // has ended with it, so this one enters the gate itself.
                auto inner = gate.enter();
                if (!inner) return;
                logInfo(kTag, "warmupConnection: done for %s", machineId.c_str());
                if (done) done();
            });
    });
}

// ---- libraries.json ----

void BriskenEngine::saveLibraryCache(const std::vector<DiscoveredLib>& libs) {
    if (configDir_.empty()) return;
    // Encoded before the lock is taken, so the mutex is held only for the file write.
    const std::string text = encodeLibraryList(libs);
    {
        // Shared with clearForSignOut, so writing the file and removing it cannot overlap.
        std::lock_guard<std::mutex> lock(libraryCacheMutex_);
        atomicWriteFile(configDir_ + "/libraries.json", [&](FILE* f) {
            // Reports success only when every byte was taken, so a short write, for example on a
            // full disk, counts as failed.
            return std::fwrite(text.data(), 1, text.size(), f) == text.size();
        });
    }
    logInfo(kTag, "saveLibraryCache: saved %d libraries", static_cast<int>(libs.size()));
}

std::vector<DiscoveredLib> BriskenEngine::loadLibraryCache() {
    if (configDir_.empty()) return {};
    const std::string text = readFileContents(configDir_ + "/libraries.json");
    if (text.empty()) return {};
    auto decoded = decodeLibraryList(text);
    // Valid JSON that is not an array gives an empty result without a warning.
    if (!decoded.list) return {};
    // A failure does not discard what was read. If the third entry is malformed, the warning is
    // logged and the first two are returned.
    if (decoded.failed) logWarn(kTag, "loadLibraryCache: JSON parse failed");
    logInfo(kTag, "loadLibraryCache: loaded %d libraries from cache",
            static_cast<int>(decoded.libs.size()));
    return decoded.libs;
}

}  // namespace player
