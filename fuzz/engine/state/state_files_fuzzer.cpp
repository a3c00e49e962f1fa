/*
 * Writes the input to disk as a file for each of three caches in turn, then opens that cache and
 * works it. The scratch folder is made once and shared by later inputs, so each file is
 * overwritten before its cache is constructed. It aborts when the sentinel outside the cache
 * folder changes or the single-file cache exceeds its limit.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/foundation/file_util.h"
#include "engine/state/hash_dir_cache.h"
#include "engine/state/play_history_cache.h"
#include "engine/state/single_file_cache.h"

namespace {

// One scratch folder per process: <tmp>/cache holds the cache under test, and a file
// beside it that no index, however written, may delete.
struct Scratch {
    std::string root;
    std::string cache;
    std::string sentinel;
    Scratch() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/state_files_fuzz.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) std::abort();
        root = made;
        cache = root + "/cache";
        sentinel = root + "/sentinel";
        writeAll(sentinel, "keep");
    }
    static void writeAll(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Scratch& s = scratch();
    // fopen creates no folders, so writeAll would abort without this one.
    player::mkdirRecursive(s.cache);

    Scratch::writeAll(s.cache + "/index.json", text);
    {
        player::HashDirCache cache({s.cache, ".json", 1});
        cache.prune();
        cache.clear();
    }
    // Checked after the block so that the cache's destructor has run too.
    if (player::readFileContents(s.sentinel) != "keep") std::abort();

    Scratch::writeAll(s.cache + "/one.json", text);
    {
        player::SingleFileCache cache(s.cache + "/one.json", 2);
        cache.put("k", 1);
        if (cache.entryCount() > 2) std::abort();
    }

    Scratch::writeAll(s.cache + "/history.jsonl", text);
    {
        player::PlayHistoryCache history(s.cache);
        (void)history.topItems(INT64_MIN, INT64_MAX, player::MetadataType::Track, 5);
    }
    return 0;
}
