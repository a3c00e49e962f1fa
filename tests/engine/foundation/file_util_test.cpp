/*
 * Checks the file helpers against a real file system, plus the SHA-256 helper against fixed
 * digests. The file tests work in a temporary folder: they plant files with plain streams, run a
 * helper, then read contents back through readFileContents and look up modes and stray temporary
 * files directly. The atomic write tests share one claim, that the target holds either its
 * previous content or the whole new one. Some tests change the umask, the file size limit or
 * signal handling, which belong to the whole process and not to one thread.
 */
#include "engine/foundation/file_util.h"
#include "engine/foundation/sha256.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

void writeRaw(const std::string& path, const std::string& content) {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the caller goes on to read it or change its mode.
    std::ofstream(path, std::ios::binary) << content;
}

mode_t modeOf(const std::string& path) {
    // Zeroed first, because a failed stat is recorded without stopping the function, which then
    // returns mode 0.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The temporary files atomicWriteFile left beside `path`.
int leftovers(const std::string& path) {
    int n = 0;
    const fs::path p(path);
    for (const auto& e : fs::directory_iterator(p.parent_path())) {
        // A match at position 0 makes this a starts-with test: for state.json, the name
        // state.json.tmp.1 counts, while state.json and a plain state.json.tmp do not.
        if (e.path().filename().string().rfind(p.filename().string() + ".tmp.", 0) == 0) ++n;
    }
    return n;
}

auto writes(const std::string& content) {
    // The content is captured by copy, so the writer stays valid after the caller's temporary
    // string is gone. A short fwrite returns false and thereby reports failure; empty content
    // gives 0 == 0 and succeeds.
    return [content](FILE* f) {
        return std::fwrite(content.data(), 1, content.size(), f) == content.size();
    };
}

}  // namespace

TEST(MkdirRecursive, CreatesEveryLevelAndFailsOnAFileInTheWay) {
    vtest::TempDir dir;
    const std::string deep = dir.file("a/b/c");
    EXPECT_TRUE(player::mkdirRecursive(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(player::mkdirRecursive(deep));  // already there
    EXPECT_TRUE(player::mkdirRecursive(dir.file("x/y/")));
    EXPECT_TRUE(fs::is_directory(dir.file("x/y")));
    EXPECT_TRUE(player::mkdirRecursive(""));

    writeRaw(dir.file("a/file"), "x");
    // A regular file cannot hold a child, so the helper has to report failure although part of the
    // path exists.
    EXPECT_FALSE(player::mkdirRecursive(dir.file("a/file/sub")));
}

TEST(ReadFileContents, ReturnsWholeFilesUpToTheLimitAndNothingBeyond) {
    vtest::TempDir dir;
    const std::string atLimit(static_cast<std::size_t>(player::kMaxReadFileBytes), 'z');
    writeRaw(dir.file("limit"), atLimit);
    EXPECT_EQ(player::readFileContents(dir.file("limit")), atLimit);

    // One byte over the limit yields an empty string, not the first kMaxReadFileBytes bytes, so a
    // caller never gets a silently shortened file.
    writeRaw(dir.file("over"), atLimit + "z");
    EXPECT_EQ(player::readFileContents(dir.file("over")), "");

    writeRaw(dir.file("empty"), "");
    EXPECT_EQ(player::readFileContents(dir.file("empty")), "");
    EXPECT_EQ(player::readFileContents(dir.file("missing")), "");
    EXPECT_EQ(player::readFileContents(dir.path().string()), "");  // a folder is no file

    // The explicit length keeps all five bytes (a, NUL, b, CR, LF); built from the bare literal,
    // the string would end at the NUL and hold only one.
    const std::string binary("a\0b\r\n", 5);
    writeRaw(dir.file("bin"), binary);
    EXPECT_EQ(player::readFileContents(dir.file("bin")), binary);
}

TEST(AtomicWriteFile, ReplacesTheFileOnlyWhenEverythingSucceeded) {
    vtest::TempDir dir;
    const std::string path = dir.file("state.json");
    ASSERT_TRUE(player::atomicWriteFile(path, writes("first")));
    EXPECT_EQ(player::readFileContents(path), "first");
    EXPECT_EQ(leftovers(path), 0);

    // The writer reports failure after writing part of the new content.
    EXPECT_FALSE(player::atomicWriteFile(path, [](FILE* f) {
        std::fputs("half", f);
        return false;
    }));
    EXPECT_EQ(player::readFileContents(path), "first");
    EXPECT_EQ(leftovers(path), 0);

    EXPECT_FALSE(player::atomicWriteFile(path, nullptr));
    EXPECT_EQ(player::readFileContents(path), "first");

    // The parent folder is missing: the write fails and does not create it.
    EXPECT_FALSE(player::atomicWriteFile(dir.file("nowhere/state.json"), writes("x")));
    EXPECT_FALSE(fs::exists(dir.file("nowhere")));

    ASSERT_TRUE(player::atomicWriteFile(path, writes("second")));
    EXPECT_EQ(player::readFileContents(path), "second");
}

// The writer believes it succeeded (fwrite only buffered), but the data cannot reach the
// disk: the flush must be checked, and the old file must survive.
TEST(AtomicWriteFile, AFailedFlushKeepsThePreviousFile) {
    vtest::TempDir dir;
    const std::string path = dir.file("big");
    ASSERT_TRUE(player::atomicWriteFile(path, writes("old content")));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the size limit raises SIGXFSZ, which by default ends the process. Ignoring it
    // before the limit is lowered turns the overrun into an ordinary write error that the helper
    // can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    // Only the soft limit drops, so the process may raise it again afterwards. The 4000 bytes
    // written below cannot fit in 1024.
    tight.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The result is kept and checked later, so that the limit and the handler are back in place
    // before the checks run.
    const bool ok = player::atomicWriteFile(path, writes(std::string(4000, 'n')));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(ok);
    EXPECT_EQ(player::readFileContents(path), "old content");
    EXPECT_EQ(leftovers(path), 0);
}

TEST(AtomicWriteFile, OwnerOnlyFilesNeverPassThroughALooserMode) {
    vtest::TempDir dir;
    const std::string path = dir.file("token");
    // A fixed umask makes the expected modes independent of the environment: an ordinary file
    // asked for with 0666 ends up as 0666 & ~022 = 0644.
    const mode_t oldMask = ::umask(022);

    // A stale temporary file with an open mode and a readable target are both left over.
    writeRaw(path + ".tmp", "stale");
    ::chmod((path + ".tmp").c_str(), 0666);
    writeRaw(path, "old");
    ::chmod(path.c_str(), 0644);

    mode_t seenDuringWrite = 0;
    ASSERT_TRUE(player::atomicWriteFile(
        path,
        [&](FILE* f) {
            // The mode is taken from the open stream while the writer runs. Checking only the
            // finished file would miss one that was created readable and tightened afterwards.
            struct stat st {};
            ::fstat(::fileno(f), &st);
            seenDuringWrite = st.st_mode & 0777;
            return std::fputs("secret", f) >= 0;
        },
        player::FileAccess::OwnerOnly));
    EXPECT_EQ(seenDuringWrite, 0600u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(player::readFileContents(path), "secret");

    ASSERT_TRUE(player::atomicWriteFile(dir.file("shared"), writes("x")));
    EXPECT_EQ(modeOf(dir.file("shared")), 0644u);
    ::umask(oldMask);
}

TEST(AtomicWriteFile, DoesNotWriteThroughASymlinkPlantedAtTheTemporaryPath) {
    vtest::TempDir dir;
    const std::string victim = dir.file("victim");
    writeRaw(victim, "untouched");
    const std::string path = dir.file("prefs.json");
    fs::create_symlink(victim, path + ".tmp");

    ASSERT_TRUE(player::atomicWriteFile(path, writes("{}")));
    EXPECT_EQ(player::readFileContents(victim), "untouched");
    EXPECT_EQ(player::readFileContents(path), "{}");
    // Renaming the planted link onto the target would leave a symlink here, so the published path
    // must be a regular file of its own.
    EXPECT_FALSE(fs::is_symlink(path));
}

// Two savers of one file (the device list saved from the discovery thread and the HTTP loop)
// each publish whole versions; a reader never sees a torn or partial file.
TEST(AtomicWriteFile, ConcurrentWritersNeverPublishATornFile) {
    vtest::TempDir dir;
    const std::string path = dir.file("devices.json");
    // The two versions differ in both letter and length, so a mixed or cut-off read equals neither
    // of them.
    const std::string a(256 * 1024, 'a');
    const std::string b(192 * 1024, 'b');
    // A complete version must exist before the reader starts, since a missing file reads as an
    // empty string and would count as torn.
    ASSERT_TRUE(player::atomicWriteFile(path, writes(a)));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto saver = [&](const std::string& content) {
        for (int i = 0; i < 40; ++i) {
            if (!player::atomicWriteFile(path, writes(content))) ++failures;
        }
    };
    // Plain integers suffice: only the reader thread changes them, and the checks look at them
    // after joining it.
    int torn = 0, reads = 0;
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = player::readFileContents(path);
            ++reads;
            if (seen != a && seen != b) ++torn;
        }
    });
    std::thread one(saver, a), two(saver, b);
    one.join();
    two.join();
    // Set only after both savers have finished, so the reader keeps sampling through all 80
    // writes.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(leftovers(path), 0);
    const std::string last = player::readFileContents(path);
    EXPECT_TRUE(last == a || last == b);
}

// Configuration, cache, state and log folders and files stay private even under umask 000:
// folders 0700, files 0600, an older looser file tightened, no writing through a link.
TEST(PrivateFiles, FoldersAndFilesOnlyTheUserMayRead) {
    vtest::TempDir dir;
    // With a mask of 0 nothing is stripped from requested modes, so the private modes seen below
    // have to come from the helpers themselves.
    const mode_t oldMask = ::umask(0);
    const std::string folder = dir.file("state/vorlind");
    ASSERT_TRUE(player::makePrivateFolder(folder));
    EXPECT_EQ(modeOf(dir.file("state")), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(player::makePrivateFolder(folder));
    EXPECT_EQ(modeOf(folder), 0700u) << "an existing folder is tightened";

    const std::string log = folder + "/vorlind.log";
    FILE* f = player::openPrivateFile(log, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("line", f);
    std::fclose(f);
    EXPECT_EQ(modeOf(log), 0600u);

    writeRaw(folder + "/old", "old");
    ::chmod((folder + "/old").c_str(), 0644);
    f = player::openPrivateFile(folder + "/old", "r+b");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(modeOf(folder + "/old"), 0600u);
    EXPECT_EQ(player::readFileContents(folder + "/old"), "old") << "r+ keeps the content";

    writeRaw(dir.file("victim"), "untouched");
    fs::create_symlink(dir.file("victim"), folder + "/link");
    // Mode "w" would empty the victim if the link were followed, so the null result and the
    // victim's content are both checked.
    EXPECT_EQ(player::openPrivateFile(folder + "/link", "w"), nullptr);
    EXPECT_EQ(player::readFileContents(dir.file("victim")), "untouched");
    ::umask(oldMask);
}

TEST(Sha256Hex, MatchesKnownDigests) {
    EXPECT_EQ(player::sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(player::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(player::sha256Hex(std::string("a\0b", 3)), player::sha256Hex(std::string("a\0b", 3)));
    // An embedded NUL must not end the input: hashing goes by the string's length, so these three
    // bytes differ from a lone "a".
    EXPECT_NE(player::sha256Hex(std::string("a\0b", 3)), player::sha256Hex("a"));
}
