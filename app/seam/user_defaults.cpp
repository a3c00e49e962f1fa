/*
 * Keeps one JSON object in memory as a cache of a settings file and brings the two into line
 * around each access. A read takes the mutex, compares the file's stat data with those of the last
 * load, parses the file again if they differ, and converts the value it finds through
 * defaults_rules. The setters turn their value into JSON and share write(), which adds a lock
 * between processes, reloads, edits a copy, replaces the file and only then adopts the copy as the
 * cache. The mutex is taken before the file lock.
 */
#include "app/seam/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/seam/app_log.h"
#include "app/seam/user_defaults_rules.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/preferences_dir.h"

namespace vorlind {
namespace {

constexpr const char* kTag = "UserDefaults";
// The folder the engine keeps its own configuration in, and the app its settings.
constexpr const char* kAppFolderName = "Vorlind Music";

// Holds the advisory lock for one read-modify-write.
class FileLock {
public:
    // A negative descriptor makes the guard do nothing, so writes still work where no lock file
    // could be opened. Otherwise this blocks until the other holder lets go, and starts again when
    // a signal interrupts the wait. The lock belongs to the open file, which all threads using
    // this object share, so it keeps out other openers of the file and leaves threads of the same
    // object to the mutex.
    explicit FileLock(int fd) : fd_(fd) {
        if (fd_ < 0) return;
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::string UserDefaults::defaultFolder() {
    const std::string folder = player::defaultConfigDir(kAppFolderName);
    if (folder.empty() || !player::makePrivateFolder(folder)) return {};
    return folder;
}

UserDefaults::UserDefaults(Config config)
    : folder_(std::move(config.folder)),
      path_(folder_.empty() ? std::string() : folder_ + "/" + kFileName),
      doc_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {
    // Without a folder path_ stays empty and lockFd_ stays -1: reads then see an empty object and
    // write() returns false at once.
    if (folder_.empty()) return;
    player::mkdirRecursive(folder_);
    // The lock is on a file of its own because each write replaces the settings file, and a lock
    // on the replaced one would not hold back a writer that opens the new one. O_CLOEXEC keeps a
    // program started from here from inheriting the descriptor, and the lock with it.
    lockFd_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0)
        appLog(LogLevel::Warn, kTag, "no lock file beside " + path_ + "; writing without it");
}

UserDefaults::~UserDefaults() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

// A missing file gives the default Stamp, which is also what stamp_ starts as, so the first read
// without a file keeps the empty object from the constructor. The time is put into one number: 2 s
// and 5 ns become 2000000005.
UserDefaults::Stamp UserDefaults::stampNow() const {
    Stamp s;
    struct stat st {};
    if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

void UserDefaults::refreshLocked() const {
    const Stamp now = stampNow();
    if (now == stamp_) return;
    // The stamp is from before the read. If the file is replaced between the two, the stored stamp
    // is the older one, and the next access sees a difference and reads again.
    stamp_ = now;
    unreadable_ = false;
    const std::string text = now.exists ? player::readFileContents(path_) : std::string();
    // A missing or empty file is an ordinary empty document, not an unreadable one, so a later
    // write has nothing to move aside.
    if (text.empty()) {
        *doc_ = nlohmann::json::object();
        return;
    }
    // With false as the last argument a syntax error gives a discarded value and no exception.
    // Valid JSON of another kind, such as [1, 2], is refused too, because keys() and write() need
    // doc_ to be an object.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        appLog(LogLevel::Warn, kTag, path_ + " is not a JSON object; read as empty");
        unreadable_ = true;
        *doc_ = nlohmann::json::object();
        return;
    }
    *doc_ = std::move(parsed);
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    return doc_->contains(key);
}

namespace {

// The return type is the reader's own optional, so a missing key and a value of an unfit type both
// come back as nullopt. A stored true read with readInt gives 1, while the text "1" gives nullopt.
template <typename Read>
auto readKey(const nlohmann::json& doc, const std::string& key, Read read) -> decltype(read(doc)) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    return read(*it);
}

}  // namespace

std::optional<bool> UserDefaults::getBool(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    return readKey(*doc_, key, defaults_rules::readBool);
}

std::optional<std::int64_t> UserDefaults::getInt(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    return readKey(*doc_, key, defaults_rules::readInt);
}

std::optional<std::uint64_t> UserDefaults::getUnsigned(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    return readKey(*doc_, key, defaults_rules::readUnsigned);
}

std::optional<double> UserDefaults::getDouble(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    return readKey(*doc_, key, defaults_rules::readDouble);
}

std::optional<std::string> UserDefaults::getString(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    return readKey(*doc_, key, defaults_rules::readString);
}

std::optional<std::vector<std::uint8_t>> UserDefaults::getBytes(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    return readKey(*doc_, key, defaults_rules::readBytes);
}

bool UserDefaults::getJson(const std::string& key, nlohmann::json& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    auto it = doc_->find(key);
    if (it == doc_->end()) return false;
    out = *it;
    return true;
}

bool UserDefaults::setBool(const std::string& key, bool value) {
    const nlohmann::json v = value;
    return write(key, &v);
}

bool UserDefaults::setInt(const std::string& key, std::int64_t value) {
    const nlohmann::json v = value;
    return write(key, &v);
}

bool UserDefaults::setUnsigned(const std::string& key, std::uint64_t value) {
    const nlohmann::json v = value;
    return write(key, &v);
}

bool UserDefaults::setDouble(const std::string& key, double value) {
    if (!std::isfinite(value)) return false;
    const nlohmann::json v = value;
    return write(key, &v);
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
    const nlohmann::json v = value;
    return write(key, &v);
}

bool UserDefaults::setBytes(const std::string& key, const std::vector<std::uint8_t>& value) {
    const nlohmann::json v = defaults_rules::bytesValue(value);
    return write(key, &v);
}

bool UserDefaults::setJson(const std::string& key, const nlohmann::json& value) {
    return write(key, &value);
}

// Only a null pointer removes. A JSON null passed to setJson() arrives as a pointer to a value and
// is stored under its key.
bool UserDefaults::remove(const std::string& key) { return write(key, nullptr); }

std::vector<std::string> UserDefaults::keys(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    std::vector<std::string> out;
    // The object's keys are kept sorted; the matching ones are one run of them.
    const auto& object = doc_->get_ref<const nlohmann::json::object_t&>();
    // With the keys a.x, b.x, b.y and c, the prefix "b." starts at b.x and stops at c. An empty
    // prefix starts at the first key and matches them all.
    for (auto it = object.lower_bound(prefix); it != object.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        out.push_back(it->first);
    }
    return out;
}

bool UserDefaults::write(const std::string& key, const nlohmann::json* value) {
    if (path_.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        FileLock fileLock(lockFd_);
        // Reloading must come after the file lock is taken: the edit then starts from what the
        // last writer left, and its keys are not lost.
        refreshLocked();
        nlohmann::json next = *doc_;
        if (value != nullptr)
            next[key] = *value;
        else
            next.erase(key);
        // An edit that changes nothing skips the file but still counts as a success and is still
        // announced. Removing a key from an unreadable file is such a case, so that file stays in
        // place.
        if (next != *doc_) {
            if (unreadable_) {
                // Kept aside rather than overwritten: whatever was in it may still be wanted.
                const std::string aside = path_ + ".unreadable";
                if (std::rename(path_.c_str(), aside.c_str()) == 0)
                    appLog(LogLevel::Warn, kTag, "moved the unreadable settings to " + aside);
            }
            const std::string text = next.dump(2);
            player::AtomicWriteFailure failure;
            const bool written = player::atomicWriteFile(
                path_,
                [&text](FILE* f) {
                    return std::fwrite(text.data(), 1, text.size(), f) == text.size();
                },
                player::FileAccess::Shared, &failure);
            if (!written) {
                // Every change tries again; a full disk is said once, with its cause, and
                // again only once a write has succeeded in between or the cause changed.
                const int error = failure.error != 0 ? failure.error : EIO;
                // EIO stands in for a failure that names no cause, because 0 in writeError_ means
                // that the last write succeeded.
                if (error != writeError_)
                    appLog(LogLevel::Warn, kTag,
                           "could not write " + path_ + ": " + std::strerror(error));
                writeError_ = error;
                stamp_ = Stamp();  // read the file afresh next time
                return false;
            }
            writeError_ = 0;
            *doc_ = std::move(next);
            // Taken while the file lock is still held, so it describes the file just written and
            // the next read need not parse it again.
            stamp_ = stampNow();
            unreadable_ = false;
        }
    }
    // Both locks are released by now. The mutex is not recursive, so a slot that reads or writes a
    // setting would block forever if this were emitted inside the block above.
    changed.emit(key);
    return true;
}

}  // namespace vorlind
