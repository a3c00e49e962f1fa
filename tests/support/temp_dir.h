#pragma once

#include <filesystem>
#include <string>

namespace vtest {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes away. Fixtures that tests generate live here, never in the tree.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace vtest
