#pragma once

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vtest {

// A folder on which writes fail for real once `bytes` are used: a tmpfs of that size
// where mounting is allowed (root), else a file-size limit for the whole process (writes
// past `bytes` in any one file fail with EFBIG, SIGXFSZ ignored). Either way the failure
// comes from the kernel, as a full disk's does.
class SmallFilesystem {
public:
    SmallFilesystem(const std::filesystem::path& where, uint64_t bytes) : path_(where) {
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ =
            ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (mounted_) return;
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        limited_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~SmallFilesystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        if (limited_) ::setrlimit(RLIMIT_FSIZE, &saved_);
        if (!mounted_) std::signal(SIGXFSZ, oldHandler_);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool ready() const { return mounted_ || limited_; }
    // A real file system of its own (free space can be checked), not just a file limit.
    bool mounted() const { return mounted_; }
    uint64_t freeBytes() const {
        struct statvfs st {};
        if (::statvfs(path_.c_str(), &st) != 0) return 0;
        return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
    std::string dir() const { return path_.string(); }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    bool limited_ = false;
    struct rlimit saved_ {};
    void (*oldHandler_)(int) = SIG_DFL;
};

}  // namespace vtest
