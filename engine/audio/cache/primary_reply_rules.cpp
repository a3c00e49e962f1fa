/*
 * Decides from status, headers and first body bytes what a download reply is good for, and how
 * failed attempts are counted and spaced. judgePrimaryReply goes from the broadest refusal to the
 * narrowest: no reply, error status, unfitting content type, then range and size.
 * contentTypeCanBeAudio serves it as the type check, and probeReplyBody is a separate second
 * opinion based on the bytes. No state is kept here; the retry count lives in the caller's
 * RetryBudget.
 */
#include "engine/audio/cache/primary_reply_rules.h"

#include <algorithm>
#include <cctype>

namespace player {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool startsWith(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Compares the bare type: "Text/HTML; charset=utf-8" becomes "text/html" and is refused. Unlisted
// types such as application/octet-stream pass.
bool contentTypeCanBeAudio(std::string_view type) {
    std::string t = lower(type);
    const size_t semi = t.find(';');
    if (semi != std::string::npos) t.resize(semi);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t.empty()) return true;
    if (startsWith(t, "text/") || startsWith(t, "image/") || startsWith(t, "font/") ||
        startsWith(t, "multipart/"))
        return false;
    static constexpr std::string_view kNotAudio[] = {
        "application/json", "application/xml",        "application/xhtml+xml",
        "application/pdf",  "application/javascript", "application/problem+json",
    };
    return std::find(std::begin(kNotAudio), std::end(kNotAudio), t) == std::end(kNotAudio);
}

BodyProbe probeReplyBody(const uint8_t* bytes, size_t size, bool complete) {
    // The size is checked before any byte is read, so short input simply does not match.
    auto at = [&](size_t offset, std::string_view magic) {
        return size >= offset + magic.size() &&
               std::equal(magic.begin(), magic.end(), bytes + offset,
                          [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
    };
    static constexpr std::string_view kMagic[] = {
        "fLaC", "ID3",  "OggS", "RIFF", "RF64",
        "FORM", "wvpk", "MAC ", "DSD ", "FRM8",
        "caff", "MPCK", "MP+",  "TTA1", "\x30\x26\xB2\x75",
        ".snd"};
    for (std::string_view m : kMagic)
        if (at(0, m)) return BodyProbe::Audio;
    if (at(4, "ftyp")) return BodyProbe::Audio;
    // An MPEG audio or ADTS frame sync, an AC-3 sync word.
    if (size >= 2 &&
        ((bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0) || (bytes[0] == 0x0B && bytes[1] == 0x77)))
        return BodyProbe::Audio;
    // Tested after the known signatures, so a recognised format is accepted from its first few
    // bytes without waiting for a full probe.
    if (size < kBodyProbeBytes && !complete) return BodyProbe::NeedMore;
    if (size == 0) return BodyProbe::Text;
    const size_t n = std::min(size, kBodyProbeBytes);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        const bool space = b == '\t' || b == '\n' || b == '\f' || b == '\r';
        // Bytes from 0x80 up count as text, so a UTF-8 page stays text, while a single zero byte
        // within the probe makes it audio.
        if ((b < 0x20 && !space) || b == 0x7F) return BodyProbe::Audio;
    }
    return BodyProbe::Text;
}

PrimaryVerdict judgePrimaryReply(const PrimaryRequest& request, const PrimaryReplyHeaders& reply) {
    PrimaryVerdict v;
    const auto& range = reply.contentRange;
    if (reply.status == 0) return v;
    // With offset 1000, a stated total of 1000 gives EndsAtCache and 900 gives TotalChanged. A 416
    // without a usable total falls through to HttpError.
    if (reply.status == 416 && request.offset > 0 && reply.hasContentRange && !range.hasBytes() &&
        range.total >= 0) {
        v.total = range.total;
        v.kind =
            range.total == request.offset ? PrimaryReply::EndsAtCache : PrimaryReply::TotalChanged;
        return v;
    }
    if (reply.status != 200 && reply.status != 206) {
        v.kind = PrimaryReply::HttpError;
        return v;
    }
    if (!contentTypeCanBeAudio(reply.contentType)) {
        v.kind = PrimaryReply::NotAudio;
        return v;
    }
    if (reply.status == 206) {
        // A request without a range header has offset -1, and a 206 to it must then start at byte
        // 0.
        const int64_t asked = std::max<int64_t>(request.offset, 0);
        if (!reply.hasContentRange || !range.hasBytes() || range.first != asked) {
            v.kind = PrimaryReply::WrongRange;
            return v;
        }
        v.total = range.total;
        // Sizes are compared only when both are known.
        if (request.knownTotal > 0 && range.total > 0 && range.total != request.knownTotal) {
            v.kind = PrimaryReply::TotalChanged;
            return v;
        }
        v.kind = PrimaryReply::Store;
        v.start = range.first;
        // A Content-Length that disagrees with the range: only bytes both claim are taken.
        v.end = reply.contentLength >= 0
                    ? std::min(range.last + 1, range.first + reply.contentLength)
                    : range.last + 1;
        return v;
    }
    // 200: the whole file from byte 0, whatever was asked.
    v.total = reply.contentLength > 0 ? reply.contentLength : -1;
    v.start = 0;
    v.end = v.total;
    if (request.offset <= 0) {
        v.kind = PrimaryReply::Store;
    } else {
        // The bytes the entry holds are the body's first ones, unless the file is another
        // one now: only a file of the very size the entry was made for is resumed so.
        v.kind = request.knownTotal > 0 && v.total == request.knownTotal ? PrimaryReply::Skip
                                                                         : PrimaryReply::Restart;
    }
    return v;
}

// With maxRetries 3, three failures at one place return true and the fourth returns false. Only a
// greater missingFrom resets the count; an equal or smaller one adds to it.
bool noteFailedAttempt(RetryBudget& budget, int64_t missingFrom, int maxRetries) {
    if (missingFrom > budget.missingFrom) {
        budget.missingFrom = missingFrom;
        budget.failures = 0;
    }
    ++budget.failures;
    return budget.failures <= maxRetries;
}

uint32_t retryBackoffMs(int attempt) {
    if (attempt < 1) return 0;
    // Capping the shift at 3 keeps it valid for large attempt numbers: attempts 1 to 4 give 250,
    // 500, 1000 and 2000, and later ones stay there.
    const int shift = std::min(attempt - 1, 3);
    return std::min<uint32_t>(250u << shift, 2000u);
}

}  // namespace player
