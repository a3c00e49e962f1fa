/*
 * Makes a uniquely named folder with mkdtemp, throwing when that fails, and deletes the whole tree
 * again while ignoring errors.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vtest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlind-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable, zero-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vtest
