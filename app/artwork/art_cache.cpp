#include "app/artwork/art_cache.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "app/artwork/art_cache_rules.h"
#include "app/artwork/art_memory_cache.h"
#include "app/engine_api/engine_handle.h"
#include "app/models/art_decoder.h"
#include "app/net/url_session.h"
#include "app/seam/app_log.h"
#include "app/seam/main_thread.h"
#include "app/seam/work_queue.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/log_throttle.h"

namespace vorlind {

namespace {

constexpr const char* kArtTag = "ArtCache";
// Utility work: below the priority of what the user waits for.
constexpr std::int32_t kUtilityPriority = -5;

using SteadyClock = std::chrono::steady_clock;

// How a fetch ended, for the memory of failures.
enum class Outcome {
    Picture,
    Failed,   // the server gave no picture: remembered
    Nothing,  // no request made, cancelled, or the cache went away: not remembered
};

}  // namespace

// The waiters of one fetch in progress. Held by the cache's table while it runs and by the
// work itself, so the waiters are answered even when the cache has gone.
struct ArtCache::Pending {
    std::string identity;
    std::mutex lock;
    std::vector<Completion> waiters;  // under lock
    bool settled = false;             // under lock

    // The waiters to answer; later joiners are refused.
    std::vector<Completion> settle() {
        std::lock_guard<std::mutex> guard(lock);
        settled = true;
        return std::move(waiters);
    }
};

struct ArtCache::State {
    std::shared_ptr<MainThread> mainThread;
    std::shared_ptr<UrlSession> session;
    ArtMemoryCache memCache{kMemoryCountLimit};
    std::optional<std::string> artworkBaseDir;  // set at construction, never changed
    std::mutex handleLock;
    std::shared_ptr<EngineHandle> rawHandle;  // under handleLock
    // A missing picture is asked for again each time its failure is forgotten, and once
    // for each token: one line a minute for each path, not one per request.
    player::LogThrottle failureLines{{60000, 1, 30, 256}};
    std::function<SteadyClock::time_point()> now;
    std::mutex pendingLock;
    std::unordered_map<std::string, std::shared_ptr<Pending>> inFlight;    // under pendingLock
    std::unordered_map<std::string, SteadyClock::time_point> failedUntil;  // under pendingLock

    // The request a fetch makes: one picture from one server with one token.
    static std::string identity(const std::string& key, const std::string& serverURL,
                                const std::string& authToken) {
        return key + '\n' + serverURL + '\n' + authToken;
    }

    // Whether `identity` failed less than kFailureRetryDelay ago.
    bool recentlyFailed(const std::string& identity) {
        const auto it = failedUntil.find(identity);
        if (it == failedUntil.end()) return false;
        if (now() < it->second) return true;
        failedUntil.erase(it);
        return false;
    }

    // Ends the fetch in progress for `pending`, remembering a failure.
    void finish(const Pending& pending, Outcome outcome) {
        std::lock_guard<std::mutex> lock(pendingLock);
        const auto it = inFlight.find(pending.identity);
        if (it != inFlight.end() && it->second.get() == &pending) inFlight.erase(it);
        if (outcome != Outcome::Failed) return;
        const SteadyClock::time_point at = now();
        // Entries past their time go here, so the table holds only recent failures.
        for (auto f = failedUntil.begin(); f != failedUntil.end();)
            f = f->second <= at ? failedUntil.erase(f) : std::next(f);
        failedUntil[pending.identity] = at + kFailureRetryDelay;
    }

    void touch(const std::string& key) {
        std::lock_guard<std::mutex> lock(handleLock);
        if (rawHandle) rawHandle->api().artworkTouch(rawHandle->raw(), key.c_str());
    }
};

ArtCache::ArtCache(Config config, std::shared_ptr<EngineHandle> handle)
    : state_(std::make_shared<State>()),
      diskQueue_(
          std::make_unique<WorkQueue>(WorkQueue::serial(kDiskQueueLabel, kUtilityPriority))) {
    state_->mainThread = std::move(config.mainThread);
    state_->session = config.session ? std::move(config.session) : UrlSession::shared();
    state_->now = config.now ? std::move(config.now) : [] { return SteadyClock::now(); };
    if (handle) state_->artworkBaseDir = handle->api().artworkBaseDir(handle->raw());
    state_->rawHandle = std::move(handle);
}

ArtCache::~ArtCache() = default;

std::string ArtCache::cacheKey(const std::string& machineId, const std::string& path, int width) {
    return art_cache_rules::artKey(machineId, path, width);
}

const std::optional<std::string>& ArtCache::artworkBaseDir() const {
    return state_->artworkBaseDir;
}

std::size_t ArtCache::memoryCount() const { return state_->memCache.size(); }

void ArtCache::detachHandle() {
    std::shared_ptr<EngineHandle> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->handleLock);
        dropped = std::move(state_->rawHandle);
    }
    // Released outside the lock: the last copy hands the engine to the reaper.
}

namespace {

// Hands the outcome to the main thread: a picture joins the memory tier there, while the
// cache still exists, before the fetch leaves the table of those in progress; then every
// waiter gets it.
void deliver(const std::shared_ptr<MainThread>& main, std::weak_ptr<ArtCache::State> weak,
             std::string key, ArtImageRef image, Outcome outcome,
             std::shared_ptr<ArtCache::Pending> pending) {
    main->post([weak = std::move(weak), key = std::move(key), image = std::move(image), outcome,
                pending = std::move(pending)] {
        if (auto state = weak.lock()) {
            if (image) state->memCache.put(key, image);
            state->finish(*pending, outcome);
        }
        for (auto& completion : pending->settle()) {
            if (completion) completion(image);
        }
    });
}

void download(const std::shared_ptr<MainThread>& main, const std::shared_ptr<UrlSession>& session,
              std::weak_ptr<ArtCache::State> weak, std::string path, std::string key,
              std::string thumbPath, std::string url, std::shared_ptr<ArtCache::Pending> pending) {
    UrlRequest request;
    request.url = url;
    session->dataTask(std::move(request), [main, weak = std::move(weak), path = std::move(path),
                                           key = std::move(key), thumbPath = std::move(thumbPath),
                                           url, pending = std::move(pending)](
                                              const UrlResult& result) mutable {
        auto state = weak.lock();
        ArtImageRef image;
        if (state && result.data && !result.error) image = decodeArtImage(*result.data);
        if (!image) {
            const long status = result.response ? result.response->statusCode : -1;
            const long long length = result.data ? static_cast<long long>(result.data->size()) : 0;
            std::optional<std::string> error;
            if (result.error) error = result.error->description;
            const std::uint64_t admitted = state ? state->failureLines.admit(thumbPath) : 1;
            if (admitted != 0) {
                std::string line =
                    art_cache_rules::failureLine(thumbPath, status, error, length, url);
                if (admitted > 1)
                    line += " (" + std::to_string(admitted - 1) + " more since the last line)";
                appLog(LogLevel::Warn, kArtTag, line);
            }
            const bool cancelled = result.error && result.error->kind == UrlErrorKind::Cancelled;
            deliver(main, weak, key, nullptr, cancelled ? Outcome::Nothing : Outcome::Failed,
                    std::move(pending));
            return;
        }
        if (!path.empty()) {
            // A folder or file that cannot be written costs only the disk copy.
            player::mkdirRecursive(std::filesystem::path(path).parent_path().string());
            const std::string& bytes = *result.data;
            player::atomicWriteFile(path, [&bytes](FILE* f) {
                return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
            });
        }
        state->touch(key);
        state.reset();
        deliver(main, weak, key, std::move(image), Outcome::Picture, std::move(pending));
    });
}

}  // namespace

void ArtCache::fetch(const std::string& thumbPath, const std::string& serverURL,
                     const std::string& authToken, const std::string& machineId, int width,
                     Completion completion) {
    std::string key = cacheKey(machineId, thumbPath, width);
    if (ArtImageRef hit = state_->memCache.get(key)) {
        if (completion) completion(std::move(hit));
        return;
    }
    auto main = state_->mainThread;
    auto pending = std::make_shared<Pending>();
    pending->identity = State::identity(key, serverURL, authToken);
    {
        std::lock_guard<std::mutex> lock(state_->pendingLock);
        if (state_->recentlyFailed(pending->identity)) {
            main->post([completion = std::move(completion)] {
                if (completion) completion(nullptr);
            });
            return;
        }
        const auto it = state_->inFlight.find(pending->identity);
        if (it != state_->inFlight.end()) {
            std::lock_guard<std::mutex> joined(it->second->lock);
            if (!it->second->settled) {
                it->second->waiters.push_back(std::move(completion));
                return;
            }
        }
        pending->waiters.push_back(std::move(completion));
        state_->inFlight[pending->identity] = pending;
    }
    std::string path = art_cache_rules::artworkFilePath(state_->artworkBaseDir, key);
    auto session = state_->session;
    std::weak_ptr<State> weak = state_;
    auto job = [main, session, weak, path = std::move(path), key = std::move(key), thumbPath,
                serverURL, width, authToken, pending = std::move(pending)]() mutable {
        if (!path.empty()) {
            const std::string bytes = player::readFileContents(path);
            if (ArtImageRef image = decodeArtImage(bytes)) {
                if (auto state = weak.lock()) state->touch(key);
                deliver(main, weak, std::move(key), std::move(image), Outcome::Picture,
                        std::move(pending));
                return;
            }
        }
        if (thumbPath.empty()) {
            deliver(main, weak, std::move(key), nullptr, Outcome::Nothing, std::move(pending));
            return;
        }
        auto url = art_cache_rules::requestUrl(thumbPath, serverURL, width, authToken);
        if (!url) {
            deliver(main, weak, std::move(key), nullptr, Outcome::Nothing, std::move(pending));
            return;
        }
        download(main, session, std::move(weak), std::move(path), std::move(key),
                 std::move(thumbPath), std::move(*url), std::move(pending));
    };
    diskQueue_->post(std::move(job));
}

void ArtCache::prefetch(const std::vector<Item>& items, const std::string& serverURL,
                        const std::string& authToken, int width) {
    for (const Item& item : items) {
        fetch(item.thumbPath, serverURL, authToken, item.machineId, width, [](ArtImageRef) {});
    }
}

}  // namespace vorlind
