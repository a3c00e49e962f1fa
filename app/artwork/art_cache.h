#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/art_image.h"

namespace vorlind {

class EngineHandle;
class MainThread;
class UrlSession;
class WorkQueue;

// Decoded album art for a Plex thumbnail path on a server, from three tiers in turn: the
// decoded pictures in memory (at most kMemoryCountLimit), the picture files in the engine's
// artwork folder, and the server's photo transcoder. Downloads are written, byte for byte,
// into the artwork folder under the engine's file layout (one subfolder per first digit of
// the key), and each use is reported to the engine, which indexes the folder and alone
// trims it.
//
// Fetches of one picture (same key, server and token) that overlap share one disk read and
// one download, and every waiter gets its outcome. A picture the server did not give (an
// error page, bytes that do not decode, no connection) is not asked for again until
// kFailureRetryDelay has passed; a cancelled request leaves nothing behind.
//
// One ArtCache exists per engine connection: the engine model makes it with the engine
// handle (which may be absent) and calls detachHandle() before it destroys or drops the
// handle; once detachHandle() returns, no call through the handle is running or will run.
//
// Threads: fetch() and prefetch() from any thread (the memory lookup runs on the caller's
// thread); file reads and request starts run on the serial queue kDiskQueueLabel (utility);
// downloads finish on the URL session's threads; the memory tier is filled, and every
// completion but a memory hit's is called, on the main thread. detachHandle() from any
// thread. Destroying the cache waits for the file read in progress (not for downloads).
class ArtCache {
public:
    struct Config {
        std::shared_ptr<MainThread> mainThread;  // required
        std::shared_ptr<UrlSession> session;     // null: the process-wide shared session
        // The time failures are remembered by; null: the steady clock. Called from any thread.
        std::function<std::chrono::steady_clock::time_point()> now;
    };
    // An upcoming track's art to fetch ahead: its thumbnail path and its server.
    struct Item {
        std::string thumbPath;
        std::string machineId;
    };
    using Completion = std::function<void(ArtImageRef image)>;

    static constexpr std::size_t kMemoryCountLimit = 20;
    static constexpr const char* kDiskQueueLabel = "com.brisken.artcache.disk";
    // The width every caller asks for.
    static constexpr int kArtWidth = 800;
    // How long a failed picture answers nothing without a new request: a missing picture
    // stays missing at every track change and prefetch of the upcoming tracks.
    static constexpr std::chrono::seconds kFailureRetryDelay{60};

    // With a handle, asks the engine for its artwork folder (the only call made here).
    ArtCache(Config config, std::shared_ptr<EngineHandle> handle);
    ~ArtCache();
    ArtCache(const ArtCache&) = delete;
    ArtCache& operator=(const ArtCache&) = delete;

    // The 64-digit key that names the picture in memory, on disk and in the engine's index.
    static std::string cacheKey(const std::string& machineId, const std::string& path, int width);

    // Calls `completion` exactly once with the picture or null: at once, on this thread,
    // for a memory hit; otherwise later on the main thread.
    void fetch(const std::string& thumbPath, const std::string& serverURL,
               const std::string& authToken, const std::string& machineId, int width,
               Completion completion);
    // fetch() for each item in order, with completions that drop the picture: the memory
    // and disk tiers are warmed.
    void prefetch(const std::vector<Item>& items, const std::string& serverURL,
                  const std::string& authToken, int width);

    // Stops every later report of use to the engine; fetching goes on.
    void detachHandle();

    // The engine's artwork folder, as taken at construction.
    const std::optional<std::string>& artworkBaseDir() const;
    // How many pictures the memory tier holds.
    std::size_t memoryCount() const;

    struct State;
    struct Pending;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<WorkQueue> diskQueue_;
};

}  // namespace vorlind
