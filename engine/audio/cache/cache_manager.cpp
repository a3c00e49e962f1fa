/*
 * Stores audio bytes in one data file per key, next to a small record of how many bytes from the
 * start are valid. A caller gets an entry by opening or creating it, writes and reads through it,
 * then closes it so that the last count reaches disk. Growth feeds a running total, which stays
 * unused until a first quota pass has measured the folder. That pass copies the shared state under
 * the mutex, scans and deletes without it, then takes it again to publish the new total.
 */
#include "engine/audio/cache/cache_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/audio/cache/cache_meta.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/sha256.h"

namespace network {

namespace {

constexpr const char* kTag = "CacheManager";

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The size test comes first because s.size() - n would wrap round for a name shorter than the
    // suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool statFile(const std::string& path, struct stat& st, bool followLinks = true) {
    return (followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

// A null time pointer sets both access and modification time to now. The quota pass sorts by
// modification time, so this is what marks an entry as recently used.
void touchNow(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

// Lists the one-character subfolders of `dir` and calls fn(subfolderPath, fileName) for
// each file in them.
template <typename Fn>
void walkFanOut(const std::string& dir, Fn&& fn) {
    DIR* top = ::opendir(dir.c_str());
    if (!top) return;
    while (dirent* d = ::readdir(top)) {
        // The length test already drops "..", so only "." needs naming. A plain file with a
        // one-character name passes here but then fails opendir and is skipped.
        if (std::strlen(d->d_name) != 1 || std::strcmp(d->d_name, ".") == 0) continue;
        const std::string sub = dir + "/" + d->d_name;
        DIR* inner = ::opendir(sub.c_str());
        if (!inner) continue;
        while (dirent* f = ::readdir(inner)) {
            // Copied because the next readdir may reuse the buffer that d_name lives in.
            const std::string name = f->d_name;
            if (name == "." || name == "..") continue;
            fn(sub, name);
        }
        ::closedir(inner);
    }
    ::closedir(top);
}

bool readRecordFile(const std::string& path, MetaRecord& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[kMetaRecordBytes];
    // A short file is not rejected here: the count really read goes to the parser, which decides.
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    return parseMetaRecord(buf, n, out);
}

}  // namespace

// Closes the handle but writes no record. Growth since the last save is recorded only if
// closeEntry or flushMetadata runs first.
CacheEntry::~CacheEntry() {
    if (file) std::fclose(file);
}

std::string hashPath(const std::string& directory, const std::string& hash,
                     const std::string& extension) {
    // An empty hash falls back to folder "0", the same choice ensureHashSubdir makes, so the path
    // and the folder created for it agree.
    const std::string first = hash.empty() ? std::string("0") : hash.substr(0, 1);
    return directory + "/" + first + "/" + hash + extension;
}

bool ensureHashSubdir(const std::string& directory, const std::string& hash) {
    const std::string path =
        directory + "/" + (hash.empty() ? std::string("0") : hash.substr(0, 1));
    if (player::mkdirRecursive(path)) return true;
    // Saved before logging, since the log call may change errno, and put back afterwards for
    // callers that report the cause.
    const int err = errno;
    logError(kTag, "ensureHashSubdir(%s) failed: errno=%d (%s)", path.c_str(), err,
             std::strerror(err));
    errno = err;
    return false;
}

CacheManager::CacheManager(const CacheConfig& config)
    : directory_(config.directory), maxCacheSize_(config.maxCacheSize) {
    if (!directory_.empty()) player::makePrivateFolder(directory_);
}

// The pass uses this object through its captured pointer, so the members must outlive it. The join
// is done under cleanupMutex_, which the pass itself does not take.
CacheManager::~CacheManager() {
    std::lock_guard<std::mutex> lock(cleanupMutex_);
    if (cleanupThread_.joinable()) cleanupThread_.join();
}

std::string CacheManager::urlToHash(const std::string& key) {
    // Each byte does hash = hash * 33 + byte, wrapping at 64 bits. Key "a" gives 5381 * 33 + 97 =
    // 177670, printed as 000000000002b606. The fixed 16 digits keep leading zeros, so short keys
    // land in folder "0". Changing any of this orphans the files already on disk.
    uint64_t hash = 5381;
    for (unsigned char b : key) hash = hash * 33 + b;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

std::string CacheManager::computeCacheKey(const std::string& serverPart,
                                          const std::string& itemKey) {
    std::string s = serverPart;
    if (s.size() >= 3) {
        const size_t p = s.find("://");
        if (p != std::string::npos) s = s.substr(p + 3);
    }
    const size_t slash = s.find('/');
    if (slash != std::string::npos) s = s.substr(0, slash);
    return player::sha256Hex(s + "-" + itemKey);
}

// Reads only the record's header and takes no lock, since it is static and works without a store.
// Records are replaced by rename, so it meets either the old one or the new one. It does not look
// at the data file.
bool CacheManager::isComplete(const std::string& directory, const std::string& key) {
    if (directory.empty() || key.empty()) return false;
    FILE* f = std::fopen(hashPath(directory, urlToHash(key), ".meta").c_str(), "rb");
    if (!f) return false;
    uint8_t buf[kMetaHeaderBytes];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    int64_t total = 0;
    int64_t cached = 0;
    if (!parseMetaHeader(buf, n, total, cached)) return false;
    // A total of zero or less means the length is not known yet, which counts as incomplete
    // however much is stored.
    return total > 0 && cached >= total;
}

std::string CacheManager::cachePath(const std::string& directory, const std::string& key) {
    return hashPath(directory, urlToHash(key), ".cache");
}

std::string CacheManager::directoryCopy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return directory_;
}

std::unique_ptr<CacheEntry> CacheManager::getEntry(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (directory_.empty()) return nullptr;
    auto entry = std::make_unique<CacheEntry>();
    entry->hash = urlToHash(key);
    entry->dataPath = hashPath(directory_, entry->hash, ".cache");
    entry->metaPath = hashPath(directory_, entry->hash, ".meta");
    MetaRecord record;
    // With no readable record there is no telling which bytes are valid, so the entry counts as
    // absent even if its data file exists.
    if (!readRecordFile(entry->metaPath, record)) return nullptr;
    struct stat st;
    // A record without data is useless, so it is removed and the caller sees a plain miss.
    if (!statFile(entry->dataPath, st)) {
        ::unlink(entry->metaPath.c_str());
        return nullptr;
    }
    entry->totalSize = record.totalSize;
    entry->cachedBytes = record.cachedBytes;
    entry->mediaInfo = record.mediaInfo;
    entry->mediaInfoValue = record.mediaInfoValue;
    entry->contentType = record.contentType;
    // The file may be shorter than its record says. With 5000 recorded and 4096 on disk, only 4096
    // bytes are offered to readers.
    if (st.st_size < entry->cachedBytes) entry->cachedBytes = st.st_size;
    entry->savedBytes = entry->cachedBytes;
    touchNow(entry->dataPath);
    return entry;
}

std::unique_ptr<CacheEntry> CacheManager::createEntry(const std::string& key,
                                                      int64_t expectedSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (directory_.empty()) return nullptr;
    auto entry = std::make_unique<CacheEntry>();
    entry->hash = urlToHash(key);
    // The folder's errno is the cause (a read-only cache folder's EACCES), not the ENOENT of
    // the file that would then not open in it.
    if (!ensureHashSubdir(directory_, entry->hash)) return nullptr;
    entry->dataPath = hashPath(directory_, entry->hash, ".cache");
    entry->metaPath = hashPath(directory_, entry->hash, ".meta");
    entry->totalSize = expectedSize;
    entry->cachedBytes = 0;
    struct stat st;
    // The old file's size must leave the total before the open below, because mode "wb" empties
    // the file and the size would be lost.
    if (totalKnown_ && statFile(entry->dataPath, st))
        subtractTotalLocked(static_cast<uint64_t>(st.st_size));
    // Quiet on failure, errno kept: the caller says once what it does instead.
    FILE* f = player::openPrivateFile(entry->dataPath, "wb");
    if (!f) return nullptr;
    std::fclose(f);
    // Writes a record with zero valid bytes straight away, replacing one left by an earlier entry
    // of the same key. Its result is not checked: the entry is still returned and later saves try
    // again.
    saveMetadataLocked(entry.get());
    entry->savedBytes = 0;
    return entry;
}

bool CacheManager::restartEntry(CacheEntry* entry, int64_t expectedSize) {
    if (!entry) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!openFileHandleLocked(entry, true)) return false;
    // Truncates through the open handle, so the entry keeps it. The old file position does no harm
    // because each read and write seeks first.
    if (::ftruncate(::fileno(entry->file), 0) != 0) return false;
    if (totalKnown_) subtractTotalLocked(static_cast<uint64_t>(entry->cachedBytes));
    entry->cachedBytes = 0;
    entry->totalSize = expectedSize;
    if (saveMetadataLocked(entry)) entry->savedBytes = 0;
    return true;
}

// Makes sure the entry has a handle good enough for the request. A writable handle also serves
// reads, while a read-only one is closed and reopened when a write comes. The caller must hold
// mutex_.
bool CacheManager::openFileHandleLocked(CacheEntry* entry, bool writable) {
    if (entry->file && (!writable || entry->fileWritable)) return true;
    if (entry->file) {
        std::fclose(entry->file);
        entry->file = nullptr;
    }
    entry->fileWritable = false;
    // Mode "r+b" keeps the bytes already stored but needs an existing file. "w+b" creates or
    // empties it, so it is tried only after the first open fails.
    FILE* f = writable ? player::openPrivateFile(entry->dataPath, "r+b")
                       : std::fopen(entry->dataPath.c_str(), "rb");
    if (!f && writable) {
        // ENOENT can also mean the subfolder is gone, so it is made again before the second
        // attempt.
        if (errno == ENOENT) ensureHashSubdir(directory_, entry->hash);
        f = player::openPrivateFile(entry->dataPath, "w+b");
    }
    if (!f) return false;
    // Without a buffer, fwrite's count shows at once what the system accepted, so writeToCache
    // does not count bytes that might fail later in a flush.
    std::setvbuf(f, nullptr, _IONBF, 0);
    entry->file = f;
    entry->fileWritable = writable;
    return true;
}

bool CacheManager::writeToCache(CacheEntry* entry, int64_t offset, const uint8_t* bytes,
                                size_t length, int* error) {
    if (error) *error = 0;
    if (!entry || !bytes || length == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto fail = [error] {
        if (error) *error = errno != 0 ? errno : EIO;
        return false;
    };
    // Cleared so that a value left by some earlier call is not reported as this write's cause. If
    // a step fails without setting errno, the caller gets EIO.
    errno = 0;
    if (!openFileHandleLocked(entry, true)) return fail();
    if (fseeko(entry->file, offset, SEEK_SET) != 0) return fail();
    // Unbuffered: a short count is the file system refusing bytes (ENOSPC, EDQUOT, EFBIG).
    if (std::fwrite(bytes, 1, length, entry->file) != length) {
        const int err = errno;
        std::clearerr(entry->file);
        errno = err;
        return fail();
    }
    const int64_t end = offset + static_cast<int64_t>(length);
    // cachedBytes is the length of the unbroken run from byte 0. At 1000, writing 500 bytes at
    // offset 800 moves it to 1300 and adds 300 to the total. Writing at offset 2000 stores the
    // bytes but leaves the count alone, because of the gap.
    if (offset <= entry->cachedBytes && entry->cachedBytes < end) {
        if (totalKnown_) totalBytes_ += static_cast<uint64_t>(end - entry->cachedBytes);
        entry->cachedBytes = end;
    }
    // Saves the record once per 4 MiB of growth rather than on each write. A failed save does not
    // fail the write: savedBytes stays put, so the next write tries again.
    if (entry->cachedBytes - entry->savedBytes >= kMetaSaveStepBytes) saveMetadataLocked(entry);
    return true;
}

int64_t CacheManager::readFromCache(CacheEntry* entry, int64_t offset, uint8_t* buffer,
                                    size_t length) {
    if (!entry || !buffer || length == 0 || offset < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero means nothing valid at this offset yet, as opposed to -1 for bad arguments or an I/O
    // error.
    if (offset >= entry->cachedBytes) return 0;
    if (!entry->file && !openFileHandleLocked(entry, false)) return -1;
    if (fseeko(entry->file, offset, SEEK_SET) != 0) return -1;
    // Stops at the valid run even if the file is longer. With 1000 bytes valid, asking for 400 at
    // offset 900 reads 100.
    const size_t want =
        std::min<uint64_t>(length, static_cast<uint64_t>(entry->cachedBytes - offset));
    const size_t got = std::fread(buffer, 1, want, entry->file);
    if (got == 0 && std::ferror(entry->file)) {
        std::clearerr(entry->file);
        return -1;
    }
    return static_cast<int64_t>(got);
}

void CacheManager::finalizeEntry(CacheEntry* entry) {
    if (!entry) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // When the length was never known, what has arrived is taken as the whole, which makes the
    // entry complete. A known total is kept, so a download that stopped short stays incomplete.
    if (entry->totalSize < 1) entry->totalSize = entry->cachedBytes;
    saveMetadataLocked(entry);
}

void CacheManager::closeEntry(CacheEntry* entry) {
    if (!entry) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The record is rewritten only if the count moved since the last save. The entry stays usable
    // after closing, as the next read or write opens the file again.
    if (entry->cachedBytes != entry->savedBytes) saveMetadataLocked(entry);
    if (entry->file) {
        std::fclose(entry->file);
        entry->file = nullptr;
    }
    entry->fileWritable = false;
}

void CacheManager::deleteEntry(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (directory_.empty()) return;
    const std::string hash = urlToHash(key);
    const std::string data = hashPath(directory_, hash, ".cache");
    struct stat st;
    // Measured before the unlink, while the file still has a size to subtract.
    if (totalKnown_ && statFile(data, st)) subtractTotalLocked(static_cast<uint64_t>(st.st_size));
    ::unlink(data.c_str());
    ::unlink(hashPath(directory_, hash, ".meta").c_str());
}

void CacheManager::setEntryContentType(CacheEntry* entry, const std::string& type) {
    // An empty type never erases a known one, and an unchanged type costs no rewrite of the
    // record.
    if (!entry || type.empty() || type == entry->contentType) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entry->contentType = type;
    saveMetadataLocked(entry);
}

void CacheManager::setMediaInfo(CacheEntry* entry, const std::string& text, int32_t value) {
    if (!entry) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entry->mediaInfo = text;
    entry->mediaInfoValue = value;
    saveMetadataLocked(entry);
}

bool CacheManager::flushMetadata(CacheEntry* entry) {
    if (!entry) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return saveMetadataLocked(entry);
}

bool CacheManager::hasRange(CacheEntry* entry, int64_t from, int64_t to) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The end is exclusive: with 1000 bytes valid, to = 1000 is covered and 1001 is not.
    return entry && from >= 0 && entry->cachedBytes >= to;
}

void CacheManager::touchEntry(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (directory_.empty()) return;
    const std::string hash = urlToHash(key);
    touchNow(hashPath(directory_, hash, ".cache"));
    touchNow(hashPath(directory_, hash, ".meta"));
}

// Writes the whole record to a temporary file and renames it over the old one, so a failed write
// leaves the previous record intact. The temporary name is fixed per entry, so mutex_ must be held
// to keep two saves apart.
bool CacheManager::saveMetadataLocked(CacheEntry* entry) {
    MetaRecord record;
    record.totalSize = entry->totalSize;
    record.cachedBytes = entry->cachedBytes;
    record.mediaInfo = entry->mediaInfo;
    record.mediaInfoValue = entry->mediaInfoValue;
    record.contentType = entry->contentType;
    const auto bytes = encodeMetaRecord(record);
    const std::string tmp = entry->metaPath + ".tmp";
    FILE* f = player::openPrivateFile(tmp, "wb");
    if (!f) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fclose(f);
        ::unlink(tmp.c_str());
        return false;
    }
    // Errors must be found before the rename, or a partial record could replace a good one. The
    // file is closed even when the flush failed.
    const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
    if (std::fclose(f) != 0 || !flushed) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), entry->metaPath.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Moved only after the rename succeeded, because writeToCache and closeEntry compare it with
    // cachedBytes to decide whether a save is due.
    entry->savedBytes = entry->cachedBytes;
    return true;
}

void CacheManager::subtractTotalLocked(uint64_t bytes) {
    // Stops at zero, since an unsigned total would otherwise wrap to a huge value and look far
    // over the limit.
    totalBytes_ = bytes > totalBytes_ ? 0 : totalBytes_ - bytes;
}

void CacheManager::registerActiveHash(const std::string& hash) {
    // The hashes form a set, so registering one twice holds it once and a single unregister
    // releases it.
    std::lock_guard<std::mutex> lock(mutex_);
    activeHashes_.insert(hash);
}

void CacheManager::unregisterActiveHash(const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    activeHashes_.erase(hash);
}

void CacheManager::setQueueHashes(std::unordered_set<std::string> hashes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the whole set rather than adding to it. A pass already running keeps the copy it
    // took at its start.
    queueHashes_ = std::move(hashes);
}

void CacheManager::setMaxCacheSize(uint64_t bytes) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        maxCacheSize_ = bytes;
        // The first call only stores the limit. Each later call also forces a pass, so that a
        // lowered limit takes effect.
        if (firstLimitPending_) {
            firstLimitPending_ = false;
        } else {
            start = true;
        }
    }
    // Called after mutex_ is released, because asyncCleanup takes cleanupMutex_ first and then
    // mutex_ itself.
    if (start) asyncCleanup(true);
}

// Starts a background quota pass if one is due. Force skips the size and interval tests, but not
// the tests for a missing limit or a pass already running.
void CacheManager::asyncCleanup(bool force) {
    std::lock_guard<std::mutex> threadLock(cleanupMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (maxCacheSize_ == 0) return;
        // While the total is unknown this test cannot end the call, so a pass may run just to
        // measure the folder.
        if (!force && totalKnown_ && totalBytes_ <= maxCacheSize_) return;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        if (!force && now - lastCleanupTime_ < kCleanupIntervalSeconds) return;
        // One pass at a time; the running one already works from the current files.
        if (cleanupRunning_.load()) return;
        lastCleanupTime_ = now;
    }
    // A finished thread stays joinable, and assigning over a joinable std::thread ends the
    // program. mutex_ has been released by now, as the old pass may need it to finish.
    if (cleanupThread_.joinable()) cleanupThread_.join();
    // Set before the thread starts, so the next caller cannot slip past the running test.
    cleanupRunning_.store(true);
    cleanupThread_ = std::thread([this] {
        enforceQuota();
        cleanupRunning_.store(false);
    });
}

void CacheManager::waitForCleanup() {
    std::lock_guard<std::mutex> threadLock(cleanupMutex_);
    if (cleanupThread_.joinable()) cleanupThread_.join();
}

void CacheManager::enforceQuota() {
    std::string dir;
    std::unordered_set<std::string> active;
    std::unordered_set<std::string> queued;
    uint64_t limit = 0;
    uint64_t snapshot = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (maxCacheSize_ == 0) return;
        dir = directory_;
        active = activeHashes_;
        queued = queueHashes_;
        limit = maxCacheSize_;
        snapshot = totalBytes_;
    }
    std::vector<ScanItem> items;
    walkFanOut(dir, [&](const std::string& sub, const std::string& name) {
        if (!endsWith(name, ".cache")) return;
        struct stat st;
        if (!statFile(sub + "/" + name, st)) return;
        // Six is the length of ".cache", so what remains is the hash that the active and queued
        // sets hold.
        items.push_back({name.substr(0, name.size() - 6), static_cast<uint64_t>(st.st_size),
                         static_cast<int64_t>(st.st_mtime)});
    });
    uint64_t sum = 0;
    for (const auto& item : items) sum += item.size;
    // Within the limit nothing is evicted. Above it the pass goes down to about 80 percent, so the
    // next few writes do not trigger another: limit 1000 and sum 1200 give target 800. Dividing
    // first avoids overflow but rounds down, so a limit under 100 gives 0.
    const uint64_t target = sum <= limit ? sum : (limit / 100) * 80;
    // Oldest modification time first, so the loop can stop as soon as enough has gone.
    std::sort(items.begin(), items.end(),
              [](const ScanItem& a, const ScanItem& b) { return a.mtime < b.mtime; });
    size_t evicted = 0;
    for (const auto& item : items) {
        if (sum <= target) break;
        // Spared entries still count in the sum, so it can stay above the target when much of the
        // folder is in use.
        if (active.count(item.hash) || queued.count(item.hash)) continue;
        ::unlink(hashPath(dir, item.hash, ".cache").c_str());
        ::unlink(hashPath(dir, item.hash, ".meta").c_str());
        sum -= item.size;
        ++evicted;
    }
    if (evicted > 0)
        logInfo(kTag, "Quota: evicted %zu entries, %llu bytes remain", evicted,
                static_cast<unsigned long long>(sum));
    std::lock_guard<std::mutex> lock(mutex_);
    // Writes went on during the unlocked scan, so their net growth is added to the measured sum. A
    // total that went from 500 to 700 adds 200, and one that shrank adds nothing.
    const uint64_t growth = totalBytes_ > snapshot ? totalBytes_ - snapshot : 0;
    totalBytes_ = sum + growth;
    // From here on writes and deletions adjust the running total, until clearAll resets it.
    totalKnown_ = true;
}

std::vector<CacheManager::ScanItem> CacheManager::scanCacheDirectory() const {
    std::vector<ScanItem> items;
    // Walks a copy of the folder name, so the mutex is not held during disk access. The result is
    // in directory order, unsorted.
    walkFanOut(directoryCopy(), [&](const std::string& sub, const std::string& name) {
        if (!endsWith(name, ".cache")) return;
        struct stat st;
        if (!statFile(sub + "/" + name, st)) return;
        items.push_back({name.substr(0, name.size() - 6), static_cast<uint64_t>(st.st_size),
                         static_cast<int64_t>(st.st_mtime)});
    });
    return items;
}

CacheManager::ClearStats CacheManager::clearAll() {
    ClearStats out;
    std::string dir;
    std::unordered_set<std::string> protectedHashes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (directory_.empty()) return out;
        dir = directory_;
        protectedHashes = activeHashes_;
        protectedHashes.insert(queueHashes_.begin(), queueHashes_.end());
    }
    walkFanOut(dir, [&](const std::string& sub, const std::string& name) {
        std::string hash;
        if (endsWith(name, ".cache")) {
            hash = name.substr(0, name.size() - 6);
        } else if (endsWith(name, ".meta")) {
            hash = name.substr(0, name.size() - 5);
        } else {
            // Other names are left alone, among them a record's ".meta.tmp" still being written.
            return;
        }
        if (protectedHashes.count(hash)) {
            // Both counters count files, not entries: a protected entry with data and record adds
            // two.
            ++out.protectedCount;
            return;
        }
        const std::string path = sub + "/" + name;
        struct stat st;
        // Uses lstat, so a symbolic link counts at its own size. The unlink removes the link, not
        // its target.
        out.freedBytes += statFile(path, st, false) ? st.st_size : 0;
        ::unlink(path.c_str());
        ++out.deletedCount;
    });
    std::lock_guard<std::mutex> lock(mutex_);
    totalBytes_ = 0;
    // Spared files may remain, so the true total is unknown again and the next quota pass has to
    // measure it.
    totalKnown_ = false;
    return out;
}

CacheManager::Stats CacheManager::getStats() {
    // Held for the whole walk, so reads and writes on the store wait until the statistics are
    // done.
    std::lock_guard<std::mutex> lock(mutex_);
    Stats out;
    out.maxBytes = maxCacheSize_;
    walkFanOut(directory_, [&](const std::string& sub, const std::string& name) {
        if (!endsWith(name, ".cache")) return;
        struct stat st;
        if (!statFile(sub + "/" + name, st)) return;
        ++out.entryCount;
        out.totalBytes += static_cast<uint64_t>(st.st_size);
        MetaRecord record;
        // Completeness comes from the record alone. An entry whose record cannot be read still
        // counts towards entries and bytes.
        if (readRecordFile(sub + "/" + name.substr(0, name.size() - 6) + ".meta", record) &&
            record.complete())
            ++out.completeCount;
    });
    return out;
}

bool CacheManager::totalKnown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalKnown_;
}

// Stays 0 while totalKnown is false, so that flag must be checked to tell an empty store from an
// unmeasured one.
uint64_t CacheManager::runningTotalBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalBytes_;
}

}  // namespace network
