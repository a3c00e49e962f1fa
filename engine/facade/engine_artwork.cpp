// Album art: preparing a request, one download per file at a time, and registration.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "engine/facade/artwork_rules.h"
#include "engine/facade/brisken_engine.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/http_redact.h"
#include "engine/foundation/logger.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/state/app_state_cache.h"
#include "engine/state/hash_dir_cache.h"

namespace player {

namespace {
constexpr const char* kTag = "Engine";
constexpr uint32_t kArtworkTimeoutMs = 10000;
// Gives each download in this process its own temporary name, so two of them never meet in the
// exclusive open below.
std::atomic<uint64_t> artworkTempCounter{0};

// Writes the whole body to `temp`, flushed to the disk; false on any short write.
bool writeWhole(const std::string& temp, const std::string& body) {
    // O_EXCL makes the open fail when the name already exists, so a file being written elsewhere
    // is neither truncated nor shared.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < body.size()) {
        // A write may take fewer bytes than offered: if 4096 of 10000 go through, the next pass
        // offers the remaining 5904 from offset 4096.
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    // Closed even after a failed write, so the descriptor does not leak; an error reported only
    // here still fails the file.
    if (::close(fd) != 0) ok = false;
    return ok;
}
}  // namespace

BriskenEngine::ArtworkRequest BriskenEngine::prepareArtwork(const std::string& thumb,
                                                            const std::string& machineId) {
    ArtworkRequest r;
    HashDirCache* art = appStateCache_ ? appStateCache_->artworkCache() : nullptr;
    if (thumb.empty() || !art) return r;
    r.cacheKey = artworkCacheKey(machineId, thumb);
    r.localPath = art->path(r.cacheKey);
    // Checked before any URL is built, so a hit needs neither the device manager nor an access
    // token.
    if (art->exists(r.cacheKey)) {
        art->touch(r.cacheKey);
        r.cached = true;
        return r;
    }
    // A full URL is used as it stands; the server's token is added only to server-relative artwork
    // below.
    if (isAbsoluteHttpUrl(thumb)) {
        r.url = thumb;
        return r;
    }
    // Without a device manager the URL stays empty, which downloadArtworkAsync answers with false.
    if (PlexDeviceManager* devices = ensureDeviceManager())
        r.url = serverArtworkUrl(devices->resolvedUri(machineId), thumb,
                                 devices->accessToken(machineId));
    return r;
}

void BriskenEngine::downloadArtworkAsync(const std::string& url, const std::string& localPath,
                                         const std::string& cacheKey,
                                         std::function<void(bool)> done) {
    if (url.empty() || localPath.empty()) {
        if (done) done(false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(artworkMutex_);
        // The map entry itself marks the transfer as running, even when the caller passed no
        // callback. If three callers ask for one path, the first starts the transfer, the other
        // two only append, and finishArtwork gives all three the same result.
        auto [it, first] = artworkInFlight_.try_emplace(localPath);
        if (done) it->second.push_back(std::move(done));
        if (!first) return;  // the running transfer answers this caller too
    }
    auto ok = std::make_shared<std::atomic<bool>>(false);
    auto gate = gate_.token();
    auto complete = [this, gate, ok, localPath, cacheKey] {
        auto pass = gate.enter();
        if (pass) finishArtwork(localPath, cacheKey, ok->load());
    };
    // The transfer captures copies and this shared flag but not the engine; only the completion
    // touches the engine, after entering the gate.
    auto stop = artworkStop_;
    if (config_.loop) {
        config_.loop->queueWork(
            [url, localPath, ok, stop] { ok->store(downloadUnlessStopped(url, localPath, stop)); },
            std::move(complete), "artwork-download");
        return;
    }
    // With no event loop, one worker does both steps, so the waiters are called on that worker's
    // thread.
    const bool started = workers_.spawn([url, localPath, ok, stop, complete = std::move(complete)] {
        ok->store(downloadUnlessStopped(url, localPath, stop));
        complete();
    });
    // The in-flight entry already exists, so it must be cleared here, or later requests for this
    // path would wait for a transfer that never runs.
    if (!started) finishArtwork(localPath, cacheKey, false);
}

void BriskenEngine::finishArtwork(const std::string& localPath, const std::string& cacheKey,
                                  bool ok) {
    if (ok) commitArtwork(cacheKey);
    std::vector<std::function<void(bool)>> waiters;
    {
        std::lock_guard<std::mutex> lock(artworkMutex_);
        auto it = artworkInFlight_.find(localPath);
        if (it != artworkInFlight_.end()) {
            // Taken out under the lock but called after it is released: a waiter may request the
            // same path again, which locks artworkMutex_ and, with the entry erased, starts a new
            // transfer.
            waiters = std::move(it->second);
            artworkInFlight_.erase(it);
        }
    }
    for (auto& w : waiters) w(ok);
}

void BriskenEngine::commitArtwork(const std::string& cacheKey) {
    HashDirCache* art = appStateCache_ ? appStateCache_->artworkCache() : nullptr;
    if (!cacheKey.empty() && art) art->registerExternal(cacheKey);
}

bool BriskenEngine::downloadUnlessStopped(const std::string& url, const std::string& path,
                                          const std::shared_ptr<std::atomic<bool>>& stop) {
    if (url.empty() || path.empty()) return false;
    auto stopped = [stop] { return stop && stop->load(); };
    platform::CurlHttpClient client;
    client.setShouldStop(stopped);
    platform::HttpRequest request;
    request.url = url;
    request.timeoutMs = kArtworkTimeoutMs;
    platform::HttpResponse response;
    std::string body;
    const bool transferred = client.executeRequest(request, response, body);
    // A negative length means none is known and passes; a declared 5000 with 4200 bytes received
    // is rejected as cut short.
    const bool whole =
        response.contentLength < 0 || static_cast<uint64_t>(response.contentLength) == body.size();
    // Tested before the failure check, so a transfer aborted by shut-down is not logged as a
    // failed download.
    if (stopped()) return false;
    if (!transferred || response.statusCode < 200 || response.statusCode > 299 || body.empty() ||
        !whole || !looksLikeImage(body)) {
        logDebug(kTag, "artwork download failed (status %d, %zu bytes): %s", response.statusCode,
                 body.size(), platform::redactTokens(url).c_str());
        return false;
    }
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) mkdirRecursive(path.substr(0, slash));
    // The temporary sits beside its target, so the rename stays within one directory and readers
    // see either the old file or the complete new one.
    const std::string temp =
        path + ".dl" + std::to_string(artworkTempCounter.fetch_add(1)) + ".tmp";
    if (writeWhole(temp, body) && !stopped() && std::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    std::remove(temp.c_str());
    return false;
}

}  // namespace player
