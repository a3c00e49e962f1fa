/*
 * Checks that the value after an X-Plex-Token name is replaced by three asterisks and the text
 * around it is kept, both in the form that returns a string and in the one that fills a caller's
 * buffer.
 */
#include "engine/foundation/log_redaction.h"

#include <gtest/gtest.h>

TEST(RedactPlexTokens, MasksQueryHeaderAndJsonForms) {
    // The name matches in any case, and the separator may be an equals sign, plain or
    // percent-encoded, or a colon. The value ends at a delimiter such as &, #, a quote or %26. A
    // blank after the separator is kept and the word behind it masked.
    const std::pair<const char*, const char*> cases[] = {
        {"GET http://10.0.0.2:32400/library?X-Plex-Token=abcDEF123&type=10",
         "GET http://10.0.0.2:32400/library?X-Plex-Token=***&type=10"},
        {"/a?x=1&X-Plex-Token=tok-_.9", "/a?x=1&X-Plex-Token=***"},
        {"header X-Plex-Token: s3cr3t\r\nAccept: */*", "header X-Plex-Token: ***\r\nAccept: */*"},
        {"x-plex-token:abc", "x-plex-token:***"},
        {"{\"X-Plex-Token\":\"abc\",\"b\":1}", "{\"X-Plex-Token\":\"***\",\"b\":1}"},
        {"url='http://h/?X-PLEX-TOKEN=zz' done", "url='http://h/?X-PLEX-TOKEN=***' done"},
        {"two X-Plex-Token=a and X-Plex-Token=b#frag",
         "two X-Plex-Token=*** and X-Plex-Token=***#frag"},
        {"X-Plex-Token=***", "X-Plex-Token=***"},
        {"/photo/:/transcode?width=300&url=%2Flibrary%2Fthumb%3FX-Plex-Token%3DabC9%26t%3D1 done",
         "/photo/:/transcode?width=300&url=%2Flibrary%2Fthumb%3FX-Plex-Token%3D***%26t%3D1 done"},
        {"u=%2Fa%3Fx-plex-token%3dzz", "u=%2Fa%3Fx-plex-token%3d***"},
        {"X-Plex-Token= leading blank", "X-Plex-Token= *** blank"},
        // Without a value or a separator there is nothing to hide.
        {"X-Plex-Token", "X-Plex-Token"},
        {"X-Plex-Token=&a=1", "X-Plex-Token=&a=1"},
        {"the X-Plex-Token header is missing", "the X-Plex-Token header is missing"},
        {"X-Plex-Client-Identifier=abc", "X-Plex-Client-Identifier=abc"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(player::redactPlexTokens(in), out) << in;
}

TEST(RedactPlexTokens, BufferFormNeverOverrunsAndAlwaysTerminates) {
    char out[16];
    const std::size_t n = player::redactPlexTokens("X-Plex-Token=1234567890", out, sizeof out);
    // The masked text has 16 characters, 13 up to the equals sign plus 3 asterisks, so one is cut
    // to make room for the terminator. The result counts the characters written.
    EXPECT_EQ(n, 15u);
    EXPECT_STREQ(out, "X-Plex-Token=**");
    // One byte holds the terminator alone.
    EXPECT_EQ(player::redactPlexTokens("abc", out, 1), 0u);
    EXPECT_STREQ(out, "");
}
