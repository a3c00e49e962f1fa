#include "app/artwork/art_cache.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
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

}  // namespace

struct ArtCache::State {
    std::shared_ptr<MainThread> mainThread;
    std::shared_ptr<UrlSession> session;
    ArtMemoryCache memCache{kMemoryCountLimit};
    std::optional<std::string> artworkBaseDir;  // set at construction, never changed
    std::mutex handleLock;
    std::shared_ptr<EngineHandle> rawHandle;  // under handleLock
    // The same missing picture is asked for again at every prefetch of the upcoming tracks:
    // one line a minute for each path, not one per request.
    player::LogThrottle failureLines{{60000, 1, 30, 256}};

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
// cache still exists.
void deliver(const std::shared_ptr<MainThread>& main, std::weak_ptr<ArtCache::State> weak,
             std::string key, ArtImageRef image, ArtCache::Completion completion) {
    main->post([weak = std::move(weak), key = std::move(key), image = std::move(image),
                completion = std::move(completion)] {
        if (image) {
            if (auto state = weak.lock()) state->memCache.put(key, image);
        }
        if (completion) completion(image);
    });
}

void download(const std::shared_ptr<MainThread>& main, const std::shared_ptr<UrlSession>& session,
              std::weak_ptr<ArtCache::State> weak, std::string path, std::string key,
              std::string thumbPath, std::string url, ArtCache::Completion completion) {
    UrlRequest request;
    request.url = url;
    session->dataTask(
        std::move(request), [main, weak = std::move(weak), path = std::move(path),
                             key = std::move(key), thumbPath = std::move(thumbPath), url,
                             completion = std::move(completion)](const UrlResult& result) mutable {
            auto state = weak.lock();
            ArtImageRef image;
            if (state && result.data && !result.error) image = decodeArtImage(*result.data);
            if (!image) {
                const long status = result.response ? result.response->statusCode : -1;
                const long long length =
                    result.data ? static_cast<long long>(result.data->size()) : 0;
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
                deliver(main, weak, key, nullptr, std::move(completion));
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
            deliver(main, weak, key, std::move(image), std::move(completion));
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
    std::string path = art_cache_rules::artworkFilePath(state_->artworkBaseDir, key);
    auto main = state_->mainThread;
    auto session = state_->session;
    std::weak_ptr<State> weak = state_;
    auto job = [main, session, weak, path = std::move(path), key = std::move(key), thumbPath,
                serverURL, width, authToken, completion = std::move(completion)]() mutable {
        if (!path.empty()) {
            const std::string bytes = player::readFileContents(path);
            if (ArtImageRef image = decodeArtImage(bytes)) {
                if (auto state = weak.lock()) state->touch(key);
                deliver(main, weak, std::move(key), std::move(image), std::move(completion));
                return;
            }
        }
        if (thumbPath.empty()) {
            deliver(main, weak, std::move(key), nullptr, std::move(completion));
            return;
        }
        auto url = art_cache_rules::requestUrl(thumbPath, serverURL, width, authToken);
        if (!url) {
            deliver(main, weak, std::move(key), nullptr, std::move(completion));
            return;
        }
        download(main, session, std::move(weak), std::move(path), std::move(key),
                 std::move(thumbPath), std::move(*url), std::move(completion));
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
