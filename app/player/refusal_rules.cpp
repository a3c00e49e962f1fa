/*
 * Turns the raw result of a file check, an address or a failed download into one line of text, and
 * judges whether playback stopped short. The functions work on plain values and keep no state, so
 * the caller does the stat, the transfer and the frame counting. An empty string from the first
 * two means no objection; downloadRefusal returns a text for every input, so call it only after a
 * failure.
 */
#include "app/player/refusal_rules.h"

#include <cerrno>
#include <cstring>

namespace vorlind {

// The errno tests come first because the other arguments mean nothing when stat failed.
std::string fileRefusal(int statErrno, bool isFolder, int64_t size, bool readable) {
    if (statErrno == ENOENT || statErrno == ENOTDIR) return "no such file";
    if (statErrno == EACCES) return "permission denied";
    if (statErrno != 0) return std::strerror(statErrno);
    if (isFolder) return "is a folder";
    if (!readable) return "permission denied";
    if (size == 0) return "empty file";
    return {};
}

std::string addressRefusal(const std::string& location) {
    const std::size_t colon = location.find("://");
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = location[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // A scheme begins with a letter; anything else before "://" is part of a path.
        if (!letter && !(i > 0 && other)) return {};
        // Lowercased so that the comparison below ignores case: "HTTP" becomes "http", 'H' - 'A' +
        // 'a' being 'h'.
        scheme += static_cast<char>(letter && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (scheme == "http" || scheme == "https") return {};
    return "unsupported address (" + scheme + "://; http:// and https:// are played)";
}

std::string downloadRefusal(int curlResult, int httpStatus, bool notAudio,
                            const std::string& contentType) {
    if (notAudio) {
        return contentType.empty() ? std::string("not an audio file")
                                   : "not an audio file (the server sent " + contentType + ")";
    }
    switch (curlResult) {
        case 0:
            break;
        case 6:
            return "host not found";
        case 7:
            return "connection refused";
        case 28:
            return "timed out";
        case 35:
            return "secure connection failed";
        case 47:
            return "too many redirects";
        case 51:
        case 58:
        case 60:
        case 77:
        case 83:
            return "certificate not trusted";
        case 52:
            return "the server sent nothing";
        default:
            // The results listed above win over the HTTP status; any other one gives way to a
            // status if there is one, so 22 with 404 reads "server answered 404".
            if (httpStatus == 0)
                return "download failed (curl error " + std::to_string(curlResult) + ")";
            break;
    }
    if (httpStatus >= 300) return "server answered " + std::to_string(httpStatus);
    return "not an audio file";
}

bool endedEarly(uint64_t playedFrames, uint64_t totalFrames, uint32_t sampleRate) {
    if (totalFrames == 0 || sampleRate == 0 || playedFrames >= totalFrames) return false;
    // Cross-multiplied to avoid a rounding division. At 48000 Hz the limit is 20 * 48000 = 960000,
    // so 960 missing frames count as early and 959 do not.
    return (totalFrames - playedFrames) * 1000 >= kShortEndToleranceMs * sampleRate;
}

}  // namespace vorlind
