/*
 * Pins down the wording and limits of the rules that refuse a location, a local file or a
 * download, and the rule that tells a shortened track from a finished one. The functions under
 * test take plain values such as an errno, a curl code or a frame count, so no file, network or
 * player is needed. Where a rule returns text, an empty string means there is nothing to refuse.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "app/player/refusal_rules.h"

namespace {

TEST(RefusalRules, AddressesOfOtherKindsAreUnsupportedNotMissing) {
    // A refusal needs a well-formed scheme at the very start: "svn+ssh" counts, while "./odd",
    // "1ftp" and an empty prefix do not, so those pass as paths. The scheme is matched without
    // regard to case and reported in lower case.
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://host/a.flac", "unsupported address (ftp://; http:// and https:// are played)"},
        {"FTP://host/a.flac", "unsupported address (ftp://; http:// and https:// are played)"},
        {"file:///tmp/a.flac", "unsupported address (file://; http:// and https:// are played)"},
        {"svn+ssh://h/x", "unsupported address (svn+ssh://; http:// and https:// are played)"},
        {"http://host/a.flac", ""},
        {"HTTPS://host/a.flac", ""},
        {"/music/a.flac", ""},
        {"a.flac", ""},
        {"./odd://name.flac", ""},
        {"://x", ""},
        {"1ftp://x", ""},
    };
    for (const auto& [location, said] : cases)
        EXPECT_EQ(vorlind::addressRefusal(location), said) << location;
}

TEST(RefusalRules, FilesSayWhatIsWrongWithThem) {
    struct Case {
        int statErrno;
        bool folder;
        int64_t size;
        bool readable;
        const char* said;
    };
    // A nonzero errno settles the answer before the other fields matter; with errno 0 a folder is
    // reported as such although it has a size and is readable.
    const Case cases[] = {
        {ENOENT, false, -1, false, "no such file"},
        {ENOTDIR, false, -1, false, "no such file"},
        {EACCES, false, -1, false, "permission denied"},
        {0, true, 4096, true, "is a folder"},
        {0, false, 0, true, "empty file"},
        {0, false, 10, false, "permission denied"},
        {0, false, 10, true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vorlind::fileRefusal(c.statErrno, c.folder, c.size, c.readable), c.said)
            << c.said;
}

TEST(RefusalRules, DownloadsSayWhyInWordsAPersonKnows) {
    struct Case {
        int curl;
        int status;
        bool notAudio;
        const char* type;
        const char* said;
    };
    // A curl error outranks the HTTP status, as 47 with 302 shows. The content type is quoted only
    // when notAudio is set and the type is not empty; a 200 without the flag still yields the
    // plain text.
    const Case cases[] = {
        {7, 0, false, "", "connection refused"},
        {6, 0, false, "", "host not found"},
        {60, 0, false, "", "certificate not trusted"},
        {47, 302, false, "", "too many redirects"},
        {28, 0, false, "", "timed out"},
        {0, 500, false, "text/plain", "server answered 500"},
        {0, 404, false, "text/plain", "server answered 404"},
        {0, 200, true, "text/html", "not an audio file (the server sent text/html)"},
        {0, 200, true, "", "not an audio file"},
        {0, 200, false, "audio/flac", "not an audio file"},
        {99, 0, false, "", "download failed (curl error 99)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vorlind::downloadRefusal(c.curl, c.status, c.notAudio, c.type), c.said) << c.said;
}

TEST(RefusalRules, ATrackEndingShortOfItsLengthEndedEarly) {
    EXPECT_FALSE(vorlind::endedEarly(48000, 48000, 48000));
    EXPECT_FALSE(vorlind::endedEarly(48000 - 959, 48000, 48000)) << "under 20 ms short";
    // The limit is 20 ms and inclusive: 48000 frames per second * 0.020 = 960 frames short.
    EXPECT_TRUE(vorlind::endedEarly(48000 - 960, 48000, 48000));
    EXPECT_TRUE(vorlind::endedEarly(17760, 48000, 48000)) << "a file cut at 37 %";
    EXPECT_FALSE(vorlind::endedEarly(100, 0, 48000)) << "unknown length";
}

}  // namespace
