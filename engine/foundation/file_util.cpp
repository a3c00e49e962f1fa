#include "engine/foundation/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace player {

bool mkdirRecursive(const std::string& path) {
    std::string prefix;
    prefix.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        prefix.push_back(c);
        const bool separator = c == '/' || c == '\\';
        const bool last = i + 1 == path.size();
        // A leading "/" names the root, which always exists.
        if ((separator || last) && prefix != "/") {
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

bool makePrivateFolder(const std::string& path) {
    if (!mkdirRecursive(path)) return false;
    return path.empty() || ::chmod(path.c_str(), 0700) == 0;
}

FILE* openPrivateFile(const std::string& path, const char* mode) {
    const bool read = mode[0] == 'r';
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC | O_NOFOLLOW | (read ? 0 : O_CREAT);
    flags |= plus ? O_RDWR : (read ? O_RDONLY : O_WRONLY);
    if (mode[0] == 'w') flags |= O_TRUNC;
    if (mode[0] == 'a') flags |= O_APPEND;
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    FILE* f = ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, mode) : nullptr;
    if (!f) ::close(fd);
    return f;
}

std::string readFileContents(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string out;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size >= 1 && size <= kMaxReadFileBytes && std::fseek(f, 0, SEEK_SET) == 0) {
            out.resize(static_cast<std::size_t>(size));
            out.resize(std::fread(out.data(), 1, out.size(), f));
        }
    }
    std::fclose(f);
    return out;
}

namespace {

// The mode a plain fopen would give a new file: 0666 less the process umask, read without
// changing it (umask() itself would race with other threads creating files).
mode_t sharedFileMode() {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[128];
        while (std::fgets(line, sizeof line, f)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        std::fclose(f);
    }
    return 0666 & ~mask;
}

void syncParentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // makes the rename itself durable; a failure here does not undo the write
    ::close(fd);
}

constexpr char kTemporaryAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// "<path>.tmp." and six characters of the alphabet, opened with open(2) rather than
// mkostemp: ThreadSanitizer sees a descriptor that open(2) makes, and one that mkostemp
// makes it does not, so it took the new file for the previous holder of that number and
// crashed reporting the close as a race.
int createTemporaryFile(const std::string& path, std::string& tmp) {
    static std::atomic<uint64_t> sequence{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = 0;
        if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
            bits =
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<uint64_t>(::getpid()) << 32);
        }
        bits += sequence.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
        tmp = path + ".tmp.";
        for (int i = 0; i < 6; ++i) {
            tmp.push_back(kTemporaryAlphabet[bits % (sizeof kTemporaryAlphabet - 1)]);
            bits /= sizeof kTemporaryAlphabet - 1;
        }
        const int fd =
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool atomicWriteFile(const std::string& path, const std::function<bool(FILE*)>& writer,
                     FileAccess access, AtomicWriteFailure* failure) {
    auto failed = [&](const std::string& file, int error) {
        if (failure != nullptr) *failure = {file, error};
        return false;
    };
    // A unique name per write: two savers of the same file never write into one temporary
    // file, so each rename publishes one whole version and the last one wins. It is created
    // fresh (O_EXCL) at 0600, and the final mode is set before any byte is written.
    std::string tmp;
    const int fd = createTemporaryFile(path, tmp);
    if (fd < 0) return failed(path, errno);
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : sharedFileMode();
    FILE* f = (::fchmod(fd, mode) == 0) ? ::fdopen(fd, "wb") : nullptr;
    if (!f) {
        const int error = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return failed(tmp, error);
    }
    errno = 0;
    const bool wrote = writer ? writer(f) : false;
    int error = wrote ? 0 : errno;
    const bool flushed = std::fflush(f) == 0;
    if (!flushed && error == 0) error = errno;
    const bool synced = flushed && ::fsync(::fileno(f)) == 0;
    if (flushed && !synced && error == 0) error = errno;
    const bool clean = std::ferror(f) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!closed && error == 0) error = errno;
    if (wrote && flushed && synced && clean && closed) {
        if (std::rename(tmp.c_str(), path.c_str()) == 0) {
            syncParentFolder(path);
            return true;
        }
        error = errno;
    }
    ::unlink(tmp.c_str());
    return failed(tmp, error);
}

namespace {

// "<base>.tmp." and six characters of the temporary files' alphabet.
bool isTemporaryOf(const std::string& name, const std::string& base) {
    const std::string prefix = base + ".tmp.";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

bool isAnyTemporary(const std::string& name) {
    const std::size_t mark = name.rfind(".tmp.");
    return mark != std::string::npos && mark > 0 && isTemporaryOf(name, name.substr(0, mark));
}

// Removes the plain files of `folder` that `match` takes; with depth 1 also in sub-folders.
int removeMatching(const std::string& folder, int depth,
                   const std::function<bool(const std::string&)>& match) {
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (d == nullptr) return 0;
    int removed = 0;
    std::vector<std::string> below;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string entry = (folder.empty() ? "" : folder + "/") + name;
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0) below.push_back(entry);
        } else if (S_ISREG(st.st_mode) && match(name) && ::unlink(entry.c_str()) == 0) {
            ++removed;
        }
    }
    ::closedir(d);
    for (const std::string& sub : below) removed += removeMatching(sub, depth - 1, match);
    return removed;
}

}  // namespace

int removeInterruptedWrites(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return 0;
    return removeMatching(folder, 0,
                          [&](const std::string& name) { return isTemporaryOf(name, base); });
}

int removeInterruptedWritesIn(const std::string& folder, int depth) {
    if (folder.empty()) return 0;
    return removeMatching(folder, depth, isAnyTemporary);
}

}  // namespace player
