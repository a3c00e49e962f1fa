#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace player {

// Who may read a file that atomicWriteFile creates.
enum class FileAccess {
    Shared,     // 0666 less the process umask, as a plain fopen would create it
    OwnerOnly,  // 0600: tokens, credentials and anything else that must stay private
};

// Creates every missing folder along `path` with mode 0700 (the folders the player makes
// hold its own configuration, cache, state and logs). True when every folder exists
// afterwards (also for an empty path); false at the first mkdir that fails with anything
// but EEXIST (folders made before that point stay).
bool mkdirRecursive(const std::string& path);

// mkdirRecursive, and the last folder made 0700 even when it existed with a looser mode, so
// that other local users cannot list or read what the player keeps there.
bool makePrivateFolder(const std::string& path);

// fopen for a file only the user may read: created 0600 (a file that existed is set to 0600
// before anything is written), never through a symbolic link. `mode` is fopen's ("w",
// "wb", "w+b", "r+b", "ab"); null when the file cannot be opened.
FILE* openPrivateFile(const std::string& path, const char* mode);

// The whole file, or the empty string when it cannot be opened, is empty, is larger than
// kMaxReadFileBytes or its size cannot be determined. Callers read "" as "no file".
inline constexpr long kMaxReadFileBytes = 10 * 1024 * 1024;
std::string readFileContents(const std::string& path);

// Why an atomicWriteFile failed: the file it was writing when it did (the temporary, or
// `path` itself when no temporary could be made) and the errno (0 when the writer gave up
// without a system error).
struct AtomicWriteFailure {
    std::string file;
    int error = 0;
};

// Writes a new version of `path` through `writer` into a temporary file of a unique name
// beside it ("<path>.tmp.XXXXXX"), flushes and fsyncs it and renames it over `path`. True
// only when the new content is in place; on any failure the temporary file is removed, the
// previous file at `path` is untouched and `failure` (when given) says what failed. Concurrent
// writers of one path each publish a whole version (the last rename wins). The temporary
// file is created fresh and given the final mode before anything is written into it.
bool atomicWriteFile(const std::string& path, const std::function<bool(FILE*)>& writer,
                     FileAccess access = FileAccess::Shared, AtomicWriteFailure* failure = nullptr);

// Removes what writes of `path` cut short (a crash, a kill) left behind: its temporaries
// "<path>.tmp.XXXXXX", plain files only. Returns how many went. A writer calls it before
// its first write, while no write of its own can be under way.
int removeInterruptedWrites(const std::string& path);
// The same for every file in `folder` and, with `depth` 1, in its sub-folders.
int removeInterruptedWritesIn(const std::string& folder, int depth = 0);

}  // namespace player
