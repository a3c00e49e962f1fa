/*
 * Pins down the decisions taken about an HTTP reply before its bytes may enter the cache. A
 * Content-Range header is parsed first, and the parsed range, status, length and type are then
 * judged against the request. The remaining tests cover what surrounds that verdict: which content
 * types rule audio out, how the first body bytes settle a doubtful label, and how often and how
 * soon a failed attempt is repeated. The functions are called directly with literal values, so no
 * server or cache folder is involved.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/audio/cache/primary_reply_rules.h"
#include "engine/foundation/http_content_range.h"

using player::PrimaryReply;

namespace {

TEST(ContentRange, ParsesTheThreeFormsAndRefusesContradictions) {
    struct Case {
        const char* text;
        bool ok;
        int64_t first, last, total;
    };
    const Case cases[] = {
        {"bytes 0-99/100", true, 0, 99, 100},
        {"bytes 1234-760317/760318", true, 1234, 760317, 760318},
        {"  bytes 5-9/*\r\n", true, 5, 9, -1},
        {"BYTES */761552", true, -1, -1, 761552},
        {"bytes 5-4/10", false, 0, 0, 0},
        {"bytes 0-100/100", false, 0, 0, 0},
        {"bytes 0-99", false, 0, 0, 0},
        {"bytes=0-99/100", false, 0, 0, 0},
        {"items 0-99/100", false, 0, 0, 0},
        {"bytes 0-99/100 trailing", false, 0, 0, 0},
        {"bytes -1-99/100", false, 0, 0, 0},
        {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        platform::ContentRange r;
        ASSERT_EQ(platform::parseContentRange(c.text, r), c.ok) << c.text;
        // For a refused text only the return value counts; the zeros in those rows are filler.
        if (!c.ok) continue;
        EXPECT_EQ(r.first, c.first) << c.text;
        EXPECT_EQ(r.last, c.last) << c.text;
        EXPECT_EQ(r.total, c.total) << c.text;
    }
}

player::PrimaryReplyHeaders reply(int status, int64_t length, const char* type,
                                  const char* range = nullptr) {
    player::PrimaryReplyHeaders h;
    h.status = status;
    h.contentLength = length;
    h.contentType = type;
    // A range text that does not parse leaves hasContentRange false. A null one leaves both range
    // fields as the struct initialises them.
    if (range) h.hasContentRange = platform::parseContentRange(range, h.contentRange);
    return h;
}

// A request holds the offset asked for and the size known so far, -1 if unknown. The verdict's end
// is exclusive, unlike the header's last byte: "bytes 400-999/1000" gives start 400 and end 1000.
// The end also never passes what Content-Length promises, so 500 bytes under "0-999/1000" end at
// 500, while 1100 still end at 1000. A 200 on a resume from 400 is skipped into when its size
// matches the known 1000, and restarts the entry when it is 1200 or nothing was known to compare.
TEST(PrimaryReplyRules, OnlyBytesAtTheOffsetAskedForAreStored) {
    struct Case {
        const char* name;
        player::PrimaryRequest request;
        player::PrimaryReplyHeaders headers;
        PrimaryReply kind;
        int64_t start, end, total;
    };
    const Case cases[] = {
        {"fresh 206",
         {0, -1},
         reply(206, 1000, "audio/flac", "bytes 0-999/1000"),
         PrimaryReply::Store,
         0,
         1000,
         1000},
        {"resume 206",
         {400, 1000},
         reply(206, 600, "audio/flac", "bytes 400-999/1000"),
         PrimaryReply::Store,
         400,
         1000,
         1000},
        {"start elsewhere than asked",
         {0, -1},
         reply(206, 1000, "audio/flac", "bytes 1234-1999/2000"),
         PrimaryReply::WrongRange,
         0,
         -1,
         -1},
        {"206 without Content-Range",
         {400, 1000},
         reply(206, 600, "audio/flac"),
         PrimaryReply::WrongRange,
         0,
         -1,
         -1},
        {"a total that changed",
         {400, 1000},
         reply(206, 700, "audio/flac", "bytes 400-1099/1100"),
         PrimaryReply::TotalChanged,
         0,
         -1,
         1100},
        {"Content-Length longer than the range",
         {0, -1},
         reply(206, 1100, "audio/flac", "bytes 0-999/1000"),
         PrimaryReply::Store,
         0,
         1000,
         1000},
        {"Content-Length shorter than the range",
         {0, -1},
         reply(206, 500, "audio/flac", "bytes 0-999/1000"),
         PrimaryReply::Store,
         0,
         500,
         1000},
        {"range ignored on a resume",
         {400, 1000},
         reply(200, 1000, "audio/flac"),
         PrimaryReply::Skip,
         0,
         1000,
         1000},
        {"range ignored on a resume, the file now of another size",
         {400, 1000},
         reply(200, 1200, "audio/flac"),
         PrimaryReply::Restart,
         0,
         1200,
         1200},
        {"range ignored on a resume of an entry of unknown size",
         {400, -1},
         reply(200, 1000, "audio/flac"),
         PrimaryReply::Restart,
         0,
         1000,
         1000},
        {"200 from the start",
         {-1, -1},
         reply(200, 1000, "audio/flac"),
         PrimaryReply::Store,
         0,
         1000,
         1000},
        {"HTML page with 200",
         {0, -1},
         reply(200, 300, "text/html"),
         PrimaryReply::NotAudio,
         0,
         -1,
         -1},
        {"JSON error with 200",
         {0, -1},
         reply(200, 30, "application/json"),
         PrimaryReply::NotAudio,
         0,
         -1,
         -1},
        {"server error", {0, -1}, reply(500, 30, "text/plain"), PrimaryReply::HttpError, 0, -1, -1},
        {"no reply at all", {400, 1000}, reply(0, -1, ""), PrimaryReply::NoReply, 0, -1, -1},
        {"416 where the file really ends",
         {900, 1100},
         reply(416, 20, "text/plain", "bytes */900"),
         PrimaryReply::EndsAtCache,
         0,
         -1,
         900},
        {"416 with another size",
         {900, 1100},
         reply(416, 20, "text/plain", "bytes */800"),
         PrimaryReply::TotalChanged,
         0,
         -1,
         800},
        {"416 without a size",
         {900, 1100},
         reply(416, 20, "text/plain"),
         PrimaryReply::HttpError,
         0,
         -1,
         -1},
    };
    for (const auto& c : cases) {
        const auto v = player::judgePrimaryReply(c.request, c.headers);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        // Start and end are compared only for the kinds that go on to use the body; for the others
        // the 0 and -1 in the table are not read. The total is checked for every row, because
        // TotalChanged and EndsAtCache report the size the server gave.
        if (v.kind == PrimaryReply::Store || v.kind == PrimaryReply::Restart ||
            v.kind == PrimaryReply::Skip) {
            EXPECT_EQ(v.start, c.start) << c.name;
            EXPECT_EQ(v.end, c.end) << c.name;
        }
        EXPECT_EQ(v.total, c.total) << c.name;
    }
}

// The limit is passed with each call, while the budget remembers the furthest offset reached and
// the failures counted there. With a limit of 3, the first three failures at 5000 allow a retry
// and the fourth does not.
TEST(PrimaryReplyRules, RetriesAreCountedPerMissingRange) {
    player::RetryBudget b;
    // Three retries at the same place, however many bytes each attempt brought before.
    EXPECT_TRUE(player::noteFailedAttempt(b, 5000, 3));
    EXPECT_TRUE(player::noteFailedAttempt(b, 5000, 3));
    EXPECT_TRUE(player::noteFailedAttempt(b, 5000, 3));
    EXPECT_FALSE(player::noteFailedAttempt(b, 5000, 3));
    // Getting further starts a fresh count; falling back (a restart) does not.
    EXPECT_TRUE(player::noteFailedAttempt(b, 9000, 3));
    EXPECT_EQ(b.failures, 1);
    // Offset 0 is behind the 9000 already reached, so this is failure 2, and the next one at 9000
    // is failure 3 because it gets no further than before. The fourth is refused. Without this
    // rule, a download that keeps restarting would renew its budget forever.
    EXPECT_TRUE(player::noteFailedAttempt(b, 0, 3));
    EXPECT_TRUE(player::noteFailedAttempt(b, 9000, 3));
    EXPECT_FALSE(player::noteFailedAttempt(b, 9000, 3));

    // The wait doubles from 250 ms per failure and stops growing at 2000 ms; plain doubling would
    // make the ninth wait 64000 ms.
    EXPECT_EQ(player::retryBackoffMs(1), 250u);
    EXPECT_EQ(player::retryBackoffMs(2), 500u);
    EXPECT_EQ(player::retryBackoffMs(3), 1000u);
    EXPECT_EQ(player::retryBackoffMs(9), 2000u);
}

// A reply labelled as no audio is judged by its first bytes: an audio format's start or
// binary bytes keep it, a page of text does not; a short beginning waits for more.
TEST(PrimaryReplyRules, TheFirstBytesOfAReplyLabelledAsTextDecide) {
    using player::BodyProbe;
    auto probe = [](const std::string& b, bool complete) {
        return player::probeReplyBody(reinterpret_cast<const uint8_t*>(b.data()), b.size(),
                                      complete);
    };
    // The samples with zero bytes need an explicit length, since construction from a plain literal
    // stops at the first zero and would cut the first one to "fLaC". The ftyp literal is split
    // after \x20 because the f is a hex digit and would otherwise join the escape.
    for (const std::string& audio :
         {std::string("fLaC\0\0\0\x22", 8), std::string("ID3\x04\0", 5), std::string("OggS"),
          std::string("RIFF\x24\0\0\0WAVE", 12),
          std::string("\0\0\0\x20"
                      "ftypM4A ",
                      12),
          std::string("\xFF\xFB\x90\x64"), std::string("\xFF\xF1\x50\x80")})
        EXPECT_EQ(probe(audio, false), BodyProbe::Audio) << audio;
    // The page is 663 bytes long, enough to be called text while more may follow. Its first 100
    // bytes are not, unless the body is known to be complete.
    const std::string page = "<!DOCTYPE html>\n<html><head><title>Error</title></head>" +
                             std::string(600, ' ') + "</html>\n";
    EXPECT_EQ(probe(page, false), BodyProbe::Text);
    EXPECT_EQ(probe(page.substr(0, 100), false), BodyProbe::NeedMore);
    EXPECT_EQ(probe(page.substr(0, 100), true), BodyProbe::Text);
    EXPECT_EQ(probe("{\"error\": \"not found\"}\r\n", true), BodyProbe::Text);
    // A complete but empty body holds nothing that speaks for audio, so it counts as text and does
    // not wait for more.
    EXPECT_EQ(probe("", true), BodyProbe::Text);
    std::string binary(600, 'a');
    // A single zero byte in the middle of 600 letters is enough to count as binary.
    binary[300] = '\0';
    EXPECT_EQ(probe(binary, false), BodyProbe::Audio) << "binary bytes of an unknown format";
}

// Matching ignores case and parameters such as the charset. An empty or generic binary type says
// nothing against audio and has to pass, and "application/" alone decides nothing, as JSON and Ogg
// share it.
TEST(PrimaryReplyRules, ContentTypesThatCannotBeAudio) {
    for (const char* t : {"text/html", "text/html; charset=utf-8", "TEXT/PLAIN", "application/json",
                          "image/png", "application/xhtml+xml"})
        EXPECT_FALSE(player::contentTypeCanBeAudio(t)) << t;
    for (const char* t : {"", "audio/flac", "audio/mpeg", "video/mp4", "application/octet-stream",
                          "application/ogg", "binary/octet-stream"})
        EXPECT_TRUE(player::contentTypeCanBeAudio(t)) << t;
}

}  // namespace
