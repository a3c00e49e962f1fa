/*
 * Keeps the session, queue and hubs texts as files in one folder and owns the four caches stored
 * beside them. The constructor prepares the folder, sweeps leftovers and then builds the caches;
 * after that the session files are read and written under one lock, through readFile and
 * atomicWriteBytes. A load gives false or an empty string for a missing or empty file, so callers
 * need no separate existence check. Flushing or clearing the caches touches neither the session
 * files nor their lock.
 */
#include "engine/state/app_state_cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/sha256.h"

namespace player {

namespace {
constexpr const char* kTag = "AppStateCache";
constexpr const char* kSessionFile = "session.json";
constexpr const char* kQueueFile = "queue_raw.json";
constexpr const char* kHubsFile = "hubs.json";

// stat follows links, so a link to a folder counts as one; a failed call reads as no.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

AppStateCache::AppStateCache(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {
    if (cacheDir_.empty()) return;
    mkdirRecursive(cacheDir_);
    logInfo(kTag, "Cache dir: %s (created=%s)", cacheDir_.c_str(),
            isDirectory(cacheDir_) ? "yes" : "no");
    removeInterruptedWrites();
    // The retired folder "album_quality" goes, while the live file "album_quality.json" has
    // another name and stays. A folder that is already gone returns at once, so this can run at
    // each start.
    for (const char* retired : {"seekprint", "analysis", "album_quality"}) {
        deleteDirectoryContents(file(retired));
    }
    artworkCache_ = std::make_unique<HashDirCache>(
        HashDirCache::Config{file("artwork"), ".jpg", kArtworkEntries, kCacheKeyLength});
    loudnessCache_ = std::make_unique<HashDirCache>(
        HashDirCache::Config{file("loudness"), ".json", kLoudnessEntries, kCacheKeyLength});
    albumQualityCache_ =
        std::make_unique<SingleFileCache>(file("album_quality.json"), kAlbumQualityEntries);
    paletteCache_ = std::make_unique<SingleFileCache>(file("palette.json"), kPaletteEntries);
}

AppStateCache::~AppStateCache() {
    paletteCache_.reset();
    albumQualityCache_.reset();
    loudnessCache_.reset();
    artworkCache_.reset();
}

bool AppStateCache::saveSession(const SessionState& state) {
    if (cacheDir_.empty()) return false;
    // Serialised before the lock is taken, so other threads wait only for the write.
    const std::string text = serializeSession(state);
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return atomicWriteBytes(file(kSessionFile), text, saveReport_);
}

bool AppStateCache::loadSession(SessionState& state) {
    if (cacheDir_.empty()) return false;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    const std::string text = readFile(file(kSessionFile));
    // With no text to parse, `state` is left as it was.
    if (text.empty()) return false;
    return sessionFromJson(jsonParseRaw(text), state);
}

void AppStateCache::clearSession() {
    if (cacheDir_.empty()) return;
    // The result of unlink is ignored, since a file already gone is the wanted outcome.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    ::unlink(file(kSessionFile).c_str());
}

// The text is stored as given, without a parse; an empty string saves as an empty file and loads
// like a missing one.
bool AppStateCache::saveQueueJson(const std::string& json) {
    if (cacheDir_.empty()) return false;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return atomicWriteBytes(file(kQueueFile), json, saveReport_);
}

std::string AppStateCache::loadQueueJson() {
    if (cacheDir_.empty()) return {};
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return readFile(file(kQueueFile));
}

void AppStateCache::clearQueueJson() {
    if (cacheDir_.empty()) return;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    ::unlink(file(kQueueFile).c_str());
}

bool AppStateCache::saveHubsJson(const std::string& json) {
    if (cacheDir_.empty()) return false;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return atomicWriteBytes(file(kHubsFile), json, saveReport_);
}

std::string AppStateCache::loadHubsJson() {
    if (cacheDir_.empty()) return {};
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return readFile(file(kHubsFile));
}

void AppStateCache::clearHubsJson() {
    if (cacheDir_.empty()) return;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    ::unlink(file(kHubsFile).c_str());
}

void AppStateCache::flushAll() {
    if (artworkCache_) artworkCache_->saveIndexNow();
    if (loudnessCache_) loudnessCache_->saveIndexNow();
    if (albumQualityCache_) albumQualityCache_->saveNow();
    if (paletteCache_) paletteCache_->saveNow();
}

void AppStateCache::clearTransientFiles() {
    if (artworkCache_) artworkCache_->clear();
    if (loudnessCache_) loudnessCache_->clear();
    if (albumQualityCache_) albumQualityCache_->clear();
    if (paletteCache_) paletteCache_->clear();
}

std::string AppStateCache::makeCacheKey(const std::string& a, const std::string& b) {
    // The colon keeps apart pairs that would otherwise join alike: ("ab", "c") gives "ab:c" and
    // ("a", "bc") gives "a:bc". The hex digest has the 64 digits the hash caches are configured
    // for.
    return sha256Hex(a + ":" + b);
}

bool AppStateCache::atomicWriteBytes(const std::string& path, const std::string& bytes,
                                     SaveReport& report, FileAccess access) {
    // Set once the writer runs, hence once the temporary file is open. It tells an ENOENT from the
    // opening, which a new folder can cure, from one in a later step.
    bool opened = false;
    auto writer = [&](FILE* f) {
        opened = true;
        return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    };
    AtomicWriteFailure failure;
    bool saved = atomicWriteFile(path, writer, access, &failure);
    if (!saved && !opened && failure.error == ENOENT) {
        // The folder went away while the engine ran: make it again and try once more.
        const auto slash = path.rfind('/');
        // For "/a/b/x.json" this makes "/a/b"; a path with no slash, or only a leading one, has no
        // folder to make. The second attempt reuses `failure`, so a report tells of the last try.
        if (slash != std::string::npos && slash > 0) mkdirRecursive(path.substr(0, slash));
        saved = atomicWriteFile(path, writer, access, &failure);
    }
    if (saved)
        report.saved(path);
    else
        report.failed(path, failure);
    return saved;
}

// The call in the loop is qualified because this member's name hides the free function that takes
// a path.
void AppStateCache::removeInterruptedWrites() {
    // Each save writes a temporary file of its own name; one cut short by a crash or a
    // kill stays behind, and nothing but this sweep would ever reuse its name. The caches
    // below sweep their own.
    for (const char* session : {kSessionFile, kQueueFile, kHubsFile})
        player::removeInterruptedWrites(file(session));
}

std::string AppStateCache::readFile(const std::string& path) { return readFileContents(path); }

void AppStateCache::deleteDirectoryContents(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..", and hidden files as well; a hidden file left behind makes rmdir
        // fail, so the folder stays.
        if (e->d_name[0] == '.') continue;
        const std::string entry = dir + "/" + e->d_name;
        struct stat st {};
        // Only plain files go: a link or a sub-folder is left, so nothing outside is reached.
        if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(entry.c_str());
    }
    ::closedir(d);
    ::rmdir(dir.c_str());
    logInfo(kTag, "Deleted legacy cache dir: %s", dir.c_str());
}

}  // namespace player
