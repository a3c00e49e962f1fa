#include "engine/audio/cache/primary_reply_rules.h"

#include <algorithm>
#include <cctype>

namespace player {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool startsWith(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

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

PrimaryVerdict judgePrimaryReply(const PrimaryRequest& request, const PrimaryReplyHeaders& reply) {
    PrimaryVerdict v;
    const auto& range = reply.contentRange;
    if (reply.status == 0) return v;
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
        const int64_t asked = std::max<int64_t>(request.offset, 0);
        if (!reply.hasContentRange || !range.hasBytes() || range.first != asked) {
            v.kind = PrimaryReply::WrongRange;
            return v;
        }
        v.total = range.total;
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
    v.kind = request.offset > 0 ? PrimaryReply::Restart : PrimaryReply::Store;
    return v;
}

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
    const int shift = std::min(attempt - 1, 3);
    return std::min<uint32_t>(250u << shift, 2000u);
}

}  // namespace player
