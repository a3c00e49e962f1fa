#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/foundation/file_util.h"
#include "engine/foundation/save_report.h"
#include "engine/state/hash_dir_cache.h"
#include "engine/state/session_state.h"
#include "engine/state/single_file_cache.h"

namespace player {

// The engine's state folder: the session files ("session.json", "queue_raw.json",
// "hubs.json") and the four caches that live beside them. With an empty folder path it
// holds no caches and every cache operation does nothing.
//
// Threads: every member may be called from any thread. One mutex serialises the saves,
// loads and clears of the session files; the caches have locks of their own.
class AppStateCache {
public:
    static constexpr std::size_t kArtworkEntries = 1000;
    static constexpr std::size_t kLoudnessEntries = 2000;
    static constexpr std::size_t kAlbumQualityEntries = 2048;
    static constexpr std::size_t kPaletteEntries = 1024;

    explicit AppStateCache(std::string cacheDir);
    ~AppStateCache();
    AppStateCache(const AppStateCache&) = delete;
    AppStateCache& operator=(const AppStateCache&) = delete;

    const std::string& cacheDir() const { return cacheDir_; }

    bool saveSession(const SessionState& state);
    bool loadSession(SessionState& state);
    void clearSession();
    bool saveQueueJson(const std::string& json);
    std::string loadQueueJson();
    void clearQueueJson();
    bool saveHubsJson(const std::string& json);
    std::string loadHubsJson();
    void clearHubsJson();

    void flushAll();
    void clearTransientFiles();

    HashDirCache* artworkCache() const { return artworkCache_.get(); }
    HashDirCache* loudnessCache() const { return loudnessCache_.get(); }
    SingleFileCache* albumQualityCache() const { return albumQualityCache_.get(); }
    SingleFileCache* paletteCache() const { return paletteCache_.get(); }

    // sha256Hex of "<a>:<b>": the key of a (server id, rating key) pair.
    static std::string makeCacheKey(const std::string& a, const std::string& b);
    // Writes `bytes` as the new content of `path` (a temporary file and one rename; the
    // parent folder is made when missing). The previous file stays on any failure, which
    // `report` tells. The session files hold server addresses and queue identifiers, so
    // they are owner-only.
    static bool atomicWriteBytes(const std::string& path, const std::string& bytes,
                                 SaveReport& report, FileAccess access = FileAccess::OwnerOnly);
    // The whole file; "" when it cannot be opened, is empty or exceeds 10 MiB.
    static std::string readFile(const std::string& path);
    // Removes the plain files of a retired cache folder, then the folder if it is empty.
    static void deleteDirectoryContents(const std::string& dir);

private:
    std::string file(const char* name) const { return cacheDir_ + "/" + name; }
    void removeInterruptedWrites();

    std::string cacheDir_;
    std::mutex sessionMutex_;
    SaveReport saveReport_{"AppStateCache"};  // under sessionMutex_
    std::unique_ptr<HashDirCache> artworkCache_;
    std::unique_ptr<HashDirCache> loudnessCache_;
    std::unique_ptr<SingleFileCache> albumQualityCache_;
    std::unique_ptr<SingleFileCache> paletteCache_;
};

}  // namespace player
