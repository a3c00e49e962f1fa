#include "engine/foundation/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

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

}  // namespace

bool atomicWriteFile(const std::string& path, const std::function<bool(FILE*)>& writer,
                     FileAccess access) {
    // A unique name per write: two savers of the same file never write into one temporary
    // file, so each rename publishes one whole version and the last one wins. mkostemp
    // creates it fresh (O_EXCL) at 0600, and the final mode is set before any byte is
    // written.
    std::string tmp = path + ".tmp.XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : sharedFileMode();
    FILE* f = (::fchmod(fd, mode) == 0) ? ::fdopen(fd, "wb") : nullptr;
    if (!f) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    const bool wrote = writer ? writer(f) : false;
    const bool flushed = std::fflush(f) == 0;
    const bool synced = flushed && ::fsync(::fileno(f)) == 0;
    const bool clean = std::ferror(f) == 0;
    const bool closed = std::fclose(f) == 0;
    if (wrote && flushed && synced && clean && closed &&
        std::rename(tmp.c_str(), path.c_str()) == 0) {
        syncParentFolder(path);
        return true;
    }
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace player
