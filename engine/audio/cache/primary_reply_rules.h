#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/http_content_range.h"

namespace player {

// What the disk cache does with the reply to its primary download, judged from the reply's
// headers before any body byte is stored: only bytes the server said it sent, at the offset
// it said, reach the cache entry.
enum class PrimaryReply {
    Store,         // append the body at `start`, keeping bytes before `end`
    Restart,       // a whole file of another size where a resume was asked: the entry
                   // starts again at 0
    Skip,          // a whole file of the entry's size where a resume was asked: the body's
                   // bytes the entry holds are skipped, the rest appended
    NoReply,       // no HTTP reply at all (connection failed): the entry is left as it is
    HttpError,     // an error status: nothing is stored
    NotAudio,      // a content type no track can have (an error page served with 200)
    WrongRange,    // a 206 for other bytes than asked, or without a usable Content-Range
    TotalChanged,  // the file is no longer the size the entry was made for
    EndsAtCache,   // a 416 saying the file ends exactly where the entry does
};

struct PrimaryRequest {
    int64_t offset = -1;      // range start asked for; -1: no range header
    int64_t knownTotal = -1;  // the entry's total before this reply; -1 unknown
};

struct PrimaryReplyHeaders {
    int status = 0;
    int64_t contentLength = -1;
    std::string contentType;
    bool hasContentRange = false;
    platform::ContentRange contentRange;
};

struct PrimaryVerdict {
    PrimaryReply kind = PrimaryReply::NoReply;
    int64_t start = 0;   // the file offset of the body's first byte
    int64_t end = -1;    // bytes at or past this offset are not the reply's (-1 unknown)
    int64_t total = -1;  // the file size this reply states (-1 unknown)
};

PrimaryVerdict judgePrimaryReply(const PrimaryRequest& request, const PrimaryReplyHeaders& reply);

// False for types no audio file is served as (HTML and other text, JSON, XML, images);
// true for audio, video, generic binary and an empty type.
bool contentTypeCanBeAudio(std::string_view type);

// What the first bytes of a reply labelled with such a type say: servers label audio files
// as text or JSON, and error pages as anything. The start of a known audio format, or
// binary bytes (control characters a page of text never holds), is audio; a page of text
// (HTML, JSON, XML, plain) is not. NeedMore until kBodyProbeBytes are in, or the reply
// ended (`complete`). Pure.
enum class BodyProbe { NeedMore, Audio, Text };
inline constexpr size_t kBodyProbeBytes = 512;
BodyProbe probeReplyBody(const uint8_t* bytes, size_t size, bool complete);

// Failed attempts counted against the first byte still missing, so that a download which
// keeps failing at the same place gives up however many bytes each attempt brings, while
// one that gets further each time starts a fresh count.
struct RetryBudget {
    int64_t missingFrom = -1;
    int failures = 0;
};

// Notes a failed attempt with `missingFrom` the first byte not yet held; true when another
// attempt may follow (at most `maxRetries` in a row at the same place).
bool noteFailedAttempt(RetryBudget& budget, int64_t missingFrom, int maxRetries);

// The wait before retry `attempt` (1, 2, ...): 250 ms doubling, at most 2 s.
uint32_t retryBackoffMs(int attempt);

}  // namespace player
