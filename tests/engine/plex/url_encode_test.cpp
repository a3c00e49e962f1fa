/*
 * Checks the escaping of query values and path segments, and the test that decides whether a
 * server-supplied path may be joined to the base URL. Escaping works byte by byte, whereas the
 * path test rejects a bad path instead of repairing it.
 */
#include <gtest/gtest.h>

#include "engine/plex/url_encode.h"

namespace {

TEST(UrlEncode, KeepsUnreservedAndEscapesEveryOtherByte) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"\xC3\xBC", "%C3%BC"},
        {"x&y=z?#", "x%26y%3Dz%3F%23"},
        {"(+)", "%28%2B%29"},
        {"100%", "100%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(player::urlEncode(c.in), c.out) << c.in;
    // The explicit length keeps the zero byte, which would otherwise end the string at once.
    EXPECT_EQ(player::urlEncode(std::string("\0\x7f", 2)), "%00%7F");
}

TEST(UrlEncode, PathSegmentsCannotClimb) {
    EXPECT_EQ(player::encodePathSegment("12345"), "12345");
    // Dots are escaped only when they are the whole segment; in "../../status/500" the escaped
    // slashes already keep it one segment.
    EXPECT_EQ(player::encodePathSegment(".."), "%2E%2E");
    EXPECT_EQ(player::encodePathSegment("."), "%2E");
    EXPECT_EQ(player::encodePathSegment("../../status/500"), "..%2F..%2Fstatus%2F500");
    EXPECT_EQ(player::encodePathSegment("a.b"), "a.b");
}

// The query is judged more loosely than the path: "%2F" and "@" pass after the "?" but not before
// it.
TEST(UrlEncode, SafeServerPaths) {
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {
        {"/library/metadata/1/thumb/2", true},
        {"/library/sections/1/folder?parent=77", true},
        {"/photo/:/transcode?url=%2Flibrary%2Fx&width=10", true},
        {"/hubs/sections/1/recentlyAdded?x=a@b", true},
        {"", false},
        {"library/metadata/1", false},
        {"//evil.example/x", false},
        {"http://evil.example/x", false},
        {"@evil.example/x", false},
        {"/a@evil.example/x", false},
        {"/library/../status/500", false},
        {"/library/./x", false},
        {"/library/%2e%2E/x", false},
        {"/library/a%2Fb", false},
        {"/library/a b", false},
        {"/library/a#frag", false},
        {"/library\\x", false},
        {"/library/\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(player::isSafeServerPath(c.path), c.safe) << c.path;
}

}  // namespace
