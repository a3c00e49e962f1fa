/*
 * Checks the file-backed source in three ways: the content type derived from a path, the position
 * and end-of-file state across reads and seeks, and the values reported when no file is open. The
 * read test carries one source through a sequence in which each step depends on the position left
 * by the previous one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/audio/source/file_source.h"
#include "tests/support/temp_dir.h"

namespace {

using player::FileSource;

TEST(FileSource, ContentTypeFromTheExtension) {
    struct Row {
        const char* path;
        const char* type;
    };
    // Case does not matter, and a dot in a folder name, as in /m.d/track, does not start an
    // extension.
    const Row rows[] = {
        {"/m/a.mp3", "audio/mpeg"},
        {"/m/a.M4A", "audio/mp4"},
        {"/m/a.mp4", "audio/mp4"},
        {"/m/a.aac", "audio/mp4"},
        {"/m/a.FLAC", "audio/flac"},
        {"/m/a.wav", "audio/wav"},
        {"/m/a.ogg", "audio/ogg"},
        {"/m/a.opus", "audio/opus"},
        {"/m/a.aif", "audio/aiff"},
        {"/m/a.aiff", "audio/aiff"},
        {"/m/a.dsf", ""},
        {"/m.d/track", ""},
        {"noext", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(FileSource::contentTypeForPath(r.path), r.type) << r.path;
}

TEST(FileSource, ReadsSeeksAndEnds) {
    vtest::TempDir dir;
    const std::string path = dir.file("data.bin");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    std::fclose(f);

    FileSource s(path);
    EXPECT_EQ(s.size(), 10);
    EXPECT_EQ(s.getSourceUrl(), path);
    EXPECT_TRUE(s.isSeekable());
    uint8_t buf[16] = {};
    EXPECT_EQ(s.read(buf, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
    // Two before the end of 10 bytes is 8, so the read of 16 comes back short with 2 and the next
    // returns 0.
    ASSERT_TRUE(s.seek(-2, SEEK_END));
    EXPECT_EQ(s.tell(), 8);
    EXPECT_EQ(s.read(buf, 16), 2);
    EXPECT_EQ(s.read(buf, 16), 0);
    EXPECT_TRUE(s.isEof());
    // A successful seek also clears the end-of-file state.
    ASSERT_TRUE(s.seek(1, SEEK_SET));
    EXPECT_FALSE(s.isEof());
    EXPECT_FALSE(s.seek(-5, SEEK_SET));
    EXPECT_STREQ(s.getLastError(), "Seek failed");
    EXPECT_EQ(s.tell(), 1);  // a failed seek keeps the position

    bool called = false;
    // The file is already open, so the callback runs before onReady returns.
    s.onReady([&] { called = true; });
    EXPECT_TRUE(called);
    s.onReady(nullptr);
}

TEST(FileSource, ClosedAndFailedSourcesReport) {
    FileSource closed;
    uint8_t b[4];
    EXPECT_EQ(closed.read(b, 4), -1);
    EXPECT_STREQ(closed.getLastError(), "File not open");
    EXPECT_FALSE(closed.seek(0, SEEK_SET));
    EXPECT_EQ(closed.tell(), -1);
    EXPECT_EQ(closed.size(), -1);
    EXPECT_TRUE(closed.isEof());

    vtest::TempDir dir;
    const std::string missing = dir.file("missing.flac");
    FileSource s(missing);
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(std::string(s.getLastError()), "Failed to open file: " + missing);
    // The path of a failed open appears in the error text, not as the source URL.
    EXPECT_EQ(s.getSourceUrl(), "");
}

}  // namespace
